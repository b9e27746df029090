"""The board: one open VELA board on a serial device."""

from __future__ import annotations

import atexit
import ctypes
import os
import threading
import time
import weakref
from typing import Callable, Iterable, NamedTuple, Optional, Union

from . import _lib
from ._checks import (
    _DIRECTIONS,
    _MAX_EVENT_ID,
    _TYPES,
    _as_c_int,
    _baud_code,
    _bit,
    _deadline,
    _describe_ids,
    _encode_path,
    _in_range,
    _port,
    _reconnect_mode,
    _seconds,
    _timeout_ms,
    _wanted_ids,
)
from ._events import (
    _WAIT_SLICE_S,
    Event,
    EventCallback,
    EventIterator,
    LinkCallback,
    _Dispatcher,
    _Link,
)
from ._lib import lib
from ._lifetime import _Guard
from .errors import Error, Timeout, library_error

__all__ = ["Board", "Event", "EventIterator", "PortMode", "open"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class PortMode(NamedTuple):
    """How a port is configured, as :meth:`Board.mode` reports it."""

    buffer: bool
    """True while the tri-state output buffer is enabled."""
    direction: str
    """``"in"`` or ``"out"``."""
    type: str
    """``"digital"`` or ``"analog"`` (analog only on port 1)."""


_open_boards: "weakref.WeakSet[Board]" = weakref.WeakSet()


@atexit.register
def _close_open_boards() -> None:
    # The library's threads must not call into an interpreter that is going away.
    for board in list(_open_boards):
        try:
            board.close()
        except Error:
            pass


class Board:
    """One VELA board on a serial device.

    Opening resets the board and checks that it answers; use the board as a
    context manager (or call :meth:`close`) to release the device::

        with vela.Board("/dev/ttyUSB0") as board:
            board.configure(2, direction="out")
            board.write(2, 0x5a)
            print(board.read(3))

    Numbering: ports 1 to 3, bits 0 to 7, analog channels 0 to 7.

    Errors: arguments out of range raise ValueError (and wrong types
    TypeError) before anything is sent; failures of the board or the line
    raise :class:`vela.Error` or one of its subclasses (:class:`vela.Timeout`,
    :class:`vela.PortConflict`, :class:`vela.NotFound`). Every call on a
    closed board raises :class:`vela.Error`.

    Threads: every method may be called from any thread at once. Calls into
    the library release the interpreter lock, so other threads run while one
    waits for the board. A :meth:`wait` or an :meth:`events` iterator never
    holds up reads and writes on other threads. :meth:`close` waits for calls
    in flight on other threads (each ends within the board's time-out) and
    wakes waiters in :meth:`wait` and :meth:`events` with :class:`vela.Error`.
    """

    def __init__(self, path: PathLike, baud: int = 9600, timeout: Optional[float] = 1.0,
                 reconnect: str = "off") -> None:
        """Opens the board on the serial device `path`.

        Args:
            path: the device (or a symbolic link to it), such as "/dev/ttyUSB0",
                or a board served over the network: "tcp://HOST:PORT" (raw TCP)
                or "rfc2217://HOST:PORT" (telnet with the COM-PORT option),
                HOST a name, an IPv4 address or a bracketed IPv6 address; or
                "unix://PATH", a unix-domain socket at an absolute PATH (see
                the module's help).
            baud: line speed: 1200, 2400, 4800, 9600, 19200 or 38400.
            timeout: seconds that each request waits for the board's answer
                (and each configuration call for the library's lock);
                None for no limit. See :attr:`timeout`.
            reconnect: what happens when the link is lost (see
                :attr:`reconnect`): "off", "restore" or "outputs".

        Raises:
            vela.PortConflict: the device is already open.
            vela.NotFound: no board answered within 1 s.
            vela.Error: the device cannot be opened or set up (its
                ``detail`` says why).
            ValueError, TypeError: a bad argument (nothing is opened).
            KeyboardInterrupt: Ctrl-C during the open; whatever was opened
                is closed again before it leaves.
        """
        self._handle: Optional[int] = None  # first, so that __del__ always works
        encoded = _encode_path(path)
        self._path = os.fsdecode(encoded)
        baud_code = _baud_code(baud)
        timeout_ms = _timeout_ms(timeout)
        reconnect_mode = _reconnect_mode(reconnect)
        self._guard = _Guard()
        self._dispatcher = _Dispatcher()
        self._link = _Link(self._dispatcher)
        # The library keeps pointers to these thunks: they live as long as the board.
        self._thunk = _lib.EVENT_CALLBACK(self._dispatcher.deliver)
        self._link_thunk = _lib.LINK_CALLBACK(self._link.deliver)
        self._timeout = timeout
        self._reconnect = reconnect
        self._open_uninterrupted(encoded, baud_code, timeout_ms, reconnect_mode)

    def _open_uninterrupted(self, encoded: bytes, baud_code: int, timeout_ms: int,
                            reconnect_mode: int) -> None:
        """Opens on a thread of its own and waits for it.

        Ctrl-C raises KeyboardInterrupt only in the main thread, between two
        steps of Python code: were the open made here, it could come as the
        foreign call returns, before the handle is stored, and lose an open
        board. The opening thread always stores it; an interrupted caller
        waits for that thread to end, then closes what it opened.
        """
        done = threading.Event()
        failure: list = []

        def open_steps() -> None:
            try:
                self._open_steps(encoded, baud_code, timeout_ms, reconnect_mode)
            except BaseException as exc:  # handed to the caller's thread
                failure.append(exc)
            finally:
                done.set()

        opener = threading.Thread(target=open_steps, name="vela-open", daemon=True)
        try:
            opener.start()
            while not done.wait(_WAIT_SLICE_S):
                pass
        except BaseException:
            self._finish_interrupted_open(opener, done)
            raise
        if failure:
            self.close()
            raise failure[0]

    def _open_steps(self, encoded: bytes, baud_code: int, timeout_ms: int,
                    reconnect_mode: int) -> None:
        status = ctypes.c_int(_lib.SER_GENERAL_ERROR)
        handle = lib.ser_vela_open(encoded, baud_code, ctypes.byref(status))
        if not handle:
            raise library_error(status.value, f"cannot open {self._path!r}")
        self._handle = handle
        _open_boards.add(self)
        handler = _lib.EventHandler(type=_lib.HANDLER_CALLBACK, callback=self._thunk)
        self._check(lib.ser_vela_set_event_handler(handle, ctypes.byref(handler)),
                    "cannot start event delivery")
        self._check(lib.ser_vela_set_link_handler(handle, self._link_thunk, None),
                    "cannot watch the link")
        if timeout_ms != 1000:
            self._check(lib.ser_vela_set_timeout(handle, _as_c_int(timeout_ms)),
                        "cannot set the time-out")
        if reconnect_mode != 0:
            self._check(lib.ser_vela_set_reconnect(handle, reconnect_mode),
                        "cannot turn reconnection on")

    def _finish_interrupted_open(self, opener: threading.Thread, done: threading.Event) -> None:
        """Waits for an interrupted open to end (further Ctrl-C waits on), then
        closes what it opened."""
        unseen_since = None  # when the opener was first seen not running
        while not done.is_set():
            try:
                if done.wait(_WAIT_SLICE_S):
                    break
                if opener.is_alive():
                    unseen_since = None
                elif unseen_since is None:
                    unseen_since = time.monotonic()
                elif time.monotonic() - unseen_since > 1.0:
                    break  # interrupted before the thread began: nothing was opened
            except BaseException:  # another Ctrl-C: the first one leaves after the close
                pass
        self.close()

    @staticmethod
    def _check(status: int, what: str) -> int:
        if status < 0:
            raise library_error(status, what)
        return status

    def _call(self, what: str, function: Callable[..., int], *args: object) -> int:
        """Calls a library function on the handle, raising for a failed status."""
        with self._guard.call(what):
            return self._check(function(self._handle, *args), what)

    def _read_value(self, what: str, function: Callable[..., int], *args: object) -> int:
        value = ctypes.c_int()
        self._call(what, function, *args, ctypes.byref(value))
        return value.value

    # --- lifetime ---------------------------------------------------------------

    def close(self) -> None:
        """Closes the board and releases the device.

        Wakes every :meth:`wait` and :meth:`events` with :class:`vela.Error`,
        waits for library calls in flight on other threads, delivers the
        events already queued to the :meth:`on_event` callback, then stops
        the library's threads (within 1.5 s even on a silent board). Safe to
        call more than once.

        Raises:
            vela.Error: called from the board's own on_event callback (the
                board stays open).
        """
        if self._handle is None:
            return
        if self._dispatcher.thread_id == threading.get_ident():
            raise Error(_lib.SER_THREAD_ERROR,
                        "close() cannot be called from the board's own on_event callback")
        if not self._guard.begin_close():
            return
        try:
            self._dispatcher.close()
            lib.ser_vela_close(self._handle)  # always succeeds on a live handle
        finally:
            self._dispatcher.set_callback(None, closing=True)
            self._handle = None
            self._guard.end_close()
            _open_boards.discard(self)

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has begun."""
        return self._handle is None or self._guard.closed

    def __enter__(self) -> Board:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is None:
            return
        if self._dispatcher.thread_id == threading.get_ident():
            # Dropped inside its own callback: close from another thread.
            threading.Thread(target=self.close, daemon=True).start()
        else:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<vela.Board {self._path!r} {state}>"

    # --- board as a whole -------------------------------------------------------

    @property
    def timeout(self) -> Optional[float]:
        """Seconds that a request waits for the board's answer (None: no limit).

        Applies to :meth:`check`, the reads, and the wait of the configuration
        calls for the library's lock; calls already waiting keep theirs.
        Setting it raises ValueError unless it is above 0 and at most
        about 49.7 days (or None).
        """
        return self._timeout

    @timeout.setter
    def timeout(self, timeout: Optional[float]) -> None:
        milliseconds = _timeout_ms(timeout)
        self._call("timeout", lib.ser_vela_set_timeout, _as_c_int(milliseconds))
        self._timeout = timeout

    def check(self) -> None:
        """Checks that the board answers.

        Raises:
            vela.Timeout: no answer within the time-out.
            vela.Error: the line failed.
        """
        self._call("check", lib.ser_vela_verify_connection)

    def reset(self) -> None:
        """Resets the board: every port back to a buffered digital input, no
        watched ports or bits. Does not wait for the board; the time-out and
        the on_event callback stay."""
        self._call("reset", lib.ser_vela_reset_board)

    # --- ports ----------------------------------------------------------------------

    def configure(self, port: int, *, buffer: Optional[bool] = None,
                  direction: Optional[str] = None, type: Optional[str] = None) -> None:
        """Sets one or more properties of `port`; the others stay.

        Args:
            port: 1 to 3.
            buffer: True enables the tri-state output buffer, False disables it.
            direction: "in" or "out".
            type: "digital" or "analog" (analog on port 1 only). Making port 1
                analog stops watching it.

        Every argument is checked before anything is sent. Properties are
        sent in the order buffer, direction, type.

        Raises:
            ValueError, TypeError: a bad argument, or no property given.
            vela.Timeout: the library's configuration lock stayed busy.
            vela.Error: the line failed.
        """
        number = _port(port)
        settings = []
        if buffer is not None:
            if not isinstance(buffer, bool):
                raise TypeError(f"buffer must be True or False, not {buffer!r}")
            settings.append((_lib.PROPERTY_BUFFER, 0 if buffer else 1))
        if direction is not None:
            if direction not in _DIRECTIONS:
                raise ValueError(f'direction must be "in" or "out", not {direction!r}')
            settings.append((_lib.PROPERTY_DIRECTION, _DIRECTIONS.index(direction)))
        if type is not None:
            if type not in _TYPES:
                raise ValueError(f'type must be "digital" or "analog", not {type!r}')
            if type == "analog" and number != 1:
                raise ValueError(f"only port 1 can be analog, not port {number}")
            settings.append((_lib.PROPERTY_TYPE, _TYPES.index(type)))
        if not settings:
            raise ValueError("configure needs at least one of buffer, direction, type")
        for prop, value in settings:
            self._call(f"configure port {number}", lib.ser_vela_set_portmode, number, prop, value)

    def mode(self, port: int) -> PortMode:
        """The configuration of `port` (1 to 3) as last set; the board is not asked."""
        number = _port(port)
        buffer, direction, kind = (
            self._call(f"mode of port {number}", lib.ser_vela_get_portmode, number, prop)
            for prop in (_lib.PROPERTY_BUFFER, _lib.PROPERTY_DIRECTION, _lib.PROPERTY_TYPE)
        )
        return PortMode(buffer=buffer == 0, direction=_DIRECTIONS[direction], type=_TYPES[kind])

    # --- input and output -----------------------------------------------------------

    def write(self, port: int, value: int) -> None:
        """Writes `value` (0 to 255) to the output latch of `port` (1 to 3).

        Does not wait for the board. The port shows the value while it is an
        output (see :meth:`configure`)."""
        number = _port(port)
        byte = _in_range("value", value, 0, 255)
        self._call(f"write port {number}", lib.ser_vela_output_byte, number, byte)

    def write_bit(self, port: int, bit: int, value: int) -> None:
        """Sets `bit` (0 to 7) of the latch of `port` (1 to 3) to `value` (0 or 1)."""
        number, bit_number = _port(port), _bit(bit)
        level = _in_range("value", value, 0, 1)
        self._call(f"write port {number} bit {bit_number}", lib.ser_vela_output_bit,
                   number, bit_number, level)

    def read(self, port: int) -> int:
        """Reads `port` (1 to 3): 0 to 255.

        Raises:
            vela.Timeout: no answer within the time-out.
            vela.Error: the line failed.
        """
        number = _port(port)
        return self._read_value(f"read port {number}", lib.ser_vela_input_byte, number)

    def read_bit(self, port: int, bit: int) -> int:
        """Reads `bit` (0 to 7) of `port` (1 to 3): 0 or 1. Raises as :meth:`read`."""
        number, bit_number = _port(port), _bit(bit)
        return self._read_value(f"read port {number} bit {bit_number}", lib.ser_vela_input_bit,
                                number, bit_number)

    def analog(self, channel: int) -> int:
        """Reads analog `channel` (0 to 7): 0 to 4095. Port 1 must be analog.

        Raises:
            vela.Error: port 1 is not analog (name "SER_WRONG_PORTMODE"), or
                the line failed.
            vela.Timeout: no answer within the time-out.
        """
        number = _in_range("channel", channel, 0, 7)
        return self._read_value(f"read analog channel {number}", lib.ser_vela_input_analog,
                                number)

    # --- events -----------------------------------------------------------------------

    def watch(self, port: int, event_id: int, *, bit: Optional[int] = None) -> None:
        """Reports changes of `port` (or of one `bit` of it) as events `event_id`.

        Args:
            port: 1 to 3 (port 1 only while it is digital).
            event_id: your number for these events, 1 to 2**31 - 1. IDs
                need not be unique.
            bit: None to watch the whole byte (this replaces the port's bit
                watches), or 0 to 7 to watch one bit.

        Raises:
            ValueError, TypeError: a bad argument.
            vela.Error: name "SER_EVENT_CONFLICT" for a bit of a port whose
                byte is watched; "SER_WRONG_PORTMODE" for port 1 while analog.
            vela.Timeout: the library's configuration lock stayed busy.
        """
        number = _port(port)
        bit_number = -1 if bit is None else _bit(bit)
        event = _in_range("event_id", event_id, 1, _MAX_EVENT_ID)
        self._call(f"watch port {number}", lib.ser_vela_register_event, number, bit_number, event)

    def unwatch(self, port: int, *, bit: Optional[int] = None) -> None:
        """Stops watching the byte of `port`, or one `bit` of it. Raises as :meth:`watch`."""
        number = _port(port)
        bit_number = -1 if bit is None else _bit(bit)
        self._call(f"unwatch port {number}", lib.ser_vela_register_event, number, bit_number, 0)

    def wait(self, ids: Union[Iterable[int], int, None] = None,
             timeout: Optional[float] = None) -> Event:
        """Waits for the next event with one of `ids` that comes after the call.

        Args:
            ids: the event IDs to wait for; None, [] or [0] for any event
                (entries of 0 are ignored).
            timeout: seconds to wait in all, None for no limit.

        Returns:
            The event, as ``vela.Event(id, value)``.

        Raises:
            vela.Timeout: no such event in time.
            vela.Error: the board is or was closed.
            KeyboardInterrupt: Ctrl-C (delivered within a fraction of a second).

        Events are queued for the waiter, so none is missed while it wakes.
        Works alongside an :meth:`on_event` callback.
        """
        wanted = _wanted_ids(ids)
        deadline = _deadline(timeout)
        subscription = self._dispatcher.subscribe(wanted, "wait", iterator=False)
        try:
            event = subscription.next(deadline, "wait")
        finally:
            self._dispatcher.unsubscribe(subscription, iterator=False)
        if event is None:
            raise Timeout(_lib.SER_TIMEOUT, f"wait: no {_describe_ids(wanted)} within {timeout} s")
        return event

    def events(self, timeout: Optional[float] = None) -> EventIterator:
        """Iterates over events as they come, from now on.

        Args:
            timeout: iteration ends once this many seconds pass without an
                event; None: it never ends by itself (break out, or close it).

        Not while an :meth:`on_event` callback is installed (vela.Error,
        name "SER_EVENT_CONFLICT"). Ctrl-C interrupts the wait for the next
        event; closing the board ends it with vela.Error.
        """
        if timeout is not None:
            _seconds("timeout", timeout)
        return EventIterator(self._dispatcher, timeout)

    # --- the link ----------------------------------------------------------------------

    @property
    def reconnect(self) -> str:
        """What happens when the link to the board is lost; settable at any time.

        ``"off"`` (the default): the board stays down; calls fail. ``"restore"``:
        the library reopens the device once it is back (100 ms after the loss,
        then at doubling pauses of at most 2 s), resets the board and restores
        the port settings and watched ports and bits; :meth:`wait` and
        :meth:`events` then receive the events that follow. ``"outputs"``: the
        same, and the values last written to output ports are driven again.
        During an outage calls that would send fail at once with vela.Error.
        """
        return self._reconnect

    @reconnect.setter
    def reconnect(self, mode: str) -> None:
        number = _reconnect_mode(mode)
        self._call("reconnect", lib.ser_vela_set_reconnect, number)
        self._reconnect = mode

    @property
    def link_up(self) -> bool:
        """True while the link to the board is up (after a loss: once it is
        back and restored)."""
        return self._call("link_up", lib.ser_vela_link_state) == 1

    def on_link(self, callback: Optional[LinkCallback]) -> None:
        """Calls ``callback(up)`` at each change of the link: False when it is
        lost, True when it is back and restored. None removes the callback.

        It runs on the library's event thread, in order with the events; it
        may read and write the board but not close it. An exception it
        raises goes to ``sys.unraisablehook``.
        """
        if callback is not None and not callable(callback):
            raise TypeError(f"callback must be callable or None, not {type(callback).__name__}")
        if self.closed:
            raise Error(_lib.SER_INVALID_HANDLE, "on_link: the board is closed")
        self._link.set_callback(callback)

    def wait_link(self, up: bool = True, timeout: Optional[float] = None) -> None:
        """Returns once the link is up (or, with ``up=False``, down).

        Args:
            up: the state to wait for.
            timeout: seconds to wait in all, None for no limit.

        Raises:
            vela.Timeout: the link was not in that state in time.
            vela.Error: the board is or was closed.
            KeyboardInterrupt: Ctrl-C (delivered within a fraction of a second).
        """
        deadline = _deadline(timeout)
        wanted = bool(up)
        while self.link_up != wanted:
            slice_s = _WAIT_SLICE_S
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    state = "up" if wanted else "down"
                    raise Timeout(_lib.SER_TIMEOUT,
                                  f"wait_link: the link was not {state} within {timeout} s")
                slice_s = min(slice_s, remaining)
            with self._link.changed:
                self._link.changed.wait(slice_s)

    def on_event(self, callback: Optional[EventCallback]) -> None:
        """Calls ``callback(event)`` for every event; None removes the callback.

        The callback runs on the library's event thread, one event at a time,
        in order. It may read and write the board, but must not close it.
        An exception it raises goes to ``sys.unraisablehook``; events keep
        coming. :meth:`wait` is fed by the same thread: a callback that falls
        far behind (thousands of events) makes the library drop events for
        both. A new callback replaces the old one. Not while an
        :meth:`events` iterator is active (vela.Error, name
        "SER_EVENT_CONFLICT").
        """
        if callback is not None and not callable(callback):
            raise TypeError(f"callback must be callable or None, not {type(callback).__name__}")
        self._dispatcher.set_callback(callback)


def open(path: PathLike, baud: int = 9600, timeout: Optional[float] = 1.0,
         reconnect: str = "off") -> Board:
    """Opens the board on `path`; the same as ``vela.Board(path, baud, timeout, reconnect)``."""
    return Board(path, baud, timeout, reconnect)

"""Event delivery: the library's event thread fans events out to waiters,
iterators and callbacks, and reports the link's changes."""

from __future__ import annotations

import queue
import threading
import time
from typing import Callable, Iterator, NamedTuple, Optional

from . import _lib
from ._checks import _deadline
from .errors import Error

EventCallback = Callable[["Event"], None]
LinkCallback = Callable[[bool], None]

# Waits on the event queue last at most this long at a time, so that
# Ctrl-C reaches a waiting main thread promptly.
_WAIT_SLICE_S = 0.05


class Event(NamedTuple):
    """A hardware event: a watched port or bit changed."""

    id: int
    """The event ID given to :meth:`Board.watch`."""
    value: int
    """The new port byte (0..255) for a byte event, the bit's level for a bit event."""


_CLOSED = object()  # queued to wake waiters when the board closes


class _Subscription:
    """One waiter's queue of matching events, filled on the event thread."""

    def __init__(self, wanted: Optional[frozenset]) -> None:
        self.wanted = wanted
        self._queue: "queue.SimpleQueue[object]" = queue.SimpleQueue()

    def offer(self, event: Event) -> None:
        if self.wanted is None or event.id in self.wanted:
            self._queue.put(event)

    def wake_closed(self) -> None:
        self._queue.put(_CLOSED)

    def next(self, deadline: Optional[float], what: str) -> Optional[Event]:
        """The next event, or None at the deadline; short slices let Ctrl-C in."""
        while True:
            slice_s = _WAIT_SLICE_S
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                slice_s = min(slice_s, remaining)
            try:
                item = self._queue.get(timeout=slice_s)
            except queue.Empty:
                continue
            if item is _CLOSED:
                self._queue.put(_CLOSED)  # later calls on this queue see it too
                raise Error(_lib.SER_INVALID_HANDLE, f"{what}: the board was closed")
            return item  # type: ignore[return-value]


class _Dispatcher:
    """Receives every event from the library's event thread and fans it out.

    Holds no reference to the Board, so that a Board can be collected (and
    closed) while the library still owns the C callback.
    """

    def __init__(self) -> None:
        # Reentrant: an EventIterator collected by the garbage collector
        # unsubscribes from __del__, which may run while this thread holds it.
        self._lock = threading.RLock()
        self._subscriptions: set = set()
        self._iterators = 0
        self._callback: Optional[EventCallback] = None
        self._closed = False
        self.thread_id: Optional[int] = None

    def deliver(self, event_id: int, value: int, _data: Optional[int]) -> None:
        """The C callback. A user callback's exception leaves through ctypes,
        which hands it to sys.unraisablehook; the event thread carries on."""
        self.thread_id = threading.get_ident()
        event = Event(event_id, value)
        with self._lock:
            subscriptions = tuple(self._subscriptions)
            callback = self._callback
        for subscription in subscriptions:
            subscription.offer(event)
        if callback is not None:
            callback(event)

    def subscribe(self, wanted: Optional[frozenset], what: str, iterator: bool) -> _Subscription:
        subscription = _Subscription(wanted)
        with self._lock:
            if self._closed:
                raise Error(_lib.SER_INVALID_HANDLE, f"{what}: the board is closed")
            if iterator and self._callback is not None:
                raise Error(
                    _lib.SER_EVENT_CONFLICT,
                    "events() cannot start while an on_event callback is installed; "
                    "remove it with on_event(None) first",
                )
            self._subscriptions.add(subscription)
            self._iterators += iterator
        return subscription

    def unsubscribe(self, subscription: _Subscription, iterator: bool) -> None:
        with self._lock:
            if subscription in self._subscriptions:
                self._subscriptions.discard(subscription)
                self._iterators -= iterator

    def set_callback(self, callback: Optional[EventCallback], closing: bool = False) -> None:
        with self._lock:
            if self._closed and not closing:
                raise Error(_lib.SER_INVALID_HANDLE, "on_event: the board is closed")
            if callback is not None and self._iterators:
                raise Error(
                    _lib.SER_EVENT_CONFLICT,
                    "on_event cannot install a callback while an events() iterator "
                    "is active; finish or close the iterator first",
                )
            self._callback = callback

    def close(self) -> None:
        with self._lock:
            self._closed = True  # the callback stays for the events still queued
            subscriptions = tuple(self._subscriptions)
        for subscription in subscriptions:
            subscription.wake_closed()


class _Link:
    """Receives the changes of the link from the library's event thread.

    Wakes :meth:`Board.wait_link` callers and runs the on_link callback.
    Holds no reference to the Board, as the dispatcher does not.
    """

    def __init__(self, dispatcher: _Dispatcher) -> None:
        self._dispatcher = dispatcher
        self.changed = threading.Condition()
        self._callback: Optional[LinkCallback] = None

    def deliver(self, _handle: Optional[int], up: int, _data: Optional[int]) -> None:
        """The C link handler; a callback's exception goes to sys.unraisablehook."""
        self._dispatcher.thread_id = threading.get_ident()  # the event thread
        with self.changed:
            callback = self._callback
            self.changed.notify_all()
        if callback is not None:
            callback(bool(up))

    def set_callback(self, callback: Optional[LinkCallback]) -> None:
        with self.changed:
            self._callback = callback


class EventIterator(Iterator[Event]):
    """Events as they come, from :meth:`Board.events`.

    Collects events from the moment it is made. Iteration ends when
    `timeout` seconds pass without an event (None: never). Use it in a
    ``for`` loop or a ``with`` block, or call :meth:`close` when done: while it
    is open, no :meth:`Board.on_event` callback can be installed.
    """

    def __init__(self, dispatcher: _Dispatcher, timeout: Optional[float]) -> None:
        self._timeout = timeout
        self._dispatcher = dispatcher
        self._subscription: Optional[_Subscription] = None
        self._subscription = dispatcher.subscribe(None, "events", iterator=True)

    def __iter__(self) -> EventIterator:
        return self

    def __next__(self) -> Event:
        if self._subscription is None:
            raise StopIteration
        try:
            event = self._subscription.next(_deadline(self._timeout), "events")
        except BaseException:  # Ctrl-C or a closed board ends it, as for a generator
            self.close()
            raise
        if event is None:
            self.close()
            raise StopIteration
        return event

    def close(self) -> None:
        """Stops collecting events; iteration ends. Safe to call again."""
        if self._subscription is not None:
            self._dispatcher.unsubscribe(self._subscription, iterator=True)
            self._subscription = None

    def __enter__(self) -> EventIterator:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

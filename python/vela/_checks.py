"""Argument checks for the board's calls: they run before anything reaches the library."""

from __future__ import annotations

import math
import operator
import os
import termios
import time
from typing import Iterable, Optional, Union

_BAUD_CODES = {
    1200: termios.B1200,
    2400: termios.B2400,
    4800: termios.B4800,
    9600: termios.B9600,
    19200: termios.B19200,
    38400: termios.B38400,
}
_RECONNECT_MODES = {"off": 0, "restore": 1, "outputs": 2}
_DIRECTIONS = ("in", "out")
_TYPES = ("digital", "analog")
_MAX_TIMEOUT_MS = 2**32 - 1  # the library reads time-outs as unsigned ints
_MAX_EVENT_ID = 2**31 - 1


def _integer(name: str, value: object) -> int:
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _in_range(name: str, value: object, low: int, high: int) -> int:
    number = _integer(name, value)
    if not low <= number <= high:
        raise ValueError(f"{name} must be {low} to {high}, not {number}")
    return number


def _port(port: object) -> int:
    return _in_range("port", port, 1, 3)


def _bit(bit: object) -> int:
    return _in_range("bit", bit, 0, 7)


def _seconds(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds or None, not {type(value).__name__}")
    seconds = float(value)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"{name} must be a number of seconds >= 0 or None, not {value!r}")
    return seconds


def _timeout_ms(timeout: Optional[float]) -> int:
    """Seconds (None: no limit) as the library's millisecond count (0: no limit)."""
    if timeout is None:
        return 0
    seconds = _seconds("timeout", timeout)
    milliseconds = math.ceil(seconds * 1000) if math.isfinite(seconds) else _MAX_TIMEOUT_MS + 1
    if not 1 <= milliseconds <= _MAX_TIMEOUT_MS:
        raise ValueError(
            f"timeout must be more than 0 and at most {_MAX_TIMEOUT_MS / 1000} s "
            f"(None for no limit), not {timeout!r}"
        )
    return milliseconds


def _reconnect_mode(mode: object) -> int:
    if not isinstance(mode, str) or mode not in _RECONNECT_MODES:
        raise ValueError(f'reconnect must be "off", "restore" or "outputs", not {mode!r}')
    return _RECONNECT_MODES[mode]


def _deadline(timeout: Optional[float]) -> Optional[float]:
    if timeout is None:
        return None
    return time.monotonic() + _seconds("timeout", timeout)


def _as_c_int(milliseconds: int) -> int:
    # The library reads the int as unsigned: pass the same 32 bits.
    return milliseconds - 2**32 if milliseconds >= 2**31 else milliseconds


def _wanted_ids(ids: Union[Iterable[int], int, None]) -> Optional[frozenset]:
    """The IDs a wait accepts; None for any event (no IDs, or only zeros)."""
    if ids is None:
        return None
    if isinstance(ids, (str, bytes)):
        raise TypeError("ids must be event IDs (integers), not a string")
    if not isinstance(ids, Iterable):
        ids = (ids,)
    wanted = frozenset(_in_range("event ID", i, 0, _MAX_EVENT_ID) for i in ids) - {0}
    return wanted or None


def _describe_ids(wanted: Optional[frozenset]) -> str:
    return "any event" if wanted is None else "event " + ", ".join(map(str, sorted(wanted)))


def _encode_path(path: object) -> bytes:
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be a str, bytes or os.PathLike, not {type(path).__name__}")
    encoded = os.fsencode(path)
    if not encoded or b"\0" in encoded:
        raise ValueError(f"path must be a non-empty device path without NUL bytes, not {path!r}")
    return encoded


def _baud_code(baud: object) -> int:
    speed = _integer("baud", baud)
    if speed not in _BAUD_CODES:
        raise ValueError(f"baud must be one of {', '.join(map(str, _BAUD_CODES))}, not {speed}")
    return _BAUD_CODES[speed]

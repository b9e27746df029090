"""Exceptions raised for the library's status codes."""

from __future__ import annotations

from typing import Optional

from . import _lib


class Error(Exception):
    """A call on the board failed.

    Attributes:
        code: the library's status code, a negative number such as -201.
        name: the code's name, such as ``"SER_TIMEOUT"``.
        detail: why, in one line from the library: what the call acted on
            and the reason from the system or the peer, such as
            ``"/dev/ttyUSB0: Permission denied"``; "" when there is none.
        message: the library's message for the code, with what the package
            was doing in front of it and the detail when there is one.
    """

    code: int
    name: str
    detail: str
    message: str

    def __init__(self, code: int, context: Optional[str] = None, detail: str = "") -> None:
        text = _lib.error_text(code)
        name, colon, _ = text.partition(":")
        self.code = code
        self.name = name if colon and name.startswith("SER_") else "UNKNOWN"
        self.detail = detail
        parts = [part for part in (context, detail) if part]
        self.message = ": ".join(parts + [text])
        super().__init__(self.message)


class Timeout(Error):
    """The board did not answer, a lock was busy, or no event came, in time."""


class PortConflict(Error):
    """The serial device is already open (in this or another process)."""


class NotFound(Error):
    """The device opened but no board answered the connection check."""


_CLASS_OF_CODE = {
    _lib.SER_TIMEOUT: Timeout,
    _lib.SER_SERIALPORT_CONFLICT: PortConflict,
    _lib.SER_DEVICE_NOTFOUND: NotFound,
}


def error_for(code: int, context: Optional[str] = None, detail: str = "") -> Error:
    """The exception, of the most specific class, for a failed status `code`."""
    return _CLASS_OF_CODE.get(code, Error)(code, context, detail)


def library_error(code: int, context: Optional[str] = None) -> Error:
    """The exception for `code` returned by the library call just made on
    this thread, with the library's detail of that failure."""
    return error_for(code, context, _lib.error_detail())


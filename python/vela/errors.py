"""Exceptions raised for the library's status codes."""

from __future__ import annotations

from typing import Optional

from . import _lib


class Error(Exception):
    """A call on the board failed.

    Attributes:
        code: the library's status code, a negative number such as -201.
        name: the code's name, such as ``"SER_TIMEOUT"``.
        message: the library's message for the code, with what the package
            was doing in front of it when that helps.
    """

    code: int
    name: str
    message: str

    def __init__(self, code: int, detail: Optional[str] = None) -> None:
        text = _lib.error_text(code)
        name, colon, _ = text.partition(":")
        self.code = code
        self.name = name if colon and name.startswith("SER_") else "UNKNOWN"
        self.message = f"{detail}: {text}" if detail else text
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


def error_for(code: int, detail: Optional[str] = None) -> Error:
    """The exception, of the most specific class, for a failed status `code`."""
    return _CLASS_OF_CODE.get(code, Error)(code, detail)


"""Drive a VELA serial digital and analog I/O board from Python.

A thin layer over the board library ``libser_vela.so.1``, which is loaded
where the dynamic loader finds it (installed, or on ``LD_LIBRARY_PATH``)::

    import vela
    with vela.Board("/dev/ttyUSB0") as board:   # 9600 baud, 1 s time-out
        board.configure(2, direction="out")
        board.write(2, 0x5a)
        print(board.read(3), board.read_bit(3, 4))

The board is named by its serial device (``"/dev/ttyUSB0"``, or a symbolic
link to it) or, for a board attached elsewhere, by an address:

``tcp://HOST:PORT``
    a raw TCP stream to a serial-over-network server such as ser2net (its
    ``tcp`` accepter); the server's settings fix the line speed.
``rfc2217://HOST:PORT``
    telnet with the COM-PORT option (RFC 2217), to ser2net's
    ``telnet(rfc2217)`` accepter; opening sets the speed given and 8N1.
``unix://PATH``
    a raw stream on the unix-domain socket at the absolute PATH: a board
    shared by a board server on this machine, or ser2net's ``unix`` accepter.

HOST is a name, an IPv4 address or an IPv6 address in brackets
(``rfc2217://[fd00::7]:3001``). Why an open failed is in the error's
:attr:`Error.detail`, for example ``"tcp://127.0.0.1:3000: connect:
Connection refused"``.

See :class:`Board` for every call, :class:`Error` for failures.
"""

from .board import Board, Event, EventIterator, PortMode, open
from .errors import Error, NotFound, PortConflict, Timeout

__version__ = "1.0.0"

__all__ = [
    "Board",
    "Error",
    "Event",
    "EventIterator",
    "NotFound",
    "PortConflict",
    "PortMode",
    "Timeout",
    "open",
]

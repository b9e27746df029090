"""Drive a VELA serial digital and analog I/O board from Python.

A thin layer over the board library ``libser_vela.so.1``, which is loaded
where the dynamic loader finds it (installed, or on ``LD_LIBRARY_PATH``)::

    import vela
    with vela.Board("/dev/ttyUSB0") as board:   # 9600 baud, 1 s time-out
        board.configure(2, direction="out")
        board.write(2, 0x5a)
        print(board.read(3), board.read_bit(3, 4))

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

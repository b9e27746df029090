"""The lifetime guard: a board's close waits for the library calls in flight."""

from __future__ import annotations

import threading
from contextlib import contextmanager
from typing import Iterator

from . import _lib
from .errors import Error


class _Guard:
    """Counts the library calls in flight so that close waits for them.

    The library forbids any call on a handle once its close has begun; the
    guard turns that into a clean vela.Error for callers that come late.
    """

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._calls = 0
        self._closing = False
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closing

    @contextmanager
    def call(self, what: str) -> Iterator[None]:
        with self._cond:
            if self._closing:
                raise Error(_lib.SER_INVALID_HANDLE, f"{what}: the board is closed")
            self._calls += 1
        try:
            yield
        finally:
            with self._cond:
                self._calls -= 1
                if self._calls == 0:
                    self._cond.notify_all()

    def begin_close(self) -> bool:
        """Stops new calls and waits for those in flight.

        Returns True for the one caller that must now close the handle;
        a later caller waits until that close is done and gets False.
        """
        with self._cond:
            if self._closing:
                self._cond.wait_for(lambda: self._closed)
                return False
            self._closing = True
            try:
                self._cond.wait_for(lambda: self._calls == 0)
            except BaseException:  # Ctrl-C: the board stays open
                self._closing = False
                raise
            return True

    def end_close(self) -> None:
        with self._cond:
            self._closed = True
            self._cond.notify_all()

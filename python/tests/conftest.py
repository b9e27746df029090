"""Fixtures: the emulator `velasim` as a child process, and a board opened on it.

ctest sets VELASIM (the emulator program) and LD_LIBRARY_PATH (the library);
to run by hand:
    VELASIM=build/sim/velasim LD_LIBRARY_PATH=build/lib python3 -m pytest python/tests
"""

from __future__ import annotations

import os
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

import vela

# Generous bounds: the machine may be loaded, and nothing here should ever
# come close to them when it works.
SETTLE_S = 20.0
PACKAGE_DIR = Path(__file__).resolve().parent.parent


def eventually(condition: Callable[[], object], timeout: float = SETTLE_S, what: str = "") -> None:
    """Waits until `condition()` is true, polling with a short back-off."""
    deadline = time.monotonic() + timeout
    pause = 0.005
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"condition not reached within {timeout} s: {what or condition}")
        time.sleep(pause)
        pause = min(pause * 2, 0.1)


class Sim:
    """One `velasim` child process on a scratch link path."""

    def __init__(self, program: str, link: Path, *options: str) -> None:
        self.link = str(link)
        self.process = subprocess.Popen(
            [program, "--link", self.link, *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self._lines: List[str] = []
        self._lines_changed = threading.Condition()
        threading.Thread(target=self._drain, daemon=True).start()
        with self._lines_changed:
            if not self._lines_changed.wait_for(lambda: self._lines, timeout=SETTLE_S):
                self.stop()
                pytest.fail("velasim printed no device path")
        eventually(lambda: os.path.exists(self.link), what="the link to appear")

    def _drain(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            with self._lines_changed:
                self._lines.append(line.rstrip("\n"))
                self._lines_changed.notify_all()

    def control(self, *lines: str) -> None:
        """Sends control lines (`byte 3 0x11`, `fault silent on`, ...)."""
        assert self.process.stdin is not None
        for line in lines:
            self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self) -> None:
        if self.process.poll() is None:
            try:
                self.control("quit")
                self.process.wait(timeout=SETTLE_S)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()  # our own child, by its handle
                self.process.wait()
        if self.process.stdin is not None:
            self.process.stdin.close()


@pytest.fixture(scope="session")
def velasim_program() -> str:
    program = os.environ.get("VELASIM")
    if not program or not os.access(program, os.X_OK):
        # A failure, never a skip: a run without the emulator tests nothing.
        pytest.fail("set VELASIM to the velasim program (ctest does)")
    return program


@pytest.fixture
def sim(velasim_program: str, tmp_path: Path) -> Iterator[Sim]:
    emulator = Sim(velasim_program, tmp_path / "vela0")
    yield emulator
    emulator.stop()


@pytest.fixture
def board(sim: Sim) -> Iterator[vela.Board]:
    with vela.Board(sim.link) as opened:
        yield opened


class Background:
    """A call running on a thread of its own; `result()` joins it."""

    def __init__(self, call: Callable[[], object]) -> None:
        self._value: object = None
        self.error: Optional[BaseException] = None
        self._thread = threading.Thread(target=self._run, args=(call,), daemon=True)
        self._thread.start()

    def _run(self, call: Callable[[], object]) -> None:
        try:
            self._value = call()
        except BaseException as exc:  # handed to the test
            self.error = exc

    def alive(self) -> bool:
        return self._thread.is_alive()

    def join(self) -> None:
        self._thread.join(SETTLE_S)
        assert not self._thread.is_alive(), "background call did not end"

    def result(self) -> object:
        self.join()
        if self.error is not None:
            raise self.error
        return self._value


def waiters(board: vela.Board) -> int:
    """How many wait() calls and events() iterators are collecting events."""
    return len(board._dispatcher._subscriptions)


def start_waiting(board: vela.Board, call: Callable[[], object], expected: int = 1) -> Background:
    """Starts `call` (a wait) on a thread and returns once it is collecting events."""
    background = Background(call)
    eventually(lambda: waiters(board) >= expected or not background.alive(),
               what="the waiter to start")
    return background

"""Hardware events: wait, the events() iterator, on_event, Ctrl-C and close."""

from __future__ import annotations

import os
import signal
import sys
import threading
import time

import pytest

import vela
from conftest import SETTLE_S, Background, eventually, start_waiting, waiters


@pytest.fixture
def watched(board):
    """Port 3 watched as a byte (ID 5), bit 0 of port 2 as a bit (ID 7)."""
    board.watch(3, 5)
    board.watch(2, 7, bit=0)
    board.check()  # the watches have reached the board
    return board


@pytest.mark.parametrize("ids, stimuli, expected", [
    (None, ["byte 3 0x11"], vela.Event(5, 0x11)),
    ([], ["byte 3 0x12"], vela.Event(5, 0x12)),
    ([0], ["bit 2 0 1"], vela.Event(7, 1)),
    ([5], ["bit 2 0 1", "byte 3 0x13"], vela.Event(5, 0x13)),
    ([7], ["byte 3 0x14", "byte 3 0x15", "bit 2 0 1"], vela.Event(7, 1)),
    ([9, 0, 7], ["byte 3 0x16", "bit 2 0 1"], vela.Event(7, 1)),
    (7, ["byte 3 0x17", "bit 2 0 1"], vela.Event(7, 1)),
    ((i for i in [5]), ["bit 2 0 1", "byte 3 0x18"], vela.Event(5, 0x18)),
], ids=["none", "empty", "zero", "byte", "bit", "list-with-zero", "single-int", "generator"])
def test_wait_returns_the_first_event_with_a_wanted_id(watched, sim, ids, stimuli, expected):
    waiting = start_waiting(watched, lambda: watched.wait(ids, timeout=SETTLE_S))
    sim.control(*stimuli)
    assert waiting.result() == expected


def test_wait_sees_only_events_after_it_starts(watched, sim):
    # The package has delivered the event once an iterator opened before the
    # change has it; waiting for a read of the new value is not enough, since
    # the read's answer can overtake the event on its way through the event
    # thread.
    with watched.events(timeout=SETTLE_S) as events:
        sim.control("byte 3 0x01")
        assert next(events) == vela.Event(5, 0x01)
    with pytest.raises(vela.Timeout) as raised:
        watched.wait([5], timeout=0.5)
    assert raised.value.name == "SER_TIMEOUT" and "event 5" in str(raised.value)


def test_wait_misses_no_event_that_comes_while_it_wakes(watched, sim):
    # Two events back to back: a waiter for the second must get it even
    # though the first woke it.
    waiting = start_waiting(watched, lambda: watched.wait([7], timeout=SETTLE_S))
    sim.control("byte 3 0x31", "bit 2 0 1", "byte 3 0x32")
    assert waiting.result() == vela.Event(7, 1)


@pytest.mark.parametrize("bit, still_reported", [(None, 7), (0, 5)])
def test_unwatch_stops_the_events(watched, sim, bit, still_reported):
    watched.unwatch(3 if bit is None else 2, bit=bit)
    watched.watch(1, 11)  # a marker that comes after the stimuli
    watched.check()
    seen = []
    with watched.events(timeout=SETTLE_S) as events:
        sim.control("byte 3 0x41", "bit 2 0 1", "byte 1 0x02")
        for event in events:
            seen.append(event.id)
            if event.id == 11:
                break
    assert seen == [still_reported, 11]


def test_several_waiters_each_get_their_event(watched, sim):
    any_event = start_waiting(watched, lambda: watched.wait(timeout=SETTLE_S), expected=1)
    only_7 = start_waiting(watched, lambda: watched.wait([7], timeout=SETTLE_S), expected=2)
    sim.control("byte 3 0x51", "bit 2 0 1")
    assert any_event.result() == vela.Event(5, 0x51)
    assert only_7.result() == vela.Event(7, 1)
    assert waiters(watched) == 0


def test_events_iterates_in_order_and_ends_after_a_quiet_timeout(watched, sim):
    events = watched.events(timeout=2.0)  # collects from here on
    sim.control("byte 3 1", "byte 3 2", "bit 2 0 1", "byte 3 3")
    assert list(events) == [vela.Event(5, 1), vela.Event(5, 2), vela.Event(7, 1), vela.Event(5, 3)]
    assert waiters(watched) == 0  # ended iterators stop collecting
    assert list(events) == []


def test_events_ends_when_closed(watched):
    events = watched.events(timeout=None)
    events.close()
    assert list(events) == []
    assert waiters(watched) == 0


def test_on_event_gets_every_event_in_order_and_none_removes_it(watched, sim):
    seen = []
    watched.on_event(seen.append)
    sim.control("byte 3 1", "byte 3 2", "byte 3 3")
    eventually(lambda: len(seen) == 3, what="three events")
    assert seen == [vela.Event(5, 1), vela.Event(5, 2), vela.Event(5, 3)]
    watched.on_event(None)
    with watched.events(timeout=SETTLE_S) as events:
        sim.control("byte 3 4", "byte 3 5")
        assert [next(events), next(events)] == [vela.Event(5, 4), vela.Event(5, 5)]
    assert len(seen) == 3


def test_on_event_replaces_the_callback(watched, sim):
    first, second = [], []
    watched.on_event(first.append)
    watched.on_event(second.append)
    sim.control("byte 3 9")
    eventually(lambda: second == [vela.Event(5, 9)])
    assert first == []


def test_wait_works_alongside_on_event(watched, sim):
    seen = []
    watched.on_event(seen.append)
    waiting = start_waiting(watched, lambda: watched.wait([5], timeout=SETTLE_S))
    sim.control("byte 3 0x61")
    assert waiting.result() == vela.Event(5, 0x61)
    eventually(lambda: seen == [vela.Event(5, 0x61)])


@pytest.mark.parametrize("first", ["on_event", "events"])
def test_events_and_on_event_cannot_both_be_active(board, first):
    if first == "on_event":
        board.on_event(print)
        with pytest.raises(vela.Error) as raised:
            board.events()
        board.on_event(None)
        board.events().close()  # allowed again
    else:
        events = board.events()
        with pytest.raises(vela.Error) as raised:
            board.on_event(print)
        events.close()
        board.on_event(print)  # allowed again
    assert raised.value.name == "SER_EVENT_CONFLICT"
    assert "events()" in str(raised.value) and "on_event" in str(raised.value)


def test_a_raising_callback_is_reported_and_events_keep_flowing(watched, sim):
    reported = []
    seen = []

    def callback(event):
        seen.append(event.value)
        if event.value == 1:
            raise RuntimeError("callback failed on purpose")

    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda args: reported.append(args.exc_value)
    try:
        watched.on_event(callback)
        sim.control("byte 3 1", "byte 3 2", "byte 3 3")
        eventually(lambda: len(seen) == 3, what="all three events")
    finally:
        sys.unraisablehook = previous_hook
    assert seen == [1, 2, 3]
    assert len(reported) == 1 and isinstance(reported[0], RuntimeError)
    assert str(reported[0]) == "callback failed on purpose"
    watched.check()


def test_callback_may_read_the_board_but_not_close_it(watched, sim):
    outcomes = []

    def callback(event):
        try:
            outcomes.append(("read", watched.read(3)))
            watched.close()
        except vela.Error as error:
            outcomes.append(("close", error.name))

    watched.on_event(callback)
    sim.control("byte 3 0x71")
    eventually(lambda: len(outcomes) == 2, what="the callback to run")
    assert outcomes == [("read", 0x71), ("close", "SER_THREAD_ERROR")]
    assert not watched.closed
    watched.check()


def _next_event(board, kept):
    events = board.events(timeout=60)
    kept.append(events)  # still referenced when the test looks at the board
    return next(events)


BLOCKING_ON_EVENTS = {
    "wait": lambda board, kept: board.wait(timeout=60),
    "events": _next_event,
}


@pytest.mark.parametrize("block", BLOCKING_ON_EVENTS.values(), ids=BLOCKING_ON_EVENTS.keys())
def test_ctrl_c_interrupts_a_wait_for_events(board, block):
    assert threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupt = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    kept = []
    try:
        start = time.monotonic()
        interrupt.start()
        with pytest.raises(KeyboardInterrupt):
            block(board, kept)
        elapsed = time.monotonic() - start
    finally:
        interrupt.cancel()
        signal.signal(signal.SIGINT, previous)
    assert elapsed < 10  # far from the 60 s time-out
    assert waiters(board) == 0  # the interrupted waiter stopped collecting
    board.on_event(print)  # no iterator is left active


@pytest.mark.parametrize("block", BLOCKING_ON_EVENTS.values(), ids=BLOCKING_ON_EVENTS.keys())
def test_closing_the_board_wakes_a_waiting_thread(sim, block):
    board = vela.Board(sim.link)
    waiting = start_waiting(board, lambda: block(board, []))
    board.close()
    with pytest.raises(vela.Error) as raised:
        waiting.result()
    assert raised.value.name == "SER_INVALID_HANDLE" and "closed" in str(raised.value)


def test_close_delivers_queued_events_to_the_callback(sim):
    board = vela.Board(sim.link)
    board.watch(3, 5)
    board.check()  # the watch has reached the board
    seen = []
    release = threading.Event()

    def slow_callback(event):
        release.wait(SETTLE_S)
        seen.append(event.value)

    board.on_event(slow_callback)
    sim.control("byte 3 1", "byte 3 2", "byte 3 3")
    eventually(lambda: board.read(3) == 3)  # all three reports are in the library
    closing = Background(board.close)
    release.set()
    closing.result()
    assert seen == [1, 2, 3]

"""Opening, configuring, reading and writing a board, and the errors of each."""

from __future__ import annotations

import os
import threading
import time

import pytest

import vela
from conftest import Background, eventually

# --- opening and closing ----------------------------------------------------------


@pytest.fixture
def silent_pty():
    """A terminal where no board answers."""
    master, slave = os.openpty()
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


@pytest.mark.parametrize("where, error, name", [
    ("missing", vela.Error, "SER_SERIAL_ERROR"),
    ("taken", vela.PortConflict, "SER_SERIALPORT_CONFLICT"),
    ("silent", vela.NotFound, "SER_DEVICE_NOTFOUND"),
])
def test_open_failures_raise_the_class_of_their_code(where, error, name, board, silent_pty, tmp_path):
    path = {"missing": str(tmp_path / "no-such-device"), "taken": board._path,
            "silent": silent_pty}[where]
    with pytest.raises(error) as raised:
        vela.Board(path)
    assert raised.value.name == name
    assert raised.value.code < 0
    assert name in str(raised.value) and path in str(raised.value)
    if error is not vela.Error:
        assert isinstance(raised.value, vela.Error)
    board.check()  # the open board is not disturbed


@pytest.mark.parametrize("kwargs, error", [
    ({"baud": 9601}, ValueError),
    ({"baud": "9600"}, TypeError),
    ({"timeout": 0}, ValueError),
    ({"timeout": -1.0}, ValueError),
    ({"timeout": float("nan")}, ValueError),
    ({"timeout": 2.0**32}, ValueError),
    ({"timeout": "1"}, TypeError),
])
def test_open_refuses_bad_arguments_before_touching_the_device(kwargs, error, sim):
    with pytest.raises(error):
        vela.Board(sim.link, **kwargs)
    with vela.Board(sim.link) as board:  # the device was not left locked
        board.check()


@pytest.mark.parametrize("path, error", [(3, TypeError), ("", ValueError), ("/dev/x\0y", ValueError)])
def test_open_refuses_bad_paths(path, error):
    with pytest.raises(error):
        vela.Board(path)


@pytest.mark.parametrize("baud", [1200, 2400, 4800, 9600, 19200, 38400])
def test_opens_at_every_line_speed(sim, baud):
    with vela.open(sim.link, baud=baud) as board:
        board.check()


def test_close_releases_the_device_and_is_idempotent(sim):
    board = vela.Board(sim.link)
    assert not board.closed
    board.close()
    board.close()
    assert board.closed and "closed" in repr(board)
    with vela.Board(sim.link) as again:  # the lock went with the close
        again.check()


def test_a_dropped_board_is_closed(sim):
    board = vela.Board(sim.link)
    del board  # the last reference: the device must be free again
    with vela.Board(sim.link) as again:
        again.check()


CALLS_ON_A_BOARD = {
    "check": lambda b: b.check(),
    "reset": lambda b: b.reset(),
    "configure": lambda b: b.configure(2, direction="out"),
    "mode": lambda b: b.mode(1),
    "write": lambda b: b.write(2, 1),
    "write_bit": lambda b: b.write_bit(2, 1, 1),
    "read": lambda b: b.read(3),
    "read_bit": lambda b: b.read_bit(3, 1),
    "analog": lambda b: b.analog(0),
    "watch": lambda b: b.watch(3, 5),
    "unwatch": lambda b: b.unwatch(3),
    "wait": lambda b: b.wait(timeout=0.1),
    "events": lambda b: b.events(),
    "on_event": lambda b: b.on_event(print),
    "timeout": lambda b: setattr(b, "timeout", 0.5),
}


@pytest.mark.parametrize("call", CALLS_ON_A_BOARD.values(), ids=CALLS_ON_A_BOARD.keys())
def test_every_call_on_a_closed_board_raises_error(sim, call):
    board = vela.Board(sim.link)
    board.close()
    with pytest.raises(vela.Error) as raised:
        call(board)
    assert raised.value.name == "SER_INVALID_HANDLE"
    assert "closed" in str(raised.value)


def test_close_waits_for_a_read_in_flight_on_another_thread(board, sim):
    board.timeout = 0.5
    sim.control("fault silent on")
    eventually(lambda: _times_out(board.check), what="the board to fall silent")
    board.timeout = 3.0
    reading = Background(lambda: board.read(3))
    eventually(lambda: board._guard._calls == 1 or not reading.alive(), what="the read to start")
    board.close()  # must neither crash nor free the handle under the read
    with pytest.raises(vela.Timeout):
        reading.result()
    with pytest.raises(vela.Error):
        board.read(3)


def _times_out(call) -> bool:
    try:
        call()
    except vela.Timeout:
        return True
    return False


# --- errors ----------------------------------------------------------------------------


@pytest.mark.parametrize("code, cls, name, text", [
    (-201, vela.Timeout, "SER_TIMEOUT", "Timeout occurred"),
    (-114, vela.PortConflict, "SER_SERIALPORT_CONFLICT", "already in use"),
    (-115, vela.NotFound, "SER_DEVICE_NOTFOUND", "not present"),
    (-104, vela.Error, "SER_INVALID_PORT", "does not exist"),
    (-999, vela.Error, "UNKNOWN", "Unknown error code."),
])
def test_error_carries_the_library_code_name_and_message(code, cls, name, text):
    from vela.errors import error_for
    error = error_for(code, "doing something")
    assert type(error) is cls and isinstance(error, vela.Error)
    assert (error.code, error.name) == (code, name)
    assert str(error).startswith("doing something: ") and text in str(error)


# --- configuration ------------------------------------------------------------------------


@pytest.mark.parametrize("port, settings, mode, reads", [
    (1, {"type": "analog"}, vela.PortMode(True, "in", "analog"), 0x00),
    (2, {"direction": "out"}, vela.PortMode(True, "out", "digital"), 0x00),  # the latch
    (2, {"direction": "in"}, vela.PortMode(True, "in", "digital"), 0x33),   # the inputs
    (3, {"buffer": False}, vela.PortMode(False, "in", "digital"), 0xFF),    # floats high
    (3, {"buffer": False, "direction": "out"}, vela.PortMode(False, "out", "digital"), 0xFF),
    (1, {"buffer": True, "direction": "in", "type": "digital"}, vela.PortMode(True, "in", "digital"), 0x33),
])
def test_configure_sets_the_mode_that_the_board_then_shows(board, sim, port, settings, mode, reads):
    sim.control(f"byte {port} 0x33")
    eventually(lambda: board.read(port) == 0x33, what="the inputs to take")
    board.configure(port, **settings)
    assert board.mode(port) == mode
    assert board.read(port) == reads


def test_mode_of_a_new_board_is_a_buffered_digital_input(board):
    assert [board.mode(port) for port in (1, 2, 3)] == [vela.PortMode(True, "in", "digital")] * 3


@pytest.mark.parametrize("port, settings, error", [
    (4, {"direction": "out"}, ValueError),
    (0, {"direction": "out"}, ValueError),
    ("2", {"direction": "out"}, TypeError),
    (2, {}, ValueError),
    (2, {"direction": "sideways"}, ValueError),
    (2, {"type": "analog"}, ValueError),          # only port 1 can be analog
    (1, {"type": "ANALOG"}, ValueError),
    (2, {"buffer": "yes"}, TypeError),
    (2, {"buffer": 1}, TypeError),
    (2, {"direction": "out", "type": "analog"}, ValueError),  # nothing half done
])
def test_configure_refuses_bad_arguments_before_any_change(board, port, settings, error):
    with pytest.raises(error):
        board.configure(port, **settings)
    assert [board.mode(p) for p in (1, 2, 3)] == [vela.PortMode(True, "in", "digital")] * 3


@pytest.mark.parametrize("port", [4, 0, -1, 2**40, "1", 1.0, None])
def test_mode_refuses_bad_ports(board, port):
    with pytest.raises(ValueError if isinstance(port, int) else TypeError):
        board.mode(port)


# --- reading and writing ----------------------------------------------------------------


@pytest.mark.parametrize("port, value", [(1, 0x00), (2, 0x5A), (3, 0xFF), (2, 0x80)])
def test_write_then_read_back_an_output(board, port, value):
    board.configure(port, direction="out")
    board.write(port, value)
    assert board.read(port) == value


@pytest.mark.parametrize("start, bit, level, expected", [
    (0x00, 3, 1, 0x08),
    (0xFF, 0, 0, 0xFE),
    (0x0F, 7, True, 0x8F),
    (0x0F, 3, 1, 0x0F),
])
def test_write_bit_changes_one_bit_of_the_latch(board, start, bit, level, expected):
    board.configure(2, direction="out")
    board.write(2, start)
    board.write_bit(2, bit, level)
    assert board.read(2) == expected
    assert board.read_bit(2, bit) == (expected >> bit) & 1


@pytest.mark.parametrize("port, inputs", [(1, 0xA5), (2, 0x01), (3, 0x80)])
def test_read_and_read_bit_see_the_inputs(board, sim, port, inputs):
    sim.control(f"byte {port} {inputs:#x}")
    eventually(lambda: board.read(port) == inputs, what="the inputs to take")
    assert [board.read_bit(port, bit) for bit in range(8)] == [(inputs >> bit) & 1 for bit in range(8)]


@pytest.mark.parametrize("channel, value", [(0, 0), (5, 1234), (7, 4095)])
def test_analog_reads_a_channel_while_port_1_is_analog(board, sim, channel, value):
    sim.control(f"analog {channel} {value}")
    board.configure(1, type="analog")
    eventually(lambda: board.analog(channel) == value, what="the channel to take")


@pytest.mark.parametrize("setup, call, name", [
    (lambda b: None, lambda b: b.analog(0), "SER_WRONG_PORTMODE"),
    (lambda b: b.configure(1, type="analog"), lambda b: b.watch(1, 5), "SER_WRONG_PORTMODE"),
    (lambda b: b.watch(3, 5), lambda b: b.watch(3, 7, bit=1), "SER_EVENT_CONFLICT"),
], ids=["analog-while-digital", "watch-analog-port", "bit-under-byte-watch"])
def test_library_refusals_raise_error_with_their_name(board, setup, call, name):
    setup(board)
    with pytest.raises(vela.Error) as raised:
        call(board)
    assert type(raised.value) is vela.Error and raised.value.name == name


GARBAGE = [
    ("read", (4,), ValueError),
    ("read", (0,), ValueError),
    ("read", ("3",), TypeError),
    ("read", (3.0,), TypeError),
    ("write", (2, 256), ValueError),
    ("write", (2, -1), ValueError),
    ("write", (2, "0x5a"), TypeError),
    ("write", (4, 1), ValueError),
    ("write_bit", (2, 8, 1), ValueError),
    ("write_bit", (2, -1, 1), ValueError),
    ("write_bit", (2, 1, 2), ValueError),
    ("write_bit", (2, 1, "1"), TypeError),
    ("read_bit", (3, 8), ValueError),
    ("read_bit", (3, None), TypeError),
    ("read_bit", (4, 0), ValueError),
    ("analog", (8,), ValueError),
    ("analog", (-1,), ValueError),
    ("analog", ("0",), TypeError),
    ("watch", (3, 0), ValueError),
    ("watch", (3, -5), ValueError),
    ("watch", (3, 2**31), ValueError),
    ("watch", (4, 5), ValueError),
    ("watch", (3, "5"), TypeError),
    ("unwatch", (0,), ValueError),
    ("wait", (["x"],), TypeError),
    ("wait", ("5",), TypeError),
    ("wait", ([-1],), ValueError),
    ("wait", ([5], -1), ValueError),
    ("wait", ([5], "1"), TypeError),
    ("events", (-1,), ValueError),
    ("on_event", (42,), TypeError),
]


@pytest.mark.parametrize("method, args, error", GARBAGE,
                         ids=[f"{m}{a}" for m, a, _ in GARBAGE])
def test_garbage_arguments_raise_before_any_call(board, method, args, error):
    with pytest.raises(error):
        getattr(board, method)(*args)
    board.check()


@pytest.mark.parametrize("method, kwargs", [("watch", {"bit": 8}), ("unwatch", {"bit": -1})])
def test_bad_bit_keywords_raise_value_error(board, method, kwargs):
    args = (3, 5) if method == "watch" else (3,)
    with pytest.raises(ValueError):
        getattr(board, method)(*args, **kwargs)


# --- time-outs and the connection check -------------------------------------------------


def test_check_and_reads_time_out_on_a_silent_board_and_recover(board, sim):
    board.timeout = 0.3
    sim.control("fault silent on")
    eventually(lambda: _times_out(board.check), what="the board to fall silent")
    for call in (board.check, lambda: board.read(3), lambda: board.read_bit(3, 1)):
        with pytest.raises(vela.Timeout) as raised:
            call()
        assert raised.value.name == "SER_TIMEOUT"
    sim.control("fault silent off")
    eventually(lambda: not _times_out(board.check), what="the board to answer again")


@pytest.mark.parametrize("how", ["open", "property"])
@pytest.mark.parametrize("timeout", [0.3, 1.6])
def test_timeout_bounds_a_request(sim, how, timeout):
    with vela.Board(sim.link, timeout=timeout if how == "open" else 1.0) as board:
        if how == "property":
            board.timeout = timeout
        assert board.timeout == timeout
        sim.control("fault silent on")
        eventually(lambda: _times_out(board.check), what="the board to fall silent")
        start = time.monotonic()
        with pytest.raises(vela.Timeout):
            board.read(3)
        # A lower bound only: 1.6 s shows that the default of 1 s was replaced.
        assert time.monotonic() - start >= timeout * 0.95


def test_timeout_none_means_no_limit(board, sim):
    board.timeout = 0.3
    sim.control("fault silent on")
    eventually(lambda: _times_out(board.check), what="the board to fall silent")
    board.timeout = None
    assert board.timeout is None
    reading = Background(lambda: board.read(3))
    eventually(lambda: board._guard._calls == 1, what="the read to start")
    beyond_default = time.monotonic() + 1.5
    eventually(lambda: time.monotonic() > beyond_default)
    assert reading.alive()  # still waiting where the default would have ended it
    sim.control(r"inject P3=42\r")  # the answer, late
    assert reading.result() == 0x42


def test_reset_forgets_modes_and_watches(board, sim):
    board.configure(2, direction="out", buffer=False)
    board.watch(3, 5)
    board.reset()
    assert board.mode(2) == vela.PortMode(True, "in", "digital")
    board.check()  # the reset has reached the board
    with board.events(timeout=1.0) as events:
        sim.control("byte 3 0x21")
        eventually(lambda: board.read(3) == 0x21)
        assert list(events) == []


def test_threads_reading_and_writing_at_once_get_their_own_answers(board, sim):
    sim.control("byte 3 0x3c", "analog 2 1234")
    board.configure(2, direction="out")
    board.configure(1, type="analog")
    eventually(lambda: board.read(3) == 0x3C and board.analog(2) == 1234)
    board.watch(3, 99, bit=7)
    waiter = Background(lambda: board.wait([99], timeout=None))
    rounds = 150

    def echo_port_2():
        for value in range(rounds):
            board.write(2, value)
            assert board.read(2) == value

    def expect(call, value):
        def run():
            for _ in range(rounds):
                assert call() == value
        return run

    workers = [Background(job) for job in (
        echo_port_2,
        expect(lambda: board.read(3), 0x3C),
        expect(lambda: board.read_bit(3, 2), 1),
        expect(lambda: board.analog(2), 1234),
        expect(board.check, None),
    )]
    for worker in workers:
        worker.result()
    assert waiter.alive()  # the pending wait held up none of them
    sim.control("bit 3 7 1")
    assert waiter.result() == vela.Event(99, 1)


def test_calls_from_many_threads_at_once_on_one_port(board):
    board.configure(2, direction="out")
    start = threading.Barrier(4)

    def writer(bit):
        start.wait()
        for _ in range(50):
            board.write_bit(2, bit, 1)
            board.write_bit(2, bit, 0)
        board.write_bit(2, bit, 1)

    threads = [Background(lambda b=bit: writer(b)) for bit in range(4)]
    for thread in threads:
        thread.result()
    assert board.read(2) == 0x0F

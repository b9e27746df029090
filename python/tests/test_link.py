"""Why a call failed (Error.detail), the link across an unplug and plug of
the emulated board, and an open interrupted by Ctrl-C."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import vela
from conftest import PACKAGE_DIR, SETTLE_S, Sim, eventually, start_waiting


def _closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]  # nothing listens once it is closed


def _open_error(path: str) -> vela.Error:
    with pytest.raises(vela.Error) as caught:
        vela.Board(path)
    return caught.value


@pytest.mark.parametrize("path, cls, detail", [
    ("/nonexistent/vela0", vela.Error, "/nonexistent/vela0: No such file or directory"),
    ("/tmp", vela.Error, "/tmp: not a terminal device"),
    ("tcp://nosuch.invalid:3000", vela.Error, "tcp://nosuch.invalid:3000: Name or service not known"),
])
def test_a_failed_open_says_why(path, cls, detail):
    error = _open_error(path)
    assert type(error) is cls
    assert error.detail == detail
    assert detail in str(error) and error.name in str(error)


def test_a_refused_connection_says_so():
    address = f"tcp://127.0.0.1:{_closed_port()}"
    assert _open_error(address).detail == f"{address}: connect: Connection refused"


def test_a_silent_board_says_how_long_it_was_asked(velasim_program, tmp_path):
    silent = Sim(velasim_program, tmp_path / "silent", "--silent")
    try:
        error = _open_error(silent.link)
        assert type(error) is vela.NotFound
        assert error.detail.endswith(": no answer to the connection check within 1000 ms")
    finally:
        silent.stop()


def test_a_server_that_turns_the_client_away_is_quoted_as_a_conflict():
    # What a serial-over-network server sends when its device is in use.
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)

        def refuse() -> None:
            client, _ = server.accept()
            client.sendall(b"Port's device already in use\r\n")
            client.close()

        threading.Thread(target=refuse, daemon=True).start()
        address = f"tcp://127.0.0.1:{server.getsockname()[1]}"
        error = _open_error(address)
    assert type(error) is vela.PortConflict
    assert error.detail == f"{address}: the server refused: Port's device already in use"


def _free_ports(count: int) -> list:
    held = [socket.socket() for _ in range(count)]
    try:
        for probe in held:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in held]
    finally:
        for probe in held:
            probe.close()


def _listens_on(port: int) -> bool:
    # From the kernel's table: a probing connection would make ser2net open
    # the device and turn the next client away while it lets it go again.
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(line.split()[1:4:2] == [wanted, "0A"] for line in table.readlines()[1:])


@pytest.fixture
def ser2net(sim, tmp_path):
    """A real ser2net in front of the emulated board: (raw, rfc2217) addresses."""
    raw, telnet = _free_ports(2)
    config = tmp_path / "ser2net.yaml"
    config.write_text("".join(
        f"connection: &{name}\n  accepter: {kind},127.0.0.1,{port}\n"
        f"  connector: serialdev,{os.path.realpath(sim.link)},9600n81,local\n"
        "  options:\n    chardelay: false\n"
        for name, kind, port in (("raw", "tcp", raw), ("rfc2217", "telnet(rfc2217),tcp", telnet))))
    server = subprocess.Popen(["ser2net", "-n", "-d", "-c", str(config)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        eventually(lambda: server.poll() is not None or (_listens_on(raw) and _listens_on(telnet)),
                   what="ser2net to listen")
        assert server.poll() is None, "ser2net ended at once"
        yield f"tcp://127.0.0.1:{raw}", f"rfc2217://127.0.0.1:{telnet}"
    finally:
        server.terminate()  # our own child, by its handle
        server.wait(SETTLE_S)


def test_a_busy_ser2net_is_quoted_as_a_conflict(ser2net):
    raw, telnet = ser2net
    with vela.Board(raw):
        for address, said in ((telnet, "Port's device already in use"),
                              (raw, "Port already in use")):
            error = _open_error(address)
            assert type(error) is vela.PortConflict, error
            assert error.detail == f"{address}: the server refused: {said}"


def test_permission_denied_for_an_ordinary_user(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to run the check as another user")
    device = tmp_path / "root_only"
    device.write_text("")
    device.chmod(0o600)
    tmp_path.chmod(0o755)
    script = ("import vela\n"
              f"try:\n    vela.Board({str(device)!r})\n"
              "except vela.Error as error:\n    print(error.detail)\n")
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR))
    done = subprocess.run([sys.executable, "-c", script], user=65534, group=65534,
                          extra_groups=[], capture_output=True, text=True, env=env,
                          timeout=SETTLE_S)
    assert done.stdout.strip() == f"{device}: Permission denied", done.stderr


# --- the link ------------------------------------------------------------------------


def test_reconnect_takes_only_the_three_modes(board):
    assert board.reconnect == "off"
    board.reconnect = "outputs"
    assert board.reconnect == "outputs"
    with pytest.raises(ValueError):
        board.reconnect = "sometimes"
    assert board.reconnect == "outputs"
    with pytest.raises(ValueError):
        vela.Board("/dev/null", reconnect=1)


def test_the_link_calls_follow_an_unplug_and_a_plug(sim):
    changes = []
    told = threading.Condition()

    def on_link(up: bool) -> None:
        with told:
            changes.append(up)
            told.notify_all()

    with vela.Board(sim.link, reconnect="restore") as board:
        board.on_link(on_link)
        board.watch(3, 5)
        assert board.link_up
        with pytest.raises(vela.Timeout):
            board.wait_link(up=False, timeout=0.1)
        events = board.events(timeout=SETTLE_S)
        waiting = start_waiting(board, lambda: board.wait([5], timeout=SETTLE_S), expected=2)
        sim.control("unplug")
        board.wait_link(up=False, timeout=SETTLE_S)
        assert not board.link_up
        with pytest.raises(vela.Error) as during:
            board.read(3)
        assert during.value.detail.endswith(": the link is down")
        sim.control("plug")
        board.wait_link(timeout=SETTLE_S)
        assert board.link_up
        # The state turns up before the event thread tells the callback.
        with told:
            assert told.wait_for(lambda: len(changes) >= 2, timeout=SETTLE_S)
            assert changes == [False, True]
        # The restore's commands are on their way; the board takes them in
        # order, so once a request sent after them is answered, the watch is
        # on at the board and the change below is reported.
        board.read(3)
        sim.control("byte 3 0x44")
        assert next(events) == vela.Event(5, 0x44)  # the watch came back with the link
        assert waiting.result() == vela.Event(5, 0x44)  # a wait begun before the outage
        events.close()


def test_a_loop_of_reads_survives_the_outage(sim):
    with vela.Board(sim.link, reconnect="restore", timeout=0.5) as board:
        sim.control("byte 2 0x17")
        failures = []
        reads_after = []
        stop = threading.Event()

        def loop() -> None:
            while not stop.is_set():
                try:
                    value = board.read(2)
                    if failures:
                        reads_after.append(value)
                except vela.Error as error:
                    failures.append(error.name)
                    time.sleep(0.01)

        reader = threading.Thread(target=loop)
        reader.start()
        try:
            sim.control("unplug")
            eventually(lambda: failures, what="a read to fail during the outage")
            sim.control("plug")
            eventually(lambda: len(reads_after) >= 3, what="reads to succeed again")
        finally:
            stop.set()
            reader.join(SETTLE_S)
        assert set(reads_after) == {0x17}


# --- Ctrl-C during the open --------------------------------------------------------------

_INTERRUPTED_OPEN = """
import os, signal, sys, threading, time
import vela
path = sys.argv[1]
# SIGINT while the library waits for the slow board's answer to the check.
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    vela.Board(path)
    print("opened")
except KeyboardInterrupt:
    print("interrupted")
with vela.Board(path) as again:  # the device must be free again
    again.check()
print("reopened")
"""


def test_ctrl_c_during_the_open_closes_what_it_opened(velasim_program, tmp_path):
    slow = Sim(velasim_program, tmp_path / "slow", "--delay", "800")
    try:
        env = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR))
        done = subprocess.run([sys.executable, "-c", _INTERRUPTED_OPEN, slow.link],
                              capture_output=True, text=True, env=env, timeout=SETTLE_S * 3)
        assert done.stdout.split() == ["interrupted", "reopened"], done.stdout + done.stderr
    finally:
        slow.stop()

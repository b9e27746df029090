"""velad's panel in a real headless browser.

Debian's chromium, driven by chromedriver through python3-selenium, opens the
panel that the real velad serves for a board played by velasim (the emulator
program, driven by its control lines). The browser starts with a fresh
profile and without any of its own network traffic, so the page works with
no internet access or it fails here.

Run by CTest (plain builds only) with VELAD, VELASIM and PANEL_SCREENSHOT in
the environment; the screenshot is what the README shows.
"""
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

VELAD = os.environ["VELAD"]
VELASIM = os.environ["VELASIM"]
SCREENSHOT = os.environ.get("PANEL_SCREENSHOT", "")
LIMIT = 30  # seconds: generous, for a busy machine


class Child:
    """A program on pipes; its standard error is collected line by line."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1)
        self.errors = queue.Queue()
        self.log = []
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.process.stderr:
            self.errors.put(line.rstrip("\n"))

    def wait_log(self, text, limit=LIMIT):
        """The first new line of standard error that holds `text`."""
        deadline = time.monotonic() + limit
        while True:
            try:
                line = self.errors.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line with {text!r} in:\n" + "\n".join(self.log))
            self.log.append(line)
            if text in line:
                return line

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


class Emulator(Child):
    """velasim behind a link; the outside world through its control lines."""

    def __init__(self, link):
        super().__init__([VELASIM, "--link", link])
        self.device = self.process.stdout.readline().strip()

    def control(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def latch(self, port):
        """Port's output latch, from the status printout."""
        self.control("status")
        while True:
            line = self.process.stdout.readline()
            match = re.match(rf"port {port}: .*latch ([0-9a-f]{{2}})", line)
            if match:
                return int(match.group(1), 16)


class Rig:
    def __init__(self, scratch):
        self.scratch = scratch
        self.emulator = Emulator(os.path.join(scratch, "board"))
        self.config = os.path.join(scratch, "velad.yaml")
        self.port = 0
        self.velad = None
        self.start_velad()
        self.browser = start_browser(os.path.join(scratch, "profile"))
        self.url = f"http://127.0.0.1:{self.port}/"

    def start_velad(self):
        with open(self.config, "w") as out:
            out.write(f"""boards:
  bench1:
    device: {os.path.join(self.scratch, "board")}
    outputs: [2]
    analog: [0, 1]
    analog_interval_ms: 100
    analog_full_scale: 3.3
http:
  listen: 127.0.0.1:{self.port}
""")
        self.velad = Child([VELAD, "-c", self.config])
        line = self.velad.wait_log("http: listening on http://127.0.0.1:")
        self.port = int(line.rsplit(":", 1)[1])
        self.velad.wait_log("velad: ready")

    def close(self):
        self.browser.quit()
        assert self.velad.stop() == 0, "\n".join(self.velad.log)
        self.emulator.stop()


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-first-run", "--window-size=1100,1000",
                     f"--user-data-dir={profile}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


@pytest.fixture(scope="module")
def rig():
    scratch = tempfile.mkdtemp(prefix="velad_panel_")
    built = Rig(scratch)
    try:
        built.browser.get(built.url)
        yield built
    finally:
        built.close()
        shutil.rmtree(scratch, ignore_errors=True)


def wait(rig, condition, limit=LIMIT, what="a condition"):
    return WebDriverWait(rig.browser, limit, poll_frequency=0.02).until(
        lambda _: condition(), message=f"waited {limit} s for {what}")


def lamp(rig, port, bit):
    return rig.browser.find_element(
        By.CSS_SELECTOR, f"[aria-labelledby='port-bench1-{port}-name'] .bits > :nth-child({8 - bit})")


def console_errors(rig):
    return [entry for entry in rig.browser.get_log("browser") if entry["level"] == "SEVERE"]


def test_page_loads_and_shows_the_board(rig):
    wait(rig, lambda: rig.browser.find_element(By.ID, "connection").text == "Live", what="Live")
    board = rig.browser.find_element(By.ID, "board-bench1")
    assert board.text.startswith("bench1")
    wait(rig, lambda: "link up" in board.text, what="link up")
    ports = [e.text for e in rig.browser.find_elements(By.CLASS_NAME, "port-name")]
    assert ports == ["Port 2 (output)", "Port 3 (input)"]
    channels = rig.browser.find_elements(By.CSS_SELECTOR, ".channel figcaption")
    assert [c.text.split(":")[0] for c in channels] == ["Channel 0", "Channel 1"]
    assert console_errors(rig) == []


def test_every_control_is_labelled_and_reached_by_keyboard(rig):
    browser = rig.browser
    # Open the token form from the keyboard, so that its controls show.
    summary = browser.find_element(By.TAG_NAME, "summary")
    summary.send_keys(Keys.ENTER)
    wait(rig, lambda: browser.find_element(By.ID, "token").is_displayed(), what="the token field")
    controls = [c for c in browser.find_elements(By.CSS_SELECTOR, "button, input, summary")
                if c.is_displayed()]
    assert len(controls) == 8 + 3  # port 2's switches, the summary, the field and its button
    for control in controls:
        name = browser.execute_script(
            "const c = arguments[0];"
            "return c.getAttribute('aria-label') || (c.labels && c.labels.length ?"
            " c.labels[0].textContent : '') || c.textContent;", control)
        assert name.strip(), control.get_attribute("outerHTML")
    reached = []
    browser.find_element(By.TAG_NAME, "body").click()
    for _ in range(len(controls) + 5):
        browser.switch_to.active_element.send_keys(Keys.TAB)
        reached.append(browser.switch_to.active_element)
    missing = [c.get_attribute("outerHTML") for c in controls if c not in reached]
    assert missing == []
    summary.send_keys(Keys.ENTER)  # closed again


def test_lamp_turns_on_within_a_second_of_an_input_change(rig):
    target = lamp(rig, 3, 2)
    assert "on" not in target.get_attribute("class")
    changed = time.monotonic()
    rig.emulator.control("byte 3 0x04")
    wait(rig, lambda: "on" in target.get_attribute("class"), what="the lamp of port 3 bit 2")
    assert time.monotonic() - changed <= 1.0
    assert target.get_attribute("aria-label") == "Port 3 bit 2 on"
    assert rig.browser.find_element(By.CSS_SELECTOR, "[aria-label='Port 3 byte']").text == "0x04"


def test_switches_write_the_board_by_mouse_and_keyboard(rig):
    switch = lamp(rig, 2, 3)
    assert switch.get_attribute("role") == "switch"
    switch.click()
    wait(rig, lambda: rig.emulator.latch(2) == 0x08, what="port 2's latch 0x08")
    wait(rig, lambda: switch.get_attribute("aria-checked") == "true", what="the switch on")
    other = lamp(rig, 2, 0)
    other.send_keys(Keys.SPACE)
    wait(rig, lambda: rig.emulator.latch(2) == 0x09, what="port 2's latch 0x09")
    switch.send_keys(Keys.ENTER)
    wait(rig, lambda: rig.emulator.latch(2) == 0x01, what="port 2's latch 0x01")
    wait(rig, lambda: switch.get_attribute("aria-checked") == "false", what="the switch off")


def test_analog_plot_gains_points(rig):
    plot = rig.browser.find_element(By.CSS_SELECTOR, "[aria-label='Channel 0: the last 60 seconds']")
    wait(rig, lambda: int(plot.get_attribute("data-points") or 0) > 0, what="a first point")
    before = int(plot.get_attribute("data-points"))
    rig.emulator.control("analog 0 2048")
    wait(rig, lambda: int(plot.get_attribute("data-points")) >= before + 3, what="more points")
    reading = rig.browser.find_elements(By.CSS_SELECTOR, ".channel .reading")[0]
    wait(rig, lambda: reading.text == "2048 (1.650 V)", what="the reading in volts")
    assert plot.find_elements(By.TAG_NAME, "canvas")


def test_unplugging_shows_the_link_down_then_up(rig):
    badge = rig.browser.find_element(By.CSS_SELECTOR, "#board-bench1 .link")
    rig.emulator.control("unplug")
    wait(rig, lambda: badge.text == "link down", what="link down")
    assert not lamp(rig, 2, 3).is_enabled(), "no writes while the board is down"
    rig.emulator.control("plug")
    wait(rig, lambda: badge.text == "link up", what="link up")
    wait(rig, lambda: lamp(rig, 2, 3).is_enabled(), what="switches back")
    assert console_errors(rig) == []


def test_screenshot_for_the_readme(rig):
    rig.emulator.control("byte 3 0xa5")
    rig.browser.find_element(By.TAG_NAME, "body").click()
    for bit in (1, 4, 6):
        lamp(rig, 2, bit).click()
        wait(rig, lambda b=bit: lamp(rig, 2, b).get_attribute("aria-checked") == "true")
    rig.emulator.control("demo on")  # the analog channels move
    plot = rig.browser.find_element(By.CSS_SELECTOR, "[aria-label='Channel 1: the last 60 seconds']")
    wait(rig, lambda: int(plot.get_attribute("data-points") or 0) >= 100, what="10 s of samples")
    rig.emulator.control("demo off")
    if SCREENSHOT:
        rig.browser.find_element(By.TAG_NAME, "body").screenshot(SCREENSHOT)
        assert os.path.getsize(SCREENSHOT) > 10000


def test_lost_connection_shows_and_resumes(rig):
    status = rig.browser.find_element(By.ID, "connection")
    assert rig.velad.stop() == 0
    wait(rig, lambda: status.text.startswith("Connection lost"), what="the lost connection")
    rig.start_velad()  # on the same port
    wait(rig, lambda: status.text == "Live", what="Live again")
    badge = rig.browser.find_element(By.CSS_SELECTOR, "#board-bench1 .link")
    wait(rig, lambda: badge.text == "link up", what="link up after the restart")

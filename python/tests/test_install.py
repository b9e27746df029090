"""The documented installation, offline, and loading the library."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PACKAGE_DIR

INSTALL_TIMEOUT_S = 300


def _run(command, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=INSTALL_TIMEOUT_S, **kwargs)


def _without_package_path() -> dict:
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    env.pop("PYTHONPATH", None)
    return env


def test_venv_install_works_offline_and_drives_the_board(tmp_path, sim):
    # A copy, so that the build leaves nothing in the source tree.
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_DIR, source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
    venv = tmp_path / "venv"
    env = _without_package_path()
    made = _run([sys.executable, "-m", "venv", "--system-site-packages", venv], env=env)
    assert made.returncode == 0, made.stderr
    # --no-index: the install must succeed without reaching any package index.
    installed = _run([venv / "bin" / "pip", "install", "--no-index", "--no-build-isolation", source],
                     env=env, cwd=tmp_path)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    shutil.rmtree(source)  # the installed copy must stand on its own
    script = (
        "import vela, sys\n"
        "print(vela.__file__)\n"
        f"with vela.Board({sim.link!r}) as board:\n"
        "    board.configure(2, direction='out')\n"
        "    board.write(2, 0x5a)\n"
        "    print(board.read(2))\n"
    )
    driven = _run([venv / "bin" / "python", "-c", script], env=env, cwd=tmp_path)
    assert driven.returncode == 0, driven.stderr
    location, value = driven.stdout.split()
    assert Path(location).is_relative_to(venv)
    assert int(value) == 0x5A


def test_import_without_the_library_says_what_to_do(tmp_path):
    env = dict(os.environ, LD_LIBRARY_PATH="", PYTHONPATH=str(PACKAGE_DIR))
    imported = _run([sys.executable, "-c", "import vela"], env=env, cwd=tmp_path)
    if imported.returncode == 0:
        pytest.skip("the library is installed where the loader always finds it")
    assert "ImportError" in imported.stderr
    assert "libser_vela.so.1" in imported.stderr and "LD_LIBRARY_PATH" in imported.stderr

"""The documented installation, offline, and loading the library."""

from __future__ import annotations

import os
import re
import shlex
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


REPO_DIR = PACKAGE_DIR.parent
README_VENV = "~/vela-env"  # the README's environment and package folder
README_PACKAGE = "./python"


def _readme_install_commands() -> list:
    """The README's commands that install the package into a virtual
    environment: the indented block after "Install into a virtual environment"."""
    lines = (REPO_DIR / "README.md").read_text().splitlines()
    start = next(i for i, line in enumerate(lines)
                 if line.startswith("Install into a virtual environment"))
    block = []
    for line in lines[start + 1:]:
        if line.startswith("    "):
            block.append(line.strip())
        elif block:
            break
    return block


def _test_packages() -> set:
    """What `scripts/deps.sh test` installs."""
    script = (REPO_DIR / "scripts" / "deps.sh").read_text()
    found = re.search(r"^\s*test\)\s*echo ([^;]*);;", script, re.MULTILINE)
    assert found, "scripts/deps.sh has no test group"
    return set(found.group(1).split())


def _installed(package: str) -> bool:
    status = _run(["dpkg-query", "-W", "-f=${Status}", package])
    return status.returncode == 0 and "install ok installed" in status.stdout


def _fresh_machine_env() -> dict:
    # No pip settings of this machine's (extra wheel folders, an index) and
    # no package path: what a new user's shell has.
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("PIP_") and name != "PYTHONPATH"}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


def test_the_readme_install_works_offline_in_a_fresh_venv(tmp_path, sim):
    commands = _readme_install_commands()
    apt, *steps = commands
    assert apt.startswith("sudo apt-get install "), commands
    needed = apt.split()[3:]
    # The README's package line is all that scripts/test.sh installs for it.
    assert set(needed) <= _test_packages(), "scripts/deps.sh test lacks some of " + apt
    missing = [package for package in needed if not _installed(package)]
    assert not missing, f"not installed (run scripts/deps.sh test): {missing}"
    assert steps and steps[0].split()[-1] == README_VENV, steps
    assert "--system-site-packages" not in steps[0]
    assert steps[-1].split()[-1] == README_PACKAGE, steps

    # A copy, so that the build leaves nothing in the source tree.
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_DIR, source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
    venv = tmp_path / "venv"
    env = _fresh_machine_env()
    for step in steps:
        words = [str(venv) + word[len(README_VENV):] if word.startswith(README_VENV)
                 else str(source) if word == README_PACKAGE else word
                 for word in shlex.split(step)]
        done = _run(words, env=env, cwd=tmp_path)
        assert done.returncode == 0, f"{step}\n{done.stdout}{done.stderr}"
    assert "include-system-site-packages = false" in (venv / "pyvenv.cfg").read_text()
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

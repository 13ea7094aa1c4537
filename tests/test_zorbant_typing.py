"""The companion package is typed: its own code passes mypy --strict, and a
typed user script of every feature passes mypy --strict and pyright, and runs."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

USER_SCRIPT = pathlib.Path(__file__).resolve().parent / "typed" / "zorbant_user.py"


@pytest.mark.parametrize(
    "checker",
    [
        pytest.param(lambda tool: [sys.executable, "-m", "mypy", "--strict", "--no-incremental"], id="mypy-strict"),
        pytest.param(lambda tool: [tool("pyright"), "--pythonpath", sys.executable], id="pyright"),
    ],
)
def test_typed_user_script_checks_clean(checker, tmp_path, venv_tool):
    run = subprocess.run([*checker(venv_tool), str(USER_SCRIPT)], capture_output=True, text=True, timeout=300,
                         cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_package_checks_clean_under_mypy_strict(tmp_path):
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-p", "zorbant"],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_typed_user_script_runs():
    run = subprocess.run([sys.executable, str(USER_SCRIPT)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "True 32 5 True"

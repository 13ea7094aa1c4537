"""Shared helpers for the Python suites."""

import gc
import pathlib
import shutil
import sys
import tracemalloc

import pytest


def _python_memory_growth(run, warmup=50, times=300):
    """Bytes of Python memory still held after `run(times)`, measured after a
    warm-up so that caches and interned objects are already in place. A leak
    of one object per call shows up as thousands of bytes."""
    run(warmup)
    gc.collect()
    tracemalloc.start()
    try:
        run(20)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        run(times)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


@pytest.fixture
def python_memory_growth():
    return _python_memory_growth


@pytest.fixture
def venv_tool():
    """Find a command in the running interpreter's environment (where
    tools/bootstrap.sh installs it), else on PATH; skip the test without it."""

    def find(name):
        found = shutil.which(name, path=str(pathlib.Path(sys.executable).parent)) or shutil.which(name)
        if found is None:
            pytest.skip(f"{name} is not installed (tools/bootstrap.sh installs it)")
        return found

    return find

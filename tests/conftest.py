"""Shared helpers for the Python suites."""

import gc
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

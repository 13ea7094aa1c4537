"""Ctrl-C during a long reduction.

The reductions check for pending signals while they run, so SIGINT ends a
reduction of a large graph promptly with KeyboardInterrupt, returns
nothing, and leaves the store as it was.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = """
import signal, sys, time
import zorbant_core as zc

# A child started from a background job inherits SIGINT ignored; Ctrl-C's
# usual handler is what is under test.
signal.signal(signal.SIGINT, signal.default_int_handler)

store = zc.GraphStore()
last = store.add_source("x")
for i in range(100_000):
    a = store.add_op("add" if i % 3 else "mul", [last, i % (last + 1)])
    b = store.add_op("mul" if i % 3 else "add", [i % (last + 1), last])
    c = store.add_op("add", [a], {"scalar": 0.0, "side": "r"})
    last = store.add_op("f%d" % (i % 97), [b, c], {"step": i})
blob = store.serialize(outputs=[last])
count = store.node_count()

print("reducing", flush=True)
try:
    # Repeated, so that the signal lands inside a reduction however fast
    # this machine is.
    started = time.monotonic()
    while time.monotonic() - started < 60:
        METHOD
    print("never interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted at %r" % time.monotonic(), flush=True)
assert store.node_count() == count
assert store.serialize(outputs=[last]) == blob
small = zc.GraphStore()
small.add_op("relu", [small.add_source("y")])
assert small.reduce(outputs=[1])[1]["stages"] == 1
print("usable", flush=True)
"""

# Generous: without the checks a reduction of this size runs on for seconds
# after the signal. Unoptimised code under the sanitizers is tens of times
# slower, in the copy taken under the store's lock and in unwinding too.
BOUND_SECONDS = 30.0 if "asan" in os.environ.get("LD_PRELOAD", "") else 1.0

METHODS = {
    "reduce": "store.reduce(outputs=[last])",
    "reduce_incremental": "store.reduce_incremental(outputs=[last])",
    "reduction_report": "store.reduction_report(outputs=[last])",
}


@pytest.mark.parametrize("method", sorted(METHODS))
def test_sigint_interrupts_a_long_reduction(method):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD).replace("METHOD", METHODS[method])],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "reducing\n"
        time.sleep(0.3)  # well inside the first reduction
        sent = time.monotonic()  # the same clock in every process
        child.send_signal(signal.SIGINT)
        out, errors = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    interrupted, usable = out.splitlines()
    assert (interrupted.split(" at ")[0], usable, child.returncode) == ("interrupted", "usable", 0), errors
    assert float(interrupted.split(" at ")[1]) - sent < BOUND_SECONDS

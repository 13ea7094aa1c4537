"""The incremental reducer under load: many threads at one reducer, graphs
past the sizes where its tables grow, and memory running out in a step."""

from __future__ import annotations

import subprocess
import sys
import textwrap

from zorbant_core import GraphStore, IncrementalReducer

from test_memory_faults import CHILD_PRELUDE, GRAPH, needs_plain_allocator, run_child

# Each phase runs for about this many seconds, with the interpreter switching
# threads as often as it can, so that every method meets every other one.
STRESS = """
import gc, random, sys, threading, time
import zorbant_core as zc

SECONDS = 6.0
sys.setswitchinterval(1e-6)
errors = []

def guarded(fn):
    def run(*args):
        try:
            fn(*args)
        except BaseException as e:  # every failure is the test's
            errors.append(repr(e))
    return run

def grow(store, rng, ids, n):
    for _ in range(n):
        a, b = rng.choice(ids[-300:]), rng.choice(ids[-300:])
        roll = rng.random()
        if roll < 0.3:
            ids.append(store.add_op("add", [a, b]))
        elif roll < 0.45:
            ids.append(store.add_op("add", [b, a]))
        elif roll < 0.55:
            ids.append(store.add_op("mul", [a], {"scalar": 1.0, "side": "l"}))
        else:
            ids.append(store.add_op("f", [a, b], {"i": rng.randrange(50)}))

def started(*threads):
    for t in threads:
        t.start()
    return threads

def joined(threads):
    for t in threads:
        t.join()

# One reducer, one store: a thread builds it, four step it, one reads the
# counts and finishes now and then.
s = zc.GraphStore()
ids = [s.add_source("x"), s.add_source("y")]
r = zc.IncrementalReducer()
refs = sys.getrefcount(s), sys.getrefcount(r)
done = threading.Event()
deadline = time.monotonic() + SECONDS

@guarded
def build():
    rng = random.Random(1)
    while time.monotonic() < deadline:
        grow(s, rng, ids, 200)
    done.set()

@guarded
def step():
    while not done.is_set():
        r.step(s)

@guarded
def read():
    while not done.is_set():
        assert r.watermark() <= s.node_count()
        r.total_work(), r.canonical_count()
        r.finalize(s, outputs=[ids[-1]])

joined(started(*[threading.Thread(target=t) for t in [build, step, step, step, step, read]]))
r.step(s)
n = s.node_count()
print("phase1_counts=%s" % ((r.watermark(), r.total_work()) == (n, n)))
outputs = sorted(set(ids[-50:]))
fresh = zc.IncrementalReducer()
got, got_report = r.finalize(s, outputs=outputs)
want, want_report = fresh.finalize(s, outputs=outputs)
print("phase1_finalize=%s" % (got.serialize() == want.serialize() and got_report == want_report))
reduced_report = s.reduction_report(outputs=outputs)
same = ["canonical_nodes", "stages", "reduced_nodes", "boundary_nodes"]
print("phase1_reduce=%s" % all(got_report[k] == reduced_report[k] for k in same))
del got, want, fresh
gc.collect()
print("phase1_refs=%s" % ((sys.getrefcount(s), sys.getrefcount(r)) == refs))

# Two threads that each append a few hundred nodes to one store and step.
s2 = zc.GraphStore()
ids2 = [s2.add_source("x"), s2.add_source("y")]
r2 = zc.IncrementalReducer()

@guarded
def append_and_step(seed):
    rng = random.Random(seed)
    for _ in range(200):
        grow(s2, rng, ids2, 300)
        r2.step(s2)

joined(started(*[threading.Thread(target=append_and_step, args=(k,)) for k in range(2)]))
r2.step(s2)
print("phase2_counts=%s" % ((r2.watermark(), r2.total_work()) == (s2.node_count(),) * 2))

# One reducer fed two stores from two threads: what it folds is not defined,
# but it neither fails nor loses or leaks a reference to either store.
a, b = zc.GraphStore(), zc.GraphStore()
r3 = zc.IncrementalReducer()
store_refs = sys.getrefcount(a), sys.getrefcount(b)
deadline = time.monotonic() + SECONDS

@guarded
def feed(store, seed):
    rng = random.Random(seed)
    own = [store.add_source("x"), store.add_source("y")]
    while time.monotonic() < deadline:
        grow(store, rng, own, 300)
        r3.step(store)
        r3.watermark()

joined(started(*[threading.Thread(target=feed, args=(t, k)) for k, t in enumerate([a, b])]))
r3.finalize(a, outputs=[0])
gc.collect()
print("phase3_refs=%s" % ((sys.getrefcount(a), sys.getrefcount(b)) == store_refs))
print("errors=%s" % ("; ".join(errors[:3]) or "none"))
"""


def test_threads_at_one_reducer_neither_fail_nor_leak():
    done = subprocess.run([sys.executable, "-c", STRESS], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    report = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    assert report.pop("errors") == "none"
    assert report == dict.fromkeys(
        ["phase1_counts", "phase1_finalize", "phase1_reduce", "phase1_refs", "phase2_counts", "phase3_refs"], "True"
    )


def test_stepping_every_thousand_calls_past_two_to_the_twenty_nodes():
    # Every table of a step grows past 2^20 entries one small delta at a
    # time: each doubling of its id map came to a region that had a
    # large-page hint on part of it.
    s, r = GraphStore(), IncrementalReducer()
    x = s.add_source("x")
    last = x
    for i in range((1 << 20) + 40_000):
        if i % 7 == 6:
            last = s.add_op("mul", [last], {"scalar": 1.0, "side": "r"})  # folds into `last`
        else:
            last = s.add_op("f", [x if i % 3 else last], {"i": i})
        if i % 1000 == 999:
            r.step(s)
    r.step(s)
    n = s.node_count()
    assert (r.watermark(), r.total_work()) == (n, n)
    outputs = list(range(1, n, 4099)) + [n - 1]
    for maximal_fusion in (False, True):
        got, got_report = r.finalize(s, outputs=outputs, maximal_fusion=maximal_fusion)
        want, want_report = s.reduce(outputs=outputs, maximal_fusion=maximal_fusion)
        assert got.serialize() == want.serialize()
        # The canonical form holds no identities, so the two first counts differ.
        counted = {"canonical_nodes", "stages", "reduced_nodes", "boundary_nodes"}
        assert {k: got_report[k] for k in counted} == {k: want_report[k] for k in counted}


@needs_plain_allocator
def test_a_step_that_runs_out_of_memory_raises_and_the_reducer_finishes_later():
    # The step that runs out raises, leaves its delta unconsumed, and once
    # memory is back the same reducer steps and finishes as a fresh one.
    report = run_child(
        CHILD_PRELUDE
        + GRAPH
        + textwrap.dedent(
            """
            store = zc.GraphStore()
            build(store, 5_000)
            reducer = zc.IncrementalReducer()
            reducer.step(store)
            before = reducer.watermark(), reducer.total_work(), reducer.canonical_count()
            out = build(store, 200_000, start=5_000)
            outcome = under_cap(lambda: reducer.step(store), margin=4 << 20)
            print("outcome=" + outcome)
            print("unchanged=%s" % ((reducer.watermark(), reducer.total_work(), reducer.canonical_count()) == before))
            print("stepped=%s" % (reducer.step(store) == store.node_count() - before[0]))
            fresh = zc.IncrementalReducer()
            same = reducer.finalize(store, outputs=[out])[0].serialize() == fresh.finalize(store, outputs=[out])[0].serialize()
            print("finalize=%s" % same)
            """
        )
    )
    assert report == {"outcome": "MemoryError", "unchanged": "True", "stepped": "True", "finalize": "True"}

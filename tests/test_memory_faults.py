"""Running out of memory, and sizes that come from outside.

A call that runs out of memory raises MemoryError and leaves its store and
reducer exactly as they were and fully usable. Each case runs in a child
process that caps its own address space just above what it already uses
(RLIMIT_AS), makes one call, lifts the cap and then reads and serialises
the same objects. A blob's counts and a sequence's length are hints: a
lying one fails the way the real input does, never by reserving memory.
"""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import textwrap

import pytest

from zorbant_core import GraphStore, IncrementalReducer, PayloadDescriptor

# Sanitizer runtimes reserve and map memory of their own, and abort instead
# of failing an allocation under an address-space cap.
UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")
needs_plain_allocator = pytest.mark.skipif(UNDER_SANITIZER, reason="address-space caps need the plain allocator")


def run_child(script: str) -> dict[str, str]:
    """Runs `script` in a fresh interpreter; it reports by printing
    `key=value` lines."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)


CHILD_PRELUDE = """
import resource, sys
import zorbant_core as zc

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def under_cap(call, margin=16 << 20):
    # Caps the address space just above its current use, makes the call,
    # and lifts the cap again whatever happens.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + margin, hard))
    try:
        call()
        return "fits"
    except MemoryError:
        return "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""

# A graph with shared and commutative subterms, scalar identities and long
# names, so that every phase of a reduction allocates.
GRAPH = """
def build(store, count, start=0):
    last = store.add_source("x", {"shape": "f32[4]"})
    for i in range(start, start + count):
        a = store.add_op("add" if i % 3 else "mul", [last, i % (last + 1)])
        b = store.add_op("mul" if i % 3 else "add", [i % (last + 1), last])
        c = store.add_op("add", [a], {"scalar": 0.0, "side": "r"})
        last = store.add_op("op_with_a_long_name_%d" % (i % 97), [b, c], {"step": i})
    return last
"""

# What each case builds before the call; every one leaves `store`, `out`
# (an output id) and `reducer` behind.
RECORDED = """
store = zc.GraphStore()
out = build(store, 30_000)
reducer = zc.IncrementalReducer()
"""
MARKED = """
made = zc.GraphStore()
out = build(made, 30_000)
store = zc.GraphStore.deserialize(made.serialize(outputs=[out]))
del made
reducer = zc.IncrementalReducer()
"""
WITH_DELTA = """
store = zc.GraphStore()
build(store, 15_000)
reducer = zc.IncrementalReducer()
reducer.step(store)
out = build(store, 15_000, start=15_000)  # a delta that finalize consumes
"""
# The same with a delta four times as long: a reduction of a folded graph
# needs less than one of the whole store, and the shorter delta may fit.
WITH_LONG_DELTA = WITH_DELTA.replace("out = build(store, 15_000, start=15_000)",
                                     "out = build(store, 60_000, start=15_000)")
OOM_CASES = {
    "nodes": (RECORDED, "store.nodes()"),
    "reduce_outputs": (RECORDED, "store.reduce(outputs=[out])"),
    "reduce_marks": (MARKED, "store.reduce()"),
    "step": (RECORDED, "reducer.step(store)"),
    "finalize": (WITH_DELTA, "reducer.finalize(store, outputs=[out])"),
    "finalize_long_delta": (WITH_LONG_DELTA, "reducer.finalize(store, outputs=[out])"),
}

# The state before the call, taken just before the cap goes on.
OOM_CALL = """
count_before = store.node_count()
blob_before = store.serialize()
watermark_before = reducer.watermark()
work_before = reducer.total_work()
canonical_before = reducer.canonical_count()
outcome = under_cap(lambda: CALL)
"""

OOM_CHECK = """
# The cap is lifted: the same objects read, serialise and reduce as if the
# failed call had never been made.
print("outcome=" + outcome)
print("count_ok=%s" % (store.node_count() == count_before))
print("blob_ok=%s" % (store.serialize() == blob_before))
print("nodes_ok=%s" % (len(store.nodes()) == count_before))
print("watermark_ok=%s" % (reducer.watermark() == watermark_before))
print("work_ok=%s" % (reducer.total_work() == work_before and reducer.canonical_count() == canonical_before))
reducer.step(store)
reduced, report = reducer.finalize(store, outputs=[out])
fresh = zc.IncrementalReducer()
fresh.step(store)
print("finalize_ok=%s" % (reduced.serialize() == fresh.finalize(store, outputs=[out])[0].serialize()))
print("reduce_ok=%s" % (store.reduction_report(outputs=[out])["reduced_nodes"] == report["reduced_nodes"]))
"""


@needs_plain_allocator
@pytest.mark.parametrize("case", sorted(OOM_CASES))
def test_running_out_of_memory_leaves_store_and_reducer_usable(case):
    setup, call = OOM_CASES[case]
    report = run_child(CHILD_PRELUDE + GRAPH + setup + OOM_CALL.replace("CALL", call) + OOM_CHECK)
    if report["outcome"] == "fits":
        pytest.skip(f"{case} fits under the cap on this machine")
    assert report.pop("outcome") == "MemoryError"
    assert report == dict.fromkeys(report, "True")
    assert set(report) == {"count_ok", "blob_ok", "nodes_ok", "watermark_ok", "work_ok", "finalize_ok", "reduce_ok"}


# ---------------------------------------------------------------- blob counts


def u32(v: int) -> bytes:
    return struct.pack("<I", v)


def text(s: bytes) -> bytes:
    return u32(len(s)) + s


LIE = 0xFFFFFFFF
TAIL = 32 << 20  # far more than any reservation needs, far less than a lie's

# Each blob claims 2^32 - 1 elements of one list and follows the claim with
# a tail (a filler byte, repeated) that the reader consumes or stops at,
# reaching its end. A Source is tag 0, a name and a parameter map; a Stage
# (tag 4) has an input list and a member list; a member is a key and a
# reference list.
SOURCE_X = b"\x00" + text(b"x") + u32(0)
BLOB_LIES = {
    "node count": (b"ZIR1" + u32(LIE) + b"\x00" + u32(LIE), b"\xff", TAIL),
    "parameter count": (b"ZIR1" + u32(1) + b"\x00" + text(b"x") + u32(LIE), b"\xff", TAIL),
    "input count": (b"ZIR1" + u32(2) + SOURCE_X + b"\x01" + text(b"f") + u32(0) + u32(LIE), b"\x00", TAIL),
    "stage member count": (b"ZIR1" + u32(1) + b"\x04" + u32(0) + u32(LIE), b"\xff", TAIL),
    # Every five bytes of this tail are a real reference, held in eight.
    "stage reference count": (b"ZIR1" + u32(1) + b"\x04" + u32(0) + u32(1) + text(b"op|f") + u32(LIE), b"\x00",
                              TAIL // 4),
    "output count": (b"ZIR1" + u32(1) + SOURCE_X + u32(LIE), b"\x00", TAIL),
}


def lying_blob(case: str, tail: int | None = None) -> bytes:
    head, filler, length = BLOB_LIES[case]
    return head + filler * (length if tail is None else tail)


@needs_plain_allocator
@pytest.mark.parametrize("case", sorted(BLOB_LIES))
def test_a_lying_count_over_a_long_tail_is_truncation(case, tmp_path):
    path = tmp_path / "blob"
    path.write_bytes(lying_blob(case))
    # The cap leaves room for a few copies of the tail, not for a lying
    # count's worth of elements reserved at their in-memory size (several
    # times the tail's length).
    report = run_child(CHILD_PRELUDE + f"""
TAIL = {TAIL}
blob = open({str(path)!r}, "rb").read()
def decode():
    try:
        zc.GraphStore.deserialize(blob)
    except ValueError as e:
        print("error=" + str(e))
print("outcome=" + under_cap(decode, margin=4 * TAIL))
""")
    assert report == {"outcome": "fits", "error": "truncated zorbant IR blob"}


@pytest.mark.parametrize("case", sorted(BLOB_LIES))
def test_a_lying_count_over_a_short_tail_is_truncation(case):
    with pytest.raises(ValueError, match="^truncated zorbant IR blob$"):
        GraphStore.deserialize(lying_blob(case, tail=64))


# ---------------------------------------------------------------- length hints


class Lying:
    """A sequence whose length is a lie (or an error); iteration is the truth."""

    def __init__(self, items, length):
        self.items = list(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, type) and issubclass(self.length, BaseException):
            raise self.length("no length")
        return self.length

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


def small_graph():
    g = GraphStore()
    x, w = g.add_source("x"), g.add_source("w")
    a = g.add_op("mul", [x, w])
    g.add_op("relu", [a])
    return g


def descriptor():
    return PayloadDescriptor(kind="k", content_hash="h", framework="f", version="1", io_schema="s")


# Every argument that takes an id list, called with the ids [0, 2]: each
# call gives its result as something comparable.
ID_LIST_CALLS = {
    "add_op inputs": lambda g, ids: (g.add_op("f", ids), g.nodes()),
    "add_reduction inputs": lambda g, ids: (g.add_reduction("sum", ids), g.nodes()),
    "add_external inputs": lambda g, ids: (g.add_external(descriptor(), ids), g.nodes()),
    "add_exchange inputs": lambda g, ids: (g.add_exchange(ids), g.nodes()),
    "serialize outputs": lambda g, ids: g.serialize(outputs=ids),
    "reduce outputs": lambda g, ids: (g.reduce(outputs=ids)[0].serialize(), g.reduce(outputs=ids)[1]),
    "reduce_incremental outputs": lambda g, ids: g.reduce_incremental(outputs=ids)[0].serialize(),
    "reduction_report outputs": lambda g, ids: g.reduction_report(outputs=ids),
    "finalize outputs": lambda g, ids: IncrementalReducer().finalize(g, outputs=ids)[0].serialize(),
}
CLAIMED_LENGTHS = [0, 1, 2**40, 2**61, sys.maxsize, OverflowError, TypeError]


@pytest.mark.parametrize("length", CLAIMED_LENGTHS, ids=repr)
@pytest.mark.parametrize("call", sorted(ID_LIST_CALLS))
def test_a_length_is_only_a_hint(call, length):
    expected = ID_LIST_CALLS[call](small_graph(), [0, 2])
    assert ID_LIST_CALLS[call](small_graph(), Lying([0, 2], length)) == expected


def test_a_long_id_list_behind_a_short_length_is_read_whole():
    ids = list(range(4)) * 5000
    g = small_graph()
    assert g.serialize(outputs=Lying(ids, 1)) == g.serialize(outputs=ids)

"""Inspection at scale: `nodes()` and `to_dot()` of a 1,000,000-node store,
and `to_dot()` / `nodes()` of stores whose every node is an output mark
(a deserialized blob can carry a million), which must stay linear.

Prints medians of a few runs; the machine is shared, so read them as rough.
"""

from __future__ import annotations

import gc
import statistics
import struct
import sys
import time

import zorbant_core as zc

N = 1_000_000
RUNS = 3


class Timing:
    """Medians of wall-clock and CPU time: on a shared machine the CPU time
    of this process is the steadier figure."""

    def __init__(self, wall, cpu):
        self.wall, self.cpu = wall, cpu

    def per(self, n):
        return f"wall {self.wall:.3f} s, cpu {self.cpu:.3f} s = {self.cpu / n * 1e9:.0f} ns/node"


def timed(fn, runs=RUNS):
    walls, cpus = [], []
    for _ in range(runs):
        gc.collect()
        wall, cpu = time.perf_counter(), time.process_time()
        result = fn()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
        del result
    return Timing(statistics.median(walls), statistics.median(cpus))


def built_store(n: int) -> zc.GraphStore:
    """A chain-shaped graph: sources, binary ops, a parameter map on a
    quarter of the nodes, as a recording front end would produce."""
    g = zc.GraphStore()
    add_source, add_op = g.add_source, g.add_op
    prev = add_source("x0")
    for i in range(1, n):
        if i % 100 == 0:
            prev = add_source(f"x{i}", {"shape": "f32[128]"})
        elif i % 4 == 0:
            prev = add_op("scale", [prev, prev - 1], {"factor": i * 0.5, "tag": "t"})
        else:
            prev = add_op("add", [prev, i // 2], {"k": i})
    return g


def marked_blob(n: int) -> bytes:
    """n Source nodes, every one of them an output mark, in reverse order so
    that a search of the mark list per node would have to walk it all."""
    text = lambda s: struct.pack("<I", len(s)) + s
    records = b"".join(b"\x00" + text(b"s%d" % i) + b"\x00\x00\x00\x00" for i in range(n))
    outputs = b"".join(struct.pack("<Q", i) for i in reversed(range(n)))
    return b"ZIR1" + struct.pack("<I", n) + records + struct.pack("<I", n) + outputs


def deserialize(data: bytes):
    try:
        return zc.GraphStore.deserialize(data)
    except NotImplementedError:
        return None


def main() -> int:
    print(f"building a {N:,}-node store through add_source/add_op ...", flush=True)
    start = time.perf_counter()
    g = built_store(N)
    print(f"  built in {time.perf_counter() - start:.2f} s ({g.node_count():,} nodes)")

    print(f"nodes()   {N:,} nodes: {timed(g.nodes).per(N)}")
    size = len(g.to_dot())
    print(f"to_dot()  {N:,} nodes: {timed(g.to_dot).per(N)} ({size / 1e6:.1f} MB of text)")
    del g
    gc.collect()

    # Linear in the marks: the time per node must not grow with the number
    # of marks. A search of the mark list per node would make 1M marks take
    # about 5e11 steps (hours); the figures below should instead scale with n.
    probe = deserialize(marked_blob(1))
    if probe is None:
        print("marked stores: GraphStore.deserialize is not available yet; skipped")
        return 0
    rows = []
    for n in (N // 4, N):
        store = deserialize(marked_blob(n))
        assert len(store.outputs()) == n
        t_d = timed(store.to_dot)
        t_n = timed(store.nodes)
        rows.append((n, t_d, t_n))
        print(f"{n:>9,} nodes, {n:>9,} marks: to_dot() {t_d.per(n)}")
        print(f"{'':>30}  nodes()  {t_n.per(n)}")
        del store
        gc.collect()
    (n1, d1, v1), (n2, d2, v2) = rows
    print(f"scaling {n1:,} -> {n2:,} marks ({n2 / n1:.0f}x), cpu: to_dot {d2.cpu / d1.cpu:.1f}x, "
          f"nodes() {v2.cpu / v1.cpu:.1f}x "
          f"(linear is {n2 / n1:.0f}x, quadratic would be {(n2 / n1) ** 2:.0f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

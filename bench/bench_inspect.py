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


def timed(fn, runs=RUNS):
    times = []
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times)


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

    t_nodes = timed(g.nodes)
    print(f"nodes()   {N:,} nodes: median {t_nodes:.3f} s  ({t_nodes / N * 1e9:.0f} ns/node)")
    t_dot = timed(g.to_dot)
    size = len(g.to_dot())
    print(f"to_dot()  {N:,} nodes: median {t_dot:.3f} s  ({t_dot / N * 1e9:.0f} ns/node, {size / 1e6:.1f} MB of text)")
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
        print(f"to_dot()  {n:>9,} nodes, {n:>9,} marks: median {t_d:.3f} s ({t_d / n * 1e9:.0f} ns/node); "
              f"nodes() median {t_n:.3f} s ({t_n / n * 1e9:.0f} ns/node)")
        del store
        gc.collect()
    (n1, d1, v1), (n2, d2, v2) = rows
    print(f"scaling {n1:,} -> {n2:,} marks ({n2 / n1:.0f}x): to_dot {d2 / d1:.1f}x, nodes() {v2 / v1:.1f}x "
          f"(linear is {n2 / n1:.0f}x, quadratic would be {(n2 / n1) ** 2:.0f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

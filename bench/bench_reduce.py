"""GraphStore.reduce end to end on a generated 1,000,000-node graph.

The graph is built through the Python API: about a third commutative binary
operations (half of them swapped duplicates of an earlier one), a few
percent scalar identities (add 0.0, multiply by 1.0), the rest other
operations, reductions and sources, inputs mostly from the recent past. It
is reduced against its last 1000 nodes, with both fusion rules; the figures
are medians over the repeats, in elapsed and in processor time (the machine
may be shared, which inflates the elapsed figures).

For the split by phase (copy, reachability, keys, engine, canonicalisation,
fusion, building the store) the same graph is written through `serialize`
and handed to the core benchmark bench_reduce, when `make core-tests` has
built it.

Usage: bench_reduce.py [nodes] [repeats]
"""

from __future__ import annotations

import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

from zorbant_core import GraphStore

HERE = pathlib.Path(__file__).resolve().parent
CORE_BENCH = HERE.parent / "build" / "core" / "bench_reduce"
COMMUTATIVE = ["add", "mul", "and", "or", "eq", "ne", "maximum", "minimum"]
OTHER = [
    ("op", "sub", None),
    ("op", "div", None),
    ("op", "relu", None),
    ("op", "exp", None),
    ("op", "matmul", {"transpose": False}),
    ("red", "sum", {"axis": 0}),
    ("op", "add", {"scalar": 2.0, "side": "r"}),
]


def build(n: int, seed: int = 7) -> GraphStore:
    rng = random.Random(seed)
    rand, randrange = rng.random, rng.randrange
    s = GraphStore()
    add_op, add_reduction, add_source = s.add_op, s.add_reduction, s.add_source
    commutative: list[tuple[str, int, int]] = []
    count = 0

    def earlier(i: int) -> int:
        if rand() < 0.8:
            return i - 1 - randrange(min(i, 64))
        return randrange(i)

    while count < n:
        i = count
        r = rand()
        if i < 64 or r < 0.06:
            got = add_source(f"x{i}")
        elif r < 0.40:
            if commutative and rand() < 0.5:
                name, a, b = commutative[randrange(len(commutative))]
                got = add_op(name, [b, a])
            else:
                name, a, b = COMMUTATIVE[randrange(8)], earlier(i), earlier(i)
                commutative.append((name, a, b))
                got = add_op(name, [a, b])
        elif r < 0.44:
            scalar = {"add": 0.0, "mul": 1.0}
            name = "add" if randrange(2) else "mul"
            got = add_op(name, [earlier(i)], {"scalar": scalar[name], "side": "lr"[randrange(2)]})
        else:
            kind, name, params = OTHER[randrange(len(OTHER))]
            inputs = [earlier(i) for _ in range(1 + randrange(3))]
            got = (add_reduction if kind == "red" else add_op)(name, inputs, params)
        if got == count:  # interning returns an older id for a duplicate
            count += 1
    assert s.node_count() == n
    return s


def timed(fn) -> tuple[float, float, object]:
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def main() -> int:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3

    wall, cpu, store = timed(lambda: build(n))
    print(f"graph built through the Python API: {n} nodes in {wall:.2f} s elapsed, {cpu:.2f} s processor")
    outputs = list(range(n - 1000, n))

    for maximal in (False, True):
        walls, cpus = [], []
        report = None
        for _ in range(repeats):
            w, c, (reduced, report) = timed(lambda: store.reduce(outputs=outputs, maximal_fusion=maximal))
            walls.append(w)
            cpus.append(c)
            del reduced
        print(f"GraphStore.reduce(outputs=<last 1000>, maximal_fusion={maximal}), {repeats} runs:")
        print(f"  elapsed   median {statistics.median(walls):.3f} s (min {min(walls):.3f}, max {max(walls):.3f})")
        print(f"  processor median {statistics.median(cpus):.3f} s (min {min(cpus):.3f}, max {max(cpus):.3f})")
        print("  report   ", ", ".join(f"{k} {v}" for k, v in sorted(report.items())))
    w, c, _ = timed(lambda: store.reduction_report(outputs=outputs))
    print(f"GraphStore.reduction_report, one run: {w:.3f} s elapsed, {c:.3f} s processor")
    sys.stdout.flush()

    if not CORE_BENCH.exists():
        print(f"(no phase split: {CORE_BENCH} is not built; `make core-tests` builds it)")
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        blob = pathlib.Path(tmp) / "graph.zir"
        blob.write_bytes(store.serialize(outputs))
        del store
        print("phase split of the same graph and outputs (core benchmark):", flush=True)
        return subprocess.run([str(CORE_BENCH), str(blob), str(repeats)], env=os.environ).returncode


if __name__ == "__main__":
    sys.exit(main())

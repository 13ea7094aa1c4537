"""The durable form at scale: GraphStore.serialize and GraphStore.deserialize
on a 1,000,000-node store, beside pickle.dumps and pickle.loads of the same
graph as plain Python data (a list of (kind, name, params, inputs) tuples),
in the same run.

Figures are medians of a few runs with the cyclic garbage collector paused
while timing (as timeit does), for both sides alike: wall time, and the
process's CPU time, which a busy machine disturbs less (all of this work is
single-threaded). Ratios use CPU time; above 1 the durable form is faster.
"""

from __future__ import annotations

import gc
import pickle
import random
import statistics
import sys
import time

from zorbant_core import GraphStore

NODES = 1_000_000
SOURCES = 1_000
OPS = ("add", "mul", "sub", "relu", "matmul", "exp")


def build(n: int) -> tuple[GraphStore, list[tuple]]:
    """A random DAG: sources with a shape, then binary ops with two params.
    The same graph as a store and as plain Python data."""
    rng = random.Random(42)
    store = GraphStore()
    plain: list[tuple] = []
    for i in range(n):
        if i < SOURCES:
            name, params, inputs = f"input_{i}", {"shape": "f32[128,64]"}, ()
            store.add_source(name, params)
            plain.append(("source", name, params, inputs))
        else:
            name = OPS[i % len(OPS)]
            params = {"scale": i * 0.5, "step": i}
            inputs = (rng.randrange(i), rng.randrange(i))
            store.add_op(name, inputs, params)
            plain.append(("op", name, params, inputs))
    return store, plain


def median_seconds(fn, runs: int) -> tuple[float, float]:
    """Median wall and CPU seconds of `runs` calls, the result's freeing included."""
    wall, cpu = [], []
    for _ in range(runs):
        gc.disable()
        try:
            w0, c0 = time.perf_counter(), time.process_time()
            fn()
            cpu.append(time.process_time() - c0)
            wall.append(time.perf_counter() - w0)
        finally:
            gc.enable()
        gc.collect()
    return statistics.median(wall), statistics.median(cpu)


def main() -> int:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    t0 = time.perf_counter()
    store, plain = build(NODES)
    outputs = [NODES - 1, NODES - 2]
    print(f"built {store.node_count():,} nodes in {time.perf_counter() - t0:.1f} s; medians of {runs} runs")

    blob = store.serialize(outputs)
    pickled = pickle.dumps(plain, protocol=pickle.HIGHEST_PROTOCOL)
    mb, pmb = len(blob) / 1e6, len(pickled) / 1e6

    ser = median_seconds(lambda: store.serialize(outputs), runs)
    dumps = median_seconds(lambda: pickle.dumps(plain, protocol=pickle.HIGHEST_PROTOCOL), runs)
    de = median_seconds(lambda: GraphStore.deserialize(blob), runs)
    loads = median_seconds(lambda: pickle.loads(pickled), runs)

    assert GraphStore.deserialize(blob).serialize() == blob

    def row(what: str, seconds: tuple[float, float], size_mb: float) -> None:
        wall, cpu = seconds
        print(f"  {what:<14} wall {wall * 1e3:7.1f} ms   cpu {cpu * 1e3:7.1f} ms  "
              f"{size_mb / cpu:7.0f} MB/s  {NODES / cpu / 1e6:6.2f} M nodes/s (cpu)")

    print(f"blob {mb:.1f} MB, pickle {pmb:.1f} MB")
    row("serialize", ser, mb)
    row("pickle.dumps", dumps, pmb)
    row("deserialize", de, mb)
    row("pickle.loads", loads, pmb)
    print(f"  ratio serialize vs pickle.dumps:   {dumps[1] / ser[1]:.2f}x (wall {dumps[0] / ser[0]:.2f}x)")
    print(f"  ratio deserialize vs pickle.loads: {loads[1] / de[1]:.2f}x (wall {loads[0] / de[0]:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Incremental reduction while building a large graph.

Builds a graph of N nodes (default 1,000,000) from Python and steps an
IncrementalReducer after every 1,000 nodes. Prints the per-node cost of a step
at several graph sizes (it should stay flat: each step folds only its own
delta), then compares finishing with `IncrementalReducer.finalize` against
`GraphStore.reduce` on the same store and outputs.

Last, the cost stepping adds to building: the same calls replayed in the
same loop with and without a step every 1,000 nodes, so that the loop's own
cost cancels out of the ratio.

Usage: bench_incremental.py [N]
"""

from __future__ import annotations

import random
import statistics
import sys
import time

from zorbant_core import GraphStore, IncrementalReducer

STEP_EVERY = 1_000
WINDOW = 20  # steps around each checkpoint whose costs give the median
REPEATS = 3


def add_block(store: GraphStore, rng: random.Random, recent: list[int]) -> None:
    """Appends nodes the way a traced program would: mostly fresh operations on
    recent values, with the redundancy folding removes (scalar identities,
    operands written in the other order, repeated subexpressions)."""
    roll = rng.random()
    if roll < 0.02 or len(recent) < 2:
        recent.append(store.add_source(f"in{len(recent)}"))
        return
    a, b = rng.choice(recent[-64:]), rng.choice(recent[-64:])
    if roll < 0.15:
        node = store.add_op("add", [a], {"scalar": 0.0, "side": "r"})
    elif roll < 0.25:
        node = store.add_op("mul", [a], {"scalar": 1.0, "side": "l"})
    elif roll < 0.45:
        name = rng.choice(("add", "mul", "maximum"))
        store.add_op(name, [a, b])
        node = store.add_op(name, [b, a])
    elif roll < 0.55:
        node = store.add_reduction("sum", [a], {"axis": rng.randrange(3)})
    else:
        node = store.add_op(rng.choice(("relu", "neg", "exp", "sub")), [a, b] if roll < 0.8 else [a])
    recent.append(node)
    if len(recent) > 4096:
        del recent[:2048]


def median_ns(values: list[float]) -> float:
    return statistics.median(values) * 1e9


def main() -> int:
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    checkpoints = [c for c in (10_000, 100_000, 300_000, 1_000_000) if c <= total] or [total]
    rng = random.Random(20261215)
    store, reducer, recent = GraphStore(), IncrementalReducer(), []

    # (store size after the step, elapsed and processor seconds per node); the
    # machine may be shared, and processor time moves far less with its load.
    per_node: list[tuple[int, float, float]] = []
    next_step = STEP_EVERY
    build_start = time.perf_counter()
    step_seconds = step_cpu = 0.0
    while store.node_count() < total:
        add_block(store, rng, recent)
        if store.node_count() >= next_step:
            t0, c0 = time.perf_counter(), time.process_time()
            consumed = reducer.step(store)
            dt, dc = time.perf_counter() - t0, time.process_time() - c0
            step_seconds += dt
            step_cpu += dc
            if consumed:
                per_node.append((store.node_count(), dt / consumed, dc / consumed))
            next_step += STEP_EVERY
    reducer.step(store)
    build_seconds = time.perf_counter() - build_start
    n = store.node_count()
    print(f"graph: {n} nodes, canonical form {reducer.canonical_count()} nodes, "
          f"total_work {reducer.total_work()}, {len(per_node)} steps")
    print(f"building with stepping: {build_seconds:.2f} s, of which steps {step_seconds:.2f} s elapsed, "
          f"{step_cpu:.2f} s processor time ({step_cpu / n * 1e9:.0f} ns/node overall, growth of the "
          f"tables included)")
    print("per-node step cost (median over the steps ending near each size):")
    for c in checkpoints:
        window = [(w, p) for size, w, p in per_node if c - WINDOW * STEP_EVERY < size <= c]
        print(f"  at {c:>9,} nodes: {median_ns([w for w, _ in window]):7.0f} ns/node elapsed, "
              f"{median_ns([p for _, p in window]):7.0f} ns/node processor time  ({len(window)} steps)")

    outputs = recent[-16:]
    finalize_times, reduce_times = [], []
    for _ in range(REPEATS):
        t0 = time.process_time()
        folded, folded_report = reducer.finalize(store, outputs=outputs)
        finalize_times.append(time.process_time() - t0)
        t0 = time.process_time()
        reduced, report = store.reduce(outputs=outputs)
        reduce_times.append(time.process_time() - t0)
    f, r = statistics.median(finalize_times), statistics.median(reduce_times)
    print(f"finalize (already stepped): {f * 1e3:8.1f} ms processor time, median of {REPEATS}  "
          f"pipeline input {folded_report['input_nodes']} nodes, reachable {folded_report['reachable_nodes']}")
    print(f"GraphStore.reduce:          {r * 1e3:8.1f} ms processor time, median of {REPEATS}  "
          f"pipeline input {report['input_nodes']} nodes, reachable {report['reachable_nodes']}")
    print(f"reduce / finalize: {r / f:.2f}x")
    same = {k: v for k, v in folded_report.items() if k not in ("input_nodes", "reachable_nodes")} == {
        k: v for k, v in report.items() if k not in ("input_nodes", "reachable_nodes")
    }
    print(f"reduced graphs: {folded.node_count()} vs {reduced.node_count()} nodes; other counts agree: {same}")

    fresh = IncrementalReducer()
    t0 = time.process_time()
    fresh.finalize(store, outputs=outputs)
    print(f"finalize on a never-stepped reducer (folds all {n} nodes first): "
          f"{(time.process_time() - t0) * 1e3:.1f} ms processor time")

    plain, stepped = [], []
    for _ in range(2):
        plain.append(replay(total, step_every=0)[0])
        seconds, stepped_store, stepped_reducer = replay(total, step_every=STEP_EVERY)
        stepped.append(seconds)
    b, s = min(plain), min(stepped)
    t0 = time.process_time()
    stepped_reducer.finalize(stepped_store, outputs=outputs)
    f = time.process_time() - t0
    print(f"building {total} nodes, best of 2: {b:.2f} s alone, {s:.2f} s stepping every {STEP_EVERY}: "
          f"{s / b:.3f}x, steps {(s - b) / total * 1e9:.0f} ns/node")
    print(f"steps plus finalize ({f * 1e3:.0f} ms) over GraphStore.reduce: {(s - b + f) / r:.3f}x")
    return 0


def replay(total: int, step_every: int) -> tuple[float, GraphStore, IncrementalReducer]:
    """Builds the benchmark's graph in one loop, stepping every `step_every`
    nodes (never for 0); returns the processor time with the store and reducer."""
    rng = random.Random(20261215)
    store, reducer, recent = GraphStore(), IncrementalReducer(), []
    next_step = step_every or total + 1
    t0 = time.process_time()
    while store.node_count() < total:
        add_block(store, rng, recent)
        if store.node_count() >= next_step:
            reducer.step(store)
            next_step += step_every
    if step_every:
        reducer.step(store)
    return time.process_time() - t0, store, reducer


if __name__ == "__main__":
    sys.exit(main())

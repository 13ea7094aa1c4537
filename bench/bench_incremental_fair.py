"""What stepping an IncrementalReducer adds to a build, measured fairly.

Prints two ratios for a graph of N calls (default 1,000,000):

  build_with_steps_vs_build      the build with a step every 1,000 calls,
                                 over the same build without steps
  steps_and_finalize_vs_reduce   the steps' added time plus `finalize`,
                                 over `GraphStore.reduce` of the same store

Both builds run the same loop in the same function, over one list of calls
made in advance, and differ only in whether it steps. A loop written at a
module's top level instead looks up every name in the module's dictionary
and runs far slower than the same loop in a function; set against a build
inside a function, that overhead would be counted as the steps' own cost
and swamp it. Here the loop's cost cancels out of the ratio.

Each round makes both builds, in alternating order, so that a change in the
machine's load falls on both; each ratio is the median over the rounds of that
round's own ratio. Both ratios are given in processor time and in elapsed
time; a step folds on the calling thread, so the two agree but for the
machine's noise.

Usage: bench_incremental_fair.py [N [ROUNDS]]
"""

from __future__ import annotations

import random
import statistics
import sys
import time

from zorbant_core import GraphStore, IncrementalReducer

STEP_EVERY = 1_000
COMMUTATIVE = ("add", "mul", "maximum", "minimum")
OTHER = ("sub", "div", "neg", "exp", "relu", "matmul")


def make_calls(n: int, seed: int = 20261216) -> list[tuple[str, str, tuple[int, ...], dict | None]]:
    """The calls of a traced program: (method, name, inputs as indices of
    earlier calls, parameters). Mostly fresh operations on recent values, with
    the redundancy folding removes: scalar identities, commutative operations
    repeated the other way round, repeated subexpressions."""
    rng = random.Random(seed)
    calls: list[tuple[str, str, tuple[int, ...], dict | None]] = []
    binary: list[tuple[str, int, int]] = []
    for i in range(n):
        roll = rng.random()
        if roll < 0.01 or i < 2:
            calls.append(("add_source", f"in{i}", (), None))
            continue
        a, b = i - 1 - rng.randrange(min(i, 1000)), i - 1 - rng.randrange(min(i, 1000))
        if roll < 0.08:
            calls.append(("add_op", "add", (a,), {"scalar": 0.0, "side": "r"}))
        elif roll < 0.12:
            calls.append(("add_op", "mul", (a,), {"scalar": 1.0, "side": "l"}))
        elif roll < 0.23 and binary:
            name, x, y = binary[-1 - rng.randrange(min(len(binary), 500))]
            calls.append(("add_op", name, (y, x), None))
        elif roll < 0.45:
            name = rng.choice(COMMUTATIVE)
            binary.append((name, a, b))
            calls.append(("add_op", name, (a, b), None))
        elif roll < 0.5:
            calls.append(("add_reduction", "sum", (a,), {"axis": rng.randrange(3)}))
        else:
            calls.append(("add_op", rng.choice(OTHER), (a, b) if roll < 0.8 else (a,), None))
    return calls


def now() -> tuple[float, float]:
    return time.process_time(), time.perf_counter()


def since(t0: tuple[float, float]) -> tuple[float, float]:
    """Processor and elapsed seconds since `t0`."""
    t = now()
    return t[0] - t0[0], t[1] - t0[1]


def build(calls, step_every: int) -> tuple[tuple[float, float], GraphStore, IncrementalReducer, list[int]]:
    """Makes the calls in a fresh store, stepping a reducer every `step_every`
    calls (never for 0); returns the processor and elapsed time with the
    store, the reducer and the ids."""
    store, reducer, ids = GraphStore(), IncrementalReducer(), []
    push = ids.append
    methods = {"add_source": store.add_source, "add_op": store.add_op, "add_reduction": store.add_reduction}
    add_source = store.add_source
    step = reducer.step
    countdown = step_every or len(calls) + 1
    t0 = now()
    for method, name, inputs, params in calls:
        if method == "add_source":
            push(add_source(name))
        elif params is None:
            push(methods[method](name, [ids[k] for k in inputs]))
        else:
            push(methods[method](name, [ids[k] for k in inputs], params))
        countdown -= 1
        if countdown == 0:
            step(store)
            countdown = step_every
    if step_every:
        step(store)
    return since(t0), store, reducer, ids


def main() -> int:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    calls = make_calls(n)
    plain, stepped, finalize, reduce = [], [], [], []
    step_ratios, total_ratios = [], []
    for k in range(rounds):
        # Alternate which build goes first, and pair each round's two builds:
        # the machine's load moves over seconds, so a ratio taken within one
        # round is steadier than a ratio of medians taken over all of them.
        if k % 2:
            seconds, store, reducer, ids = build(calls, STEP_EVERY)
            plain_seconds = build(calls, 0)[0]
        else:
            plain_seconds = build(calls, 0)[0]
            seconds, store, reducer, ids = build(calls, STEP_EVERY)
        plain.append(plain_seconds)
        stepped.append(seconds)
        outputs = sorted(set(ids[-max(1, n // 100):]))
        t0 = now()
        reducer.finalize(store, outputs=outputs)
        finalize.append(since(t0))
        t0 = now()
        store.reduce(outputs=outputs)
        reduce.append(since(t0))
        step_ratios.append([s / p for s, p in zip(seconds, plain_seconds)])
        total_ratios.append([(s - p + f) / r for s, p, f, r in zip(seconds, plain_seconds, finalize[-1], reduce[-1])])
        del store, reducer, ids
    for clock, (name, suffix) in enumerate((("processor time", ""), ("elapsed time", "_elapsed"))):
        b, s = (statistics.median(t[clock] for t in ts) for ts in (plain, stepped))
        f, r = (statistics.median(t[clock] for t in ts) for ts in (finalize, reduce))
        print(f"{n} calls, {rounds} alternating rounds, {name}, medians:")
        print(f"  build {b:.3f} s, build with a step every {STEP_EVERY} {s:.3f} s "
              f"(steps {(s - b) / n * 1e9:.0f} ns per call)")
        print(f"  finalize {f:.3f} s, GraphStore.reduce {r:.3f} s")
        print("ratios are medians of each round's own ratio:")
        print(f"build_with_steps_vs_build{suffix} {statistics.median(t[clock] for t in step_ratios):.3f}")
        print(f"steps_and_finalize_vs_reduce{suffix} {statistics.median(t[clock] for t in total_ratios):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

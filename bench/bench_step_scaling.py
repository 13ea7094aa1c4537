"""How a step's cost per node holds up as the graph grows.

For each size, a fresh process builds a traced program's graph of that many
calls (the shape of bench_incremental_fair.py's) and steps a reducer every
1,000 calls, timing the steps alone; it then checks that the reducer
consumed every node. Each line gives the processor time of all steps per
node and that cost against the smallest size's. Sizes past 2^20 and 2^24
nodes cross the points where the reducer's tables and id map grow into
large pages and double again.

Usage: bench_step_scaling.py [N ...]   (default 10,000 1,000,000 4,000,000;
add 17000000 to cross 2^24 nodes, which takes a few minutes and ~2 GB)
"""

from __future__ import annotations

import subprocess
import sys

CHILD = r"""
import random, sys, time
from zorbant_core import GraphStore, IncrementalReducer
n = int(sys.argv[1])
rng = random.Random(20261218)
s, r = GraphStore(), IncrementalReducer()
add_op, add_source, step = s.add_op, s.add_source, r.step
ids = [add_source("in0"), add_source("in1")]
binary = []
cpu = time.process_time
spent = 0.0
for i in range(2, n):
    roll = rng.random()
    a, b = ids[i - 1 - rng.randrange(min(i, 1000))], ids[i - 1 - rng.randrange(min(i, 1000))]
    if roll < 0.01:
        ids.append(add_source("in%d" % i))
    elif roll < 0.08:
        ids.append(add_op("add", [a], {"scalar": 0.0, "side": "r"}))
    elif roll < 0.19 and binary:
        name, x, y = binary[-1 - rng.randrange(min(len(binary), 500))]
        ids.append(add_op(name, [y, x]))
    elif roll < 0.45:
        name = ("add", "mul", "maximum", "minimum")[i & 3]
        binary.append((name, a, b))
        if len(binary) > 4096:
            del binary[:2048]
        ids.append(add_op(name, [a, b]))
    elif roll < 0.5:
        ids.append(add_op("f", [a], {"i": i}))
    else:
        ids.append(add_op(("sub", "div", "neg", "exp")[i & 3], [a, b] if roll < 0.8 else [a]))
    if i % 1000 == 999:
        t = cpu(); step(s); spent += cpu() - t
t = cpu(); step(s); spent += cpu() - t
assert r.watermark() == r.total_work() == s.node_count(), (r.watermark(), s.node_count())
print(spent, s.node_count(), r.canonical_count())
"""


def run(n: int) -> tuple[float, int, int]:
    out = subprocess.run([sys.executable, "-c", CHILD, str(n)], check=True, capture_output=True, text=True)
    spent, nodes, canonical = out.stdout.split()
    return float(spent), int(nodes), int(canonical)


def main() -> int:
    sizes = [int(a) for a in sys.argv[1:]] or [10_000, 1_000_000, 4_000_000]
    base = None
    for n in sizes:
        # The smallest sizes take milliseconds: the best of several runs.
        spent, nodes, canonical = min(run(n) for _ in range(5 if n < 100_000 else 1))
        per = spent / nodes
        base = base or per
        print(f"{n} calls: {nodes} nodes, {canonical} canonical, steps {spent:.3f} s, "
              f"{per * 1e9:.0f} ns per node, x{per / base:.2f} the smallest size's")
    return 0


if __name__ == "__main__":
    sys.exit(main())

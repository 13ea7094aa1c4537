"""Building a graph from Python: 1,000,000 Op nodes added one call at a time.

Compares GraphStore with the plain-Python interning store a user would write
(a dict from a tuple key to an id, plus a list), doing the same work: the
same calls, input validation and params sorted into the key. Each workload
runs in a fresh process so that its resident-memory growth is its own; the
figures are medians over the repeats.

Prints calls per second and resident bytes per node for both, and the ratios,
once with short operation names ("add", "mul") and once with names of the
length traced programs use ("aten::add.Tensor").
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import time

N_OPS = 1_000_000
N_SOURCES = 16
REPEATS = 3
NAMES = {"short": ("mul", "add"), "long": ("aten::mul.Tensor", "aten::add.Tensor")}


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


class PyInterningStore:
    """The plain-Python alternative: a key tuple per node, a dict and a list."""

    def __init__(self) -> None:
        self.index: dict[tuple, int] = {}
        self.nodes: list[tuple] = []

    def _intern(self, key: tuple) -> int:
        found = self.index.get(key)
        if found is not None:
            return found
        node_id = len(self.nodes)
        self.index[key] = node_id
        self.nodes.append(key)
        return node_id

    def add_source(self, name: str, params: dict | None = None) -> int:
        return self._intern(("source", name, tuple(sorted(params.items())) if params else ()))

    def add_op(self, name: str, inputs, params: dict | None = None) -> int:
        inputs = tuple(inputs)
        count = len(self.nodes)
        for i in inputs:
            if not 0 <= i < count:
                raise ValueError(f"no node with id {i}")
        return self._intern(("op", name, inputs, tuple(sorted(params.items())) if params else ()))


def workload(kind: str, names: str) -> tuple[float, float]:
    """Returns (calls per second, resident bytes per node) for one fresh store."""
    if kind == "zorbant":
        import zorbant_core

        store = zorbant_core.GraphStore()
    else:
        store = PyInterningStore()
    add_source, add_op = store.add_source, store.add_op
    even, odd = NAMES[names]
    before = rss_bytes()
    start = time.perf_counter()
    for s in range(N_SOURCES):
        add_source(f"s{s}")
    prev, prev2 = 0, 1
    for i in range(N_OPS):
        # Distinct nodes: each op reads the two previous ones.
        node = add_op(odd if i & 1 else even, [prev, prev2], {"k": i & 7})
        prev, prev2 = node, prev
    elapsed = time.perf_counter() - start
    grown = rss_bytes() - before
    nodes = N_OPS + N_SOURCES
    assert (store.node_count() if kind == "zorbant" else len(store.nodes)) == nodes
    return N_OPS / elapsed, grown / nodes


def run_child(kind: str, names: str) -> tuple[float, float]:
    out = subprocess.run([sys.executable, __file__, kind, names], check=True, capture_output=True, text=True)
    rate, per_node = out.stdout.split()
    return float(rate), float(per_node)


def main() -> int:
    if len(sys.argv) == 3:
        rate, per_node = workload(sys.argv[1], sys.argv[2])
        print(rate, per_node)
        return 0
    for names in NAMES:
        results = {}
        for kind in ("zorbant", "python"):
            runs = [run_child(kind, names) for _ in range(REPEATS)]
            results[kind] = (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
        print(f"add_op x {N_OPS:,} (2 inputs, 1 param each, names {' / '.join(NAMES[names])}), "
              f"median of {REPEATS} fresh processes")
        print(f"{'':24}{'calls/s':>14}{'RSS bytes/node':>18}")
        for kind, label in (("zorbant", "GraphStore"), ("python", "dict + list (Python)")):
            rate, per_node = results[kind]
            print(f"{label:24}{rate:>14,.0f}{per_node:>18,.1f}")
        z, p = results["zorbant"], results["python"]
        print(f"{'ratio GraphStore/Python':24}{z[0] / p[0]:>13.2f}x{z[1] / p[1]:>17.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())

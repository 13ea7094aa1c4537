"""How `reduce` scales: processor time per node and peak extra memory, by size.

For each size, the blob of a graph of that many nodes (the shape of the
standard benchmark graph, written by big_graph.py and kept in DIR for later
runs) is loaded in a fresh process and reduced, against its marks (the last
1% of the nodes) or, with --all-outputs, against every node. Each line gives
the processor time of `reduce`, its cost per node, that cost against the
smallest size's, and the peak extra resident memory during `reduce` against
the store's own resident memory.

Usage: bench_scaling.py [--dir DIR] [--all-outputs] [--repeats R] [N ...]
(sizes 250,000 and 1,000,000 when none is given)
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def measure(path: str, all_outputs: bool) -> None:
    """Runs in the child: prints 'cpu_s store_kib peak_extra_kib nodes'."""
    from zorbant_core import GraphStore

    with open(path, "rb") as f:
        blob = f.read()
    base = _status_kib("VmRSS")
    store = GraphStore.deserialize(blob)
    store_kib = _status_kib("VmRSS") - base
    del blob
    outputs = range(store.node_count()) if all_outputs else None
    before = _status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current size
    cpu = time.process_time()
    store.reduce(outputs=outputs)
    cpu = time.process_time() - cpu
    print(cpu, store_kib, _status_kib("VmHWM") - before, store.node_count())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sizes", nargs="*", type=int)
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "zorbant_scaling"))
    parser.add_argument("--all-outputs", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(args.measure, args.all_outputs)
        return
    sizes = args.sizes or [250_000, 1_000_000]

    sys.path.insert(0, str(HERE))
    import big_graph

    os.makedirs(args.dir, exist_ok=True)
    print(f"{'nodes':>10} {'cpu s':>8} {'ns/node':>8} {'vs first':>8} {'extra/store':>11}")
    first = None
    for n in sizes:
        path = os.path.join(args.dir, f"graph_{n}.blob")
        if not os.path.exists(path):
            big_graph.generate(n, path + ".part")
            os.replace(path + ".part", path)
        runs = []
        for _ in range(args.repeats):
            cmd = [sys.executable, __file__, "--measure", path] + (["--all-outputs"] if args.all_outputs else [])
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
            runs.append((float(out[0]), int(out[1]), int(out[2]), int(out[3])))
        cpu = statistics.median(r[0] for r in runs)
        extra = statistics.median(r[2] / r[1] for r in runs)
        per_node = cpu / runs[0][3] * 1e9
        first = first or per_node
        print(f"{runs[0][3]:>10} {cpu:>8.3f} {per_node:>8.0f} {per_node / first:>8.2f} {extra:>11.2f}")


if __name__ == "__main__":
    main()

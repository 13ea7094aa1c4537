"""The companion package's tools at scale, each against what a user does
without them, as ratios in one run:

- `zorbant.format` of the standard 1,000,000-node graph against `nodes()`
  (the listing must stay within 2x);
- pickling a 1,000,000-node store (dumps + loads) against `serialize` +
  `deserialize` (within 1.2x);
- `zir show --around ID --depth 2` on a blob of 2,000,000 nodes or more:
  elapsed time and peak memory of the whole command (under 1 s and 500 MB);
  with `--before`, also the old way, which built every node's view first;
- `to_networkx` then `from_networkx` of a 100,000-node store: whether the
  bytes come back identical, and the time against `nodes()`.

The standard graph comes from the project's shared benchmark generator,
graphgen.py (by default ../shared/perf beside the repository; else pass
--graphgen DIR). Medians of a few runs; the machine is shared, so read the
ratios rather than the times.

    .venv/bin/python bench/bench_tools.py [--before] [--graphgen DIR]
"""

from __future__ import annotations

import argparse
import gc
import pathlib
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

import zorbant
import zorbant_core as zc

ROOT = pathlib.Path(__file__).resolve().parents[1]
RUNS = 3


def median_time(fn, runs=RUNS):
    times = []
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def standard_graph(graphgen, calls):
    store = zc.GraphStore()
    graphgen.apply(store, graphgen.build_calls(calls))
    return store


# Run in the measured process: its own peak resident memory, written last on
# stderr. The peak is read from /proc, which counts the new program only;
# the figure of a child's resource usage would include the pages it shared
# with this (large) process before it started the program.
PEAK_HOOK = (
    "import atexit, runpy, sys\n"
    "def peak():\n"
    "    for line in open('/proc/self/status'):\n"
    "        if line.startswith('VmHWM:'):\n"
    "            sys.stderr.write('peak ' + line.split()[1] + '\\n')\n"
    "atexit.register(peak)\n"
    "sys.argv = sys.argv[1:]\n"
)


def run_measured(code, argv):
    """Elapsed seconds and peak resident memory (bytes) of Python code run
    as a fresh program with the arguments `argv`."""
    start = time.perf_counter()
    run = subprocess.run([sys.executable, "-c", PEAK_HOOK + code, "prog", *argv], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    lines = run.stderr.splitlines()
    if run.returncode != 0 or not lines or not lines[-1].startswith("peak "):
        raise SystemExit(f"{argv}: {run.stderr}")
    return elapsed, int(lines[-1].split()[1]) * 1024


ZIR = "import runpy; runpy.run_module('zorbant.zir', run_name='__main__')"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--graphgen", type=pathlib.Path, default=ROOT.parent / "shared" / "perf")
    parser.add_argument("--before", action="store_true", help="also time --around the old way (minutes, ~1.5 GB)")
    args = parser.parse_args()
    if not (args.graphgen / "graphgen.py").is_file():
        print(f"bench_tools: no graphgen.py in {args.graphgen} (pass --graphgen DIR); skipped")
        return
    sys.path.insert(0, str(args.graphgen))
    import graphgen

    print("== format vs nodes(), the standard 1M graph")
    store = standard_graph(graphgen, 1_000_000)
    n = store.node_count()
    t_nodes = median_time(store.nodes)
    t_format = median_time(lambda: zorbant.format(store))
    print(f"nodes: {n}; nodes() {t_nodes:.3f} s; format {t_format:.3f} s; ratio format/nodes {t_format / t_nodes:.2f}")

    print("== pickle vs serialize + deserialize, the same store")
    t_blob = median_time(lambda: zc.GraphStore.deserialize(store.serialize()))
    t_pickle = median_time(lambda: pickle.loads(pickle.dumps(store, protocol=pickle.HIGHEST_PROTOCOL)))
    print(f"serialize+deserialize {t_blob:.3f} s; dumps+loads {t_pickle:.3f} s; ratio {t_pickle / t_blob:.2f}")
    del store
    gc.collect()

    print("== zir show --around on a 2M-node blob")
    big = standard_graph(graphgen, 2_100_000)
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "big.zir"
        path.write_bytes(big.serialize(outputs=[big.node_count() - 1]))
        count = big.node_count()
        centre = count // 2
        del big
        gc.collect()
        runs = [run_measured(ZIR, ["show", str(path), "--around", str(centre), "--depth", "2"]) for _ in range(RUNS)]
        elapsed = statistics.median(r[0] for r in runs)
        peak = max(r[1] for r in runs)
        print(f"nodes: {count}; blob {path.stat().st_size / 1e6:.1f} MB; show --around: {elapsed:.2f} s, "
              f"peak RSS {peak / 1e6:.0f} MB (limits 1 s, 500 MB: ratios {elapsed:.2f}, {peak / 500e6:.2f})")
        dot_elapsed, dot_peak = run_measured(ZIR, ["dot", str(path), "--around", str(centre), "--depth", "2"])
        print(f"dot --around: {dot_elapsed:.2f} s, peak RSS {dot_peak / 1e6:.0f} MB")
        if args.before:
            old = (
                "import sys, zorbant_core as zc; from zorbant.zir import picture_dot\n"
                f"picture_dot(zc.GraphStore.deserialize(open(sys.argv[1], 'rb').read()).nodes(), around={centre}, depth=2)"
            )
            old_elapsed, old_peak = run_measured(old, [str(path)])
            print(f"the old way (every node's view first): {old_elapsed:.2f} s, peak RSS {old_peak / 1e6:.0f} MB; "
                  f"ratios now/old {elapsed / old_elapsed:.3f} time, {peak / old_peak:.3f} memory")

    print("== networkx round trip, 100k nodes")
    small = zc.GraphStore.deserialize(standard_graph(graphgen, 100_000).serialize())
    small = zc.GraphStore.deserialize(small.serialize(outputs=[small.node_count() - 1]))
    t_small_nodes = median_time(small.nodes)
    start = time.perf_counter()
    graph = zorbant.to_networkx(small)
    t_to = time.perf_counter() - start
    start = time.perf_counter()
    back = zorbant.from_networkx(graph)
    t_from = time.perf_counter() - start
    print(f"nodes: {small.node_count()}; bytes identical: {back.serialize() == small.serialize()}; "
          f"to_networkx {t_to:.2f} s ({t_to / t_small_nodes:.1f}x nodes()), "
          f"from_networkx {t_from:.2f} s ({t_from / t_small_nodes:.1f}x nodes())")


if __name__ == "__main__":
    main()

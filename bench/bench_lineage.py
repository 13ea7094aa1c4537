"""zorbant.reduce against GraphStore.reduce on the standard 1M-call graph.

Prints, in one run:
- the time of `store.reduce`, of `zorbant.reduce` without and with
  explanations (each returning a reduced GraphStore), and their ratios;
  medians of alternating runs, in elapsed and in processor time;
- the extra peak memory of each call over the resident memory before it,
  measured in a fresh child process per call, as a ratio to the store's own
  heap, and the difference that explanations add over `store.reduce`;
- the time of one `explain` query between a merged node and its class's
  first node, uncached, median and maximum over many pairs, the maximum
  also in the thread's own processor time (an elapsed outlier with no
  processor time behind it is the machine's, not the query's).

Usage: bench_lineage.py [calls] [repeats]
"""

from __future__ import annotations

import ctypes
import gc
import os
import random
import statistics
import subprocess
import sys
import time

PERF = "/work/shared/perf"
sys.path.insert(0, PERF)
import graphgen  # noqa: E402

import zorbant  # noqa: E402
import zorbant_core as zc  # noqa: E402


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _MallInfo2


def heap_bytes() -> int:
    gc.collect()
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def status(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def build(calls_n: int) -> tuple[zc.GraphStore, list[int], int]:
    calls = graphgen.build_calls(calls_n)
    before = heap_bytes()
    store = zc.GraphStore()
    ids = graphgen.apply(store, calls)
    del calls
    outs = sorted(set(ids[-max(1, calls_n // 100):]))
    return store, outs, heap_bytes() - before


CALLS = {
    "store.reduce": lambda s, o: s.reduce(outputs=o),
    "zorbant.reduce": lambda s, o: zorbant.reduce(s, outputs=o),
    "zorbant.reduce(explain=True)": lambda s, o: zorbant.reduce(s, outputs=o, explain=True),
}


def child(name: str, calls_n: int) -> None:
    """Prints the call's extra peak memory and the store's heap, in bytes."""
    store, outs, store_heap = build(calls_n)
    gc.collect()
    rss = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    result = CALLS[name](store, outs)
    print(status("VmHWM") - rss, store_heap)
    del result


def timed(fn) -> tuple[float, float]:
    w, c = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - w, time.process_time() - c


def main() -> None:
    calls_n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    store, outs, store_heap = build(calls_n)
    print(f"graph: {store.node_count()} nodes from {calls_n} calls, {len(outs)} outputs, "
          f"store heap {store_heap / store.node_count():.1f} bytes a node")

    times: dict[str, list[tuple[float, float]]] = {name: [] for name in CALLS}
    for name, fn in CALLS.items():  # warm-up
        fn(store, outs)
    for _ in range(repeats):
        for name, fn in CALLS.items():
            times[name].append(timed(lambda: fn(store, outs)))
    base_w = statistics.median(t[0] for t in times["store.reduce"])
    base_c = statistics.median(t[1] for t in times["store.reduce"])
    for name, ts in times.items():
        w = statistics.median(t[0] for t in ts)
        c = statistics.median(t[1] for t in ts)
        print(f"{name:30s} {w * 1e3:8.1f} ms elapsed ({w / base_w:.2f}x)  {c * 1e3:8.1f} ms cpu ({c / base_c:.2f}x)")

    r = zorbant.reduce(store, outputs=outs, explain=True)
    fates = r.fates(numpy=False)
    merged = [i for i, k in enumerate(fates.kind) if k == zorbant.FateKind.MERGED]
    rng = random.Random(3)
    sample = rng.sample(merged, min(5000, len(merged)))
    # The lists just built would otherwise be traversed by the first
    # collection of a young generation, inside whichever query triggers it.
    gc.collect()
    per_query = []
    per_query_cpu = []
    for i in sample:
        rep = fates.representative[i]
        t0, c0 = time.perf_counter(), time.thread_time()
        e = r.explain(i, rep)
        per_query_cpu.append(time.thread_time() - c0)
        per_query.append(time.perf_counter() - t0)
        assert e is not None
    lengths = [len(r.explain(i, fates.representative[i]) or ()) for i in sample]
    print(f"explain query: median {statistics.median(per_query) * 1e6:.1f} us, max {max(per_query) * 1e6:.1f} us "
          f"over {len(sample)} merged nodes (chain length median {statistics.median(lengths)}, max {max(lengths)}); "
          f"in this thread's processor time max {max(per_query_cpu) * 1e6:.1f} us, so a larger elapsed maximum is "
          "time the thread did not run")
    t0 = time.perf_counter()
    for _ in range(3):
        zorbant.reduce(store, outputs=outs).fates()
    print(f"vectorised fates of {store.node_count()} nodes: {(time.perf_counter() - t0) / 3 * 1e3:.1f} ms "
          "(reduction included)")
    del r, fates, store

    peaks = {}
    for name in CALLS:
        out = subprocess.run([sys.executable, __file__, "--child", name, str(calls_n)], capture_output=True,
                             text=True, check=True).stdout.split()
        peaks[name] = int(out[0])
        print(f"peak extra memory of {name:30s} {int(out[0]) / int(out[1]):.2f}x the store's heap")
    extra = peaks["zorbant.reduce(explain=True)"] - peaks["store.reduce"]
    print(f"explanations' peak over store.reduce's: {extra / store_heap:.2f}x the store's heap")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main()

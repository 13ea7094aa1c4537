"""Many threads on one store and one reducer, for a few seconds.

Threads intern overlapping content, serialise and deserialise, render,
reduce and step one shared reducer, while the invariants that make sharing
safe are checked: equal content gets one id whichever thread records it,
counts never go down, every blob round-trips, and nothing hangs.
"""

from __future__ import annotations

import faulthandler
import threading
import time

from zorbant_core import GraphStore, IncrementalReducer

THREADS = 6
SECONDS = 2.0
WATCHDOG_SECONDS = 60.0


def record(store: GraphStore, seed: int, rounds: int) -> dict[tuple, int]:
    """Records a family of graphs that overlaps between seeds; returns the
    id each content got."""
    ids: dict[tuple, int] = {}
    for r in range(rounds):
        k = (seed + r) % 7
        x = store.add_source(f"x{k}")
        ids[("source", k)] = x
        w = store.add_source("w", {"k": k % 3})
        ids[("w", k % 3)] = w
        m = store.add_op("mul", [x, w])
        ids[("mul", k)] = m
        a = store.add_op("add", [m], {"scalar": 0.0, "side": "r"})
        ids[("add", k)] = a
        ids[("relu", k)] = store.add_op("relu", [a])
    return ids


def test_threads_sharing_a_store_and_a_reducer_keep_every_invariant():
    store = GraphStore()
    reducer = IncrementalReducer()
    failures: list[BaseException] = []
    seen_ids: list[dict[tuple, int]] = []
    deadline = time.monotonic() + SECONDS

    def work(seed: int) -> None:
        try:
            last_count = last_watermark = last_work = 0
            while time.monotonic() < deadline:
                ids = record(store, seed, 3)
                seen_ids.append(ids)
                count = store.node_count()
                assert count >= last_count
                last_count = count

                blob = store.serialize()
                copy = GraphStore.deserialize(blob)
                assert copy.serialize() == blob
                assert copy.node_count() >= count
                assert store.to_dot().startswith("digraph")

                outputs = [ids[("relu", k)] for k in sorted({k for (kind, k) in ids if kind == "relu"})]
                reduced, report = store.reduce(outputs=outputs)
                assert report["input_nodes"] >= last_count
                assert GraphStore.deserialize(reduced.serialize()).serialize() == reduced.serialize()

                reducer.step(store)
                watermark, total = reducer.watermark(), reducer.total_work()
                assert watermark >= last_watermark and total >= last_work
                last_watermark, last_work = watermark, total
                final, final_report = reducer.finalize(store, outputs=outputs)
                assert final_report["stages"] == report["stages"]
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(seed,), daemon=True) for seed in range(THREADS)]
    # A thread stuck while holding the GIL would stop the joins below too;
    # the watchdog runs without the GIL and ends the run with every stack.
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=max(0.0, deadline + WATCHDOG_SECONDS - time.monotonic()))
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert not [t for t in threads if t.is_alive()], "a thread hangs"
    assert not failures, failures[0]

    # Equal content, one id, whichever thread recorded it and when.
    merged: dict[tuple, int] = {}
    for ids in seen_ids:
        for content, node_id in ids.items():
            assert merged.setdefault(content, node_id) == node_id, content
    assert store.node_count() == len(set(merged.values()))
    reducer.step(store)
    assert reducer.watermark() == reducer.total_work() == store.node_count()

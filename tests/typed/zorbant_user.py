# pyright: strict
"""A typed user of the companion package: it must pass `mypy --strict` and
`pyright` with no error (tests/test_zorbant_typing.py runs both), and run."""

from __future__ import annotations

import copy
import pickle
from concurrent.futures import ThreadPoolExecutor

import networkx as nx
import numpy as np

import zorbant
import zorbant_core as zc


def build() -> tuple[zc.GraphStore, int]:
    g = zc.GraphStore()
    params = {"scalar": 1.0, "side": "r"}  # dict[str, object] to mypy
    x = g.add_source("x", {"shape": "f32[8]"})
    w = g.add_source("w")
    ids = np.array([x, w], dtype=np.int64)
    y = g.add_op("mul", ids)  # a NumPy integer array as inputs
    y = g.add_op("mul", [y], params)
    z = g.add_reduction("sum", (y,), {"axis": -1})
    return g, g.add_exchange(np.arange(z, z + 1), {"scheme": "hash"})


def count_nodes(store: zc.GraphStore) -> int:
    return store.node_count()


def main() -> None:
    g, out = build()
    reduced, _ = g.reduce(outputs=[out])
    text: str = zorbant.format(reduced, limit=10)
    print(text, end="")
    graph: nx.MultiDiGraph[int] = zorbant.to_networkx(reduced)
    back: zc.GraphStore = zorbant.from_networkx(graph)
    same: bool = zorbant.same_graph(back, reduced)
    digest: str = zorbant.structural_hash(reduced)
    again: zc.GraphStore = pickle.loads(pickle.dumps(reduced))
    clone = copy.deepcopy(again)
    loaded: zc.GraphStore = zorbant.load_store(clone.serialize())
    with ThreadPoolExecutor(1) as pool:
        counted: int = pool.submit(count_nodes, loaded).result()
    incremental, _ = g.reduce_incremental(outputs=[out])
    print(same, len(digest), counted, zorbant.same_graph(incremental, reduced))


if __name__ == "__main__":
    main()

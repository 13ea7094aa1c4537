"""Conversion to and from networkx graphs, every node kind included.

`to_networkx(store)` gives a `networkx.MultiDiGraph`: one node per store
node, keyed by its id, with the node view's fields as attributes ("kind",
"name", "params", "output", and "descriptor" or "members" by kind), and one
edge per input use from the input to its user, keyed by the input slot
(also in the edge attribute "slot"), so that `add(x, x)` keeps both edges.
The graph attribute "outputs" lists the marks in order.

`from_networkx(graph)` writes the canonical blob of such a graph and
deserializes it, so every kind comes back (stages and outputs included);
for a graph made by `to_networkx` the bytes equal the store's own.
"""

from __future__ import annotations

import heapq
from collections.abc import Hashable, Mapping
from typing import TYPE_CHECKING, Any, cast

import zorbant_core as zc

from zorbant._blob import RecordError, encode_blob, encode_record

if TYPE_CHECKING:
    import networkx as nx


def _networkx() -> Any:
    try:
        import networkx
    except ImportError:
        raise ImportError("zorbant's networkx conversion needs networkx (pip install networkx)") from None
    return networkx


def to_networkx(store: zc.GraphStore) -> nx.MultiDiGraph[int]:
    """The store as a networkx MultiDiGraph (see the module's description)."""
    graph: Any = _networkx().MultiDiGraph()
    views = store.nodes()
    graph.graph["outputs"] = store.outputs()
    for view in views:
        attrs = {k: v for k, v in view.items() if k not in ("id", "inputs", "n_members")}
        graph.add_node(view["id"], **attrs)
    for view in views:
        user = view["id"]
        graph.add_edges_from((i, user, slot, {"slot": slot}) for slot, i in enumerate(view["inputs"]))
    return cast("nx.MultiDiGraph[int]", graph)


def _order(graph: Any) -> list[Hashable]:
    """The nodes in an order where every input comes before its users: the
    graph's own node order wherever that allows (so ids survive a round trip)."""
    position = {node: k for k, node in enumerate(graph.nodes)}
    waiting = {node: graph.in_degree(node) for node in graph.nodes}
    ready = [position[node] for node, count in waiting.items() if count == 0]
    heapq.heapify(ready)
    nodes = list(graph.nodes)
    order: list[Hashable] = []
    while ready:
        node = nodes[heapq.heappop(ready)]
        order.append(node)
        for _, user in graph.out_edges(node):
            waiting[user] -= 1
            if waiting[user] == 0:
                heapq.heappush(ready, position[user])
    if len(order) != len(nodes):
        stuck = next(node for node in nodes if waiting[node] > 0)
        raise ValueError(f"node {stuck!r}: lies on a cycle, and a store's inputs always come first")
    return order


def _inputs(graph: Any, node: Hashable) -> list[Hashable]:
    slots: dict[int, Hashable] = {}
    for source, _, key, data in graph.in_edges(node, keys=True, data=True) if graph.is_multigraph() else (
        (s, t, None, d) for s, t, d in graph.in_edges(node, data=True)
    ):
        slot = data.get("slot", key)
        if isinstance(slot, bool) or not isinstance(slot, int):
            raise ValueError(f'node {node!r}: the edge from {source!r} has no input slot (an int "slot" or edge key)')
        if slot in slots:
            raise ValueError(f"node {node!r}: two edges fill input slot {slot}")
        slots[slot] = source
    if sorted(slots) != list(range(len(slots))):
        raise ValueError(f"node {node!r}: input slots {sorted(slots)} are not 0 .. {len(slots) - 1}: inputs out of order")
    return [slots[k] for k in range(len(slots))]


def from_networkx(graph: nx.DiGraph[Any] | nx.MultiDiGraph[Any]) -> zc.GraphStore:
    """A store holding the graph: ids follow the graph's node order (inputs first).

    Every node needs "kind" and the attributes of its kind, as `to_networkx`
    writes them; "params" may be left out when empty. Outputs come from the
    graph attribute "outputs" (node keys, in order), else from the nodes whose
    "output" attribute is true. Raises ValueError naming the node and the
    reason for a graph that no store can hold: a cycle, a missing or wrong
    attribute, input slots that are not 0, 1, 2, ... Nodes that are equal in
    every field and input are one node in a store, so they merge.
    """
    if not graph.is_directed():
        raise ValueError("the graph must be directed: an edge runs from an input to its user")
    order = _order(graph)
    ids = {node: k for k, node in enumerate(order)}
    records = []
    for node in order:
        attrs = cast("Mapping[str, Any]", graph.nodes[node])
        try:
            records.append(encode_record(attrs, [ids[i] for i in _inputs(graph, node)]))
        except RecordError as err:
            raise ValueError(f"node {node!r}: {err}") from None
    marks = graph.graph.get("outputs")
    if marks is None:
        marks = [node for node in order if graph.nodes[node].get("output")]
    outputs = []
    for node in marks:
        if node not in ids:
            raise ValueError(f"output {node!r}: no such node in the graph")
        outputs.append(ids[node])
    return zc.GraphStore.deserialize(encode_blob(records, outputs))

"""zorbant.to_networkx / from_networkx: every kind both ways, the same bytes
back, and a ValueError naming the node for what no store can hold."""

import pytest

nx = pytest.importorskip("networkx")

import zorbant  # noqa: E402
import zorbant_core as zc  # noqa: E402
from support import Blob, build_random_graph  # noqa: E402
from test_zorbant_format import model  # noqa: E402


def sample_stores():
    g, out = model()
    reduced, _ = g.reduce(outputs=[out])
    fused, _ = g.reduce(outputs=[out, 3], maximal_fusion=True)
    odd = Blob().source("x", [("f", float("nan")), ("k", "a|b=c;d%")]).stage(
        [0, 0], [("red|s|axis=i-1", [(False, 1)]), ("op|m%7Cx", [(True, 0), (False, 0)])]
    )
    return {
        "built": g,
        "reduced": reduced,
        "fused": fused,
        "hand-written": zc.GraphStore.deserialize(odd.bytes([1, 0])),
        "empty": zc.GraphStore(),
    }


@pytest.mark.parametrize("name", sorted(sample_stores()))
def test_round_trip_gives_the_same_bytes(name):
    store = sample_stores()[name]
    graph = zorbant.to_networkx(store)
    assert isinstance(graph, nx.MultiDiGraph)
    assert zorbant.from_networkx(graph).serialize() == store.serialize()


def test_the_graph_carries_the_node_view():
    g, out = model()
    reduced, _ = g.reduce(outputs=[out])
    graph = zorbant.to_networkx(reduced)
    views = reduced.nodes()
    assert list(graph.nodes) == [v["id"] for v in views]
    assert graph.graph["outputs"] == [out := reduced.outputs()[0]] and graph.nodes[out]["output"]
    assert graph.nodes[3]["members"] == views[3]["members"] and graph.nodes[5]["descriptor"] == views[5]["descriptor"]
    # add(in0, in0) of node 2's value: a stage with one input slot; an add(x, x) keeps two edges.
    s = zc.GraphStore()
    x = s.add_source("x")
    s.add_op("add", [x, x])
    assert sorted(zorbant.to_networkx(s).in_edges(1, keys=True, data=True)) == [(0, 1, 0, {"slot": 0}), (0, 1, 1, {"slot": 1})]


@pytest.mark.parametrize("seed", range(6))
def test_random_graphs_and_their_reductions_round_trip(seed):
    store, outputs = build_random_graph(seed, 300)
    for s in (zc.GraphStore.deserialize(store.serialize(outputs=outputs)), store.reduce(outputs=outputs)[0]):
        assert zorbant.from_networkx(zorbant.to_networkx(s)).serialize() == s.serialize()


def test_any_node_keys_in_any_order_come_back_inputs_first():
    graph = nx.MultiDiGraph()
    graph.add_node("out", kind="op", name="relu", output=True)
    graph.add_node("b", kind="source", name="b")
    graph.add_node("a", kind="source", name="a", params={"k": 1})
    graph.add_node("sum", kind="op", name="sub")
    graph.add_edge("a", "sum", key=1)
    graph.add_edge("b", "sum", key=0)
    graph.add_edge("sum", "out", key=0)
    store = zorbant.from_networkx(graph)
    assert zorbant.format(store) == "%0 = source b\n%1 = source a {k=1}\n%2 = sub(%0, %1)\n%3 = relu(%2)  ; output\nreturn %3\n"
    # A DiGraph works too when each edge carries its slot.
    plain = nx.DiGraph()
    plain.add_node(0, kind="source", name="x")
    plain.add_node(1, kind="op", name="neg")
    plain.add_edge(0, 1, slot=0)
    assert zorbant.format(zorbant.from_networkx(plain)) == "%0 = source x\n%1 = neg(%0)\n"


def graph_of(**changes):
    graph = zorbant.to_networkx(sample_stores()["reduced"])
    for node, attrs in changes.items():
        graph.nodes[int(node[1:])].clear()
        graph.nodes[int(node[1:])].update(attrs)
    return graph


def with_cycle():
    graph = graph_of()
    graph.add_edge(4, 2, key=2, slot=2)
    return graph


def with_slots(*slots):
    graph = graph_of()
    graph.remove_edges_from(list(graph.in_edges(2, keys=True)))
    for slot in slots:
        graph.add_edge(0, 2, key=slot, slot=slot)
    return graph


@pytest.mark.parametrize(
    "graph, message",
    [
        (with_cycle, "lies on a cycle"),
        (lambda: graph_of(n1={"name": "w"}), "node 1: unknown kind None"),
        (lambda: graph_of(n1={"kind": "source"}), 'node 1: a source needs a "name"'),
        (lambda: graph_of(n1={"kind": "Source", "name": "w"}), "node 1: unknown kind 'Source'"),
        (lambda: graph_of(n1={"kind": "source", "name": "w", "params": {"k": [1]}}), "node 1: the parameter 'k' is a list"),
        (lambda: graph_of(n1={"kind": "source", "name": "w", "params": {"k": 2**64}}), "does not fit in 64 bits"),
        (lambda: graph_of(n1={"kind": "source", "name": 7}), "node 1: the name must be a str"),
        (lambda: graph_of(n0={"kind": "exchange", "name": "x"}), "node 0: a exchange has no name"),
        (lambda: graph_of(n5={"kind": "external", "descriptor": {"kind": "k"}}), 'node 5: the descriptor has no "content_hash"'),
        (lambda: graph_of(n2={"kind": "stage"}), 'node 2: a stage needs "members"'),
        (lambda: graph_of(n2={"kind": "stage", "members": [{"kind": "op", "name": "m", "inputs": [("member", 0)]}]}),
         "node 2: member 0 uses member 0, which is not an earlier member"),
        (lambda: graph_of(n2={"kind": "stage", "members": [{"kind": "src", "name": "m", "inputs": []}]}),
         'node 2: a member kind is "op" or "red"'),
        (lambda: with_slots(0, 2), "node 2: input slots [0, 2] are not 0 .. 1: inputs out of order"),
        (lambda: with_slots(1), "node 2: input slots [1] are not 0 .. 0"),
    ],
)
def test_graphs_no_store_can_hold_are_refused_naming_the_node(graph, message):
    with pytest.raises(ValueError) as err:
        zorbant.from_networkx(graph())
    assert message in str(err.value)


def test_outputs_must_name_nodes_and_graphs_be_directed():
    graph = graph_of()
    graph.graph["outputs"] = [6, 99]
    with pytest.raises(ValueError, match="output 99: no such node"):
        zorbant.from_networkx(graph)
    with pytest.raises(ValueError, match="must be directed"):
        zorbant.from_networkx(nx.Graph())

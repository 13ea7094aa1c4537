"""zorbant.same_graph and structural_hash: equality up to renumbering, with
the outputs in order, and parameters compared as the store compares them."""

import random

import pytest

import zorbant
import zorbant_core as zc
from support import build_random_graph, float_from_bits


def rebuilt_in_another_order(store, seed):
    """The same graph with other ids: nodes added in a random order that
    still puts inputs first; the marks carried over."""
    views = store.nodes()
    users = {v["id"]: [] for v in views}
    waiting = {v["id"]: len(set(v["inputs"])) for v in views}
    for v in views:
        for i in set(v["inputs"]):
            users[i].append(v["id"])
    rng = random.Random(seed)
    ready = [i for i, n in waiting.items() if n == 0]
    order = []
    while ready:
        node = ready.pop(rng.randrange(len(ready)))
        order.append(node)
        for u in users[node]:
            waiting[u] -= 1
            if waiting[u] == 0:
                ready.append(u)
    new = {}
    g = zc.GraphStore()
    for old in order:
        v = views[old]
        ins = [new[i] for i in v["inputs"]]
        if v["kind"] == "source":
            new[old] = g.add_source(v["name"], v["params"])
        elif v["kind"] == "op":
            new[old] = g.add_op(v["name"], ins, v["params"])
        elif v["kind"] == "reduction":
            new[old] = g.add_reduction(v["name"], ins, v["params"])
        elif v["kind"] == "external":
            new[old] = g.add_external(v["descriptor"], ins, v["params"])
        else:
            new[old] = g.add_exchange(ins, v["params"])
    return zc.GraphStore.deserialize(g.serialize(outputs=[new[o] for o in store.outputs()]))


@pytest.mark.parametrize("seed", range(5))
def test_renumbered_graphs_are_the_same(seed):
    store, outputs = build_random_graph(seed, 200)
    marked = zc.GraphStore.deserialize(store.serialize(outputs=outputs))
    other = rebuilt_in_another_order(marked, seed)
    assert other.serialize() != marked.serialize()  # really renumbered
    assert zorbant.same_graph(marked, other) and zorbant.same_graph(other, marked)
    assert zorbant.structural_hash(marked) == zorbant.structural_hash(other)


@pytest.mark.parametrize("seed", range(5))
def test_incremental_and_one_shot_reductions_are_the_same_graph(seed):
    store, outputs = build_random_graph(seed, 400)
    r = zc.IncrementalReducer()
    r.step(store)
    for maximal in (False, True):
        one_shot, _ = store.reduce(outputs=outputs, maximal_fusion=maximal)
        stepped, _ = r.finalize(store, outputs=outputs, maximal_fusion=maximal)
        assert zorbant.same_graph(one_shot, stepped)
        assert zorbant.structural_hash(one_shot) == zorbant.structural_hash(stepped)


def one(params=None, outputs=(1,), extra=False, swapped=False, name="sub"):
    g = zc.GraphStore()
    x, w = g.add_source("x"), g.add_source("w")
    if swapped:
        x, w = w, x
    y = g.add_op(name, [x, w], params)
    if extra:
        g.add_source("unused")
    return zc.GraphStore.deserialize(g.serialize(outputs=[[x, y][i] for i in outputs]))


@pytest.mark.parametrize(
    "a, b, same",
    [
        (one(), one(), True),
        (one({"k": 1.0}), one({"k": 1}), False),  # int and float are other values
        (one({"k": 1}), one({"k": True}), False),
        (one({"k": 0.0}), one({"k": -0.0}), False),
        (one({"k": float("nan")}), one({"k": float_from_bits(0x7FF8000000000001)}), True),  # every NaN is one value
        (one(outputs=(0, 1)), one(outputs=(1, 0)), False),  # outputs in order
        (one(outputs=(1,)), one(outputs=()), False),
        (one(), one(extra=True), False),  # unreachable nodes count
        (one(), one(swapped=True), False),  # input order counts
        (one(), one(swapped=True).reduce(outputs=[2])[0], False),
        (zc.GraphStore(), zc.GraphStore(), True),
    ],
)
def test_what_makes_graphs_differ(a, b, same):
    assert zorbant.same_graph(a, b) is same
    assert (zorbant.structural_hash(a) == zorbant.structural_hash(b)) is same


@pytest.mark.parametrize(
    "name, params, same",
    [("add", None, True), ("minimum", None, True), ("add", {"k": 1}, False), ("sub", None, False), ("Add", None, False)],
)
def test_commutative_operand_order_counts_only_when_asked(name, params, same):
    a, b = one(params, name=name), one(params, name=name, swapped=True)
    assert zorbant.same_graph(a, b) is same
    assert zorbant.same_graph(a, b, commutative=False) is False
    assert (zorbant.structural_hash(a) == zorbant.structural_hash(b)) is same
    assert zorbant.structural_hash(a, commutative=False) != zorbant.structural_hash(b, commutative=False)
    # The same inside stages: add(in0, in1) against add(in1, in0) of the same nodes.
    ra, rb = a.reduce(outputs=[2])[0], b.reduce(outputs=[2])[0]
    assert zorbant.same_graph(ra, rb) is same


def test_a_store_may_hold_both_operand_orders():
    # Unreduced, add(x, w) and add(w, x) are two nodes: compared as a multiset.
    g = zc.GraphStore()
    x, w = g.add_source("x"), g.add_source("w")
    g.add_op("add", [x, w])
    g.add_op("add", [w, x])
    h = zc.GraphStore()
    x, w = h.add_source("x"), h.add_source("w")
    h.add_op("add", [x, w])
    h.add_op("add", [x, w, x])
    assert zorbant.same_graph(g, g) and not zorbant.same_graph(g, h)


def test_hash_is_a_hex_digest():
    h = zorbant.structural_hash(one())
    assert len(h) == 32 and int(h, 16) >= 0

"""zorbant.reduce: the reduced store is store.reduce's, byte for byte; every
fate is checked by content against the reduced graph; every explanation is
replayed on the original graph by a small checker of its own."""

from __future__ import annotations

import random
import subprocess
import sys
import threading

import pytest

import zorbant
from support import COMMUTATIVE, DESCRIPTORS, build_random_graph, reachable
from zorbant import FateKind, Term
from zorbant_core import GraphStore

IDENTITY_KEYS = [("add", 0.0, "r"), ("add", 0.0, "l"), ("mul", 1.0, "r"), ("mul", 1.0, "l")]


# ------------------------------------------------------------------ an independent model


def content(node) -> tuple:
    """Everything but the inputs and the id; floats by their exact value and sign."""
    params = tuple(sorted((k, type(v).__name__, repr(v)) for k, v in node["params"].items()))
    return (node["kind"], node["name"], params, tuple(sorted(node.get("descriptor", {}).items())))


def identity_index(node) -> int | None:
    """Which of the four identity rules node is an instance of, if any."""
    if node["kind"] != "op" or len(node["inputs"]) != 1 or set(node["params"]) != {"scalar", "side"}:
        return None
    scalar, side = node["params"]["scalar"], node["params"]["side"]
    if type(scalar) is not float or repr(scalar).startswith("-"):
        return None
    key = (node["name"], scalar, side)
    return IDENTITY_KEYS.index(key) if key in IDENTITY_KEYS else None


def commutes(node) -> bool:
    return node["kind"] == "op" and node["name"] in COMMUTATIVE and not node["params"] and len(node["inputs"]) == 2


def values(nodes, table: dict | None = None) -> list[int]:
    """Value numbering under exactly the rules: two nodes have one value
    when the rules make them equal. Graphs numbered with one `table` share
    their numbers."""
    table = {} if table is None else table
    out: list[int] = []
    for node in nodes:
        ins = [out[i] for i in node["inputs"]]
        if identity_index(node) is not None:
            out.append(ins[0])
            continue
        if commutes(node):
            ins = sorted(ins)
        out.append(table.setdefault((content(node), tuple(ins)), len(table)))
    return out


# ------------------------------------------------------------------ graphs


def issue_example():
    g = GraphStore()
    x, y = g.add_source("x"), g.add_source("y")
    a = g.add_op("mul", [x, y])
    c = g.add_op("sub", [a, x])
    b = g.add_op("mul", [y, x])
    d = g.add_op("add", [c], {"scalar": 0.0, "side": "r"})
    return g, [a, c, b, d]


def random_graph(seed: int):
    """support's random graph, plus identity chains and congruences that only
    show after an earlier merge, and Externals whose keys collide."""
    g, outputs = build_random_graph(seed, 120)
    rng = random.Random(seed)
    n = g.node_count()
    for _ in range(30):
        a, b = rng.randrange(n), rng.randrange(n)
        name = rng.choice(COMMUTATIVE)
        first = g.add_op(name, [a, b])
        wrapped = g.add_op("add", [b], {"scalar": 0.0, "side": rng.choice("lr")})
        second = g.add_op(name, [g.add_op("mul", [wrapped], {"scalar": 1.0, "side": "l"}), a])
        g.add_op("f9", [first, second])
        g.add_op("f9", [second, first])
        g.add_external(DESCRIPTORS[rng.randrange(4)], [first])
        outputs += [g.add_op("g", [g.node_count() - 1, g.node_count() - 2])]
    return g, outputs


GRAPHS = [issue_example()] + [random_graph(seed) for seed in range(6)]


@pytest.fixture(scope="module", params=range(len(GRAPHS)), ids=lambda i: f"graph{i}")
def graph(request):
    return GRAPHS[request.param]


# ------------------------------------------------------------------ the reduced store


@pytest.mark.parametrize("maximal", [False, True])
@pytest.mark.parametrize("use_marks", [False, True])
def test_reduced_store_is_store_reduce_byte_for_byte(graph, maximal, use_marks):
    g, outputs = graph
    if use_marks:
        g = GraphStore.deserialize(g.serialize(outputs=outputs))
        want_store, want_report = g.reduce(maximal_fusion=maximal)
        got = zorbant.reduce(g, maximal_fusion=maximal)
    else:
        want_store, want_report = g.reduce(outputs=outputs, maximal_fusion=maximal)
        got = zorbant.reduce(g, outputs=outputs, maximal_fusion=maximal, explain=True)
    assert got.store.serialize() == want_store.serialize()
    assert got.report == want_report


def test_outputs_by_position_with_repetitions():
    g, outputs = issue_example()
    r = zorbant.reduce(g, outputs=outputs)
    assert r.store.outputs() == [2, 3]
    assert r.outputs == [2, 3, 2, 3]
    assert [r.fate(o).reduced for o in outputs] == r.outputs


@pytest.mark.parametrize("maximal", [False, True])
def test_outputs_name_the_reduced_node_of_each_request(graph, maximal):
    g, outputs = graph
    r = zorbant.reduce(g, outputs=outputs + outputs[:3], maximal_fusion=maximal)
    assert len(r.outputs) == len(outputs) + 3
    assert list(dict.fromkeys(r.outputs)) == r.store.outputs()
    table: dict = {}
    vals, rvals = values(g.nodes(), table), values_of_reduced(r.store, table)
    assert [rvals[k] for k in r.outputs] == [vals[o] for o in outputs + outputs[:3]]


def values_of_reduced(store: GraphStore, table: dict) -> list:
    """The value of each reduced node (a Stage node's is its last member's),
    numbered as `values` numbers the nodes of a graph."""
    flat, where = [], []
    for node in store.nodes():
        if node["kind"] != "stage":
            flat.append({**node, "inputs": [where[i] for i in node["inputs"]]})
        else:
            base = len(flat)
            for m in node["members"]:
                ins = [base + i if kind == "member" else where[node["inputs"][i]] for kind, i in m["inputs"]]
                flat.append({"kind": m["kind"], "name": m["name"], "params": m["params"], "inputs": ins})
        where.append(len(flat) - 1)
    numbered = values(flat, table)
    return [numbered[i] for i in where]


# ------------------------------------------------------------------ fates by content


@pytest.mark.parametrize("maximal", [False, True])
def test_every_fate_checks_by_content(graph, maximal):
    g, outputs = graph
    r = zorbant.reduce(g, outputs=outputs, maximal_fusion=maximal)
    nodes, reduced = g.nodes(), r.store.nodes()
    live = reachable(nodes, outputs)
    fates = [r.fate(i) for i in range(len(nodes))]

    def place(i):
        return fates[i].reduced, fates[i].member

    def check_content(i, swap_ok):
        """Node i against the reduced node (or Stage member) its fate names."""
        node, (k, j) = nodes[i], place(i)
        target = reduced[k]
        if j is None:
            assert target["kind"] != "stage" and content(target) == content(node)
            got = target["inputs"]
            mapped = [fates[x].reduced for x in node["inputs"]]
        else:
            member = target["members"][j]
            assert target["kind"] == "stage" and node["kind"] == "op"
            assert (member["name"], member["params"]) == (node["name"], node["params"])
            got = member["inputs"]
            # An input from outside the Stage node is the slot of its node
            # (a Stage node's inputs are distinct).
            mapped = [("member", place(x)[1]) if place(x)[0] == k else ("input", target["inputs"].index(place(x)[0]))
                      for x in node["inputs"]]
        assert got == mapped or (swap_ok and got == mapped[::-1])

    for i, f in enumerate(fates):
        if i not in live:
            assert f == zorbant.Fate(FateKind.REMOVED, None, None, None)
            continue
        assert f.representative is not None and f.representative <= i
        same_place = [m for m in live if place(m) == place(i)]
        assert f.representative == min(same_place)
        if f.kind == FateKind.MERGED:
            assert f.representative < i and place(f.representative) == place(i)
            if identity_index(nodes[i]) is not None:
                assert place(nodes[i]["inputs"][0]) == place(i)
            else:
                check_content(i, commutes(nodes[i]))
        else:
            assert f.representative == i
            assert (f.kind == FateKind.FUSED) == (nodes[i]["kind"] == "op") == (f.member is not None)
            check_content(i, False)


def test_classes_are_exactly_the_equal_values(graph):
    g, outputs = graph
    r = zorbant.reduce(g, outputs=outputs, explain=True)
    vals = values(g.nodes())
    live = sorted(reachable(g.nodes(), outputs))
    reps = {i: r.fate(i).representative for i in live}
    first_of_value: dict[int, int] = {}
    for i in live:
        assert reps[i] == first_of_value.setdefault(vals[i], i)


@pytest.mark.parametrize("numpy", [False, True])
def test_vectorised_fates_match_one_by_one(graph, numpy):
    if numpy:
        pytest.importorskip("numpy")
    g, outputs = graph
    r = zorbant.reduce(g, outputs=outputs)
    f = r.fates(numpy=numpy)
    assert len(f) == g.node_count()
    none = lambda v: None if v == zorbant.NO_NODE else int(v)  # noqa: E731
    for i in range(g.node_count()):
        assert r.fate(i) == zorbant.Fate(FateKind(int(f.kind[i])), none(f.reduced[i]), none(f.member[i]),
                                         none(f.representative[i]))


def test_sources_list_the_nodes_of_each_reduced_node_and_member(graph):
    g, outputs = graph
    r = zorbant.reduce(g, outputs=outputs, maximal_fusion=True)
    by_place: dict = {}
    for i in range(g.node_count()):
        f = r.fate(i)
        if f.reduced is not None:
            by_place.setdefault((f.reduced, f.member), []).append(i)
    for k, node in enumerate(r.store.nodes()):
        got = r.sources(k)
        if node["kind"] == "stage":
            assert got == [by_place[(k, j)] for j in range(node["n_members"])]
        else:
            assert got == by_place[(k, None)]


# ------------------------------------------------------------------ explanations, replayed


class Replay:
    """Checks explanations on the original graph, knowing nothing of how
    they were found: each rule step must be an instance of its rule at its
    node, each congruence must join equal operations whose inputs its
    sub-explanations join, and the chain must run from a to b."""

    def __init__(self, nodes):
        self.nodes = nodes
        self.done: set = set()

    def inputs(self, term: Term) -> list[int]:
        ins = self.nodes[term.node]["inputs"]
        return ins[::-1] if term.swapped else ins

    def check(self, e, a: int, b: int) -> int:
        """Replays e from a to b; returns the number of steps, sub-explanations included."""
        assert (e.a, e.b) == (a, b)
        if (a, b) in self.done:
            return 0
        current, count = Term(a, False), len(e)
        for step in e:
            assert step.source == current
            if step.rule is None:
                x, y = self.nodes[step.source.node], self.nodes[step.target.node]
                assert content(x) == content(y)
                pairs = list(zip(self.inputs(step.source), self.inputs(step.target)))
                assert len(self.inputs(step.source)) == len(self.inputs(step.target))
                assert list(step.pairs) == pairs
                for (p, q), sub in zip(pairs, step.inputs):
                    count += self.check(sub, p, q)
            elif step.rule.startswith("commute-"):
                node = self.nodes[step.at]
                assert commutes(node) and node["name"] == step.rule.removeprefix("commute-")
                assert {step.source, step.target} == {Term(step.at, False), Term(step.at, True)}
            else:
                node = self.nodes[step.at]
                assert identity_index(node) == int(step.rule.removeprefix("identity-"))
                ends = {Term(step.at, False), Term(node["inputs"][0], False)}
                assert {step.source, step.target} == ends and step.source != step.target
            current = step.target
        assert current == Term(b, False)
        self.done.add((a, b))
        return count


def test_every_explanation_replays_and_joins_exactly_the_classes(graph):
    g, outputs = graph
    r = zorbant.reduce(g, outputs=outputs, explain=True)
    nodes = g.nodes()
    live = sorted(reachable(nodes, outputs))
    replay = Replay(nodes)
    classes: dict[int, list[int]] = {}
    for i in live:
        classes.setdefault(r.fate(i).representative, []).append(i)
    merged = 0
    for members in classes.values():
        for a in members:
            for b in members:
                e = r.explain(a, b)
                assert e is not None
                replay.check(e, a, b)
                merged += a != b
    if len(nodes) > 20:
        assert merged > 0
    rng = random.Random(1)
    for _ in range(200):
        a, b = rng.choice(live), rng.choice(live)
        if r.fate(a).representative != r.fate(b).representative:
            assert r.explain(a, b) is None


def test_explanation_of_the_issue_example():
    g, (a, c, b, d) = issue_example()
    r = zorbant.reduce(g, outputs=[a, c, b, d], explain=True)
    # b joined a's class: swapped, it is congruent to a.
    swapped = r.explain(b, a)
    assert [s.rule for s in swapped] == ["commute-mul", None]
    assert swapped[0].description == "commutativity of mul" and swapped[0].at == b
    assert [s.rule for s in r.explain(a, b)] == [None, "commute-mul"]
    assert [s.description for s in r.explain(c, d)] == ["adding 0.0 on the right"]
    assert len(r.explain(a, a)) == 0
    assert r.explain(a, c) is None
    assert r.explain(b, a).rules() == ["commute-mul"]


def test_congruence_after_an_earlier_merge_carries_its_inputs():
    g = GraphStore()
    x, y = g.add_source("x"), g.add_source("y")
    p = g.add_op("add", [x, y])
    q = g.add_op("add", [y, x])
    u = g.add_op("exp", [p])
    v = g.add_op("exp", [q])
    r = zorbant.reduce(g, outputs=[u, v], explain=True)
    (step,) = r.explain(v, u)
    assert step.rule is None and step.pairs == ((q, p),)
    (sub,) = step.inputs
    assert [s.rule for s in sub] == ["commute-add", None]
    assert Replay(g.nodes()).check(r.explain(v, u), v, u) == 3


def test_removed_nodes_are_in_no_class():
    g, (a, c, b, d) = issue_example()
    r = zorbant.reduce(g, outputs=[c], explain=True)
    assert r.fate(b).kind == FateKind.REMOVED
    assert r.explain(b, b) is None and r.explain(a, b) is None


# ------------------------------------------------------------------ past the sizes where tables grow


def test_fates_past_two_to_the_twenty_nodes():
    # Every table of the reduction and of the record grows past 2^20
    # entries. The graph is made so that each node's class is known as it is
    # added: an identity joins its input's class, a swapped add joins the
    # add before it, every other node starts a class of its own. (The
    # representative is then the class's first node that is reached.)
    np = pytest.importorskip("numpy")
    g = GraphStore()
    x, y = g.add_source("x"), g.add_source("y")
    want_rep = [x, y]
    inputs: list[tuple[int, ...]] = [(), ()]

    def add(name, ins, params, rep=None):
        node = g.add_op(name, list(ins), params)
        assert node == len(want_rep)
        want_rep.append(node if rep is None else want_rep[rep])
        inputs.append(tuple(ins))
        return node

    last = held = x
    for i in range((1 << 20) + 40_000):
        step = i % 7
        if step == 3:
            held, last = last, add("add", [last, y], {})
        elif step == 4:
            last = add("add", [y, held], {}, rep=last)
        elif step == 6:
            last = add("mul", [last], {"scalar": 1.0, "side": "r"}, rep=last)
        else:
            last = add("f", [x if i % 3 else last], {"i": i})
    n = g.node_count()
    outputs = list(range(2, n, 4099)) + [n - 1, n - 1]
    reached = np.zeros(n, dtype=bool)
    for o in outputs:
        reached[o] = True
    for i in range(n - 1, -1, -1):
        if reached[i]:
            reached[list(inputs[i])] = True
    want_rep = np.array(want_rep, dtype=np.uint32)
    for maximal_fusion in (False, True):
        r = zorbant.reduce(g, outputs=outputs, maximal_fusion=maximal_fusion)
        assert r.store.serialize() == g.reduce(outputs=outputs, maximal_fusion=maximal_fusion)[0].serialize()
        f = r.fates()
        kind, reduced, member, rep = f.kind, f.reduced, f.member, f.representative
        assert np.array_equal(kind == FateKind.REMOVED, ~reached)
        # A class's representative is its first node that the outputs reach.
        ids = np.arange(n, dtype=np.uint32)
        first = np.full(n, n, dtype=np.uint32)
        np.minimum.at(first, want_rep[reached], ids[reached])
        assert np.array_equal(rep[reached], first[want_rep[reached]])
        assert np.array_equal(kind[reached] == FateKind.MERGED, rep[reached] != ids[reached])
        assert np.array_equal(reduced[reached], reduced[rep[reached]])
        assert np.array_equal(member[reached], member[rep[reached]])
        assert r.outputs == [int(reduced[o]) for o in outputs]


# ------------------------------------------------------------------ the store is read in place


def test_the_input_is_only_read_and_the_reduced_store_lives_on_its_own():
    g, (a, c, b, d) = issue_example()
    before = g.serialize()
    r = zorbant.reduce(g, outputs=[a, c, b, d], explain=True)
    reduced = r.store
    del r
    assert g.serialize() == before
    n = reduced.node_count()
    # A store of its own: interning, reducing and reading it back work, and
    # adding to it leaves the original alone.
    x = reduced.add_source("fresh")
    assert x == n and reduced.add_source("fresh") == x
    assert reduced.add_op("neg", [x]) == n + 1 and g.serialize() == before
    assert GraphStore.deserialize(reduced.serialize()).serialize() == reduced.serialize()
    assert zorbant.reduce(reduced).store.serialize() == reduced.reduce()[0].serialize()


def test_reducing_while_another_thread_adds_reads_one_snapshot():
    g = GraphStore()
    x = g.add_source("x")
    stop = threading.Event()

    def grow():
        i = 0
        while not stop.is_set():
            g.add_op("mul", [x, x], {"i": i})
            i += 1

    thread = threading.Thread(target=grow)
    thread.start()
    try:
        for _ in range(50):
            r = zorbant.reduce(g, outputs=[x], explain=True)
            n = r.report["input_nodes"]
            assert n <= g.node_count()
            assert len(r.fates(numpy=False).kind) == n
            assert r.store.node_count() == 1 and r.fate(n - 1).kind in (FateKind.REMOVED, FateKind.KEPT)
    finally:
        stop.set()
        thread.join()


def test_a_zorbant_core_with_another_object_layout_is_refused_at_import():
    # The extension reads GraphStore objects in place, so it must refuse a
    # zorbant_core whose objects are laid out otherwise, before touching any.
    code = """
import glob, importlib.util, os, sys, types
package = os.path.dirname(importlib.util.find_spec("zorbant").origin)
stub = types.ModuleType("zorbant_core")
stub.GraphStore = type("GraphStore", (), {"__slots__": ("a", "b", "c")})
stub.PanicException = type("PanicException", (BaseException,), {})
sys.modules["zorbant_core"] = stub
(path,) = glob.glob(os.path.join(package, "_lineage*.so"))
spec = importlib.util.spec_from_file_location("zorbant._lineage", path)
try:
    spec.loader.exec_module(importlib.util.module_from_spec(spec))
except ImportError as e:
    print(e)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "zorbant._lineage and zorbant_core come from different builds\n"


# ------------------------------------------------------------------ errors


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda g: zorbant.reduce(g, outputs=[0, 99]), ValueError, "no node with id 99"),
        (lambda g: zorbant.reduce(g, outputs=[-1]), TypeError,
         "outputs must be a sequence of node ids (ints from 0 to 2**64 - 1)"),
        (lambda g: zorbant.reduce(g, outputs="01"), TypeError, "outputs must be a sequence of node ids or None"),
        (lambda g: zorbant.reduce(g, maximal_fusion=1), TypeError, "maximal_fusion must be a bool"),
        (lambda g: zorbant.reduce(g.serialize()), TypeError, "store must be a zorbant_core.GraphStore"),
        (lambda g: zorbant.reduce(g).explain(0, 1), ValueError, "explain() needs a reduction made with explain=True"),
        (lambda g: zorbant.reduce(g).fate(6), ValueError, "no node with id 6"),
        (lambda g: zorbant.reduce(g, outputs=[3]).sources(3), ValueError, "no node with id 3"),
        (lambda g: zorbant.reduce(g, explain=True).explain(0, -1), ValueError, "no node with id -1"),
    ],
)
def test_errors(call, error, text):
    g, _ = issue_example()
    with pytest.raises(error) as info:
        call(g)
    assert str(info.value) == text


@pytest.mark.parametrize("not_a_store", [b"", bytearray(), object(), None], ids=["bytes", "bytearray", "object", "None"])
def test_the_extension_reads_nothing_but_a_graph_store(not_a_store):
    from zorbant import _lineage

    with pytest.raises(TypeError, match="^store must be a zorbant_core.GraphStore$"):
        _lineage.reduce(not_a_store, None, False, False)

"""GraphStore.reduce, reduce_incremental and reduction_report."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from zorbant_core import GraphStore, PayloadDescriptor

from support import COMMUTATIVE, DESCRIPTORS, build_random_graph, descriptor, reachable

HERE = pathlib.Path(__file__).resolve().parent

KEYS = ("input_nodes", "reachable_nodes", "canonical_nodes", "stages", "reduced_nodes", "boundary_nodes")
ADD_ZERO = {"scalar": 0.0, "side": "r"}
MUL_ONE = {"scalar": 1.0, "side": "l"}


def report(*counts: int) -> dict[str, int]:
    return dict(zip(KEYS, counts, strict=True))


def state(store: GraphStore) -> tuple[int, list[int], bytes]:
    return store.node_count(), store.outputs(), store.serialize()


def marked_store() -> GraphStore:
    """A store with output marks: a reduced store, since marks come only from
    a reduction or a blob."""
    s = GraphStore()
    a = s.add_source("a")
    s.add_source("dead")
    f = s.add_op("f", [a])
    r = s.add_reduction("sum", [f])
    reduced, _ = s.reduce(outputs=[r, a])
    assert reduced.outputs() == [2, 0]
    return reduced


# ---------------------------------------------------------------- graphs and their reports


def chain():
    s = GraphStore()
    a = s.add_source("a")
    x = s.add_op("f", [a])
    y = s.add_op("g", [x])
    z = s.add_op("h", [y])
    return s, [z]


def commuted_duplicates():
    s = GraphStore()
    a, b = s.add_source("a"), s.add_source("b")
    p = s.add_op("add", [a, b])
    q = s.add_op("add", [b, a])
    r = s.add_reduction("pair", [p, q])
    return s, [r]


def identities():
    s = GraphStore()
    a = s.add_source("a")
    i = s.add_op("add", [a], ADD_ZERO)
    j = s.add_op("mul", [i], MUL_ONE)
    r = s.add_reduction("sum", [j])
    return s, [r, j]


def diamond():
    s = GraphStore()
    src = s.add_source("s")
    x = s.add_op("x", [src])
    y = s.add_op("y", [x])
    z = s.add_op("z", [x])
    w = s.add_op("w", [y, z])
    return s, [w]


def square():
    s = GraphStore()
    src = s.add_source("s")
    x = s.add_op("x", [src])
    return s, [s.add_op("mul", [x, x])]


def boundary_users():
    """An Op used only by boundary nodes, and dead nodes around it."""
    s = GraphStore()
    a = s.add_source("a")
    s.add_source("dead")
    f = s.add_op("f", [a])
    e = s.add_external(descriptor(), [f])
    x = s.add_exchange([f], {"scheme": "hash"})
    s.add_op("unused", [x])
    return s, [e, x, e]


@pytest.mark.parametrize(
    "graph, single, maximal",
    [
        (chain, report(4, 4, 4, 1, 2, 1), report(4, 4, 4, 1, 2, 1)),
        (commuted_duplicates, report(5, 5, 4, 1, 4, 3), report(5, 5, 4, 1, 4, 3)),
        (identities, report(4, 4, 2, 0, 2, 2), report(4, 4, 2, 0, 2, 2)),
        (diamond, report(5, 5, 5, 2, 3, 1), report(5, 5, 5, 1, 2, 1)),
        (square, report(3, 3, 3, 2, 3, 1), report(3, 3, 3, 1, 2, 1)),
        (boundary_users, report(6, 4, 4, 1, 4, 3), report(6, 4, 4, 1, 4, 3)),
    ],
)
def test_reports_under_both_rules(graph, single, maximal):
    store, outputs = graph()
    reduced, got = store.reduce(outputs=outputs)
    assert got == single
    assert all(type(v) is int for v in got.values())
    assert reduced.node_count() == got["reduced_nodes"]
    assert store.reduce(outputs=outputs, maximal_fusion=True)[1] == maximal
    assert store.reduction_report(outputs=outputs) == single
    again, got_again = store.reduce_incremental(outputs=outputs)
    assert got_again == single
    assert state(again) == state(reduced)


def test_outputs_keep_order_and_repetitions_as_distinct_marks():
    store, outputs = boundary_users()
    reduced, _ = store.reduce(outputs=outputs)
    # Emission: a, Stage{f}, External, Exchange; the outputs were [e, x, e].
    assert reduced.outputs() == [2, 3]
    assert store.reduce(outputs=[outputs[0], outputs[1]])[0].serialize() == reduced.serialize()


def test_merged_outputs_leave_one_mark():
    store, outputs = commuted_duplicates()
    p, q = 2, 3
    reduced, got = store.reduce(outputs=[q, p])
    assert reduced.outputs() == [2]
    assert got == report(5, 4, 3, 1, 3, 2)


# ---------------------------------------------------------------- edge cases


@pytest.mark.parametrize("method", ["reduce", "reduce_incremental", "reduction_report"])
def test_nothing_to_reduce_gives_an_empty_store(method):
    def run(store, **kw):
        result = getattr(store, method)(**kw)
        if method == "reduction_report":
            return None, result
        return result

    marked = marked_store()
    built = GraphStore()
    built.add_source("a")
    built.add_op("f", [0])
    for store, kw, expected in [
        (GraphStore(), {}, report(0, 0, 0, 0, 0, 0)),
        (built, {}, report(2, 0, 0, 0, 0, 0)),  # no marks
        (built, {"outputs": None}, report(2, 0, 0, 0, 0, 0)),
        (marked, {"outputs": []}, report(3, 0, 0, 0, 0, 0)),
        (marked, {"outputs": ()}, report(3, 0, 0, 0, 0, 0)),
    ]:
        reduced, got = run(store, **kw)
        assert got == expected
        if reduced is not None:
            assert (reduced.node_count(), reduced.outputs()) == (0, [])


def test_outputs_none_means_the_marks():
    store = marked_store()
    a, b = store.reduce(), store.reduce(outputs=None)
    assert state(a[0]) == state(b[0])
    assert a[1] == b[1] == report(3, 3, 3, 0, 3, 3)
    assert state(store.reduce(outputs=store.outputs())[0]) == state(a[0])


def test_report_ignores_an_earlier_maximal_reduction():
    store, outputs = diamond()
    plain = store.reduce(outputs=outputs)[1]
    assert store.reduce(outputs=outputs, maximal_fusion=True)[1] != plain
    assert store.reduction_report(outputs=outputs) == plain


def test_each_call_returns_a_new_store():
    store = marked_store()
    first, second = store.reduce()[0], store.reduce()[0]
    assert first is not second and first is not store
    assert state(first) == state(second)


# ---------------------------------------------------------------- errors

N = 4  # nodes in the store of the error cases
FLAG_INT = "argument 'maximal_fusion': 'int' object is not an instance of 'bool'"
FLAG_NONE = "argument 'maximal_fusion': 'None' is not an instance of 'bool'"
OUTPUTS_STR = "argument 'outputs': 'str' object can't be taken as a list of node ids"
OUTPUT_ITEM_STR = "argument 'outputs': 'str' object cannot be interpreted as an integer"
REDUCE_POSITIONAL = "GraphStore.reduce() takes 0 positional arguments but 1 was given"
REPORT_POSITIONAL = "GraphStore.reduction_report() takes 0 positional arguments but 1 was given"


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda s: s.reduce(maximal_fusion=1), TypeError, FLAG_INT),
        (lambda s: s.reduce(maximal_fusion=0), TypeError, FLAG_INT),
        (lambda s: s.reduce(maximal_fusion=None), TypeError, FLAG_NONE),
        (lambda s: s.reduce(True), TypeError, REDUCE_POSITIONAL),
        (lambda s: s.reduce(outputs=[0, N]), ValueError, f"no node with id {N}"),
        (lambda s: s.reduce(outputs=[N + 7, 0, N]), ValueError, f"no node with id {N + 7}"),
        (lambda s: s.reduce(outputs="0"), TypeError, OUTPUTS_STR),
        (lambda s: s.reduce(outputs=[-1]), OverflowError, None),
        (lambda s: s.reduce(outputs=[2**64]), OverflowError, None),
        # The order of the checks: binding, the flag, the list, the ids.
        (lambda s: s.reduce(1, maximal_fusion=1), TypeError, REDUCE_POSITIONAL),
        (lambda s: s.reduce(maximal_fusion=1, outputs="0"), TypeError, FLAG_INT),
        (lambda s: s.reduce(maximal_fusion=True, outputs=[N, "x"]), TypeError, OUTPUT_ITEM_STR),
        (lambda s: s.reduce_incremental(outputs=[N]), ValueError, f"no node with id {N}"),
        (lambda s: s.reduce_incremental(maximal_fusion=False), TypeError, None),
        (lambda s: s.reduction_report(outputs=[1, N]), ValueError, f"no node with id {N}"),
        (lambda s: s.reduction_report(0), TypeError, REPORT_POSITIONAL),
        (lambda s: s.reduction_report(maximal_fusion=True), TypeError, None),
    ],
)
def test_errors_leave_the_store_unchanged(call, error, text):
    store, _ = diamond()
    store = store.reduce(outputs=[0, 4])[0]  # marks [0, 2]
    store.add_op("late", [0])
    assert store.node_count() == N
    before = state(store)
    with pytest.raises(error) as info:
        call(store)
    if text is not None:
        assert str(info.value) == text
    assert state(store) == before


@pytest.mark.parametrize("method", ["reduce", "reduce_incremental", "reduction_report"])
def test_the_source_store_never_changes(method):
    store, outputs = boundary_users()
    reduced, _ = store.reduce(outputs=outputs)
    for source in (store, reduced):
        before = state(source)
        getattr(source, method)()
        getattr(source, method)(outputs=[source.node_count() - 1])
        assert state(source) == before


def test_reduced_store_is_independent():
    store, outputs = chain()
    reduced, _ = store.reduce(outputs=outputs)
    store_state, reduced_state = state(store), state(reduced)
    store.add_source("after")
    assert state(reduced) == reduced_state
    reduced.add_source("later")
    reduced.add_op("f", [0])
    assert store.node_count() == store_state[0] + 1 and store.outputs() == store_state[1]
    assert reduced.node_count() == reduced_state[0] + 2 and reduced.outputs() == reduced_state[1]


# ---------------------------------------------------------------- determinism and idempotence


def reduce_fingerprint(seed: int, n: int, maximal: bool) -> tuple[bytes, dict[str, int]]:
    store, outputs = build_random_graph(seed, n)
    reduced, got = store.reduce(outputs=outputs, maximal_fusion=maximal)
    return reduced.serialize(), got


@pytest.mark.parametrize("maximal", [False, True])
def test_same_calls_reduce_to_identical_bytes_in_another_process(maximal):
    here = reduce_fingerprint(7, 3000, maximal)
    assert here == reduce_fingerprint(7, 3000, maximal)
    script = textwrap.dedent(
        f"""
        from support import build_random_graph
        s, outputs = build_random_graph(7, 3000)
        reduced, report = s.reduce(outputs=outputs, maximal_fusion={maximal})
        print(reduced.serialize().hex())
        print(sorted(report.items()))
        """
    )
    # The child imports the graph builder from this folder; the rest of the
    # path (where a sanitized build of the module sits, say) is passed on.
    path = os.pathsep.join(p for p in [str(HERE), os.environ.get("PYTHONPATH", "")] if p)
    run = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": path})
    out = run.stdout.split("\n")
    assert bytes.fromhex(out[0]) == here[0]
    assert out[1] == str(sorted(here[1].items()))


@pytest.mark.parametrize("seed", range(4))
def test_reducing_a_reduced_store_changes_nothing(seed):
    store, outputs = build_random_graph(seed, 1500)
    for maximal in (False, True):
        reduced, first = store.reduce(outputs=outputs, maximal_fusion=maximal)
        assert first["canonical_nodes"] < first["reachable_nodes"]  # the graph did have something to merge
        again, second = reduced.reduce()
        assert state(again) == state(reduced)
        n = reduced.node_count()
        assert second == report(n, n, n, 0, n, n)


# ---------------------------------------------------------------- boundary nodes keep their content


def test_stage_nodes_of_equal_size_keep_their_members():
    s = GraphStore()
    a = s.add_source("a")
    f, g = s.add_op("f", [a]), s.add_op("g", [a])
    reduced, _ = s.reduce(outputs=[f, g])
    # Two Stage nodes with one member each over the same input: equal
    # operation keys, equal inputs, different members.
    assert reduced.node_count() == 3
    again, got = reduced.reduce()
    assert state(again) == state(reduced)
    assert got == report(3, 3, 3, 0, 3, 3)
    only_g, _ = reduced.reduce(outputs=[2])
    assert only_g.serialize() == s.reduce(outputs=[g])[0].serialize()


def test_external_dash_and_absent_preprocessing_ref_stay_apart():
    s = GraphStore()
    a = s.add_source("a")
    plain = s.add_external(descriptor(), [a])
    dash = s.add_external(descriptor(preprocessing_ref="-"), [a])
    reduced, got = s.reduce(outputs=[plain, dash])
    assert got == report(3, 3, 3, 0, 3, 3)
    assert state(reduced) == (3, [1, 2], s.serialize(outputs=[plain, dash]))
    only_dash, _ = s.reduce(outputs=[dash])
    expected = GraphStore()
    expected.add_external(descriptor(preprocessing_ref="-"), [expected.add_source("a")])
    assert only_dash.serialize() == expected.serialize(outputs=[1])


def test_externals_with_bars_in_fields_stay_apart():
    s = GraphStore()
    a = s.add_source("a")
    d1 = PayloadDescriptor(kind="m|h", content_hash="fw", framework="1", version="io", io_schema="p")
    d2 = PayloadDescriptor(kind="m", content_hash="h|fw", framework="1", version="io", io_schema="p")
    e1, e2 = s.add_external(d1, [a]), s.add_external(d2, [a])
    reduced, got = s.reduce(outputs=[e2, e1])
    assert got["canonical_nodes"] == 3
    assert reduced.serialize(outputs=[]) == s.serialize(outputs=[])


# ---------------------------------------------------------------- meaning is kept
#
# An interpreter that gives every node a value under exactly the equalities
# the reduction may use: the eight commutative operations (two inputs, no
# parameters) ignore input order, the four scalar identities (one input)
# are their input, and everything else is determined by its whole content
# and its inputs' values. A reduction that saturates must then keep every
# output's value, and merge exactly the nodes with equal values.

IDENTITIES = {("add", 0.0), ("mul", 1.0)}


def typed(params: dict) -> tuple:
    return tuple(sorted((k, type(v).__name__, v) for k, v in params.items()))


def is_identity(name: str, params: dict, inputs: list) -> bool:
    if len(inputs) != 1 or set(params) != {"scalar", "side"} or params["side"] not in ("l", "r"):
        return False
    scalar = params["scalar"]
    return type(scalar) is float and (name, scalar) in IDENTITIES and str(scalar)[0] != "-"


class Meaning:
    """Values as small ints, interned so that they can be sorted."""

    def __init__(self) -> None:
        self.ids: dict = {}

    def of(self, term) -> int:
        return self.ids.setdefault(term, len(self.ids))

    def op(self, name: str, params: dict, inputs: list[int]) -> int:
        if is_identity(name, params, inputs):
            return inputs[0]
        if name in COMMUTATIVE and not params and len(inputs) == 2:
            inputs = sorted(inputs)
        return self.of(("op", name, typed(params), tuple(inputs)))

    def store(self, store: GraphStore) -> list[int]:
        values: list[int] = []
        for node in store.nodes():
            ins = [values[i] for i in node["inputs"]]
            kind = node["kind"]
            if kind == "op":
                values.append(self.op(node["name"], node["params"], ins))
            elif kind == "stage":
                members: list[int] = []
                for m in node["members"]:
                    m_ins = [members[i] if where == "member" else ins[i] for where, i in m["inputs"]]
                    assert m["kind"] == "op"
                    members.append(self.op(m["name"], m["params"], m_ins))
                values.append(members[-1])
            else:
                content = tuple(sorted(node.get("descriptor", {}).items()))
                values.append(self.of((kind, node["name"], typed(node["params"]), content, tuple(ins))))
        return values


instruction = st.tuples(st.integers(0, 9), st.lists(st.integers(0, 10**6), max_size=3), st.integers(0, 3))


@settings(max_examples=150, deadline=None)
@given(st.lists(instruction, min_size=1, max_size=40), st.lists(st.integers(0, 10**6), max_size=5), st.booleans())
def test_reduction_keeps_meaning_and_merges_exactly_the_equal(program, picks, maximal):
    s = GraphStore()
    s.add_source("a")
    s.add_source("b")
    for choice, raw, v in program:
        n = s.node_count()
        ins = [x % n for x in raw]
        two = (ins + [v % n, (v + 1) % n])[:2]
        if choice == 0:
            s.add_source(f"s{v}")
        elif choice <= 3:
            s.add_op(COMMUTATIVE[(choice * 4 + v) % 8], two)
        elif choice == 4:
            name, scalar = [("add", 0.0), ("mul", 1.0), ("add", 1.0), ("mul", 0.0)][v]
            s.add_op(name, ins[:1] or [v % n], {"scalar": scalar, "side": "lr"[len(raw) % 2]})
        elif choice == 5:
            s.add_op(f"f{v % 2}", ins)
        elif choice == 6:
            s.add_reduction("r", ins, {"axis": v % 2})
        elif choice == 7:
            s.add_external(DESCRIPTORS[v], ins)
        elif choice == 8:
            s.add_exchange(ins, {"scheme": "hash"} if v % 2 else None)
        else:
            s.add_op("add", two, {"k": v})
    outputs = [x % s.node_count() for x in picks]

    reduced, got = s.reduce(outputs=outputs, maximal_fusion=maximal)
    meaning = Meaning()
    before, after = meaning.store(s), meaning.store(reduced)
    wanted = list(dict.fromkeys(before[o] for o in outputs))
    assert [after[o] for o in reduced.outputs()] == wanted
    live = reachable(s.nodes(), outputs)
    assert got["reachable_nodes"] == len(live)
    assert got["canonical_nodes"] == len({before[i] for i in live})
    assert got["reduced_nodes"] == reduced.node_count() == got["stages"] + got["boundary_nodes"]
    assert len(set(after)) == reduced.node_count()  # nothing equal is left apart
    again, _ = reduced.reduce()
    assert again.serialize() == reduced.serialize()
    # A reduced store, grown further and reduced again: its Stage nodes (of
    # equal sizes, often) are boundary nodes now and keep their meaning.
    if reduced.node_count():
        top = reduced.add_op("add", [reduced.node_count() - 1, 0])
        top = reduced.add_op("g", list(range(top + 1)))
        grown, _ = reduced.reduce(outputs=[top])
        assert meaning.store(grown)[grown.outputs()[0]] == meaning.store(reduced)[top]

"""IncrementalReducer: stepping, finishing, its errors, and agreement with GraphStore.reduce."""

from __future__ import annotations

import gc
import hashlib
import os
import random
import threading
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zorbant_core as zc
from zorbant_core import GraphStore, IncrementalReducer

from support import COMMUTATIVE, reachable

IDENTITY = {"scalar": 0.0, "side": "r"}


def counts(r: IncrementalReducer) -> tuple[int, int, int]:
    return r.watermark(), r.total_work(), r.canonical_count()


def shape(store: GraphStore) -> tuple[list[str], list[tuple[str, ...]], list[int]]:
    """A store's nodes in id order (kind and name) with their inputs, and its marks."""
    view = store.nodes()
    return [n["kind"] + ":" + n["name"] for n in view], [tuple(n["inputs"]) for n in view], store.outputs()


def fingerprint(store: GraphStore) -> tuple[list[str], list[str]]:
    """The store as a graph up to renumbering: each node hashed with the hashes of
    its inputs in place of their ids; the sorted node hashes and the output hashes."""
    hashes: list[str] = []
    for node in store.nodes():
        body = {k: v for k, v in node.items() if k not in ("id", "inputs")}
        body["inputs"] = [hashes[i] for i in node["inputs"]]
        hashes.append(hashlib.sha256(repr(body).encode()).hexdigest())
    return sorted(hashes), [hashes[i] for i in store.outputs()]


def without_input_counts(report: dict) -> dict:
    return {k: v for k, v in report.items() if k not in ("input_nodes", "reachable_nodes")}


# ---------------------------------------------------------------- stepping


def test_new_reducer_is_empty_and_empty_steps_change_nothing():
    r = IncrementalReducer()
    assert counts(r) == (0, 0, 0)
    s = GraphStore()
    assert r.step(s) == 0
    x = s.add_source("x")
    s.add_op("f", [x])
    assert r.step(s) == 2
    assert r.step(s) == 0
    assert counts(r) == (2, 2, 2)


@pytest.mark.parametrize(
    "build, canonical",
    [
        pytest.param(lambda s, x, y: [s.add_op("add", [x], IDENTITY)], 2, id="identity-folds-into-input"),
        pytest.param(
            lambda s, x, y: [s.add_op("mul", [x], {"scalar": 1.0, "side": "l"})], 2, id="left-mul-identity"
        ),
        pytest.param(lambda s, x, y: [s.add_op("add", [x, y], IDENTITY)], 3, id="identity-key-two-inputs"),
        pytest.param(lambda s, x, y: [s.add_op("add", [], IDENTITY)], 3, id="identity-key-no-inputs"),
        pytest.param(lambda s, x, y: [s.add_op("add", [x], {"scalar": -0.0, "side": "r"})], 3, id="minus-zero"),
        pytest.param(lambda s, x, y: [s.add_op("add", [x], {"scalar": 0, "side": "r"})], 3, id="integer-zero"),
        pytest.param(
            lambda s, x, y: [s.add_op("add", [x, y]), s.add_op("add", [y, x])], 3, id="commutative-swapped"
        ),
        pytest.param(
            lambda s, x, y: [s.add_op("add", [x, y], {"k": 1}), s.add_op("add", [y, x], {"k": 1})],
            4,
            id="commutative-with-params",
        ),
        pytest.param(
            lambda s, x, y: [s.add_reduction("add", [x, y]), s.add_reduction("add", [y, x])],
            4,
            id="reduction-named-add",
        ),
        pytest.param(lambda s, x, y: [s.add_op("sub", [x, y]), s.add_op("sub", [y, x])], 4, id="not-commutative"),
        pytest.param(
            lambda s, x, y: [
                s.add_op("mul", [s.add_op("add", [x, y]), y]),
                s.add_op("mul", [s.add_op("add", [y, x]), y]),
            ],
            4,
            id="congruent-users",
        ),
    ],
)
def test_folding_rules(build, canonical):
    s = GraphStore()
    x, y = s.add_source("x"), s.add_source("y")
    build(s, x, y)
    r = IncrementalReducer()
    assert r.step(s) == s.node_count()
    assert counts(r) == (s.node_count(), s.node_count(), canonical)


def test_identity_alone_after_one_step():
    s = GraphStore()
    x = s.add_source("x")
    s.add_op("add", [x], {"scalar": 0.0, "side": "r"})
    r = IncrementalReducer()
    r.step(s)
    assert counts(r) == (2, 2, 1)


def test_stepping_after_every_add_equals_one_step():
    every, once = IncrementalReducer(), IncrementalReducer()
    s = GraphStore()
    adds = [
        lambda: s.add_source("a"),
        lambda: s.add_source("b"),
        lambda: s.add_op("add", [0, 1]),
        lambda: s.add_op("add", [1, 0]),
        lambda: s.add_op("mul", [2], {"scalar": 1.0, "side": "r"}),
        lambda: s.add_reduction("sum", [4, 3]),
        lambda: s.add_exchange([5], {"scheme": "hash"}),
        lambda: s.add_external(
            {"kind": "m", "content_hash": "h", "framework": "fw", "version": "1", "io_schema": "io"}, [6]
        ),
        lambda: s.add_op("add", [0, 1]),  # already held: no new node
    ]
    for add in adds:
        add()
        every.step(s)
    once.step(s)
    assert counts(every) == counts(once) == (s.node_count(), s.node_count(), 6)


def test_threads_sharing_a_reducer_and_a_store_consume_each_node_once():
    s = GraphStore()
    r = IncrementalReducer()
    s.add_source("x")

    def build():
        for i in range(2000):
            s.add_op("add" if i % 3 else "neg", [i, i // 2])

    def feed():
        for _ in range(300):
            r.step(s)

    threads = [threading.Thread(target=build)] + [threading.Thread(target=feed) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    r.step(s)
    once = IncrementalReducer()
    once.step(s)
    assert counts(r) == counts(once)
    assert r.total_work() == s.node_count()


# ---------------------------------------------------------------- large steps
# Steps of a few hundred nodes or more, and several threads at them.


def traced_calls(n: int, seed: int = 11) -> list[tuple[str, str, tuple[int, ...]]]:
    """A traced program's calls, as recipes of `add_recipe`, with folding to
    do: identities, commutative pairs re-added the other way round (some
    long after), repeats."""
    rng = random.Random(seed)
    calls: list[tuple[str, str, tuple[int, ...]]] = [("source", "in0", ()), ("source", "in1", ())]
    pairs: list[tuple[str, int, int]] = []
    for i in range(2, n):
        roll = rng.random()
        a, b = i - 1 - rng.randrange(min(i, 300)), i - 1 - rng.randrange(min(i, 300))
        if roll < 0.02:
            calls.append(("source", f"in{i}", ()))
        elif roll < 0.1:
            calls.append(("identity", "mul-r", (a,)))
        elif roll < 0.2 and pairs:
            name, x, y = rng.choice(pairs)
            calls.append(("op", name, (y, x)))
        elif roll < 0.5:
            name = rng.choice(["add", "mul", "maximum"])
            pairs.append((name, a, b))
            calls.append(("op", name, (a, b)))
        else:
            calls.append(("op", rng.choice(["sub", "relu"]), (a, b) if roll < 0.8 else (a,)))
    return calls


def build_traced(calls, store: GraphStore, each=None) -> list[int]:
    ids: list[int] = []
    for i, recipe in enumerate(calls):
        add_recipe(store, ids, recipe)
        if each is not None:
            each(i)
    return ids


@pytest.mark.parametrize("every", [300, 1000, 5000])
def test_large_steps_give_what_small_steps_give(every):
    calls = traced_calls(5000)
    s, big, small = GraphStore(), IncrementalReducer(), IncrementalReducer()
    returned: list[int] = []

    def each(i: int) -> None:
        if i % 50 == 49:
            small.step(s)
        if i % every == every - 1:
            before = big.watermark()
            returned.append(big.step(s))
            assert before + returned[-1] == s.node_count()

    ids = build_traced(calls, s, each)
    returned.append(big.step(s))
    small.step(s)
    assert sum(returned) == s.node_count()
    assert counts(big) == counts(small)
    outputs = sorted(set(ids[-40:]))
    got, got_report = big.finalize(s, outputs=outputs)
    want, want_report = small.finalize(s, outputs=outputs)
    assert got.serialize() == want.serialize()
    assert got_report == want_report


def test_a_store_or_reducer_dropped_after_a_large_step():
    calls = traced_calls(3000)
    s = GraphStore()
    build_traced(calls, s)
    n = s.node_count()
    r = IncrementalReducer()
    assert r.step(s) == n
    del s  # the reducer refers to no store between calls
    gc.collect()
    assert (r.watermark(), r.total_work()) == (n, n)

    s = GraphStore()
    build_traced(calls, s)
    dropped = IncrementalReducer()
    dropped.step(s)
    del dropped
    gc.collect()
    r2 = IncrementalReducer()
    r2.step(s)
    assert counts(r2) == counts(r)


def test_reducers_of_one_store_stepped_from_several_threads():
    s = GraphStore()
    build_traced(traced_calls(6000), s)
    reference = IncrementalReducer()
    results: dict[int, tuple[int, int, int]] = {}

    def run(k: int) -> None:
        r = IncrementalReducer()
        r.step(s)
        results[k] = counts(r)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    reference.finalize(s, outputs=[0])
    assert list(results.values()) == [counts(reference)] * 4


def passes_in_child(check) -> bool:
    """Forks; the child runs `check()` and exits with its verdict (an
    exception fails it). True in the parent if the child passed."""
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = check()
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_after_a_large_step_leaves_both_processes_a_working_reducer():
    calls = traced_calls(3000)
    s = GraphStore()
    ids = build_traced(calls, s)
    r = IncrementalReducer()
    r.step(s)

    def child() -> bool:
        ok = counts(r)[0] == s.node_count()
        s.add_op("relu", [ids[-1]])
        ok = ok and r.step(s) == 1
        more = [s.add_op("neg", [i]) for i in sorted(set(ids))[:400]]
        ok = ok and r.step(s) == 400
        fresh = IncrementalReducer()
        return ok and r.finalize(s, outputs=more)[0].serialize() == fresh.finalize(s, outputs=more)[0].serialize()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert passes_in_child(child)
    assert counts(r)[0] == s.node_count()
    # A step leaves no thread behind: the process forked with one thread.
    assert [str(w.message) for w in caught] == []


@pytest.mark.skipif(
    not (hasattr(os, "fork") and hasattr(os, "sched_setaffinity") and os.path.isdir("/proc/self/task")),
    reason="needs fork, processor affinity and /proc",
)
def test_a_process_confined_to_one_processor_folds_without_a_thread():
    calls = traced_calls(3000)
    s = GraphStore()
    build_traced(calls, s)
    reference = IncrementalReducer()
    reference.step(s)
    expected = counts(reference)

    def child() -> bool:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        r = IncrementalReducer()
        ok = r.step(s) == s.node_count() and len(os.listdir("/proc/self/task")) == 1
        return ok and counts(r) == expected

    assert passes_in_child(child)


# ---------------------------------------------------------------- finalize


def test_never_stepped_finalize_consumes_the_store_and_matches_reduce():
    s = GraphStore()
    x, y = s.add_source("x"), s.add_source("y")
    a = s.add_op("add", [x, y])
    b = s.add_op("relu", [s.add_op("mul", [a], {"scalar": 1.0, "side": "l"})])
    out = s.add_reduction("sum", [b, a])
    r = IncrementalReducer()
    reduced, report = r.finalize(s, outputs=[out])
    expected, expected_report = s.reduce(outputs=[out])
    assert (r.watermark(), r.total_work()) == (s.node_count(), s.node_count())
    assert shape(reduced) == shape(expected)
    assert report == expected_report | {"input_nodes": r.canonical_count(), "reachable_nodes": 5}


def test_finalize_repeats_and_the_state_keeps_growing():
    s = GraphStore()
    x = s.add_source("x")
    f = s.add_op("f", [x])
    r = IncrementalReducer()
    first = r.finalize(s, outputs=[f])
    again = r.finalize(s, outputs=[f])
    assert fingerprint(first[0]) == fingerprint(again[0]) and first[1] == again[1]
    g = s.add_op("g", [f])
    assert r.step(s) == 1
    reduced, report = r.finalize(s, outputs=[g, g, f])
    expected, expected_report = s.reduce(outputs=[g, g, f])
    assert shape(reduced) == shape(expected)
    assert report == expected_report
    assert counts(r) == (3, 3, 3)


@pytest.mark.parametrize("maximal_fusion", [False, True])
def test_outputs_default_to_marks_and_explicit_outputs_ignore_them(maximal_fusion):
    built = GraphStore()
    x = built.add_source("x")
    y = built.add_op("f", [built.add_op("g", [x])])
    built.add_op("h", [y, x])
    marked, _ = built.reduce(outputs=[3, 1])  # a store with marks
    assert marked.outputs()

    for store in (marked, built):
        for outputs in (None, [], [0], list(range(store.node_count()))):
            kwargs = {} if outputs is None else {"outputs": outputs}
            got = IncrementalReducer().finalize(store, maximal_fusion=maximal_fusion, **kwargs)
            want = store.reduce(maximal_fusion=maximal_fusion, **kwargs)
            assert fingerprint(got[0]) == fingerprint(want[0])
            assert without_input_counts(got[1]) == without_input_counts(want[1])
    empty, report = IncrementalReducer().finalize(marked, outputs=[])
    assert empty.node_count() == 0 and report["input_nodes"] == marked.node_count()
    assert set(report.values()) - {marked.node_count()} == {0}


def test_commutative_node_folded_into_an_unreachable_earlier_copy_keeps_the_copys_order():
    s = GraphStore()
    a, b = s.add_source("a"), s.add_source("b")
    first = s.add_op("add", [a, b])  # reached by no output
    second = s.add_op("add", [b, a])
    folded, _ = IncrementalReducer().finalize(s, outputs=[second])
    as_given, _ = s.reduce(outputs=[second])
    as_first, _ = s.reduce(outputs=[first])
    assert folded.serialize() == as_first.serialize()
    assert folded.serialize() != as_given.serialize()
    assert fingerprint(folded) != fingerprint(as_given)


def test_canonical_form_keeps_first_arrival_order():
    # Source x, add(x){0.0, "r"}, g(that add), Source z, g(x), r(z, g(x)), output r.
    s = GraphStore()
    x = s.add_source("x")
    g_of_add = s.add_op("g", [s.add_op("add", [x], {"scalar": 0.0, "side": "r"})])
    z = s.add_source("z")
    g = s.add_op("g", [x])
    r = s.add_reduction("r", [z, g])
    assert g != g_of_add
    reduced, report = s.reduce(outputs=[r])
    folded, folded_report = IncrementalReducer().finalize(s, outputs=[r])
    kinds = lambda store: [n["kind"] for n in store.nodes()]  # noqa: E731
    assert kinds(reduced) == ["source", "source", "stage", "reduction"]
    assert shape(reduced)[1][3] == (1, 2)
    assert kinds(folded) == ["source", "stage", "source", "reduction"]
    assert shape(folded)[1][3] == (2, 1)
    assert fingerprint(folded) == fingerprint(reduced)
    assert without_input_counts(folded_report) == without_input_counts(report)


# ---------------------------------------------------------------- errors


def test_output_beyond_the_store_is_refused_before_anything_is_consumed():
    s = GraphStore()
    s.add_op("f", [s.add_source("x")])
    r = IncrementalReducer()
    with pytest.raises(ValueError, match=r"^no node with id 2$"):
        r.finalize(s, outputs=[0, 2, 7])
    assert counts(r) == (0, 0, 0)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda r, s: r.step(object()), "argument 'store': 'object' object is not an instance of 'GraphStore'"),
        (lambda r, s: r.step(None), "argument 'store': 'None' is not an instance of 'GraphStore'"),
        (lambda r, s: r.finalize(1), "argument 'store': 'int' object is not an instance of 'GraphStore'"),
        (lambda r, s: r.finalize(s, outputs="0"), "argument 'outputs': "),
        (lambda r, s: r.finalize(s, outputs=1.5), "argument 'outputs': "),
        (lambda r, s: r.finalize(s, maximal_fusion=1), "argument 'maximal_fusion': "),
        (lambda r, s: r.finalize(s, maximal_fusion=None), "argument 'maximal_fusion': 'None' is not an instance"),
        (lambda r, s: r.finalize(s, True), "IncrementalReducer.finalize() takes 1 positional arguments but 2 were given"),
        (lambda r, s: r.step(), "IncrementalReducer.step() missing 1 required positional argument: 'store'"),
        (lambda r, s: r.step(s, s), "IncrementalReducer.step() takes 1 positional arguments but 2 were given"),
        (lambda r, s: r.step(store=s, other=1), "got an unexpected keyword argument 'other'"),
        (lambda r, s: IncrementalReducer(s), "IncrementalReducer.__new__() takes"),
        (lambda r, s: IncrementalReducer.watermark(s), ""),
    ],
)
def test_bad_arguments_are_refused_and_change_nothing(call, text):
    s = GraphStore()
    s.add_source("x")
    r = IncrementalReducer()
    with pytest.raises(TypeError) as info:
        call(r, s)
    assert text in str(info.value)
    assert counts(r) == (0, 0, 0)


def test_output_ids_are_converted_before_use():
    s = GraphStore()
    s.add_source("x")
    with pytest.raises(OverflowError):
        IncrementalReducer().finalize(s, outputs=[-1])
    reduced, _ = IncrementalReducer().finalize(s, outputs=range(1))
    assert reduced.node_count() == 1


def test_docstrings_and_signatures():
    assert IncrementalReducer.__doc__.startswith("Genuinely incremental reduction (plan §A.1)")
    assert "the same sound rules the SaturationEngine runs" in IncrementalReducer.__doc__.replace("\n", " ")
    assert IncrementalReducer.__text_signature__ == "()"
    assert IncrementalReducer.finalize.__text_signature__ == "($self, store, *, maximal_fusion=False, outputs=None)"
    assert IncrementalReducer.step.__doc__.endswith("The reducer must always be fed the same store.")
    assert IncrementalReducer.canonical_count.__doc__ == "Size of the maintained canonical form."
    assert "IncrementalReducer" in zc.__all__


# ---------------------------------------------------------------- random graphs

NAMES = ("add", "mul", "sub", "neg", "maximum")


@st.composite
def graphs(draw):
    """Node recipes over earlier positions: ordinary and commutative ops, copies of
    earlier two-input ops with their inputs swapped, identities, reductions and
    exchanges; repeats arise from the small vocabulary."""
    recipes = [("source", "a", ()), ("source", "b", ())]
    for _ in range(draw(st.integers(0, 30))):
        n = len(recipes)
        pick = st.integers(0, n - 1)
        kind = draw(st.sampled_from(["op2", "op2", "swap", "op1", "identity", "reduction", "exchange", "source"]))
        pairs = [i for i, r in enumerate(recipes) if r[0] == "op" and len(r[2]) == 2]
        if kind == "swap" and pairs:
            _, name, (x, y) = recipes[draw(st.sampled_from(pairs))]
            recipes.append(("op", name, (y, x)))
        elif kind == "op2" or kind == "swap":
            recipes.append(("op", draw(st.sampled_from(NAMES)), (draw(pick), draw(pick))))
        elif kind == "op1":
            recipes.append(("op", draw(st.sampled_from(["neg", "relu"])), (draw(pick),)))
        elif kind == "identity":
            recipes.append(("identity", draw(st.sampled_from(["add-r", "add-l", "mul-r", "mul-l"])), (draw(pick),)))
        elif kind == "reduction":
            recipes.append(("reduction", "sum", tuple(draw(st.lists(pick, min_size=1, max_size=3)))))
        elif kind == "exchange":
            recipes.append(("exchange", "", (draw(pick),)))
        else:
            recipes.append(("source", draw(st.sampled_from("abc")), ()))
    return recipes


def add_recipe(s: GraphStore, ids: list[int], recipe) -> None:
    kind, name, inputs = recipe
    ins = [ids[i] for i in inputs]
    if kind == "source":
        ids.append(s.add_source(name))
    elif kind == "op":
        ids.append(s.add_op(name, ins))
    elif kind == "identity":
        op, side = name.split("-")
        ids.append(s.add_op(op, ins, {"scalar": 0.0 if op == "add" else 1.0, "side": side}))
    elif kind == "reduction":
        ids.append(s.add_reduction(name, ins))
    else:
        ids.append(s.add_exchange(ins, {"scheme": "hash"}))


def first_arrival_closure(store: GraphStore, outputs: list[int]) -> list[int]:
    """Extends `outputs` so that no reachable commutative node folds into a swapped
    copy that only an unreachable node brought in: the one case in which folding
    keeps another input order than `reduce` (documented, and tested above)."""
    view = store.nodes()
    remap: list[int] = []
    index: dict[tuple, int] = {}
    first: list[int] = []  # canonical position -> store id that brought it in
    canon_inputs: list[tuple[int, ...]] = []
    for node in view:
        ins = tuple(remap[i] for i in node["inputs"])
        p = node["params"]
        if node["kind"] == "op" and len(ins) == 1 and node["name"] in ("add", "mul") and set(p) == {"scalar", "side"}:
            if type(p["scalar"]) is float and repr(p["scalar"]) == ("0.0" if node["name"] == "add" else "1.0"):
                remap.append(ins[0])
                continue
        key = (node["kind"], node["name"], repr(p), ins)
        swapped = (node["kind"], node["name"], repr(p), ins[::-1])
        commutative = node["kind"] == "op" and node["name"] in COMMUTATIVE and len(ins) == 2 and not p
        pos = index.get(key, index.get(swapped) if commutative else None)
        if pos is None:
            pos = len(first)
            index[key] = pos
            first.append(node["id"])
            canon_inputs.append(ins)
        remap.append(pos)

    outputs = list(outputs)
    while True:
        reached = reachable(view, outputs)
        missing = {
            first[remap[i]]
            for i in reached
            if first[remap[i]] not in reached
            and tuple(remap[j] for j in view[i]["inputs"]) != canon_inputs[remap[i]]
        }
        if not missing:
            return outputs
        outputs.extend(sorted(missing))


@settings(max_examples=60, derandomize=True, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    recipes=graphs(),
    cuts=st.lists(st.integers(0, 40), max_size=6),
    picks=st.lists(st.integers(0, 40), max_size=4),
    maximal_fusion=st.booleans(),
)
def test_any_split_gives_the_same_state_and_finalize_matches_reduce(recipes, cuts, picks, maximal_fusion):
    store, ids = GraphStore(), []
    stepped, cut_set = IncrementalReducer(), set(cuts)
    for i, recipe in enumerate(recipes):
        add_recipe(store, ids, recipe)
        if i in cut_set:
            before = stepped.watermark()
            assert stepped.step(store) == store.node_count() - before
    n = store.node_count()
    stepped.step(store)
    all_at_once = IncrementalReducer()
    assert all_at_once.step(store) == n
    assert counts(stepped) == counts(all_at_once)
    assert counts(stepped)[:2] == (n, n)

    outputs = first_arrival_closure(store, [p % n for p in picks])
    got, got_report = stepped.finalize(store, outputs=outputs, maximal_fusion=maximal_fusion)
    want, want_report = store.reduce(outputs=outputs, maximal_fusion=maximal_fusion)
    assert fingerprint(got) == fingerprint(want)
    assert without_input_counts(got_report) == without_input_counts(want_report)
    assert got_report["input_nodes"] == stepped.canonical_count()

"""GraphStore building methods: interning, input validation, conversion order,
failed calls adding nothing, and concurrent use."""

import threading

import pytest

import zorbant_core as zc

from support import DESCRIPTOR_FIELDS as FIELDS


@pytest.fixture
def store():
    s = zc.GraphStore()
    s.add_source("x")
    s.add_source("y")
    return s


def test_interning_gives_dense_ids():
    s = zc.GraphStore()
    assert s.add_source("x") == 0
    assert s.add_source("x") == 0
    assert s.add_source("y") == 1
    assert s.node_count() == 2
    assert type(s.node_count()) is int


def test_structural_identity_through_the_methods(store):
    assert store.add_op("add", [0, 1]) != store.add_op("add", [1, 0])
    assert store.add_op("add", [0, 0]) == store.add_op("add", [0, 0])
    kinds = [
        store.add_op("f", [0]),
        store.add_reduction("f", [0]),
        store.add_exchange([0]),
        store.add_external(FIELDS, [0]),
        store.add_source("f"),
    ]
    assert len(set(kinds)) == 5
    assert store.add_exchange([]) != store.add_exchange([0, 1])
    assert store.add_exchange([], {"scheme": "hash"}) != store.add_exchange([])
    assert store.add_op("f", [0], None) == store.add_op("f", [0], {}) == store.add_op("f", [0])


def test_exchange_without_inputs_is_a_new_node(store):
    assert store.add_exchange([]) == 2
    assert store.add_exchange([]) == 2
    assert store.node_count() == 3


def test_outputs_of_a_built_store_is_empty(store):
    store.add_op("f", [0, 1])
    assert store.outputs() == []
    first = store.outputs()
    first.append(1)
    assert store.outputs() == []


EXT = zc.PayloadDescriptor(**FIELDS)

# Calls that fail, each on a store of two nodes; none may add anything.
FAILING = [
    (lambda s: s.add_op("op", [5]), ValueError, "no node with id 5"),
    (lambda s: s.add_op("op", [0, 2]), ValueError, "no node with id 2"),
    (lambda s: s.add_op("op", [0, 7, 3]), ValueError, "no node with id 7"),
    (lambda s: s.add_reduction("r", [2]), ValueError, "no node with id 2"),
    (lambda s: s.add_external(EXT, [9]), ValueError, "no node with id 9"),
    (lambda s: s.add_exchange([1, 2]), ValueError, "no node with id 2"),
    (lambda s: s.add_op("op", [0], {"v": None}), TypeError, "param values must be int, float, bool, or str"),
    (lambda s: s.add_op(1, "x"), TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda s: s.add_reduction("r", "01"), TypeError, "argument 'inputs': 'str' object can't be taken as a list of node ids"),
    # inputs are converted before the descriptor
    (lambda s: s.add_external({"kind": 1}, "01"), TypeError, "argument 'inputs': 'str' object can't be taken as a list of node ids"),
    (lambda s: s.add_external(5, [0], []), TypeError, "descriptor must be a PayloadDescriptor or dict"),
    # the descriptor before params
    (lambda s: s.add_external({}, [0], []), ValueError, "descriptor missing required field 'kind'"),
    (lambda s: s.add_external(EXT, [0], []), TypeError, "params must be a dict or None"),
    (lambda s: s.add_exchange(None), TypeError, "argument 'inputs': 'None' is not an instance of 'Sequence'"),
    # name before inputs before params
    (lambda s: s.add_op(None, None, []), TypeError, "argument 'name': 'None' is not an instance of 'str'"),
    (lambda s: s.add_op("op", None, []), TypeError, "argument 'inputs': 'None' is not an instance of 'Sequence'"),
    (lambda s: s.add_source("x", [("a", 1)]), TypeError, "params must be a dict or None"),
    (lambda s: s.add_source("x", inputs=[0]), TypeError, "GraphStore.add_source() got an unexpected keyword argument 'inputs'"),
]


@pytest.mark.parametrize("call, exc, text", FAILING)
def test_failed_calls_add_nothing(store, call, exc, text):
    with pytest.raises(exc) as info:
        call(store)
    assert type(info.value) is exc
    assert str(info.value) == text
    assert store.node_count() == 2
    # The store still works afterwards.
    assert store.add_op("after", [0, 1]) == 2


def test_conversion_hooks_run_outside_the_store_lock(store):
    # An __index__ hook that uses the same store while the call converts its
    # arguments: it would deadlock if conversions ran under the store lock.
    class Reentrant:
        def __index__(self):
            return store.add_source("from hook")

    assert store.add_op("op", [Reentrant()]) == 3
    assert store.node_count() == 4


def test_docstrings():
    gs = zc.GraphStore
    for name in ["add_source", "add_op", "add_reduction", "add_external", "node_count"]:
        assert getattr(gs, name).__doc__ is None
    lines = gs.add_exchange.__doc__.split("\n")
    assert lines[0] == (
        "Record an `Exchange` boundary (plan M39 \u00a72.1). No `name` \u2014 an Exchange's identity is its"
    )
    assert len(lines) == 2 and "`ParamMap` (`params`)" in lines[1] and '"exchange"' in lines[1]
    assert gs.outputs.__doc__ == (
        "The marked output node ids, in mark order (what an IR evaluator returns, in order)."
    )


def test_threads_interning_overlapping_nodes_get_dense_ids_without_duplicates():
    store = zc.GraphStore()
    n_threads, n_sources = 4, 300
    results = [None] * n_threads
    barrier = threading.Barrier(n_threads)

    def work(t):
        barrier.wait()
        # Each thread adds the same sources in a different order, then ops over them.
        order = list(range(n_sources))
        order = order[t::n_threads] + order
        ids = {i: store.add_source(f"s{i}") for i in order}
        ops = [store.add_op("add", [ids[i], ids[(i + 1) % n_sources]]) for i in range(n_sources)]
        results[t] = (ids, ops)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(n_threads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()

    first_ids, first_ops = results[0]
    for ids, ops in results[1:]:
        assert ids == first_ids and ops == first_ops
    assert store.node_count() == 2 * n_sources
    assert sorted(list(first_ids.values()) + first_ops) == list(range(2 * n_sources))


def test_calls_leak_no_python_objects(python_memory_growth):
    # Every path through the binding (results, binding errors, conversion
    # errors with their chained causes, store errors) run many times: Python
    # memory must not grow with the count.

    store = zc.GraphStore()
    store.add_source("x")
    descriptor = zc.PayloadDescriptor(**FIELDS)
    calls = [call for call, _, _ in FAILING] + [
        lambda s: s.add_op("op", [0], {"b": 1.5, "a": True, "c": "s", "d": 2**70}),
        lambda s: s.add_external(descriptor, [0]),
        lambda s: s.add_external(dict(FIELDS, preprocessing_ref="p"), [0]),
        lambda s: s.outputs(),
        lambda s: zc.PayloadDescriptor(**FIELDS, preprocessing_ref="r").preprocessing_ref,
        lambda s: zc.PayloadDescriptor(**FIELDS, version=1),
        lambda s: s.add_op("op", [-1]),
    ]

    def run(times):
        for _ in range(times):
            for call in calls:
                try:
                    call(store)
                except (TypeError, ValueError, OverflowError):
                    pass

    grown = python_memory_growth(run, warmup=50)
    assert grown < 20_000, grown

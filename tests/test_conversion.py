"""Conversions of Python arguments to core values: what each accepts, the
order of its tests, and the exact texts of its errors."""

import math

import pytest

import zorbant_core as zc


@pytest.fixture
def store():
    s = zc.GraphStore()
    s.add_source("a")  # 0
    s.add_source("b")  # 1
    return s


# ---------------------------------------------------------------- params

@pytest.mark.parametrize(
    "left, right",
    [
        ({"b": 2, "a": True}, {"a": True, "b": 2}),
        ({"v": 2**63}, {"v": 9223372036854775808.0}),
        ({"v": float("nan")}, {"v": -float("nan")}),
        ({}, None),
        ({"v": 1.5}, {"v": type("F", (), {"__float__": lambda self: 1.5})()}),
        ({"v": 7}, {"v": type("I", (), {"__index__": lambda self: 7})()}),
        ({"v": "s"}, {"v": type("S", (str,), {})("s")}),
    ],
)
def test_params_that_give_the_same_map(left, right):
    store = zc.GraphStore()
    assert store.add_source("x", left) == store.add_source("x", right) == 0


@pytest.mark.parametrize(
    "left, right",
    [
        ({"v": 2**63 - 1}, {"v": float(2**63 - 1)}),  # Int, not Float
        ({"v": 1}, {"v": 1.0}),
        ({"v": 1}, {"v": True}),
        ({"v": 0.0}, {"v": -0.0}),
        ({"v": "1"}, {"v": 1}),
        ({"B": 1}, {"b": 1}),
    ],
)
def test_params_that_give_different_maps(left, right):
    store = zc.GraphStore()
    assert store.add_source("x", left) != store.add_source("x", right)


def test_params_sorted_by_key_bytes_with_their_kinds():
    store = zc.GraphStore()
    store.add_source("x", {"b": 2, "a": True, "é": 1.5, "B": "s", "aa": -(2**63)})
    params = store.nodes()[0]["params"]
    assert list(params.items()) == [("B", "s"), ("a", True), ("aa", -(2**63)), ("b", 2), ("é", 1.5)]
    assert type(params["a"]) is bool and type(params["b"]) is int


@pytest.mark.parametrize(
    "params, exc, text",
    [
        ([("a", 1)], TypeError, "params must be a dict or None"),
        (0, TypeError, "params must be a dict or None"),
        ({"v": 10**400}, TypeError, "param values must be int, float, bool, or str"),
        ({"v": -(10**400)}, TypeError, "param values must be int, float, bool, or str"),
        ({"v": None}, TypeError, "param values must be int, float, bool, or str"),
        ({"v": b"1"}, TypeError, "param values must be int, float, bool, or str"),
        ({"v": [1]}, TypeError, "param values must be int, float, bool, or str"),
        ({1: 1}, TypeError, "'int' object is not an instance of 'str'"),
        ({None: 1}, TypeError, "'None' is not an instance of 'str'"),
        ({("a",): 1}, TypeError, "'tuple' object is not an instance of 'str'"),
        ({"\ud800": 1}, UnicodeEncodeError, None),
        ({"v": "\ud800"}, UnicodeEncodeError, None),
    ],
)
def test_params_errors_carry_no_argument_prefix(store, params, exc, text):
    with pytest.raises(exc) as info:
        store.add_op("op", [0], params)
    if text is not None:
        assert str(info.value) == text
        assert type(info.value) is exc
    assert store.node_count() == 2


def raiser(exc: BaseException):
    def hook(self, *args):
        raise exc

    return hook


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda s, v: s.add_op("op", [0], {"v": type("I", (), {"__index__": v})()}), id="param-index"),
        pytest.param(lambda s, v: s.add_op("op", [0], {"v": type("F", (), {"__float__": v})()}), id="param-float"),
        pytest.param(
            lambda s, v: s.add_op("op", type("L", (), {"__len__": v, "__getitem__": lambda self, i: [0][i]})()),
            id="inputs-len",
        ),
    ],
)
def test_an_interrupt_exit_or_memory_error_in_a_hook_is_not_converted(store, call, exc):
    # A Ctrl-C while a conversion hook runs must reach the program as it is,
    # not as the conversion's TypeError.
    raised = exc("from the hook")
    with pytest.raises(exc) as info:
        call(store, raiser(raised))
    assert info.value is raised
    assert store.node_count() == 2


def test_params_dict_subclass_is_read_from_its_storage():
    class Tricky(dict):
        def items(self):
            return [("z", 1)]

        def keys(self):
            return ["z"]

        def __iter__(self):
            return iter(["z"])

        def __getitem__(self, key):
            return 99

    store = zc.GraphStore()
    assert store.add_source("x", Tricky(a=1)) == store.add_source("x", {"a": 1})


@pytest.mark.parametrize(
    "mutate, text",
    [
        (lambda d: d.__setitem__("zz", 1), "dictionary changed size during iteration"),
        (lambda d: d.pop("b"), "dictionary changed size during iteration"),
        (lambda d: (d.pop("a"), d.__setitem__("c", 1)), "dictionary keys changed during iteration"),
    ],
)
def test_params_changed_by_a_value_hook_is_an_internal_failure(mutate, text):
    params = {}

    class Hook:
        def __index__(self):
            mutate(params)
            return 1

    params["a"] = Hook()
    params["b"] = 2
    store = zc.GraphStore()
    with pytest.raises(zc.PanicException) as info:
        store.add_source("x", params)
    assert str(info.value) == text
    assert store.node_count() == 0


def test_params_keep_the_texts_read_before_a_later_value_hook_replaced_them():
    # The exact values ahead of the hook are read first; the hook then drops
    # the dict's reference to one of them, whose text must still be there.
    params = {}

    class Hook:
        def __index__(self):
            params["a"] = "after"
            return 1

    params["a"] = "".join(["bef", "ore"])  # a str that only the dict holds
    params["b"] = Hook()
    store = zc.GraphStore()
    node = store.add_source("x", params)
    assert store.nodes()[node]["params"] == {"a": "before", "b": 1}
    assert store.add_source("x", {"a": "before", "b": 1}) == node


# ---------------------------------------------------------------- id lists

class SeqNoLen:
    """A sequence whose length fails: the length is only a hint."""

    def __getitem__(self, i):
        if i < 2:
            return i
        raise IndexError

    def __len__(self):
        raise RuntimeError("no length")


@pytest.mark.parametrize(
    "inputs, same_as",
    [
        ((0, 1), [0, 1]),
        (range(2), [0, 1]),
        ([True, 1], [1, 1]),
        (b"\x00\x01", [0, 1]),
        (SeqNoLen(), [0, 1]),
        ([type("I", (), {"__index__": lambda self: 1})()], [1]),
        ([type("Sub", (int,), {})(1)], [1]),
    ],
)
def test_id_lists_accepted(store, inputs, same_as):
    assert store.add_op("op", inputs) == store.add_op("op", same_as)


def test_id_list_keeps_order_and_repetitions(store):
    ids = {store.add_op("op", x) for x in ([0, 1], [1, 0], [0, 0], [0], [])}
    assert len(ids) == 5


def test_numpy_integers_and_arrays_are_id_lists(store):
    np = pytest.importorskip("numpy")
    assert store.add_op("op", np.array([0, 1])) == store.add_op("op", [np.int64(0), np.uint8(1)])
    assert store.add_op("op", [0, 1]) == store.add_op("op", (0, 1))


@pytest.mark.parametrize(
    "inputs, exc, text",
    [
        ("01", TypeError, "argument 'inputs': 'str' object can't be taken as a list of node ids"),
        (type("S", (str,), {})("0"), TypeError, "argument 'inputs': 'str' object can't be taken as a list of node ids"),
        ({0, 1}, TypeError, "argument 'inputs': 'set' object is not an instance of 'Sequence'"),
        ({0: 0}, TypeError, "argument 'inputs': 'dict' object is not an instance of 'Sequence'"),
        (iter([0]), TypeError, "argument 'inputs': 'list_iterator' object is not an instance of 'Sequence'"),
        (None, TypeError, "argument 'inputs': 'None' is not an instance of 'Sequence'"),
        (5, TypeError, "argument 'inputs': 'int' object is not an instance of 'Sequence'"),
        ([1.0], TypeError, "argument 'inputs': 'float' object cannot be interpreted as an integer"),
        ((0, "1"), TypeError, "argument 'inputs': 'str' object cannot be interpreted as an integer"),
        ([-1], OverflowError, "can't convert negative int to unsigned"),
        ([2**64], OverflowError, "int too big to convert"),
    ],
)
def test_id_list_errors(store, inputs, exc, text):
    with pytest.raises(exc) as info:
        store.add_op("op", inputs)
    assert type(info.value) is exc
    assert str(info.value) == text
    if exc is TypeError and "Sequence" not in text and "str' object can't" not in text:
        assert type(info.value.__cause__) is TypeError
        assert "argument 'inputs': " + str(info.value.__cause__) == text
    assert store.node_count() == 2


def test_largest_id_converts_and_is_checked_by_the_store(store):
    with pytest.raises(ValueError) as info:
        store.add_op("op", [0, 2**64 - 1])
    assert str(info.value) == "no node with id 18446744073709551615"


# Plain ints are read in place while they fit one internal digit (below
# 2**30 in magnitude); both sides of that edge must convert alike.
DIGIT_EDGE = [0, 1, 255, 256, 2**30 - 1, 2**30, 2**31, 2**32 - 1, 2**32, 2**62, 2**63 - 1]


@pytest.mark.parametrize("value", DIGIT_EDGE)
def test_ids_either_side_of_one_digit_are_checked_as_given(store, value):
    with pytest.raises(ValueError) as info:
        store.add_op("op", [0, value + 2])
    assert str(info.value) == f"no node with id {value + 2}"
    with pytest.raises(OverflowError, match="can't convert negative int to unsigned"):
        store.add_op("op", [0, -value - 1])
    assert store.node_count() == 2


@pytest.mark.parametrize("value", DIGIT_EDGE + [-v for v in DIGIT_EDGE] + [-(2**63)])
def test_int_params_either_side_of_one_digit_keep_their_value(value):
    store = zc.GraphStore()
    held_by_hook = type("I", (), {"__index__": lambda self: value})()
    assert store.add_source("x", {"v": value}) == store.add_source("x", {"v": held_by_hook}) == 0
    params = store.nodes()[0]["params"]
    assert params == {"v": value} and type(params["v"]) is int


class RaisesInIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class MyTypeError(TypeError):
    pass


@pytest.mark.parametrize(
    "raised, prefixed",
    [
        (TypeError("boom"), True),
        (MyTypeError("boom"), False),  # only TypeError exactly is renamed
        (ValueError("boom"), False),
        (KeyError("boom"), False),
    ],
)
def test_argument_prefix_only_for_type_error_exactly(store, raised, prefixed):
    with pytest.raises(type(raised)) as info:
        store.add_op("op", [RaisesInIndex(raised)])
    if prefixed:
        assert str(info.value) == "argument 'inputs': boom"
        assert info.value.__cause__ is raised
    else:
        assert info.value is raised
    assert store.node_count() == 2


def test_sequence_changed_by_an_index_hook_does_not_crash(store):
    inputs = []

    class Shrinks:
        def __index__(self):
            inputs.clear()
            return 0

    inputs.extend([Shrinks(), 1, 1])
    assert store.add_op("op", inputs) == store.add_op("op", [0])


# ---------------------------------------------------------------- text

@pytest.mark.parametrize(
    "name, exc, text",
    [
        (1, TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
        (None, TypeError, "argument 'name': 'None' is not an instance of 'str'"),
        (b"x", TypeError, "argument 'name': 'bytes' object is not an instance of 'str'"),
        (zc.GraphStore(), TypeError, "argument 'name': 'GraphStore' object is not an instance of 'str'"),
        ("\ud800", UnicodeEncodeError, None),
    ],
)
def test_text_errors(store, name, exc, text):
    with pytest.raises(exc) as info:
        store.add_source(name)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
        assert type(info.value.__cause__) is TypeError
    assert store.node_count() == 2


def test_nested_class_qualname_in_mismatch_text(store):
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError) as info:
        store.add_source(Outer.Inner())
    assert str(info.value) == (
        "argument 'name': 'test_nested_class_qualname_in_mismatch_text.<locals>.Outer.Inner'"
        " object is not an instance of 'str'"
    )


def test_texts_are_compared_as_bytes():
    store = zc.GraphStore()
    ids = [store.add_source(n) for n in ["", "é", "e\u0301", "\U0001F600", "a\x00b", "A"]]
    assert ids == list(range(6))
    assert store.add_source(type("S", (str,), {})("é")) == 1


# ---------------------------------------------------------------- flag and store

def test_flag_conversion():
    np = pytest.importorskip("numpy")
    # A fan-out op: maximal fusion puts everything in one stage, the default rule doesn't.
    store = zc.GraphStore()
    x = store.add_source("x")
    a = store.add_op("f", [x])
    out = store.add_op("add", [store.add_op("g", [a]), store.add_op("h", [a])])
    stages = {v: store.reduce(maximal_fusion=v, outputs=[out])[1]["stages"] for v in (True, False)}
    assert stages[True] != stages[False]
    for flag in (True, False):
        assert store.reduce(maximal_fusion=np.bool_(flag), outputs=[out])[1]["stages"] == stages[flag]
    for bad, name in [(1, "int"), (0, "int"), (np.int64(1), "int64")]:
        with pytest.raises(TypeError) as info:
            store.reduce(maximal_fusion=bad)
        assert str(info.value) == f"argument 'maximal_fusion': '{name}' object is not an instance of 'bool'"
    with pytest.raises(TypeError) as info:
        store.reduce(maximal_fusion=None)
    assert str(info.value) == "argument 'maximal_fusion': 'None' is not an instance of 'bool'"


def test_store_conversion():
    reducer = zc.IncrementalReducer()
    with pytest.raises(TypeError) as info:
        reducer.step(object())
    assert str(info.value) == "argument 'store': 'object' object is not an instance of 'GraphStore'"
    assert reducer.watermark() == 0

"""Argument binding: the error texts, the order in which problems are reported
(the interpreter's own, checked against real Python functions), signatures."""

import inspect
import itertools
import re

import pytest

import zorbant_core as zc

from support import DESCRIPTOR_FIELDS as DESCRIPTOR


# A valid value for every parameter name, so that a call that binds does not
# fail in a conversion with a binding-like text.
VALID = {
    "name": "n",
    "inputs": [],
    "params": None,
    "descriptor": DESCRIPTOR,
    "data": b"",
    "outputs": None,
    "maximal_fusion": False,
    "store": None,  # filled per call with a fresh store
    **{k: "x" for k in DESCRIPTOR},
    "preprocessing_ref": None,
}


def graph_method(name):
    return lambda *a, **k: getattr(zc.GraphStore(), name)(*a, **k)


def reducer_method(name):
    return lambda *a, **k: getattr(zc.IncrementalReducer(), name)(*a, **k)


# (call name, callable, the Python parameter list it binds like)
CALLABLES = [
    ("GraphStore.add_source()", graph_method("add_source"), "name, params=None"),
    ("GraphStore.add_op()", graph_method("add_op"), "name, inputs, params=None"),
    ("GraphStore.add_reduction()", graph_method("add_reduction"), "name, inputs, params=None"),
    ("GraphStore.add_external()", graph_method("add_external"), "descriptor, inputs, params=None"),
    ("GraphStore.add_exchange()", graph_method("add_exchange"), "inputs, params=None"),
    ("GraphStore.serialize()", graph_method("serialize"), "outputs=None"),
    ("GraphStore.deserialize()", zc.GraphStore.deserialize, "data"),
    ("GraphStore.reduce()", graph_method("reduce"), "*, maximal_fusion=False, outputs=None"),
    ("GraphStore.reduce_incremental()", graph_method("reduce_incremental"), "*, outputs=None"),
    ("GraphStore.reduction_report()", graph_method("reduction_report"), "*, outputs=None"),
    ("GraphStore.__new__()", zc.GraphStore, ""),
    ("IncrementalReducer.__new__()", zc.IncrementalReducer, ""),
    (
        "PayloadDescriptor.__new__()",
        zc.PayloadDescriptor,
        "*, kind, content_hash, framework, version, io_schema, preprocessing_ref=None",
    ),
    ("IncrementalReducer.step()", reducer_method("step"), "store"),
    (
        "IncrementalReducer.finalize()",
        reducer_method("finalize"),
        "store, *, maximal_fusion=False, outputs=None",
    ),
]


def reference_function(params):
    namespace = {}
    exec(f"def f({params}): pass", namespace)
    return namespace["f"]


def normalise(text):
    # Our texts always say "arguments", never add the interpreter's
    # "(and N keyword-only arguments)" aside and call missing keyword-only
    # parameters "keyword" arguments; everything else is the same.
    text = re.sub(
        r"but (\d+) positional arguments? \(and \d+ keyword-only arguments?\) were given",
        lambda m: f"but {m[1]} {'was' if m[1] == '1' else 'were'} given",
        text,
    )
    text = re.sub(r"required keyword-only argument", "required keyword argument", text)
    return text.replace(" positional argument but", " positional arguments but")


def call_shapes(names):
    """Positional counts around the parameter count, crossed with keyword sets
    drawn from the parameter names and one unknown name, in varying order."""
    keywords = list(names) + ["bogus"]
    for npos in range(len(names) + 3):
        for size in range(min(len(keywords), 3) + 1):
            for chosen in itertools.permutations(keywords, size):
                yield npos, chosen


def value_for(name):
    if name == "store":
        return zc.GraphStore()
    return VALID.get(name, 0)


@pytest.mark.parametrize("call_name, call, params", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_binding_matches_the_interpreter(call_name, call, params):
    ref = reference_function(params)
    names = [p for p in inspect.signature(ref).parameters]
    positional_names = names + [f"extra{i}" for i in range(3)]
    checked = 0
    for npos, keywords in call_shapes(names):
        args = [value_for(positional_names[i]) for i in range(npos)]
        kwargs = {k: value_for(k) for k in keywords}
        try:
            ref(*args, **kwargs)
            expected = None
        except TypeError as e:
            expected = normalise(str(e)).replace("f()", call_name, 1)
        try:
            call(*args, **kwargs)
            got = None
        except TypeError as e:
            got = str(e)
        except ValueError:
            got = None  # bound fine; the body refused a value (an empty blob, say)
        if expected is None:
            assert got is None or not got.startswith(call_name), (npos, keywords, got)
        else:
            assert got == expected, (npos, keywords)
        checked += 1
    assert checked >= 6


@pytest.mark.parametrize(
    "call, text",
    [
        # too many positional arguments: "from N to M", "was"/"were", "arguments" always
        (lambda s: s.add_op("a", [], None, 1), "GraphStore.add_op() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda s: s.add_exchange([], None, 1), "GraphStore.add_exchange() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda s: s.reduce(True), "GraphStore.reduce() takes 0 positional arguments but 1 was given"),
        (lambda s: zc.GraphStore.deserialize(b"", b""), "GraphStore.deserialize() takes 1 positional arguments but 2 were given"),
        (lambda s: zc.IncrementalReducer().step(s, s), "IncrementalReducer.step() takes 1 positional arguments but 2 were given"),
        (lambda s: s.serialize(None, None), "GraphStore.serialize() takes from 0 to 1 positional arguments but 2 were given"),
        # no inputs for a Source, by position or by keyword
        (lambda s: s.add_source("a", None, [0]), "GraphStore.add_source() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda s: s.add_source("a", inputs=[0]), "GraphStore.add_source() got an unexpected keyword argument 'inputs'"),
        # keywords
        (lambda s: s.add_op("a", [], name="b"), "GraphStore.add_op() got multiple values for argument 'name'"),
        (lambda s: s.add_op("a", [], params=None, bogus=1), "GraphStore.add_op() got an unexpected keyword argument 'bogus'"),
        (lambda s: s.add_op(**{"\udc80": 1}), "GraphStore.add_op() got an unexpected keyword argument '\udc80'"),
        # missing: quoting and joining
        (lambda s: s.add_op("a"), "GraphStore.add_op() missing 1 required positional argument: 'inputs'"),
        (lambda s: s.add_op(), "GraphStore.add_op() missing 2 required positional arguments: 'name' and 'inputs'"),
        (lambda s: s.add_external(params=None), "GraphStore.add_external() missing 2 required positional arguments: 'descriptor' and 'inputs'"),
        (lambda s: zc.PayloadDescriptor(), "PayloadDescriptor.__new__() missing 5 required keyword arguments: 'kind', 'content_hash', 'framework', 'version', and 'io_schema'"),
        (lambda s: zc.PayloadDescriptor(kind="k", content_hash="h", version="v"), "PayloadDescriptor.__new__() missing 2 required keyword arguments: 'framework' and 'io_schema'"),
        (lambda s: zc.PayloadDescriptor(kind="k", content_hash="h", version="v", framework="f"), "PayloadDescriptor.__new__() missing 1 required keyword argument: 'io_schema'"),
        (lambda s: zc.PayloadDescriptor("k"), "PayloadDescriptor.__new__() takes 0 positional arguments but 1 was given"),
        (lambda s: zc.IncrementalReducer().finalize(), "IncrementalReducer.finalize() missing 1 required positional argument: 'store'"),
        # several problems: the interpreter's order decides which one is reported
        (lambda s: s.add_op(bogus=1), "GraphStore.add_op() got an unexpected keyword argument 'bogus'"),
        (lambda s: s.add_op("a", [], None, 4, name="b"), "GraphStore.add_op() got multiple values for argument 'name'"),
        (lambda s: s.add_op("a", [], None, 4, bogus=1), "GraphStore.add_op() got an unexpected keyword argument 'bogus'"),
        (lambda s: zc.PayloadDescriptor(1, bogus=2), "PayloadDescriptor.__new__() got an unexpected keyword argument 'bogus'"),
        (lambda s: zc.PayloadDescriptor(1), "PayloadDescriptor.__new__() takes 0 positional arguments but 1 was given"),
    ],
)
def test_binding_texts(call, text):
    store = zc.GraphStore()
    with pytest.raises(TypeError) as info:
        call(store)
    assert str(info.value) == text
    assert info.value.__cause__ is None
    assert store.node_count() == 0


def test_arguments_bind_by_keyword_in_any_order():
    store = zc.GraphStore()
    a = store.add_source(params={"k": 1}, name="a")
    b = store.add_op(inputs=[a], params=None, name="op")
    assert store.add_op("op", params=None, inputs=(a,)) == b
    assert store.add_exchange(params={}, inputs=[b]) == 2


SIGNATURES = {
    zc.GraphStore: {
        "add_source": "(self, /, name, params=None)",
        "add_op": "(self, /, name, inputs, params=None)",
        "add_reduction": "(self, /, name, inputs, params=None)",
        "add_external": "(self, /, descriptor, inputs, params=None)",
        "add_exchange": "(self, /, inputs, params=None)",
        "node_count": "(self, /)",
        "to_dot": "(self, /)",
        "serialize": "(self, /, outputs=None)",
        "deserialize": "(data)",
        "nodes": "(self, /)",
        "outputs": "(self, /)",
        "reduce": "(self, /, *, maximal_fusion=False, outputs=None)",
        "reduce_incremental": "(self, /, *, outputs=None)",
        "reduction_report": "(self, /, *, outputs=None)",
    },
    zc.IncrementalReducer: {
        "step": "(self, /, store)",
        "watermark": "(self, /)",
        "total_work": "(self, /)",
        "canonical_count": "(self, /)",
        "finalize": "(self, /, store, *, maximal_fusion=False, outputs=None)",
    },
}


@pytest.mark.parametrize(
    "cls, method",
    [(cls, m) for cls, methods in SIGNATURES.items() for m in methods],
    ids=lambda x: getattr(x, "__name__", x),
)
def test_method_signatures(cls, method):
    assert str(inspect.signature(getattr(cls, method))) == SIGNATURES[cls][method]


@pytest.mark.parametrize("cls", list(SIGNATURES), ids=lambda c: c.__name__)
def test_methods_are_registered_in_order(cls):
    defined = [name for name in vars(cls) if not name.startswith("__")]
    assert defined == list(SIGNATURES[cls])


def test_deserialize_is_static():
    assert isinstance(inspect.getattr_static(zc.GraphStore, "deserialize"), staticmethod)


@pytest.mark.parametrize("method", ["node_count", "outputs", "nodes", "to_dot"])
def test_methods_without_arguments_refuse_one(method):
    with pytest.raises(TypeError):
        getattr(zc.GraphStore(), method)(1)

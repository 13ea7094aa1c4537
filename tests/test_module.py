"""Module initialisation and the properties shared by the three classes."""

import importlib
import inspect
import sys

import pytest

import zorbant_core as zc

CLASSES = [zc.GraphStore, zc.PayloadDescriptor, zc.IncrementalReducer]


def make_instance(cls):
    if cls is zc.PayloadDescriptor:
        return cls(kind="k", content_hash="h", framework="f", version="1", io_schema="s")
    return cls()


def test_all_lists_the_four_names_in_order():
    assert zc.__all__ == ["GraphStore", "PayloadDescriptor", "IncrementalReducer", "version"]
    assert "PanicException" not in zc.__all__


def test_module_has_an_empty_docstring():
    assert zc.__name__ == "zorbant_core"
    assert zc.__doc__ == ""


def test_version():
    assert zc.version() == "0.0.1"
    assert zc.version.__doc__ is None
    assert zc.version.__module__ == "zorbant_core"
    assert str(inspect.signature(zc.version)) == "()"
    with pytest.raises(TypeError):
        zc.version(1)


def test_types_are_shared_by_a_second_import():
    saved = sys.modules.pop("zorbant_core")
    try:
        again = importlib.import_module("zorbant_core")
        assert again is not saved
        assert again.GraphStore is saved.GraphStore
        assert again.PanicException is saved.PanicException
        assert again.__all__ == saved.__all__
    finally:
        sys.modules["zorbant_core"] = saved


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_properties(cls):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    instance = make_instance(cls)
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(instance)
    with pytest.raises(AttributeError):
        instance.anything = 1
    # Identity semantics for equality and hashing.
    other = make_instance(cls)
    assert instance != other and instance == instance
    assert hash(instance) == hash(instance)


def test_subclassing_in_a_class_statement_fails():
    with pytest.raises(TypeError):

        class Mine(zc.GraphStore):  # noqa: F841
            pass


@pytest.mark.parametrize(
    "cls, signature",
    [
        (zc.GraphStore, "()"),
        (zc.IncrementalReducer, "()"),
        (
            zc.PayloadDescriptor,
            "(*, kind, content_hash, framework, version, io_schema, preprocessing_ref=None)",
        ),
    ],
)
def test_class_signature_from_docstring(cls, signature):
    assert str(inspect.signature(cls)) == signature


def test_graph_store_docstring_body():
    doc = zc.GraphStore.__doc__
    assert doc.startswith("A thread-safe, interned graph store.")
    for phrase in ("Immutable from Python", "interior mutability", "lock", "GIL", "free-threaded"):
        assert phrase in doc
    assert zc.PayloadDescriptor.__doc__ == (
        "Reproducibility metadata an External node carries (participates in the structural hash)."
    )


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: zc.GraphStore(1), "GraphStore.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: zc.GraphStore(1, 2), "GraphStore.__new__() takes 0 positional arguments but 2 were given"),
        (lambda: zc.GraphStore(x=1), "GraphStore.__new__() got an unexpected keyword argument 'x'"),
        (
            lambda: zc.IncrementalReducer(1),
            "IncrementalReducer.__new__() takes 0 positional arguments but 1 was given",
        ),
        (
            lambda: zc.IncrementalReducer(store=1),
            "IncrementalReducer.__new__() got an unexpected keyword argument 'store'",
        ),
    ],
)
def test_constructors_take_no_arguments(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_new_store_is_empty():
    store = zc.GraphStore()
    assert store.node_count() == 0
    assert store.outputs() == []


def test_panic_exception_derives_directly_from_base_exception():
    assert zc.PanicException.__bases__ == (BaseException,)
    assert not issubclass(zc.PanicException, Exception)
    assert zc.PanicException.__name__ == "PanicException"


def test_self_of_the_wrong_class_is_refused():
    with pytest.raises(TypeError):
        zc.GraphStore.node_count(5)
    with pytest.raises(TypeError):
        zc.GraphStore.add_source(zc.IncrementalReducer(), "x")


def test_internal_failure_reaches_python_as_panic():
    # A value hook that grows the params dict mid-walk breaks the walk's
    # invariant; the guard must turn that into PanicException, and nothing is added.
    store = zc.GraphStore()
    params = {}

    class Grows:
        def __index__(self):
            params["zz"] = 1
            return 1

    params["a"] = Grows()
    with pytest.raises(zc.PanicException, match="^dictionary changed size during iteration$"):
        store.add_source("x", params)
    assert store.node_count() == 0

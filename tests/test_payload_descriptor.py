"""PayloadDescriptor: keyword-only construction, read-only attributes, and the
descriptor conversion of add_external (instance or dict)."""

import pytest

import zorbant_core as zc

from support import DESCRIPTOR_FIELDS as FIELDS


def test_attributes_round_trip_and_default_preprocessing_ref():
    d = zc.PayloadDescriptor(**FIELDS)
    assert [d.kind, d.content_hash, d.framework, d.version, d.io_schema] == list(FIELDS.values())
    assert d.preprocessing_ref is None
    assert zc.PayloadDescriptor(**FIELDS, preprocessing_ref=None).preprocessing_ref is None
    assert zc.PayloadDescriptor(**FIELDS, preprocessing_ref="").preprocessing_ref == ""
    odd = zc.PayloadDescriptor(kind="", content_hash="not a hash", framework="é\U0001F600",
                               version="", io_schema="\x00", preprocessing_ref="r")
    assert (odd.kind, odd.framework, odd.io_schema, odd.preprocessing_ref) == ("", "é\U0001F600", "\x00", "r")


def test_attributes_in_order_with_empty_docstrings_and_read_only():
    names = ["kind", "content_hash", "framework", "version", "io_schema", "preprocessing_ref"]
    assert [n for n in vars(zc.PayloadDescriptor) if not n.startswith("__")] == names
    d = zc.PayloadDescriptor(**FIELDS)
    for name in names:
        assert vars(zc.PayloadDescriptor)[name].__doc__ == ""
        with pytest.raises(AttributeError):
            setattr(d, name, "x")
        with pytest.raises(AttributeError):
            delattr(d, name)
    assert d.kind == FIELDS["kind"]


def test_descriptors_compare_by_identity_but_intern_by_content():
    a = zc.PayloadDescriptor(**FIELDS)
    b = zc.PayloadDescriptor(**FIELDS)
    assert a != b
    store = zc.GraphStore()
    assert store.add_external(a, []) == store.add_external(b, []) == store.add_external(dict(FIELDS), []) == 0


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({**FIELDS, "version": 1}, "argument 'version': 'int' object is not an instance of 'str'"),
        ({**FIELDS, "kind": None}, "argument 'kind': 'None' is not an instance of 'str'"),
        ({**FIELDS, "kind": 1, "content_hash": 2}, "argument 'kind': 'int' object is not an instance of 'str'"),
        ({**FIELDS, "preprocessing_ref": 5}, "argument 'preprocessing_ref': 'int' object is not an instance of 'str'"),
        ({**FIELDS, "io_schema": b"s"}, "argument 'io_schema': 'bytes' object is not an instance of 'str'"),
        ({"kind": "k", "content_hash": "h", "version": "1"},
         "PayloadDescriptor.__new__() missing 2 required keyword arguments: 'framework' and 'io_schema'"),
        ({**FIELDS, "note": "x"}, "PayloadDescriptor.__new__() got an unexpected keyword argument 'note'"),
    ],
)
def test_constructor_errors(kwargs, text):
    with pytest.raises(TypeError) as info:
        zc.PayloadDescriptor(**kwargs)
    assert str(info.value) == text
    if text.startswith("argument"):
        assert type(info.value.__cause__) is TypeError


def test_constructor_unencodable_text():
    with pytest.raises(UnicodeEncodeError):
        zc.PayloadDescriptor(**{**FIELDS, "framework": "\udcff"})


def test_external_nodes_differ_by_preprocessing_ref_absent_or_empty():
    store = zc.GraphStore()
    absent = store.add_external(zc.PayloadDescriptor(**FIELDS), [])
    empty = store.add_external(zc.PayloadDescriptor(**FIELDS, preprocessing_ref=""), [])
    assert absent != empty
    assert store.add_external({**FIELDS, "preprocessing_ref": None}, []) == absent
    assert store.add_external({**FIELDS, "preprocessing_ref": ""}, []) == empty
    assert store.add_external({**FIELDS, "note": "ignored"}, []) == absent


@pytest.mark.parametrize(
    "descriptor, exc, text",
    [
        ({"kind": "k"}, ValueError, "descriptor missing required field 'content_hash'"),
        ({}, ValueError, "descriptor missing required field 'kind'"),
        ({**FIELDS, "io_schema": None}, TypeError, "'None' is not an instance of 'str'"),
        ({k: v for k, v in FIELDS.items() if k != "version"}, ValueError,
         "descriptor missing required field 'version'"),
        # the optional field is looked at first
        ({"preprocessing_ref": 5}, TypeError, "'int' object is not an instance of 'str'"),
        ({"kind": 5}, TypeError, "'int' object is not an instance of 'str'"),
        ({**FIELDS, "framework": b"f"}, TypeError, "'bytes' object is not an instance of 'str'"),
        ([("kind", "k")], TypeError, "descriptor must be a PayloadDescriptor or dict"),
        (None, TypeError, "descriptor must be a PayloadDescriptor or dict"),
        ("k", TypeError, "descriptor must be a PayloadDescriptor or dict"),
    ],
)
def test_descriptor_conversion_errors_carry_no_prefix(descriptor, exc, text):
    store = zc.GraphStore()
    with pytest.raises(exc) as info:
        store.add_external(descriptor, [])
    assert type(info.value) is exc
    assert str(info.value) == text
    assert info.value.__cause__ is None
    assert store.node_count() == 0


def test_descriptor_dict_subclass_is_read_from_its_storage():
    class Defaults(dict):
        def __missing__(self, key):
            return "default"

        def __getitem__(self, key):
            return "overridden"

        def get(self, key, default=None):
            return "overridden"

    store = zc.GraphStore()
    with pytest.raises(ValueError, match="^descriptor missing required field 'content_hash'$"):
        store.add_external(Defaults(kind="k"), [])
    assert store.add_external(Defaults(FIELDS), []) == store.add_external(dict(FIELDS), [])


def test_descriptor_in_the_node_view():
    store = zc.GraphStore()
    store.add_external(zc.PayloadDescriptor(**FIELDS), [])
    node = store.nodes()[0]
    assert node["descriptor"] == {**FIELDS, "preprocessing_ref": None}

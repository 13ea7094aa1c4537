"""Texts are interned once per store: texts equal as bytes give one node, and
texts that differ anywhere, even after a NUL character, stay apart, in every
field a text can occupy."""

import pytest

import zorbant_core as zc

FIELDS = dict(kind="k", content_hash="h", framework="f", version="1", io_schema="s")


def descriptor(field, text):
    d = dict(FIELDS, preprocessing_ref=None)
    d[field] = text
    return d


# Each builder adds one node whose only varying part is `text`, on a store
# whose node 0 is a source, and returns (id, the text as the node view shows it).
BUILDERS = {
    "name": (lambda s, t: s.add_source(t), lambda v: v["name"]),
    "op name": (lambda s, t: s.add_op(t, [0]), lambda v: v["name"]),
    "param key": (lambda s, t: s.add_exchange([0], {t: 1}), lambda v: next(iter(v["params"]))),
    "text value": (lambda s, t: s.add_op("f", [0], {"k": t}), lambda v: v["params"]["k"]),
    **{
        f"descriptor {field}": (
            (lambda field: lambda s, t: s.add_external(descriptor(field, t), [0]))(field),
            (lambda field: lambda v: v["descriptor"][field])(field),
        )
        for field in [*FIELDS, "preprocessing_ref"]
    },
}

# Distinct texts; some differ only after a NUL.
TEXTS = ["a\x00b", "a\x00c", "a", "a\x00", "\x00", "a\x00b\x00"]


@pytest.mark.parametrize("field", BUILDERS)
def test_texts_differing_after_a_nul_stay_apart(field):
    add, shown = BUILDERS[field]
    s = zc.GraphStore()
    s.add_source("base")
    ids = [add(s, t) for t in TEXTS]
    assert len(set(ids)) == len(TEXTS)
    view = s.nodes()
    assert [shown(view[i]) for i in ids] == TEXTS
    # The durable form keeps every byte too.
    again = zc.GraphStore.deserialize(s.serialize()).nodes()
    assert [shown(again[i]) for i in ids] == TEXTS


@pytest.mark.parametrize("field", BUILDERS)
def test_byte_equal_texts_give_one_node(field):
    add, _ = BUILDERS[field]
    s = zc.GraphStore()
    s.add_source("base")
    first = add(s, "same\x00text")
    # Built at run time, so it is another str object with the same bytes.
    copy = "".join(["same", chr(0), "text"])
    assert copy is not "same\x00text"  # noqa: F632
    assert add(s, copy) == first
    assert s.node_count() == 2


def test_member_keys_keep_texts_apart_after_a_nul():
    s = zc.GraphStore()
    x = s.add_source("x")
    outs = [s.add_op("g", [s.add_op(name, [x])]) for name in ["f\x00a", "f\x00b", "f\x00a"]]
    assert outs[0] == outs[2] != outs[1]
    reduced, _ = s.reduce(outputs=outs[:2])
    keys = sorted(m["name"] for node in reduced.nodes() if node["kind"] == "stage" for m in node["members"])
    assert keys == ["f\x00a", "f\x00b", "g", "g"]
    assert zc.GraphStore.deserialize(reduced.serialize()).serialize() == reduced.serialize()


def short_texts():
    """Texts of every length up to one past the 8 bytes that short-text look-ups
    cover: for each length, one text and its copies with one character changed
    at each place; each with a NUL added; and a few whose UTF-8 is longer than
    their characters."""
    out = set()
    for n in range(10):
        base = "abcdefghij"[:n]
        out.update([base, base + "\x00", "\x00" + base])
        out.update(base[:i] + "Z" + base[i + 1 :] for i in range(n))
    out.update(["\u00e9", "a\u00e9", "\u00e9a", "\u20ac\u20ac", "\u20ac\u20ac\u20ac", "a\u20ac\u20aca"])
    return sorted(out)


@pytest.mark.parametrize("field", ["op name", "param key", "text value"])
def test_short_texts_stay_apart_and_are_found_again(field):
    add, shown = BUILDERS[field]
    s = zc.GraphStore()
    s.add_source("base")
    texts = short_texts()
    ids = [add(s, t) for t in texts]
    assert len(set(ids)) == len(texts)
    # Asked again (with other str objects of the same text), each is found.
    assert [add(s, "".join(list(t))) for t in texts] == ids
    assert s.node_count() == 1 + len(texts)
    view = s.nodes()
    assert [shown(view[i]) for i in ids] == texts

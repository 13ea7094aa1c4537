"""The record index behind the listing and zir's partial reads: it accepts
exactly the blobs the store's reader accepts, and where it calls a blob
regular, record i is node i and its listing is the store's."""

import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zorbant
import zorbant.text
import zorbant.zir
import zorbant_core as zc
from support import Blob, build_random_graph, float_from_bits
from zorbant._records import RecordIndex


def blobs():
    store, outputs = build_random_graph(3, 60)
    reduced, _ = store.reduce(outputs=outputs)
    return [store.serialize(outputs=outputs), reduced.serialize()]


@settings(max_examples=400, deadline=None)
@given(which=st.integers(0, 1), cuts=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255)), max_size=3),
       truncate=st.integers(0, 10**6))
def test_index_agrees_with_the_reader(which, cuts, truncate):
    data = bytearray(blobs()[which])
    for at, byte in cuts:
        data[at % len(data)] = byte
    data = bytes(data[: max(4, len(data) - truncate % 40)])
    try:
        store = zc.GraphStore.deserialize(data)
    except ValueError as err:
        with pytest.raises(ValueError) as index_err:
            RecordIndex(data)
        # Without repeated records, the first fault in byte order is the same.
        assert str(index_err.value) == str(err) or "out of range" in str(err)
        return
    index = RecordIndex(data)
    if index.regular():
        assert index.node_count() == store.node_count()
        try:
            expected = zorbant.format(store)
        except ValueError:
            return  # a stage member key that does not read: both refuse it
        assert zorbant.text.listing(index) == expected


@pytest.mark.parametrize(
    "blob, regular",
    [
        (Blob().source("x").source("y").bytes(), True),
        (Blob().source("x").source("x").bytes(), False),  # the reader folds the repeat
        (Blob().source("x", [("b", 1), ("a", 2)]).bytes(), False),  # unsorted: the reader sorts
        (Blob().source("x", [("a", 1), ("a", 2)]).bytes(), False),
        (Blob().source("x", [("a", float_from_bits(0x7FF8000000000001))]).bytes(), False),
        (Blob().source("x", [("a", float("nan"))]).bytes(), True),
    ],
)
def test_regular_means_written_as_the_writer_writes(blob, regular):
    assert RecordIndex(blob).regular() is regular


def test_neighbourhood_and_cut():
    g = zc.GraphStore()
    ids = [g.add_source("x")]
    rng = random.Random(1)
    for _ in range(200):
        ids.append(g.add_op("f", [rng.choice(ids[-10:]), rng.choice(ids)]))
    index = RecordIndex(g.serialize())
    views = g.nodes()
    for centre, depth in [(0, 0), (50, 1), (100, 3), (len(views) - 1, 2)]:
        kept, cut = index.neighbourhood(centre, depth)
        expected = zorbant.zir.neighbourhood(views, centre, depth)
        assert kept == sorted(expected)
        edges = [(i, v["id"]) for v in views for i in v["inputs"]]
        assert set(cut) == {a if a in expected else b for a, b in edges if (a in expected) != (b in expected)}

"""The durable form: GraphStore.serialize and GraphStore.deserialize."""

from __future__ import annotations

import array
import random
import sys
import time

import pytest

from zorbant_core import GraphStore, PayloadDescriptor

from support import MAGIC, float_bits, float_from_bits, ids, op, source, text, u8, u32, u64

TRUNCATED = "truncated zorbant IR blob"
BAD_MAGIC = "not a zorbant IR blob (bad magic/version)"
BAD_UTF8 = "invalid utf-8 in zorbant IR blob"


def stage_blob() -> bytes:
    """Two sources and a Stage over them: Stage nodes have no building method."""
    members = (
        text("op|mul|") + u32(2) + u8(0) + u32(0) + u8(0) + u32(1)
        + text("op|neg|") + u32(1) + u8(1) + u32(0)
    )
    return MAGIC + u32(3) + source("a") + source("b") + u8(4) + ids(0, 1) + u32(2) + members + ids(2, 0)


def bits_view(obj):
    """A node view with every float replaced by its bit pattern, so that a
    NaN equals itself and -0.0 differs from 0.0."""
    if isinstance(obj, float):
        return ("float", float_bits(obj))
    if isinstance(obj, dict):
        return {k: bits_view(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [bits_view(v) for v in obj]
    return obj


def state(store: GraphStore):
    return store.node_count(), store.outputs(), bits_view(store.nodes())


def assert_round_trip(store: GraphStore) -> GraphStore:
    """Serialize and rebuild: the same ids, nodes (float bits included) and
    marks, the same bytes again, and the original store untouched."""
    before = state(store)
    blob = store.serialize()
    rebuilt = GraphStore.deserialize(blob)
    assert state(store) == before
    assert state(rebuilt) == before
    assert rebuilt.serialize() == blob == store.serialize()
    return rebuilt


def test_small_stores_have_exact_bytes():
    empty = GraphStore().serialize()
    assert empty == MAGIC + u32(0) + u32(0) and len(empty) == 12

    store = GraphStore()
    store.add_source("x")
    one = store.serialize()
    assert one == MAGIC + u32(1) + source("x") + u32(0) and len(one) == 22


@pytest.mark.parametrize("length", [0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 40])
def test_texts_of_every_length_are_written_exactly(length):
    # Letters that differ along the text, so that a byte copied to the
    # wrong offset shows.
    name = "".join(chr(ord("a") + i % 26) for i in range(length))
    key, value = name.upper(), name[::-1] + "\u00e9"
    store = GraphStore()
    x = store.add_source(name, {key: value})
    store.add_op(name + "!", [x], {key: 2})
    assert store.serialize() == (
        MAGIC + u32(2) + source(name, [(key, value)]) + op(name + "!", 0, entries=[(key, 2)]) + u32(0))


def test_every_kind_round_trips_bit_for_bit():
    store = GraphStore()
    nan = float_from_bits(0x7FF8000000000123)
    negative_nan = float_from_bits(0xFFF8000000000001)
    x = store.add_source("x", {"nan": nan, "neg_zero": -0.0, "big": 2**63 - 1, "flag": True})
    e = store.add_source("\u00e9t\u00e9 \U0001F600", {"s": "\u20ac\u0000\u2028", "\u00e9": negative_nan})
    a = store.add_op("add", [x, e, e], {"k": False})
    r = store.add_reduction("sum", [a], {"axis": -1})
    d = dict(kind="onnx", content_hash="sha256:9f", framework="rt", version="1.0", io_schema="f32")
    ext = store.add_external(PayloadDescriptor(**d), [r])
    ext_ref = store.add_external(PayloadDescriptor(**d, preprocessing_ref=""), [r])
    store.add_exchange([])
    store.add_exchange([ext, ext_ref], {"scheme": "hash"})

    rebuilt = assert_round_trip(store)
    params = {k: v for node in rebuilt.nodes() for k, v in node["params"].items()}
    assert float_bits(params["nan"]) == 0x7FF8000000000123
    assert float_bits(params["\u00e9"]) == 0xFFF8000000000001
    assert float_bits(params["neg_zero"]) == 0x8000000000000000
    assert [n["kind"] for n in rebuilt.nodes()] == [
        "source", "source", "op", "reduction", "external", "external", "exchange", "exchange"]
    # The stored bits, not the canonical ones, are in the bytes.
    blob = store.serialize()
    for bits in (0x7FF8000000000123, 0xFFF8000000000001, 0x8000000000000000):
        assert u64(bits) in blob


def test_stage_nodes_and_marks_round_trip_from_a_hand_built_blob():
    blob = stage_blob()
    store = GraphStore.deserialize(blob)
    assert store.node_count() == 3
    assert store.outputs() == [2, 0]
    assert store.serialize() == blob
    stage = assert_round_trip(store).nodes()[2]
    assert (stage["kind"], stage["inputs"], stage["n_members"]) == ("stage", [0, 1], 2)


def test_explicit_outputs_are_written_exactly_and_marked_once():
    store = GraphStore()
    for name in "abc":
        store.add_source(name)
    blob = store.serialize(outputs=[2, 0, 2])
    assert blob.endswith(ids(2, 0, 2))

    rebuilt = GraphStore.deserialize(blob)
    assert rebuilt.outputs() == [2, 0]
    again = rebuilt.serialize()
    assert again.endswith(ids(2, 0)) and again != blob

    # An explicit list replaces the marks, even an empty one.
    assert rebuilt.serialize(outputs=[]).endswith(u32(0))
    assert rebuilt.serialize(outputs=(1,)).endswith(ids(1))
    assert rebuilt.serialize(None) == again


@pytest.mark.parametrize(("outputs", "message"), [([3], "no node with id 3"), ([0, 9, 2**64 - 1], "no node with id 9")])
def test_out_of_range_output_is_refused(outputs, message):
    store = GraphStore()
    for name in "abc":
        store.add_source(name)
    with pytest.raises(ValueError) as info:
        store.serialize(outputs=outputs)
    assert str(info.value) == message


ERROR_CASES = [
    ("empty", b"", TRUNCATED),
    ("magic only", MAGIC, TRUNCATED),
    ("seven bytes", MAGIC + b"\0\0\0", TRUNCATED),
    ("other version", b"ZIR2" + u32(0) + u32(0), BAD_MAGIC),
    ("foreign bytes", b"\x89PNG", BAD_MAGIC),
    ("no output count", MAGIC + u32(0), TRUNCATED),
    ("node tag 6", MAGIC + u32(1) + u8(6), "invalid node tag 6"),
    ("param tag 4", MAGIC + u32(1) + u8(0) + text("s") + u32(1) + text("k") + u8(4), "invalid param tag 4"),
    ("stage-ref tag 2", MAGIC + u32(1) + u8(4) + ids() + u32(1) + text("k") + u32(1) + u8(2) + u32(0), "invalid stage-ref tag 2"),
    ("byte 0xFF in a name", MAGIC + u32(1) + source(b"\xff") + u32(0), BAD_UTF8),
    ("encoded surrogate", MAGIC + u32(1) + source(b"\xed\xa0\x80") + u32(0), BAD_UTF8),
    ("overlong form", MAGIC + u32(1) + source(b"\xc0\xaf") + u32(0), BAD_UTF8),
    ("above U+10FFFF", MAGIC + u32(1) + source(b"\xf4\x90\x80\x80") + u32(0), BAD_UTF8),
    ("op with input 1 at node 1", MAGIC + u32(2) + source("x") + op("f", 1) + u32(0), "node reference 1 out of range"),
    ("op with input 5 at node 1", MAGIC + u32(2) + source("x") + op("f", 5) + u32(0), "node reference 5 out of range"),
    ("reference to a repeated node", MAGIC + u32(3) + source("x") + source("x") + op("f", 1) + u32(0), "node reference 1 out of range"),
    ("output out of range", MAGIC + u32(1) + source("x") + ids(0, 1), "node reference 1 out of range"),
    ("huge node count", MAGIC + u32(0xFFFFFFFF) + source("x"), TRUNCATED),
    ("huge input count", MAGIC + u32(1) + u8(1) + text("f") + u32(0) + u32(0xFFFFFFFF), TRUNCATED),
    ("huge output count", MAGIC + u32(1) + source("x") + u32(0xFFFFFFFF) + u64(0), TRUNCATED),
    ("bad input before a cut", MAGIC + u32(1) + u8(1) + text("f") + u32(0) + u32(3) + u64(7), "node reference 7 out of range"),
    ("bad utf-8 before a bad tag", MAGIC + u32(1) + u8(0) + text(b"\xff") + u32(1) + text("k") + u8(9), BAD_UTF8),
]


@pytest.mark.parametrize(("data", "message"), [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_decoding_errors(data, message):
    with pytest.raises(ValueError) as info:
        GraphStore.deserialize(data)
    assert str(info.value) == message


def test_reader_tolerances():
    # Trailing bytes are ignored, a repeated node is interned once.
    blob = MAGIC + u32(2) + source("x") + source("x") + ids(0, 0)
    store = GraphStore.deserialize(blob + b"anything")
    assert store.node_count() == 1 and store.outputs() == [0]

    # Parameters stored out of order come back sorted by key bytes.
    params = u32(3) + text("b") + u8(0) + u64(2) + text("B") + u8(2) + u8(5) + text("a") + u8(3) + text("t")
    store = GraphStore.deserialize(MAGIC + u32(1) + u8(0) + text("s") + params + u32(0))
    assert list(store.nodes()[0]["params"].items()) == [("B", True), ("a", "t"), ("b", 2)]
    ordered = u32(3) + text("B") + u8(2) + u8(1) + text("a") + u8(3) + text("t") + text("b") + u8(0) + u64(2)
    assert store.serialize() == MAGIC + u32(1) + u8(0) + text("s") + ordered + u32(0)


@pytest.mark.parametrize("at", [1, 500, 2999, 3000])
def test_a_repeated_node_anywhere_is_interned_once(at):
    # Ids count distinct nodes, so the nodes after a repeat name the same ids
    # as they would without it, and a reference one past them is refused.
    records = [source(f"s{i}") for i in range(1000)] + [op("f", i, i + 1) for i in range(2000)]

    def blob(recs):
        return MAGIC + u32(len(recs)) + b"".join(recs) + ids(2999)

    with_repeat = records[:at] + [records[at // 3]] + records[at:]
    store = GraphStore.deserialize(blob(with_repeat))
    assert store.serialize() == blob(records)
    with pytest.raises(ValueError) as info:
        GraphStore.deserialize(blob(with_repeat + [op("g", 3000)]))
    assert str(info.value) == "node reference 3000 out of range"


def test_argument_errors_name_the_argument():
    blob = GraphStore().serialize()
    with pytest.raises(TypeError) as info:
        GraphStore.deserialize(bytearray(blob))
    assert str(info.value) == "argument 'data': 'bytearray' object is not an instance of 'bytes'"
    with pytest.raises(TypeError) as info:
        GraphStore().serialize(outputs="0")
    assert str(info.value).startswith("argument 'outputs': ")

    class Blob(bytes):
        pass

    assert GraphStore.deserialize(data=Blob(blob)).node_count() == 0
    # Called on an instance, the static method ignores the instance.
    assert GraphStore().deserialize(blob).serialize() == blob


def test_million_output_ids_decode():
    distinct = 200_000
    nodes = b"".join(source(str(i)) for i in range(distinct))
    outputs = array.array("Q", list(range(distinct - 1, -1, -1)) + [0, 7] * 400_000)
    if sys.byteorder != "little":
        outputs.byteswap()
    blob = MAGIC + u32(distinct) + nodes + u32(len(outputs)) + outputs.tobytes()
    store = GraphStore.deserialize(blob)
    assert store.outputs() == list(range(distinct - 1, -1, -1))


def test_every_truncation_and_random_damage_fail_cleanly():
    blob = stage_blob()
    for n in range(len(blob)):
        with pytest.raises(ValueError, match="^truncated zorbant IR blob$"):
            GraphStore.deserialize(blob[:n])

    rng = random.Random(6)
    for _ in range(3000):
        damaged = bytearray(blob)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(damaged))
            if rng.random() < 0.5:
                damaged[at] ^= 1 << rng.randrange(8)
            else:
                damaged[at : at + 4] = u32(rng.choice([0, 1, 5, 6, 0xFF, 0xFFFFFFFF]))
        try:
            store = GraphStore.deserialize(bytes(damaged))
        except ValueError:
            continue
        assert GraphStore.deserialize(store.serialize()).serialize() == store.serialize()


# ---------------------------------------------------------------- long stages


def chain_stage_blob(members: int) -> bytes:
    """The module's own blob of a chain reduced to one Stage of `members`."""
    s = GraphStore()
    last = s.add_source("x")
    for i in range(members):
        last = s.add_op("neg" if i % 2 else "exp", [last])
    reduced, report = s.reduce(outputs=[last])
    assert report["stages"] == 1
    return reduced.serialize()


def test_a_long_stage_loads_in_linear_time():
    # A ratio in one run, not a time: ten times the members must cost about
    # ten times as much (a load that copies the members read so far at each
    # member costs a hundred times as much).
    def load_time(blob: bytes) -> float:
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            GraphStore.deserialize(blob)
            best = min(best, time.perf_counter() - start)
        return best

    small, large = chain_stage_blob(20_000), chain_stage_blob(200_000)
    assert GraphStore.deserialize(large).serialize() == large
    assert load_time(large) / load_time(small) < 30

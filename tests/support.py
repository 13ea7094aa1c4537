"""Builders shared by the Python suites: the durable form written by hand,
the commutative operation names, sample descriptors and a random graph.

The subprocess determinism test imports this module in a fresh interpreter,
so it depends on nothing but the standard library and the module under test.
"""

from __future__ import annotations

import random
import struct

from zorbant_core import GraphStore, PayloadDescriptor

# ------------------------------------------------------------------ the durable form by hand

MAGIC = b"ZIR1"


def u8(v: int) -> bytes:
    return struct.pack("<B", v)


def u32(v: int) -> bytes:
    return struct.pack("<I", v)


def u64(v: int) -> bytes:
    return struct.pack("<Q", v)


def float_from_bits(bits: int) -> float:
    return struct.unpack("<d", u64(bits))[0]


def float_bits(value: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def text(s: str | bytes) -> bytes:
    b = s.encode() if isinstance(s, str) else s
    return u32(len(b)) + b


def ids(*v: int) -> bytes:
    return u32(len(v)) + b"".join(u64(x) for x in v)


def params(entries=()) -> bytes:
    """A parameter map from (key, value) pairs, written in the given order
    (repeated or unsorted keys included)."""
    out = u32(len(entries))
    for key, value in entries:
        out += text(key)
        if isinstance(value, bool):
            out += u8(2) + u8(value)
        elif isinstance(value, int):
            out += u8(0) + struct.pack("<q", value)
        elif isinstance(value, float):
            out += u8(1) + struct.pack("<d", value)
        else:
            out += u8(3) + text(value)
    return out


def source(name: str | bytes, entries=()) -> bytes:
    return u8(0) + text(name) + params(entries)


def op(name: str, *inputs: int, entries=()) -> bytes:
    return u8(1) + text(name) + params(entries) + ids(*inputs)


def stage(inputs, members) -> bytes:
    """members: (key, [(is_member, index), ...]) pairs."""
    out = u8(4) + ids(*inputs) + u32(len(members))
    for key, refs in members:
        out += text(key) + u32(len(refs)) + b"".join(u8(int(m)) + u32(i) for m, i in refs)
    return out


class Blob:
    """Writes the durable form record by record, so that tests can hold what
    no Python method builds: Stage nodes with chosen member keys, output
    marks, repeated parameter keys."""

    def __init__(self):
        self.records = []

    def source(self, name, entries=()):
        self.records.append(source(name, entries))
        return self

    def op(self, name, inputs, entries=()):
        self.records.append(op(name, *inputs, entries=entries))
        return self

    def stage(self, inputs, members):
        self.records.append(stage(inputs, members))
        return self

    def bytes(self, outputs=()):
        return MAGIC + u32(len(self.records)) + b"".join(self.records) + ids(*outputs)

    def store(self, outputs=()):
        return GraphStore.deserialize(self.bytes(outputs))


# ------------------------------------------------------------------ vocabulary and samples

# Operations whose two inputs may be swapped, in rule order.
COMMUTATIVE = ("add", "mul", "and", "or", "eq", "ne", "maximum", "minimum")

DESCRIPTOR_FIELDS = dict(kind="m", content_hash="h", framework="fw", version="1", io_schema="io")


def descriptor(**changes) -> PayloadDescriptor:
    """The sample descriptor, with any field (preprocessing_ref included) changed."""
    return PayloadDescriptor(**{**DESCRIPTOR_FIELDS, **changes})


# Four descriptors that differ only where a careless key would run them
# together: an absent against a "-" preprocessing_ref, and "|" inside fields.
DESCRIPTORS = [
    descriptor(),
    descriptor(preprocessing_ref="-"),
    PayloadDescriptor(kind="m|h", content_hash="fw", framework="1", version="io", io_schema="-"),
    PayloadDescriptor(kind="m", content_hash="h|fw", framework="1", version="io", io_schema="-"),
]


# ------------------------------------------------------------------ a random graph


def build_random_graph(seed: int, n: int) -> tuple[GraphStore, list[int]]:
    """A store of about n nodes of every buildable kind, with commutative
    operations re-added swapped, scalar identities and recent-past inputs,
    and a list of outputs; the same for the same seed in every process."""
    rng = random.Random(seed)
    s = GraphStore()
    ids = [s.add_source(f"s{i}") for i in range(8)]
    for i in range(n):
        pick = lambda: rng.choice(ids[-40:]) if rng.random() < 0.8 else rng.choice(ids)  # noqa: E731
        r = rng.random()
        if r < 0.35:
            a, b = pick(), pick()
            name = rng.choice(COMMUTATIVE)
            ids.append(s.add_op(name, [a, b]))
            if rng.random() < 0.5:
                ids.append(s.add_op(name, [b, a]))
        elif r < 0.45:
            ids.append(s.add_op(rng.choice(["add", "mul"]), [pick()],
                                {"scalar": rng.choice([0.0, 1.0]), "side": rng.choice("lr")}))
        elif r < 0.75:
            ids.append(s.add_op(f"f{rng.randrange(5)}", [pick() for _ in range(rng.randrange(1, 3))]))
        elif r < 0.85:
            ids.append(s.add_reduction(f"r{rng.randrange(3)}", [pick()], {"axis": rng.randrange(2)}))
        elif r < 0.9:
            d = PayloadDescriptor(kind="m", content_hash=f"h{rng.randrange(3)}", framework="fw",
                                  version="1", io_schema="io", preprocessing_ref=rng.choice([None, "-", "p"]))
            ids.append(s.add_external(d, [pick()]))
        elif r < 0.95:
            ids.append(s.add_exchange([pick()], {"scheme": "hash"}))
        else:
            ids.append(s.add_source(f"x{i}"))
    outputs = sorted(set(rng.sample(ids, 12)), reverse=True) + [ids[-1]]
    return s, outputs


def reachable(nodes, outputs) -> set[int]:
    """The ids that `outputs` reach in a node view (the outputs included)."""
    seen, stack = set(), list(outputs)
    while stack:
        i = stack.pop()
        if i not in seen:
            seen.add(i)
            stack.extend(nodes[i]["inputs"])
    return seen

"""Structural equality of stores: equal up to the numbering of node ids.

Two stores are the same graph when some renumbering of one's ids turns its
node list into the other's, with the outputs (the marks) equal in order.
By default the operand order of the eight commutative operations does not
count either, as the reduction merges both orders (so an incremental and a
one-shot reduction of one graph compare equal): an op named add, mul, and,
or, eq, ne, maximum or minimum with two inputs and no parameters, whether a
node or a stage member; and a stage counts as the expression it computes.
Pass `commutative=False` for equality up to renumbering alone.

Every node gets a 128-bit hash of its own fields and its inputs' hashes
(Merkle style), in one pass over the blob; the graphs compare as multisets
of node hashes through a hash table: linear in the graph's size.
"""

from __future__ import annotations

import hashlib

import zorbant_core as zc

from zorbant._records import RecordIndex, same_node_sets, unordered_digest


def _hashes(store: zc.GraphStore, commutative: bool) -> tuple[bytes, list[bytes]]:
    index = RecordIndex(store.serialize())
    hashes = index.structural_hashes(commutative)
    outputs = [hashes[16 * i : 16 * i + 16] for i in index.outputs()]
    return hashes, outputs


def same_graph(a: zc.GraphStore, b: zc.GraphStore, *, commutative: bool = True) -> bool:
    """Whether `a` and `b` are equal up to renumbering (and, with `commutative`,
    the operand order of commutative operations), with the same outputs in
    the same order.

    Parameters compare as the store compares them: floats by their bits
    (every NaN one value, 0.0 and -0.0 two), and 1, 1.0 and True are three
    values."""
    if a.node_count() != b.node_count():
        return False
    ha, oa = _hashes(a, commutative)
    hb, ob = _hashes(b, commutative)
    return oa == ob and same_node_sets(ha, hb)


def structural_hash(store: zc.GraphStore, *, commutative: bool = True) -> str:
    """A hex digest that graphs equal under `same_graph` (with the same
    `commutative`) share, whatever their numbering."""
    hashes, outputs = _hashes(store, commutative)
    h = hashlib.blake2b(digest_size=16)
    h.update(len(hashes).to_bytes(8, "little"))
    h.update(unordered_digest(hashes))
    for o in outputs:
        h.update(o)
    return h.hexdigest()

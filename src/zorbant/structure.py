"""Structural equality of stores: equal up to the numbering of node ids.

Two stores are the same graph when some renumbering of one's ids turns its
node list into the other's, with the outputs (the marks) equal in order.
Every node gets a 128-bit hash of its own fields and its inputs' hashes in
order (Merkle style), in one pass over the blob: linear in the graph's size.
A store never holds two equal nodes, so equal graphs are equal sets of node
hashes.
"""

from __future__ import annotations

import hashlib

import zorbant_core as zc

from zorbant._records import RecordIndex, same_node_sets, unordered_digest


def _hashes(store: zc.GraphStore) -> tuple[bytes, list[bytes]]:
    index = RecordIndex(store.serialize())
    hashes = index.structural_hashes()
    outputs = [hashes[16 * i : 16 * i + 16] for i in index.outputs()]
    return hashes, outputs


def same_graph(a: zc.GraphStore, b: zc.GraphStore) -> bool:
    """Whether `a` and `b` are equal up to renumbering, with the same outputs in the same order.

    Parameters compare as the store compares them: floats by their bits
    (every NaN one value, 0.0 and -0.0 two), and 1, 1.0 and True are three
    values."""
    if a.node_count() != b.node_count():
        return False
    ha, oa = _hashes(a)
    hb, ob = _hashes(b)
    return oa == ob and same_node_sets(ha, hb)


def structural_hash(store: zc.GraphStore) -> str:
    """A hex digest that equal graphs share (see `same_graph`), whatever their numbering."""
    hashes, outputs = _hashes(store)
    h = hashlib.blake2b(digest_size=16)
    h.update(len(hashes).to_bytes(8, "little"))
    h.update(unordered_digest(hashes))
    for o in outputs:
        h.update(o)
    return h.hexdigest()

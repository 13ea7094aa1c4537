"""Pickling of `zorbant_core.GraphStore` through its canonical blob.

The reducer is registered with `copyreg` when `zorbant` is imported. The
loader is a module-level function of this importable module, so that a
worker started with the "spawn" method (or on another machine) finds it by
name. Output marks travel inside the blob, and ids and bytes come back
unchanged.
"""

from __future__ import annotations

import copyreg
from collections.abc import Callable

import zorbant_core as zc


def load_store(blob: bytes) -> zc.GraphStore:
    """Rebuild a store from the blob its pickle carries."""
    return zc.GraphStore.deserialize(blob)


def _reduce_store(store: zc.GraphStore) -> tuple[Callable[[bytes], zc.GraphStore], tuple[bytes]]:
    return load_store, (store.serialize(),)


copyreg.pickle(zc.GraphStore, _reduce_store)

"""Importing zorbant makes stores picklable through their canonical blob:
pickle, deepcopy and process pools take them, marks and bytes intact."""

import copy
import copyreg
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import pytest

import zorbant
import zorbant_core as zc
from support import Blob, float_from_bits


def stores():
    g = zc.GraphStore()
    x = g.add_source("x", {"nan": float_from_bits(0x7FF8000000000001), "z": -0.0})
    y = g.add_op("add", [x, x])
    reduced, _ = g.reduce(outputs=[y, x])
    return {
        "built": g,  # no marks
        "reduced": reduced,  # marks, a stage
        "empty": zc.GraphStore(),
        "blob": zc.GraphStore.deserialize(Blob().source("a").op("neg", [0]).bytes([1, 0])),
    }


@pytest.mark.parametrize("name", sorted(stores()))
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip_keeps_bytes_and_marks(name, protocol):
    store = stores()[name]
    back = pickle.loads(pickle.dumps(store, protocol=protocol))
    assert type(back) is zc.GraphStore and back is not store
    assert back.serialize() == store.serialize() and back.outputs() == store.outputs()
    clone = copy.deepcopy(store)
    assert clone is not store and clone.serialize() == store.serialize()
    assert copy.copy(store).serialize() == store.serialize()


def test_the_loader_is_found_by_name():
    # A worker started with "spawn" (or another machine) finds it by import.
    reducer = copyreg.dispatch_table[zc.GraphStore]
    loader, (blob,) = reducer(stores()["reduced"])
    assert (loader.__module__, loader.__qualname__) == ("zorbant._pickle", "load_store")
    assert loader is zorbant.load_store and blob == stores()["reduced"].serialize()


def stages_of(store):
    return store.nodes()[-1]["kind"], store.outputs()


def build_in_worker(n):
    g = zc.GraphStore()
    x = g.add_source("x")
    for _ in range(n):
        x = g.add_op("neg", [x])
    return g.reduce(outputs=[x])[0]


def test_process_pool_passes_stores_both_ways():
    store = stores()["reduced"]
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        assert list(pool.map(stages_of, [store, store])) == [stages_of(store)] * 2
        back = pool.submit(build_in_worker, 3).result()
    assert zorbant.same_graph(back, build_in_worker(3))

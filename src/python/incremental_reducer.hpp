// The Python class IncrementalReducer: one reducer state per object, behind
// a lock of its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "optimizer/incremental/fold_worker.hpp"
#include "optimizer/incremental/guarded_reducer.hpp"
#include "store/node_table.hpp"

namespace zorbant::py {

// A reducer and the step it may be folding on the worker. A step fixes its
// delta and hands the fold over; every later operation of the reducer first
// waits for that fold and collects it, so each sees exactly the state it
// would have seen had the step folded before returning.
struct SteppedReducer {
  GuardedReducer reducer;
  FoldWorker::Job job;
  // The delta of the fold on the worker, and a reference to the store it
  // reads, which keeps the store alive until the fold is collected. Both
  // are written only with the interpreter's lock held.
  TableView delta;
  PyObject* store = nullptr;
};

struct IncrementalReducerObject {
  PyObject_HEAD
  // Never null for a constructed object. Behind a pointer because the state's
  // index refers back to it and the worker to the whole, so it must never move.
  std::unique_ptr<SteppedReducer> reducer;
};

// The shared type object (see graph_store_type()).
PyTypeObject* incremental_reducer_type();

namespace incremental_reducer {

PyObject* step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* watermark(PyObject* self, PyObject* unused);
PyObject* total_work(PyObject* self, PyObject* unused);
PyObject* canonical_count(PyObject* self, PyObject* unused);
PyObject* finalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace incremental_reducer
}  // namespace zorbant::py

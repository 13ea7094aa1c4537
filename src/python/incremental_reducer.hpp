// The Python class IncrementalReducer: one reducer state per object, behind
// a lock of its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "optimizer/incremental/guarded_reducer.hpp"

namespace zorbant::py {

struct IncrementalReducerObject {
  PyObject_HEAD
  // Never null for a constructed object. Behind a pointer because the state's
  // index refers back to it, so it must never move.
  std::unique_ptr<GuardedReducer> reducer;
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

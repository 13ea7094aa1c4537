// The Python class IncrementalReducer: one reducer state per object, behind
// a lock of its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace zorbant::py {

// What an IncrementalReducer owns. Placeholder until the reducer state and
// its lock move in; kept behind a pointer so the object struct never changes.
struct ReducerCell {};

struct IncrementalReducerObject {
  PyObject_HEAD
  // Never null for a constructed object.
  std::unique_ptr<ReducerCell> cell;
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

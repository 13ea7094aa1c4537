// The Python class GraphStore: one interning store per object.
//
// The type and its method table live in graph_store.cpp; the method bodies
// live in one file per area (store_build_methods.cpp, store_blob_methods.cpp,
// store_view_methods.cpp, store_reduce_methods.cpp), each declared here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "python/pyref.hpp"
#include "store/store.hpp"

namespace zorbant::py {

struct GraphStoreObject {
  PyObject_HEAD
  // Never null for a constructed object; owned for the object's whole life.
  std::unique_ptr<Store> store;
};

// The shared type object, created on first call and kept for the life of
// the process. Borrowed; null with the error indicator set if creation failed.
PyTypeObject* graph_store_type();

// Whether `obj` is a GraphStore (the class can't be subclassed).
bool is_graph_store(PyObject* obj);

// The store of a GraphStore object; `obj` must be one (a method's self).
Store& store_of(PyObject* obj);

// A new GraphStore object that takes over a finished store (the blob reader
// and the reductions build stores and hand them to Python through this).
// Throws PythonError on failure.
PyRef wrap_store(std::unique_ptr<Store> store);

namespace graph_store {

// Methods with arguments use the fast calling convention with keywords,
// methods without arguments the no-argument convention.

// store_build_methods.cpp
PyObject* add_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* add_op(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* add_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* add_external(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* add_exchange(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* node_count(PyObject* self, PyObject* unused);
PyObject* outputs(PyObject* self, PyObject* unused);

// store_blob_methods.cpp (deserialize is static: `self` is always null)
PyObject* serialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* deserialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// store_view_methods.cpp
PyObject* nodes(PyObject* self, PyObject* unused);
PyObject* to_dot(PyObject* self, PyObject* unused);

// store_reduce_methods.cpp
PyObject* reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* reduce_incremental(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* reduction_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace graph_store
}  // namespace zorbant::py

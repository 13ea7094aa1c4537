// The node view: a new list with one new dict per node, in id order, built
// from a snapshot of the store. The store lock is held only while the
// node count and the marks are taken; every Python object is created
// afterwards, from the nodes read in place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/pyref.hpp"
#include "store/store.hpp"

namespace zorbant::py {

// Raises ValueError "unparseable stage member token " + the quoted key when
// a Stage member's key does not parse; no partial list is ever returned.
PyRef node_view(const Store& store);

}  // namespace zorbant::py

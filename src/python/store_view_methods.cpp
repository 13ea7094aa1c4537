// GraphStore methods that render a store: the node view and the DOT text.
#include "python/convert.hpp"
#include "python/graph_store.hpp"
#include "python/guard.hpp"

namespace zorbant::py::graph_store {

PyObject* nodes(PyObject* self, PyObject*) {
  return guard([&]() -> PyRef {
    (void)self;
    raise_not_implemented("not built yet");
  });
}

PyObject* to_dot(PyObject* self, PyObject*) {
  return guard([&]() -> PyRef {
    (void)self;
    raise_not_implemented("not built yet");
  });
}

}  // namespace zorbant::py::graph_store

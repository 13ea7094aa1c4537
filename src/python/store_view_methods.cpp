// GraphStore methods that render a store: the node view and the DOT text.
#include "python/convert.hpp"
#include "python/graph_store.hpp"
#include "python/guard.hpp"
#include "python/node_view.hpp"
#include "store/dot.hpp"

namespace zorbant::py::graph_store {

PyObject* nodes(PyObject* self, PyObject*) {
  return guard([&] { return node_view(store_of(self)); });
}

PyObject* to_dot(PyObject* self, PyObject*) {
  // The text is complete and the store lock released before the str exists.
  return guard([&] { return text_object(render_dot(store_of(self))); });
}

}  // namespace zorbant::py::graph_store

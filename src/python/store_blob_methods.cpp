// GraphStore methods of the durable form: serialize and the static deserialize.
#include "python/binder.hpp"
#include "python/convert.hpp"
#include "python/graph_store.hpp"
#include "python/guard.hpp"

namespace zorbant::py::graph_store {
namespace {

constexpr Signature kSerialize{"GraphStore.serialize()", {optional("outputs")}};
constexpr Signature kDeserialize{"GraphStore.deserialize()", {required("data")}};

}  // namespace

PyObject* serialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kSerialize, args, nargs, kwnames);
    (void)self;
    (void)a;
    raise_not_implemented("not built yet");
  });
}

PyObject* deserialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kDeserialize, args, nargs, kwnames);
    (void)a;
    raise_not_implemented("not built yet");
  });
}

}  // namespace zorbant::py::graph_store

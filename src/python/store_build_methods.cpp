// GraphStore methods that build a graph node by node and read back its size
// and output marks. Each converts its arguments completely (Python code may
// run: __index__ hooks, dict subclasses) before the one store call, so no
// Python code runs under the store lock and a failed call adds nothing.
#include <string>
#include <utility>

#include "python/binder.hpp"
#include "python/convert.hpp"
#include "python/graph_store.hpp"
#include "python/guard.hpp"
#include "python/payload_descriptor.hpp"

namespace zorbant::py::graph_store {
namespace {

constexpr Signature kAddSource{"GraphStore.add_source()", {required("name"), optional("params")}};
constexpr Signature kAddOp{"GraphStore.add_op()", {required("name"), required("inputs"), optional("params")}};
constexpr Signature kAddReduction{"GraphStore.add_reduction()",
                                  {required("name"), required("inputs"), optional("params")}};
constexpr Signature kAddExternal{"GraphStore.add_external()",
                                 {required("descriptor"), required("inputs"), optional("params")}};
constexpr Signature kAddExchange{"GraphStore.add_exchange()", {required("inputs"), optional("params")}};

PyRef intern_or_raise(PyObject* self, Node node) {
  return int_object(value_or_raise(store_of(self).intern(std::move(node))));
}

}  // namespace

PyObject* add_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kAddSource, args, nargs, kwnames);
    const std::string_view name = to_text(a[0]);
    ParamMap params = to_params(a[1]);
    auto id = store_of(self).intern(Node::source(std::string(name), std::move(params)));
    ensure(id.has_value(), "source has no inputs");
    return int_object(*id);
  });
}

PyObject* add_op(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kAddOp, args, nargs, kwnames);
    const std::string_view name = to_text(a[0]);
    std::vector<NodeId> inputs = to_id_list(a[1]);
    ParamMap params = to_params(a[2]);
    return intern_or_raise(self, Node::op(std::string(name), std::move(params), std::move(inputs)));
  });
}

PyObject* add_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kAddReduction, args, nargs, kwnames);
    const std::string_view name = to_text(a[0]);
    std::vector<NodeId> inputs = to_id_list(a[1]);
    ParamMap params = to_params(a[2]);
    return intern_or_raise(self, Node::reduction(std::string(name), std::move(params), std::move(inputs)));
  });
}

PyObject* add_external(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kAddExternal, args, nargs, kwnames);
    // Inputs before the descriptor: when both are wrong, the inputs error wins.
    std::vector<NodeId> inputs = to_id_list(a[1]);
    PayloadDescriptor descriptor = to_descriptor(a[0]);
    ParamMap params = to_params(a[2]);
    return intern_or_raise(self, Node::external(std::move(descriptor), std::move(params), std::move(inputs)));
  });
}

PyObject* add_exchange(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kAddExchange, args, nargs, kwnames);
    std::vector<NodeId> inputs = to_id_list(a[0]);
    ParamMap params = to_params(a[1]);
    return intern_or_raise(self, Node::exchange(std::move(params), std::move(inputs)));
  });
}

PyObject* node_count(PyObject* self, PyObject*) {
  return guard([&] { return int_object(store_of(self).node_count()); });
}

PyObject* outputs(PyObject* self, PyObject*) {
  return guard([&] { return id_list_object(store_of(self).outputs()); });
}

}  // namespace zorbant::py::graph_store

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

constexpr std::size_t kSourceName = kAddSource.index_of("name");
constexpr std::size_t kSourceParams = kAddSource.index_of("params");

// Op and Reduction share one reader, so their lists must agree.
constexpr std::size_t kNamedName = kAddOp.index_of("name");
constexpr std::size_t kNamedInputs = kAddOp.index_of("inputs");
constexpr std::size_t kNamedParams = kAddOp.index_of("params");
static_assert(kAddReduction.index_of("name") == kNamedName && kAddReduction.index_of("inputs") == kNamedInputs &&
              kAddReduction.index_of("params") == kNamedParams && kAddReduction.size() == kAddOp.size());

constexpr std::size_t kExternalDescriptor = kAddExternal.index_of("descriptor");
constexpr std::size_t kExternalInputs = kAddExternal.index_of("inputs");
constexpr std::size_t kExternalParams = kAddExternal.index_of("params");

constexpr std::size_t kExchangeInputs = kAddExchange.index_of("inputs");
constexpr std::size_t kExchangeParams = kAddExchange.index_of("params");

// Every argument is converted into views and small buffers on the stack;
// the node's bytes are copied only into the store, and only when it is new.
PyRef intern_or_raise(PyObject* self, const NodeDraft& draft) {
  return int_object(value_or_raise(store_of(self).intern(draft)));
}

}  // namespace

PyObject* add_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kAddSource, args, nargs, kwnames);
    NodeDraft draft;
    draft.node_kind = NodeKind::Source;
    draft.name_text = to_text(a[kSourceName]);
    Params params;
    to_params(a[kSourceParams], params);
    draft.param_views = params.entries();
    return intern_or_raise(self, draft);
  });
}

namespace {

// Op and Reduction: a name, inputs, params.
PyRef add_named(PyObject* self, NodeKind kind, const Bound& a) {
  NodeDraft draft;
  draft.node_kind = kind;
  draft.name_text = to_text(a[kNamedName]);
  IdList inputs;
  to_id_list(a[kNamedInputs], inputs);
  Params params;
  to_params(a[kNamedParams], params);
  draft.input_ids = inputs;
  draft.param_views = params.entries();
  return intern_or_raise(self, draft);
}

}  // namespace

PyObject* add_op(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] { return add_named(self, NodeKind::Op, bind(kAddOp, args, nargs, kwnames)); });
}

PyObject* add_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] { return add_named(self, NodeKind::Reduction, bind(kAddReduction, args, nargs, kwnames)); });
}

PyObject* add_external(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kAddExternal, args, nargs, kwnames);
    // Inputs before the descriptor: when both are wrong, the inputs error wins.
    IdList inputs;
    to_id_list(a[kExternalInputs], inputs);
    const PayloadDescriptor descriptor = to_descriptor(a[kExternalDescriptor]);
    Params params;
    to_params(a[kExternalParams], params);
    NodeDraft draft;
    draft.node_kind = NodeKind::External;
    draft.descriptor_texts = DescriptorView::of(descriptor);
    draft.input_ids = inputs;
    draft.param_views = params.entries();
    return intern_or_raise(self, draft);
  });
}

PyObject* add_exchange(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kAddExchange, args, nargs, kwnames);
    IdList inputs;
    to_id_list(a[kExchangeInputs], inputs);
    Params params;
    to_params(a[kExchangeParams], params);
    NodeDraft draft;
    draft.node_kind = NodeKind::Exchange;
    draft.input_ids = inputs;
    draft.param_views = params.entries();
    return intern_or_raise(self, draft);
  });
}

PyObject* node_count(PyObject* self, PyObject*) {
  return guard([&] { return int_object(store_of(self).node_count()); });
}

PyObject* outputs(PyObject* self, PyObject*) {
  return guard([&] { return id_list_object(store_of(self).outputs()); });
}

}  // namespace zorbant::py::graph_store

// GraphStore methods of the durable form: serialize and the static deserialize.
#include "ir_blob/blob_reader.hpp"
#include "ir_blob/store_blob.hpp"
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
    const std::optional<std::vector<NodeId>> outputs = to_optional_id_list(a[0]);
    // An output id that names no node, or a store too large for the
    // format's 32-bit fields: ValueError, nothing written.
    auto blob = serialize_store(store_of(self), outputs);
    if (!blob) raise_value_error(message(blob.error()));
    return checked(PyBytes_FromStringAndSize(blob->data(), static_cast<Py_ssize_t>(blob->size())));
  });
}

PyObject* deserialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kDeserialize, args, nargs, kwnames);
    const std::span<const std::uint8_t> data = to_bytes(a[0]);
    auto store = decode_blob(data);
    if (!store) raise_value_error(store.error().message());
    return wrap_store(std::move(store).value());
  });
}

}  // namespace zorbant::py::graph_store

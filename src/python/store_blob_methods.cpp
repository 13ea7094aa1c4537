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

constexpr std::size_t kSerializeOutputs = kSerialize.index_of("outputs");
constexpr std::size_t kDeserializeData = kDeserialize.index_of("data");

}  // namespace

PyObject* serialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kSerialize, args, nargs, kwnames);
    const std::optional<std::vector<NodeId>> outputs = to_optional_id_list(a[kSerializeOutputs]);
    // The blob is written straight into the new bytes object, which is
    // created between the two holdings of the store lock, never under it.
    PyRef result;
    auto written = serialize_store_into(store_of(self), outputs, [&](std::size_t size) {
      result = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
      return std::span<char>(PyBytes_AS_STRING(result.get()), size);
    });
    // An output id that names no node, or a store too large for the
    // format's 32-bit fields: ValueError, nothing written.
    if (!written) raise_value_error(message(written.error()));
    return result;
  });
}

PyObject* deserialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kDeserialize, args, nargs, kwnames);
    const std::span<const std::uint8_t> data = to_bytes(a[kDeserializeData]);
    auto store = decode_blob(data);
    if (!store) raise_value_error(store.error().message());
    return wrap_store(std::move(store).value());
  });
}

}  // namespace zorbant::py::graph_store

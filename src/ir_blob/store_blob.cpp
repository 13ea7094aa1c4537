#include "ir_blob/store_blob.hpp"

#include "ir_blob/blob_writer.hpp"

namespace zorbant {

std::string message(const SerializeError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

Expected<Ok, SerializeError> serialize_store_into(const Store& store, const std::optional<std::vector<NodeId>>& outputs,
                                                  const BlobAllocator& allocate) {
  // The lock is held only to take the count and the marks; the nodes below
  // the count never change, so they are sized and written in place.
  const Snapshot snapshot = store.snapshot();
  const auto written = chosen_outputs(snapshot, id_span(outputs));
  if (!written) return Unexpected{SerializeError{written.error()}};
  auto size = blob_size(snapshot.nodes, *written);
  if (!size) return Unexpected{SerializeError{std::move(size).error()}};

  const std::span<char> out = allocate(*size);
  ensure(out.size() == *size, "blob allocator returned the wrong size");
  write_blob(snapshot.nodes, *written, out);
  return Ok{};
}

Expected<std::string, SerializeError> serialize_store(const Store& store,
                                                      const std::optional<std::vector<NodeId>>& outputs) {
  std::string blob;
  auto written = serialize_store_into(store, outputs, [&](std::size_t size) {
    blob.resize(size);
    return std::span<char>(blob);
  });
  if (!written) return Unexpected{std::move(written).error()};
  return blob;
}

}  // namespace zorbant

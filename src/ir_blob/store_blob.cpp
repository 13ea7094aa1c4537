#include "ir_blob/store_blob.hpp"

#include "ir_blob/blob_writer.hpp"

namespace zorbant {

std::string message(const SerializeError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

Expected<Ok, SerializeError> serialize_store_into(const Store& store, const std::optional<std::vector<NodeId>>& outputs,
                                                  const BlobAllocator& allocate) {
  struct Plan {
    std::size_t node_count;
    std::vector<NodeId> marks;  // only when writing the stored marks
    std::size_t size;
  };
  auto plan = store.read_locked(
      [&](std::span<const Node> nodes, std::span<const NodeId> marks) -> Expected<Plan, SerializeError> {
        if (outputs) {
          for (NodeId id : *outputs) {
            if (id >= nodes.size()) return Unexpected{SerializeError{BadNodeId{id}}};
          }
        }
        const std::span<const NodeId> written = outputs ? std::span<const NodeId>(*outputs) : marks;
        auto size = blob_size(nodes, written);
        if (!size) return Unexpected{SerializeError{std::move(size).error()}};
        return Plan{nodes.size(), outputs ? std::vector<NodeId>{} : std::vector<NodeId>(marks.begin(), marks.end()),
                    *size};
      });
  if (!plan) return Unexpected{std::move(plan).error()};

  const std::span<char> out = allocate(plan->size);
  ensure(out.size() == plan->size, "blob allocator returned the wrong size");
  const std::span<const NodeId> written = outputs ? std::span<const NodeId>(*outputs) : plan->marks;
  store.read_locked([&](std::span<const Node> nodes, std::span<const NodeId>) {
    ensure(nodes.size() >= plan->node_count, "store shrank while being serialized");
    write_blob(nodes.first(plan->node_count), written, out);
  });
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

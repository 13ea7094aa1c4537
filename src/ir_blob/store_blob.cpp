#include "ir_blob/store_blob.hpp"

#include "ir_blob/blob_writer.hpp"

namespace zorbant {

std::string message(const SerializeError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

namespace {

Expected<std::string, SerializeError> encode(std::span<const Node> nodes, std::span<const NodeId> outputs) {
  auto blob = encode_blob(nodes, outputs);
  if (!blob) return Unexpected{SerializeError{std::move(blob).error()}};
  return std::move(blob).value();
}

}  // namespace

Expected<std::string, SerializeError> serialize_store(const Store& store,
                                                      const std::optional<std::vector<NodeId>>& outputs) {
  if (!outputs) {
    // Nodes and marks under one holding of the lock: the marks are valid
    // ids of that very node list.
    const Snapshot snap = store.snapshot();
    return encode(snap.nodes, snap.outputs);
  }
  const std::uint64_t count = store.node_count();
  for (NodeId id : *outputs) {
    if (id >= count) return Unexpected{SerializeError{BadNodeId{id}}};
  }
  const std::vector<Node> nodes = store.nodes();
  return encode(nodes, *outputs);
}

}  // namespace zorbant

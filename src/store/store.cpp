#include "store/store.hpp"

#include <algorithm>

namespace zorbant {

// Every section below only reads or copies, or (intern, mark_output) rolls
// its change back when an allocation fails, so running out of memory never
// poisons the store.

Expected<NodeId, BadNodeId> Store::intern(Node node) {
  return mutex_.with_lock([&]() -> Expected<NodeId, BadNodeId> {
    const NodeId count = table_.size();
    for (NodeId input : node.inputs()) {
      if (input >= count) return Unexpected{BadNodeId{input}};
    }
    const std::uint64_t h = table_.hash(node);
    if (const std::uint64_t* found = table_.find(node, h)) return *found;
    return table_.insert(std::move(node), h);
  });
}

std::uint64_t Store::node_count() const {
  return mutex_.with_lock([&] { return table_.size(); });
}

Expected<Ok, BadNodeId> Store::mark_output(NodeId id) {
  return mutex_.with_lock([&]() -> Expected<Ok, BadNodeId> {
    if (id >= table_.size()) return Unexpected{BadNodeId{id}};
    if (marked_.contains(id)) return Ok{};
    // Geometric growth: reserving one more slot per mark would copy the
    // whole list on every mark, quadratic for a blob with many outputs.
    // A failed insert leaves only the spare room behind.
    NodeTable::reserve_one_more(outputs_);
    marked_.insert(id);
    outputs_.push_back(id);  // cannot throw after the reserve
    return Ok{};
  });
}

std::vector<NodeId> Store::outputs() const {
  return mutex_.with_lock([&] { return outputs_; });
}

Snapshot Store::snapshot() const {
  return mutex_.with_lock([&] {
    const auto nodes = table_.nodes();
    return Snapshot{{nodes.begin(), nodes.end()}, outputs_};
  });
}

std::vector<Node> Store::nodes() const {
  return mutex_.with_lock([&] {
    const auto nodes = table_.nodes();
    return std::vector<Node>(nodes.begin(), nodes.end());
  });
}

std::vector<Node> Store::nodes_since(std::uint64_t watermark) const {
  return mutex_.with_lock([&] {
    const auto nodes = table_.nodes();
    return std::vector<Node>(
        nodes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(watermark, nodes.size())), nodes.end());
  });
}

}  // namespace zorbant

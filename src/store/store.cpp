#include "store/store.hpp"

#include <algorithm>

namespace zorbant {

Store::Store() : seed_(random_hash_seed()), index_(0, IndexHash{this}, IndexEq{this}) {}

Expected<NodeId, BadNodeId> Store::intern(Node node) {
  PoisonMutex::Guard guard(mutex_);
  const NodeId count = nodes_.size();
  for (NodeId input : node.inputs()) {
    if (input >= count) return Unexpected{BadNodeId{input}};
  }
  const std::uint64_t h = hash_node(node, seed_);
  if (auto it = index_.find(Probe{&node, h}); it != index_.end()) return *it;

  // Reserve everything first, so that running out of memory leaves the node
  // list, the hash cache and the index exactly as they were.
  if (nodes_.size() == nodes_.capacity()) nodes_.reserve(std::max<std::size_t>(16, nodes_.size() * 2));
  if (hashes_.size() == hashes_.capacity()) hashes_.reserve(nodes_.capacity());
  nodes_.push_back(std::move(node));
  hashes_.push_back(h);
  try {
    index_.insert(count);
  } catch (...) {
    nodes_.pop_back();
    hashes_.pop_back();
    throw;
  }
  return count;
}

std::uint64_t Store::node_count() const {
  PoisonMutex::Guard guard(mutex_);
  return nodes_.size();
}

Expected<Ok, BadNodeId> Store::mark_output(NodeId id) {
  PoisonMutex::Guard guard(mutex_);
  if (id >= nodes_.size()) return Unexpected{BadNodeId{id}};
  if (marked_.contains(id)) return Ok{};
  // Geometric growth: reserving one more slot per mark would copy the
  // whole list on every mark, quadratic for a blob with many outputs.
  if (outputs_.size() == outputs_.capacity()) outputs_.reserve(std::max<std::size_t>(16, outputs_.size() * 2));
  marked_.insert(id);
  outputs_.push_back(id);  // cannot throw after the reserve
  return Ok{};
}

std::vector<NodeId> Store::outputs() const {
  PoisonMutex::Guard guard(mutex_);
  return outputs_;
}

Snapshot Store::snapshot() const {
  PoisonMutex::Guard guard(mutex_);
  return Snapshot{nodes_, outputs_};
}

std::vector<Node> Store::nodes() const {
  PoisonMutex::Guard guard(mutex_);
  return nodes_;
}

std::vector<Node> Store::nodes_since(std::uint64_t watermark) const {
  PoisonMutex::Guard guard(mutex_);
  const std::size_t from = std::min<std::uint64_t>(watermark, nodes_.size());
  return std::vector<Node>(nodes_.begin() + static_cast<std::ptrdiff_t>(from), nodes_.end());
}

}  // namespace zorbant

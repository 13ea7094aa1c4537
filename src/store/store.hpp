// The interning graph store: an append-only node list in which every node
// appears once, plus the output marks, all behind one poisonable lock.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "store/errors.hpp"
#include "store/node.hpp"
#include "store/node_table.hpp"
#include "store/poison_mutex.hpp"

namespace zorbant {

inline constexpr const char* kStorePoisonedText =
    "zorbant-core store mutex poisoned: an earlier operation failed while holding the lock";

struct Snapshot {
  std::vector<Node> nodes;
  std::vector<NodeId> outputs;
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The id of the node, new or existing; `BadNodeId` for the first input
  // (in input order) that names no node, leaving the store unchanged.
  Expected<NodeId, BadNodeId> intern(Node node);

  std::uint64_t node_count() const;

  // Marks keep the order of first marking; marking twice changes nothing.
  Expected<Ok, BadNodeId> mark_output(NodeId id);
  std::vector<NodeId> outputs() const;

  Snapshot snapshot() const;
  std::vector<Node> nodes() const;
  // Copies of the nodes from min(watermark, count) to the end.
  std::vector<Node> nodes_since(std::uint64_t watermark) const;

  // Runs `fn(nodes, outputs)` with the lock held, for readers that must see
  // one consistent state without copying it (the DOT text). `fn` must not
  // call back into this store or into Python.
  template <class F>
  decltype(auto) read_locked(F&& fn) const {
    return mutex_.with_lock(
        [&]() -> decltype(auto) { return std::forward<F>(fn)(table_.nodes(), std::span<const NodeId>(outputs_)); });
  }

 private:
  mutable PoisonMutex mutex_{kStorePoisonedText};
  NodeTable table_;
  std::vector<NodeId> outputs_;
  boost::unordered_flat_set<NodeId> marked_;
};

}  // namespace zorbant

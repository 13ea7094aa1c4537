#include "optimizer/incremental/reducer_state.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "optimizer/keys/keys.hpp"
#include "optimizer/keys/rule_keys.hpp"

namespace zorbant {

namespace {

// Every identity key names `add` or `mul` with exactly two parameters; this
// rules out almost every node before any key text is built.
bool may_be_identity(const Node& node) noexcept {
  const std::string& name = node.name();
  return node.inputs().size() == 1 && node.params().size() == 2 && (name == "add" || name == "mul");
}

bool is_commutative_pair(const Node& node) noexcept {
  return node.inputs().size() == 2 && node.params().empty() && is_commutative_op_name(node.name());
}

}  // namespace

template <class F>
decltype(auto) ReducerState::undo_on_bad_alloc(F&& fn) {
  // The canonical form and `remap_` only grow, so the sizes on entry are
  // all it takes to go back.
  const Checkpoint entry{remap_.size(), canonical_.size(), total_work_};
  try {
    return std::forward<F>(fn)();
  } catch (const std::bad_alloc&) {
    remap_.resize(entry.consumed);  // shrinking never allocates
    canonical_.truncate(entry.canonical);
    total_work_ = entry.total_work;
    throw;
  }
}

Expected<Ok, BadNodeId> ReducerState::fold(Node node) {
  const std::uint64_t consumed = remap_.size();
  std::vector<std::uint64_t> mapped;
  mapped.reserve(node.inputs().size());
  for (const NodeId id : node.inputs()) {
    if (id >= consumed) return Unexpected{BadNodeId{id}};
    mapped.push_back(remap_[id]);
  }
  Node folded = std::move(node).with_inputs(std::move(mapped));

  // Reserved first: once the node has a position, recording it cannot fail,
  // so `remap_` never lags behind what the fold added.
  NodeTable::reserve_one_more(remap_);
  remap_.push_back(position_of(std::move(folded)));
  return Ok{};
}

std::uint64_t ReducerState::position_of(Node folded) {
  if (folded.is_op()) {
    if (may_be_identity(folded) && is_identity_key(operation_key(folded))) return folded.inputs()[0];
    if (is_commutative_pair(folded)) {
      const std::uint64_t hash = canonical_.hash(folded);
      if (const std::uint64_t* found = canonical_.find(folded, hash)) return *found;
      const std::uint64_t a = folded.inputs()[0], b = folded.inputs()[1];
      if (a != b) {
        const Node swapped = folded.with_inputs({b, a});
        if (const std::uint64_t* found = canonical_.find(swapped, canonical_.hash(swapped))) return *found;
      }
      // Only the order as given is entered; a later arrival with swapped
      // inputs finds it through the second look-up above.
      return canonical_.insert(std::move(folded), hash);
    }
  }
  const std::uint64_t hash = canonical_.hash(folded);
  if (const std::uint64_t* found = canonical_.find(folded, hash)) return *found;
  return canonical_.insert(std::move(folded), hash);
}

Expected<std::uint64_t, BadNodeId> ReducerState::consume(std::vector<Node> delta) {
  return undo_on_bad_alloc([&]() -> Expected<std::uint64_t, BadNodeId> {
    for (Node& node : delta) {
      if (auto folded = fold(std::move(node)); !folded) return Unexpected{folded.error()};
    }
    total_work_ += delta.size();
    return static_cast<std::uint64_t>(delta.size());
  });
}

// The store lock is held only while the delta is copied, never while folding.
Expected<std::uint64_t, BadNodeId> ReducerState::step(const Store& store) {
  return consume(store.nodes_since(remap_.size()));
}

Expected<ReductionResult, BadNodeId> ReducerState::finalize(const Store& store, std::span<const NodeId> outputs,
                                                            bool maximal_fusion, const RewriteEngine& engine) {
  // A reduction that runs out of memory takes back the delta it consumed.
  return undo_on_bad_alloc([&]() -> Expected<ReductionResult, BadNodeId> {
    if (auto consumed = step(store); !consumed) return Unexpected{consumed.error()};
    std::vector<NodeId> mapped;
    mapped.reserve(outputs.size());
    for (const NodeId id : outputs) {
      if (id >= remap_.size()) return Unexpected{BadNodeId{id}};
      mapped.push_back(remap_[id]);
    }
    return reduce_graph(canonical_.nodes(), mapped, engine, maximal_fusion);
  });
}

}  // namespace zorbant

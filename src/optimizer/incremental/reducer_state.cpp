#include "optimizer/incremental/reducer_state.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "optimizer/keys/keys.hpp"
#include "optimizer/keys/rule_keys.hpp"

namespace zorbant {

namespace {

// Every identity key names `add` or `mul` with exactly two parameters; this
// rules out almost every node before any key text is built.
template <class N>
bool may_be_identity(const N& node) noexcept {
  const std::string_view name = node.name();
  return node.inputs().size() == 1 && node.params().size() == 2 && (name == "add" || name == "mul");
}

template <class N>
bool is_commutative_pair(const N& node) noexcept {
  return node.inputs().size() == 2 && node.params().empty() && is_commutative_op_name(node.name());
}

// A full canonical form is an internal failure: it never holds more nodes
// than the store it folds, and a store refuses to grow past the same limit.
std::uint64_t inserted(Expected<std::uint64_t, TableFull> pos) {
  if (!pos) internal_failure("the canonical form outgrew its store: " + pos.error().message());
  return *pos;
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

template <class N>
Expected<Ok, BadNodeId> ReducerState::fold(const N& node) {
  const std::uint64_t consumed = remap_.size();
  mapped_.clear();
  for (const NodeId id : node.inputs()) {
    if (id >= consumed) return Unexpected{BadNodeId{id}};
    mapped_.push_back(remap_[id]);
  }
  // Reserved first: once the node has a position, recording it cannot fail,
  // so `remap_` never lags behind what the fold added.
  if (remap_.size() == remap_.capacity()) remap_.reserve(remap_.size() < 8 ? 16 : remap_.size() * 2);
  remap_.push_back(position_of(node));
  return Ok{};
}

template <class N>
void ReducerState::encode(const N& node) {
  std::optional<TableFull> full;
  if constexpr (std::is_same_v<N, NodeRef>) {
    // A store node's texts are translated to the canonical form's once per
    // text, not hashed and looked up again for every node.
    full = canonical_.encode_from(*node.table(), node.position(), mapped_, store_ids_, encoded_);
  } else {
    full = canonical_.stage(draft_.with_inputs(node, mapped_), encoded_);
  }
  if (full) internal_failure("the canonical form outgrew its store: " + full->message());
}

template <class N>
std::uint64_t ReducerState::position_of(const N& node) {
  if (node.kind() == NodeKind::Op) {
    if (may_be_identity(node) && is_identity_key(operation_key(draft_.with_inputs(node, mapped_)))) return mapped_[0];
    if (is_commutative_pair(node)) {
      encode(node);
      if (const auto found = canonical_.find(encoded_)) return *found;
      if (mapped_[0] != mapped_[1]) {
        canonical_.swap_inputs(encoded_);
        if (const auto found = canonical_.find(encoded_)) return *found;
        canonical_.swap_inputs(encoded_);
      }
      // Only the order as given is entered; a later arrival with swapped
      // inputs finds it through the second look-up above.
      return inserted(canonical_.insert(encoded_));
    }
  }
  encode(node);
  return inserted(canonical_.intern(encoded_));
}

template <class Nodes>
Expected<std::uint64_t, BadNodeId> ReducerState::consume_all(const Nodes& delta) {
  return undo_on_bad_alloc([&]() -> Expected<std::uint64_t, BadNodeId> {
    for (std::size_t i = 0; i < delta.size(); ++i) {
      if (auto folded = fold(delta[i]); !folded) return Unexpected{folded.error()};
    }
    total_work_ += delta.size();
    return static_cast<std::uint64_t>(delta.size());
  });
}

Expected<std::uint64_t, BadNodeId> ReducerState::consume(std::vector<Node> delta) {
  return consume_all(std::span<const Node>(delta));
}

// The store lock is held only while the count is read; the delta is folded
// in place, without it.
Expected<std::uint64_t, BadNodeId> ReducerState::step(const Store& store) {
  return consume_all(store.nodes_since(remap_.size()));
}

template <class Reduce>
auto ReducerState::finish(const Store& store, std::span<const NodeId> outputs, Reduce&& reduce) {
  using Result = Expected<decltype(reduce(canonical_.nodes(), std::span<const NodeId>())), BadNodeId>;
  // A reduction that runs out of memory takes back the delta it consumed.
  return undo_on_bad_alloc([&]() -> Result {
    if (auto consumed = step(store); !consumed) return Unexpected{consumed.error()};
    std::vector<NodeId> mapped;
    mapped.reserve(outputs.size());
    for (const NodeId id : outputs) {
      if (id >= remap_.size()) return Unexpected{BadNodeId{id}};
      mapped.push_back(remap_[id]);
    }
    return reduce(canonical_.nodes(), std::span<const NodeId>(mapped));
  });
}

Expected<ReductionResult, BadNodeId> ReducerState::finalize(const Store& store, std::span<const NodeId> outputs,
                                                            bool maximal_fusion, const RewriteEngine& engine) {
  return finish(store, outputs, [&](const TableView& nodes, std::span<const NodeId> mapped) {
    return reduce_graph(nodes, mapped, engine, maximal_fusion);
  });
}

Expected<ReducedStore, BadNodeId> ReducerState::finalize_to_store(const Store& store, std::span<const NodeId> outputs,
                                                                  bool maximal_fusion, const RewriteEngine& engine) {
  return finish(store, outputs, [&](const TableView& nodes, std::span<const NodeId> mapped) {
    return reduce_graph_to_store(nodes, mapped, engine, maximal_fusion);
  });
}

}  // namespace zorbant

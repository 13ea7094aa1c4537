// The incremental reducer's state: a canonical form of one store's graph,
// kept up to date by folding each newly appended store node into it once.
//
// Folding applies, bottom-up and at insertion time, exactly the equalities
// the rewrite engine proves for a single node whose inputs are already
// canonical: an identity operation is its input, a commutative operation
// equals its swapped copy, and equal nodes are one node. Because the inputs
// of a folded node are canonical positions that never change afterwards, no
// decision is ever revisited, and the result does not depend on how the
// store's nodes were split into steps.
//
// The state is not synchronised; its owner serialises every call (the
// Python object holds it behind its own lock).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/mod/pipeline.hpp"
#include "store/errors.hpp"
#include "store/node.hpp"
#include "store/node_fields.hpp"
#include "store/node_table.hpp"
#include "store/store.hpp"

namespace zorbant {

class ReducerState {
 public:
  ReducerState() = default;
  // The index refers back to this object, so it stays where it was built.
  ReducerState(const ReducerState&) = delete;
  ReducerState& operator=(const ReducerState&) = delete;

  // Folds the store's nodes from the watermark to its end and returns how
  // many there were. On `BadNodeId` the nodes folded before the failing one
  // stay consumed, and `total_work` does not grow. If memory runs out, the
  // state is left exactly as it was (so do `consume` and `finalize`).
  Expected<std::uint64_t, BadNodeId> step(const Store& store);

  // Folds `delta` as the continuation of the nodes consumed so far: the
  // node at index i is taken as store node `watermark() + i`, so its inputs
  // must name nodes already consumed. `step` calls it on the store's delta.
  Expected<std::uint64_t, BadNodeId> consume(std::vector<Node> delta);

  // Consumes the remaining delta as `step` does, maps `outputs` (store ids,
  // order and repeats kept) through the fold, and reduces the canonical form.
  Expected<ReductionResult, BadNodeId> finalize(const Store& store, std::span<const NodeId> outputs,
                                                bool maximal_fusion, const RewriteEngine& engine);
  // The same, building the reduced store as the reduction emits it (what
  // `from_reduction` of `finalize`'s result gives).
  Expected<ReducedStore, BadNodeId> finalize_to_store(const Store& store, std::span<const NodeId> outputs,
                                                      bool maximal_fusion, const RewriteEngine& engine);

  // Store nodes consumed so far.
  std::uint64_t watermark() const noexcept { return remap_.size(); }
  // Nodes consumed by completed steps.
  std::uint64_t total_work() const noexcept { return total_work_; }
  std::uint64_t canonical_count() const noexcept { return canonical_.size(); }

  // The canonical form, in order of first arrival; inputs are positions in it.
  TableView canonical() const noexcept { return canonical_.nodes(); }
  // Entry i: the canonical position that store node i folded into.
  std::span<const std::uint64_t> remap() const noexcept { return remap_; }

 private:
  struct Checkpoint {
    std::uint64_t consumed;
    std::uint64_t canonical;
    std::uint64_t total_work;
  };
  // Runs `fn()`; if it runs out of memory, undoes every fold it made first.
  template <class F>
  decltype(auto) undo_on_bad_alloc(F&& fn);

  // Consumes the remaining delta, maps `outputs` and hands the canonical
  // form and the mapped outputs to `reduce`.
  template <class Reduce>
  auto finish(const Store& store, std::span<const NodeId> outputs, Reduce&& reduce);

  template <class Nodes>
  Expected<std::uint64_t, BadNodeId> consume_all(const Nodes& delta);
  // Folds one store node whose inputs are store ids; appends its position
  // to `remap_`, or reports the first input not yet consumed.
  template <class N>
  Expected<Ok, BadNodeId> fold(const N& node);
  // Where a store node belongs once its inputs are the canonical positions
  // in `mapped_`; enters it into the canonical form if nothing there equals it.
  template <class N>
  std::uint64_t position_of(const N& node);
  // The node with inputs `mapped_`, encoded for the canonical form into `encoded_`.
  template <class N>
  void encode(const N& node);

  NodeTable canonical_;
  std::vector<std::uint64_t> remap_;
  std::uint64_t total_work_ = 0;
  // Reused from node to node, so that folding allocates only while they grow.
  std::vector<NodeId> mapped_;
  DraftBuffer draft_;
  NodeTable::Encoded encoded_;
  // The store's text and descriptor ids as the canonical form's.
  NodeTable::IdMap store_ids_;
};

}  // namespace zorbant

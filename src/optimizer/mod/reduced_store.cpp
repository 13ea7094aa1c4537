/*
 * Reduces the graph held in a store into a new store, and also builds such a store from a node
 * list that fusion has already emitted. The reducing calls share one path: take a snapshot, choose
 * the outputs from it, then run the pipeline on that same snapshot, so a bad output id returns as
 * an error before any reduction starts. `from_reduction` interns the list front to back and keeps
 * a map from list position to store id, which later inputs and the outputs are translated through.
 */
#include "optimizer/mod/reduced_store.hpp"

#include <string>
#include <vector>

#include "optimizer/mod/phase_clock.hpp"
#include "store/errors.hpp"

namespace zorbant {

Expected<ReducedStore, BadNodeId> reduce_for_outputs(const Store& store,
                                                     std::optional<std::span<const NodeId>> outputs,
                                                     const RewriteEngine& engine, bool maximal_fusion,
                                                     ReductionTimings* timings, Interrupt* interrupt) {
  PhaseClock clock(timings);
  const Snapshot snapshot = store.snapshot();
  // The pipeline starts a clock of its own, so the time spent choosing outputs after this lap is
  // charged to no phase.
  clock.lap(&PhaseTimes::copy);
  const auto chosen = chosen_outputs(snapshot, outputs);
  if (!chosen) return Unexpected{chosen.error()};
  check_interrupt(interrupt);
  return reduce_graph_to_store(snapshot.nodes, *chosen, engine, maximal_fusion, timings, interrupt);
}

ReducedStore reduce_marked(const Store& store, const RewriteEngine& engine, bool maximal_fusion,
                           ReductionTimings* timings, Interrupt* interrupt) {
  return reduce_for_outputs(store, std::nullopt, engine, maximal_fusion, timings, interrupt).value();
}

Expected<ReducedStore, BadNodeId> reduce_outputs(const Store& store, std::span<const NodeId> outputs,
                                                 const RewriteEngine& engine, bool maximal_fusion,
                                                 ReductionTimings* timings, Interrupt* interrupt) {
  return reduce_for_outputs(store, outputs, engine, maximal_fusion, timings, interrupt);
}

// The new store is this call's own until it returns, and its lock is taken
// only inside each `intern`, so polling between nodes holds no lock.
ReducedStore from_reduction(ReductionResult result, ReductionTimings* timings, Interrupt* interrupt,
                            PipelineRecord* record) {
  check_interrupt(interrupt);
  PhaseClock clock(timings);
  auto store = std::make_unique<Store>();
  std::vector<NodeId> new_id;
  new_id.reserve(result.nodes.size());
  // While every node has so far got its own position as id, inputs need no
  // renumbering and the node moves into the store as it is.
  bool identity = true;
  DraftBuffer draft;
  std::vector<NodeId> inputs;
  for (std::size_t pos = 0; pos < result.nodes.size(); ++pos) {
    poll_interrupt(interrupt);
    const Node& node = result.nodes[pos];
    // `new_id` holds exactly `pos` entries here, so this bound both enforces the order and makes
    // the lookups below valid: node 3 may use positions 0 to 2.
    for (const NodeId p : node.inputs()) {
      if (p >= new_id.size()) {
        internal_failure("reduced graph references only earlier nodes: node " + std::to_string(pos) +
                         " uses position " + std::to_string(p));
      }
    }
    const Expected<NodeId, InternError> id = [&] {
      if (identity) return store->intern(draft.of(node));
      inputs.clear();
      for (const NodeId p : node.inputs()) inputs.push_back(new_id[p]);
      return store->intern(draft.with_inputs(node, inputs));
    }();
    if (!id.has_value()) {
      // A reduced graph is never larger than the one it came from.
      ensure(!id.error().full, "a reduced graph fits a table: " + id.error().message());
      internal_failure("reduced graph references only earlier nodes: " + id.error().message());
    }
    // If the node at position 2 equals the one at 1, it gets id 1, and a new node at position 3
    // then gets id 2. Ids lag behind positions from there on, so the flag never turns back.
    if (*id != pos) identity = false;
    new_id.push_back(*id);
  }
  // When every id equals its position, the record's map is left untouched.
  if (record != nullptr && !identity) record->reduced_id_of.assign(new_id.begin(), new_id.end());
  for (const std::uint64_t o : result.outputs) {
    if (o >= new_id.size()) {
      internal_failure("reduced output is valid: position " + std::to_string(o) + " of " +
                       std::to_string(new_id.size()));
    }
    const Expected<Ok, BadNodeId> marked = store->mark_output(new_id[o]);
    if (!marked.has_value()) internal_failure("reduced output is valid: " + marked.error().message());
  }
  // The report still counts emitted nodes, so `reduced_nodes` can exceed the store's size when
  // equal nodes were merged.
  ReducedStore reduced{std::move(store), result.report};
  clock.lap(&PhaseTimes::build);
  return reduced;
}

}  // namespace zorbant

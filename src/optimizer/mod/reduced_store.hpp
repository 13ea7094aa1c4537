// Store-level reductions: take a snapshot of a store, run the pipeline on it
// in place, build a new store.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "optimizer/mod/pipeline.hpp"
#include "store/store.hpp"

namespace zorbant {

// The store's lock is held only while its node count (and marks) are read;
// the nodes below the count are read in place, and the reduction and the
// building of the new store run without the lock. `timings`, when given,
// receives the time of each phase; `interrupt`, when given, is checked and
// polled only outside the store's lock.
//
// Reduces against `outputs` when there is a list, else against the marks;
// `BadNodeId` for the first listed output, in list order, that names no node
// of the snapshot, and nothing is reduced then.
Expected<ReducedStore, BadNodeId> reduce_for_outputs(const Store& store,
                                                     std::optional<std::span<const NodeId>> outputs,
                                                     const RewriteEngine& engine, bool maximal_fusion,
                                                     ReductionTimings* timings = nullptr,
                                                     Interrupt* interrupt = nullptr);
ReducedStore reduce_marked(const Store& store, const RewriteEngine& engine, bool maximal_fusion,
                           ReductionTimings* timings = nullptr, Interrupt* interrupt = nullptr);
Expected<ReducedStore, BadNodeId> reduce_outputs(const Store& store, std::span<const NodeId> outputs,
                                                 const RewriteEngine& engine, bool maximal_fusion,
                                                 ReductionTimings* timings = nullptr,
                                                 Interrupt* interrupt = nullptr);
// `record`, when given, receives the store id of each emitted position.
ReducedStore from_reduction(ReductionResult result, ReductionTimings* timings = nullptr,
                            Interrupt* interrupt = nullptr, PipelineRecord* record = nullptr);

}  // namespace zorbant

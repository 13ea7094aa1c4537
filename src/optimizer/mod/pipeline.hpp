// The reduction pipeline: dead code, rewriting, canonicalisation, fusion.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/interrupt.hpp"
#include "optimizer/lineage/pipeline_record.hpp"
#include "store/node.hpp"
#include "store/node_table.hpp"
#include "store/store.hpp"

namespace zorbant {

// The six counts of one reduction; the Python report is built from them.
struct ReductionReport {
  std::uint64_t input_nodes = 0;      // length of the node list reduced
  std::uint64_t reachable_nodes = 0;  // nodes the outputs reach
  std::uint64_t canonical_nodes = 0;  // after rewriting and canonicalisation
  std::uint64_t stages = 0;           // Stage nodes emitted
  std::uint64_t reduced_nodes = 0;    // nodes emitted: stages + boundary_nodes
  std::uint64_t boundary_nodes = 0;   // non-Op nodes emitted
  friend bool operator==(const ReductionReport&, const ReductionReport&) = default;
};

struct ReductionResult {
  std::vector<Node> nodes;  // inputs are positions in this list
  std::vector<std::uint64_t> outputs;
  ReductionReport report;
};

// Time per phase of one reduction, in nanoseconds, for the benchmarks. Each
// phase adds to its field, so one record can sum several runs; phases that a
// call does not run stay untouched.
struct PhaseTimes {
  std::uint64_t copy = 0;              // taking the snapshot under the store lock
  std::uint64_t reachability = 0;      // dead code and renumbering
  std::uint64_t keys = 0;              // operation keys and the keyed graph
  std::uint64_t engine = 0;            // the rewrite engine's run
  std::uint64_t canonicalisation = 0;  // hash-consing the engine's answer
  std::uint64_t fusion = 0;            // stage fusion and emission (into the new store, when built as emitted)
  std::uint64_t build = 0;             // the rest of the reduced store: interning, marking outputs
};

// A reduced store and the counts of the reduction that made it.
struct ReducedStore {
  std::unique_ptr<Store> store;
  ReductionReport report;
};

// Elapsed time, and the calling thread's processor time, which a busy
// machine disturbs less.
struct ReductionTimings {
  PhaseTimes wall;
  PhaseTimes cpu;
};

// `outputs` must name nodes of `nodes` (callers check first) and every
// input of a node must name an earlier node; a violation is an internal
// failure. `timings`, when given, receives the time of each phase.
// `interrupt`, when given, is checked between phases and polled in their
// loops (the engine polls its own, given at its construction).
ReductionResult reduce_graph(std::span<const Node> nodes, std::span<const NodeId> outputs,
                             const RewriteEngine& engine, bool maximal_fusion,
                             ReductionTimings* timings = nullptr, Interrupt* interrupt = nullptr);
// The same, reading the nodes in place from a table.
ReductionResult reduce_graph(const TableView& nodes, std::span<const NodeId> outputs,
                             const RewriteEngine& engine, bool maximal_fusion,
                             ReductionTimings* timings = nullptr, Interrupt* interrupt = nullptr);

// The same, building the reduced store as the nodes are emitted: the store
// that interning the result of `reduce_graph` into a new store and marking
// its outputs would give, without building a `Node` for each. The new store
// is this call's own until it returns, so `interrupt` is polled holding no
// lock of ours.
//
// `record`, when given, receives where each node went (see PipelineRecord);
// the store built is the same with or without it.
ReducedStore reduce_graph_to_store(const TableView& nodes, std::span<const NodeId> outputs,
                                   const RewriteEngine& engine, bool maximal_fusion,
                                   ReductionTimings* timings = nullptr, Interrupt* interrupt = nullptr,
                                   PipelineRecord* record = nullptr);

// `reduce_graph_to_store` with the `SaturationEngine`, for nodes that are
// closed under its equalities already, as the incremental reducer's
// canonical form is: no Op with an identity key and one input, no
// commutative operation of two inputs and no parameters beside its copy
// with the inputs swapped, no two equal nodes. Saturating such a graph
// merges nothing, whatever limit stops it, so the engine is not run; the
// result is the store the engine's run would have given.
ReducedStore reduce_folded_graph_to_store(const TableView& nodes, std::span<const NodeId> outputs,
                                          bool maximal_fusion, ReductionTimings* timings = nullptr,
                                          Interrupt* interrupt = nullptr);

}  // namespace zorbant

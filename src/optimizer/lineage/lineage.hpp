// The lineage of one reduction: where each node of the reduced graph went
// (kept, merged, fused into a Stage node, removed), which nodes each
// reduced node stands for, and why two nodes became one.
//
// Everything is kept as flat arrays of 32-bit ids indexed by node id, so
// that a reduction of millions of nodes answers for all of them at once
// without an object per node.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/interrupt.hpp"
#include "optimizer/lineage/pipeline_record.hpp"
#include "optimizer/mod/pipeline.hpp"
#include "store/errors.hpp"
#include "store/node_table.hpp"
#include "store/store.hpp"

namespace zorbant {

// "No node here" in every lineage array.
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

enum class FateKind : std::uint8_t {
  Removed = 0,  // no requested output needs it
  Kept = 1,     // first of its class, emitted as a copy of itself
  Merged = 2,   // joined the class of an earlier node
  Fused = 3,    // first of its class, a member of a Stage node
};

// By node id of the reduced graph.
struct Fates {
  std::vector<std::uint8_t> kind;              // a FateKind
  std::vector<std::uint32_t> reduced;          // id in the reduced store; kNoNode when removed
  std::vector<std::uint32_t> member;           // member index in that Stage node; kNoNode otherwise
  std::vector<std::uint32_t> representative;   // first node of its class; kNoNode when removed
  std::uint64_t reduced_count = 0;             // nodes of the reduced store
};

// Why two nodes are one, as a forest over the nodes the outputs reach:
// each node that joined an earlier class points at a node of that class,
// with the reason. The tree path between two nodes of one class is the
// chain of equalities between them.
//
// The forest is built bottom-up in id order with the equalities the
// rewrite engine proves: a node whose inputs are in their final classes
// already either is an identity (it equals its input), or equals a node of
// the same symbol whose inputs are in the same classes (congruence),
// possibly after swapping its two inputs (commutativity, then congruence),
// or starts a class of its own. Classes never merge later, because a new
// node only ever joins one existing class.
struct ProofForest {
  // Edge codes: an identity rule (PipelineRecord::kIdentityBase + i), a
  // congruence, a commutation rule then a congruence (kCommuted + i), or
  // none (a root, or a node the outputs do not reach).
  static constexpr std::uint8_t kRoot = 0xFF;
  static constexpr std::uint8_t kCongruence = 0x20;
  static constexpr std::uint8_t kCommuted = 0x40;

  std::vector<std::uint32_t> parent;  // by node id; itself for a root or an unreached node
  std::vector<std::uint32_t> depth;   // edges up to the root
  std::vector<std::uint8_t> edge;
  // Congruence edges: by node id, where its child pairs start in `pairs`;
  // there, the pair count, then each pair (own side, parent's side).
  std::vector<std::uint32_t> pairs_at;
  std::vector<std::uint32_t> pairs;
};

// One equality of a chain: a rule applied at node `at`, or a congruence
// (`rule` is kNoRule) whose inputs are equal pair by pair. Terms are a node,
// or a node with its two inputs swapped.
struct ChainStep {
  std::uint8_t rule = PipelineRecord::kNoRule;  // kCommuteBase + i or kIdentityBase + i
  std::uint32_t at = kNoNode;
  std::uint32_t from = 0;
  bool from_swapped = false;
  std::uint32_t to = 0;
  bool to_swapped = false;
  std::vector<std::uint32_t> pairs;  // congruence: x0, y0, x1, y1, ...
};

// What the proof forest is built from, copied out of the graph so that
// the graph (and the reduced store) can go before the forest is built: by
// reachable position (reached ids ascending), the node's id, the symbol the
// engine saw and its inputs; by symbol, what the rules make of it.
struct ForestInput {
  std::vector<std::uint32_t> id;           // by position
  std::vector<std::uint32_t> symbol;       // by position
  std::vector<std::uint32_t> input_begin;  // by position, one more: its inputs are inputs[begin[p] .. begin[p + 1]]
  std::vector<std::uint32_t> inputs;       // node ids
  std::vector<std::uint8_t> symbol_rule;   // by symbol
  std::uint64_t node_count = 0;            // of the whole graph
};

struct Lineage {
  ReducedStore reduced;
  std::vector<std::uint32_t> outputs;       // reduced id of each requested output, by position
  Fates fates;
  std::optional<ForestInput> forest_input;  // with explanations only
  // What `settle_fates` works from, which needs neither graph.
  PipelineRecord record;
  std::vector<NodeId> chosen;  // the requested outputs
  std::uint64_t node_count = 0;
  std::uint64_t reduced_count = 0;
};

// Reduces `store` as `reduce_for_outputs` does (the reduced store is the
// same, byte for byte) and records where each node went; with `explain`,
// also copies out what `build_forest` needs. Then the caller can drop
// `store` and the reduced store before the fates and the forest take their
// memory.
Expected<Lineage, BadNodeId> reduce_with_lineage(const Store& store, std::optional<std::span<const NodeId>> outputs,
                                                 const RewriteEngine& engine, bool maximal_fusion, bool explain,
                                                 Interrupt* interrupt = nullptr);

// Fills `fates` and `outputs` from the record, which it then drops.
void settle_fates(Lineage& lineage);

// The proof forest of a lineage. Takes `input` by value: its arrays go as
// soon as the forest no longer needs them.
ProofForest build_forest(ForestInput input, Interrupt* interrupt = nullptr);

// The chain of steps from node a to node b, or nothing when they are not
// in one class. Both must be reached (their fate is not Removed).
std::optional<std::vector<ChainStep>> explain_chain(const Fates& fates, const ProofForest& forest, std::uint32_t a,
                                                    std::uint32_t b);

// The nodes each reduced node stands for, grouped by slot: reduced node k
// has slots `slot_begin[k] .. slot_begin[k + 1]`, one per member of a Stage
// node and one for any other node; slot s holds `ids[id_begin[s] ..
// id_begin[s + 1]]`, ascending.
struct SourceIndex {
  std::vector<std::uint32_t> slot_begin;
  std::vector<std::uint32_t> id_begin;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> is_stage;  // by reduced node
};
SourceIndex index_sources(const Fates& fates);

}  // namespace zorbant

// Stage fusion: gathers the Op nodes of a canonical graph into stages and
// emits the reduced node list, one Stage node per stage and one copy per
// boundary node, in dependency order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/interrupt.hpp"
#include "store/node.hpp"
#include "store/node_table.hpp"

namespace zorbant {

struct FusionResult {
  std::vector<Node> nodes;             // inputs are positions in this list
  std::vector<std::uint64_t> outputs;  // one per canonical output, in order
  std::uint64_t stages = 0;
  std::uint64_t boundary_nodes = 0;
};

// `canonical` holds no two nodes with equal key and inputs, and every input
// position is below its user. `contents[i]` is, for a boundary node i, the
// node it is emitted as (its inputs are replaced); it is not read for Op
// nodes. The graph is taken by value so that member keys move into the
// Stage nodes instead of being copied. Broken preconditions are internal
// failures. `interrupt`, when given, is checked between the steps and
// polled while stages are emitted.
FusionResult fuse_and_emit(KeyedGraph canonical, std::span<const Node* const> contents,
                           bool maximal_fusion, Interrupt* interrupt = nullptr);
// The same with contents read in place from a table (an empty `NodeRef`
// for an Op node).
FusionResult fuse_and_emit(KeyedGraph canonical, std::span<const NodeRef> contents, bool maximal_fusion,
                           Interrupt* interrupt = nullptr);

}  // namespace zorbant

// The reduction pipeline: dead code, rewriting, canonicalisation, fusion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "optimizer/engine/rewrite_engine.hpp"
#include "store/node.hpp"

namespace zorbant {

struct ReductionResult {
  std::vector<Node> nodes;  // inputs are positions in this list
  std::vector<std::uint64_t> outputs;
  std::uint64_t input_nodes = 0;
  std::uint64_t reachable_nodes = 0;
  std::uint64_t canonical_nodes = 0;
  std::uint64_t stages = 0;
  std::uint64_t reduced_nodes = 0;
  std::uint64_t boundary_nodes = 0;
};

// `outputs` must name nodes of `nodes` (callers check first); a violation
// is an internal failure.
ReductionResult reduce_graph(std::span<const Node> nodes, std::span<const NodeId> outputs,
                             const RewriteEngine& engine, bool maximal_fusion);

}  // namespace zorbant

// Stage fusion: gathers the Op nodes of a canonical graph into stages and
// emits the reduced node list, one Stage node per stage and one copy per
// boundary node, in dependency order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/interrupt.hpp"
#include "optimizer/lineage/pipeline_record.hpp"
#include "store/node.hpp"
#include "store/node_table.hpp"

namespace zorbant {

// How a boundary node's content is held: a pointer to an owning node (null
// for none), or a reference into a table (empty for none).
inline bool has_content(const Node* c) noexcept { return c != nullptr; }
inline bool has_content(const NodeRef& c) noexcept { return static_cast<bool>(c); }
// The content as an owning node with `inputs` in place of its own.
inline Node copy_with_inputs(const Node* c, std::vector<NodeId> inputs) { return c->with_inputs(std::move(inputs)); }
inline Node copy_with_inputs(const NodeRef& c, std::vector<NodeId> inputs) {
  return c.to_node().with_inputs(std::move(inputs));
}

// Where fusion puts the nodes it emits, in emission order; the n-th node
// emitted has position n. Positions are 32-bit, as in every table.
class FusionSink {
 public:
  virtual ~FusionSink() = default;
  // Called once before the first node, with the number of nodes to come.
  virtual void reserve(std::uint64_t nodes) = 0;
  // Canonical boundary node `i`, copied with `inputs` as its inputs.
  virtual void boundary(std::uint64_t i, std::span<const std::uint32_t> inputs) = 0;
  // A Stage node with `inputs`; member j is the operation of symbol
  // `member_symbols[j]` with the references `refs[ref_begin[j] ..
  // ref_begin[j + 1])`.
  virtual void stage(std::span<const std::uint32_t> inputs, std::span<const std::uint32_t> member_symbols,
                     std::span<const std::uint32_t> ref_begin, std::span<const StageRef> refs) = 0;
};

// Emits owning nodes: a member's key is `key_of(symbol)`, boundary node i
// becomes `copy_of(i, inputs)`.
class NodeListSink final : public FusionSink {
 public:
  using KeyOf = std::function<std::string(std::uint32_t)>;
  using CopyOf = std::function<Node(std::uint64_t, std::vector<NodeId>)>;
  NodeListSink(KeyOf key_of, CopyOf copy_of) : key_of_(std::move(key_of)), copy_of_(std::move(copy_of)) {}

  void reserve(std::uint64_t nodes) override { nodes_.reserve(nodes); }
  void boundary(std::uint64_t i, std::span<const std::uint32_t> inputs) override;
  void stage(std::span<const std::uint32_t> inputs, std::span<const std::uint32_t> member_symbols,
             std::span<const std::uint32_t> ref_begin, std::span<const StageRef> refs) override;
  std::vector<Node> take() { return std::move(nodes_); }

 private:
  KeyOf key_of_;
  CopyOf copy_of_;
  std::vector<Node> nodes_;
};

// What fusion reports besides the nodes it emitted.
struct FusionOutline {
  std::vector<std::uint32_t> outputs;  // one per canonical output, in order
  std::uint64_t stages = 0;
  std::uint64_t boundary_nodes = 0;
};

// `canonical` holds no two nodes with equal symbol and inputs, and every
// input position is below its user; `is_operation[s]` tells whether symbol
// s is an Op's (a boundary node's otherwise). Emits into `sink`. Broken
// preconditions are internal failures. `interrupt`, when given, is checked
// between the steps and polled while stages are emitted. `record`, when
// given, receives the emitted position and member index of every node.
FusionOutline fuse_and_emit(const SymbolGraph& canonical, std::span<const std::uint8_t> is_operation,
                            bool maximal_fusion, FusionSink& sink, Interrupt* interrupt = nullptr,
                            PipelineRecord* record = nullptr);

}  // namespace zorbant

// Fusion emitting straight into a new store.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/ids.hpp"
#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/mod/fusion.hpp"
#include "optimizer/reencode/reencode.hpp"
#include "store/node_table.hpp"
#include "store/store.hpp"

namespace zorbant {

// Every emitted node is new in the store: the canonical graph holds no two
// nodes with equal symbol and inputs, a symbol stands for one content, and
// every use from outside a stage is of its last member, so equal emitted
// nodes would come from equal canonical nodes. Every node is therefore
// appended without a look-up, the index entered once all are in, and
// member keys are interned once per symbol. Only a Stage node emitted as a
// boundary copy could equal one built by fusion; the caller takes the
// general path when one may be present.
class StoreSink final : public FusionSink {
 public:
  StoreSink(Store::UniqueAppender& store, const KeySymbols& symbols, const SymbolGraph& canonical,
            std::span<const NodeRef> boundary_contents)
      : store_(store),
        symbols_(symbols),
        canonical_(canonical),
        boundary_contents_(boundary_contents),
        text_of_symbol_(symbols.size(), kNone) {}

  void reserve(std::uint64_t nodes) override { store_.reserve(nodes); }
  void boundary(std::uint64_t i, std::span<const std::uint32_t> inputs) override;
  void stage(std::span<const std::uint32_t> inputs, std::span<const std::uint32_t> member_symbols,
             std::span<const std::uint32_t> ref_begin, std::span<const StageRef> refs) override;

 private:
  void placed(const Expected<NodeId, InternError>& id);

  Store::UniqueAppender& store_;
  const KeySymbols& symbols_;
  const SymbolGraph& canonical_;
  std::span<const NodeRef> boundary_contents_;
  std::vector<std::uint32_t> text_of_symbol_;  // the new store's text id of a member key
  NodeId next_ = 0;
  std::vector<NodeId> ids_;
  std::vector<std::uint32_t> keys_;
  IdMap texts_;  // the contents' text and descriptor ids as the new store's
};

}  // namespace zorbant

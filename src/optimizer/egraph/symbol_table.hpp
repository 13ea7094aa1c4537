// Interned symbols: each distinct text gets one dense id, from 0 in order
// of interning, so the hot paths compare and hash 32-bit integers instead
// of texts. The e-graph's operator symbols and a reduction's keys
// (KeySymbols) are interned here, by the node table's own text pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "optimizer/egraph/ids.hpp"
#include "store/text_pool.hpp"

namespace zorbant::egraph {

class SymbolTable {
 public:
  SymbolTable();

  // The id of `text`, adding it when it is new. A failure adds nothing.
  SymbolId intern(std::string_view text);
  std::optional<SymbolId> lookup(std::string_view text) const { return texts_->find(text); }
  std::string_view text(SymbolId id) const;
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(texts_->size()); }

 private:
  // Behind a pointer, since the pool's index points at the pool: the table
  // moves with the e-graph that holds it.
  std::unique_ptr<TextPool> texts_;
};

}  // namespace zorbant::egraph

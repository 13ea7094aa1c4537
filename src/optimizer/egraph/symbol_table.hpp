// Interned texts: each distinct text gets one dense id, from 0 in order of
// interning, so the hot paths compare and hash 32-bit integers instead of
// texts. The e-graph's operator symbols and a reduction's keys (KeySymbols)
// are both interned here.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "optimizer/egraph/ids.hpp"

namespace zorbant::egraph {

class SymbolTable {
 public:
  SymbolTable() = default;
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;
  SymbolTable(SymbolTable&&) noexcept = default;
  SymbolTable& operator=(SymbolTable&&) noexcept = default;

  // The id of `text`, adding it when it is new. A failure adds nothing.
  SymbolId intern(std::string_view text);
  std::optional<SymbolId> lookup(std::string_view text) const;
  std::string_view text(SymbolId id) const;
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(texts_.size()); }

 private:
  struct TextHash {
    using is_transparent = void;
    using is_avalanching = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };

  // Texts live in fixed blocks that never move, so the map's views into
  // them stay valid as the table grows.
  std::string_view store(std::string_view text);

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
  std::vector<std::string_view> texts_;
  boost::unordered_flat_map<std::string_view, SymbolId, TextHash> ids_;
};

}  // namespace zorbant::egraph

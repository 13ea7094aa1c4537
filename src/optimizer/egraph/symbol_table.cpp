#include "optimizer/egraph/symbol_table.hpp"

#include <algorithm>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/errors.hpp"

namespace zorbant::egraph {

namespace {
constexpr std::size_t kBlockBytes = 64 * 1024;
}

std::size_t SymbolTable::TextHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(XXH3_64bits(s.data(), s.size()));
}

std::string_view SymbolTable::store(std::string_view text) {
  if (text.empty()) return std::string_view();
  if (blocks_.empty() || block_size_ - block_used_ < text.size()) {
    // A text longer than a block gets a block of its own.
    block_size_ = std::max(kBlockBytes, text.size());
    blocks_.push_back(std::make_unique<char[]>(block_size_));
    block_used_ = 0;
  }
  char* dst = blocks_.back().get() + block_used_;
  std::memcpy(dst, text.data(), text.size());
  block_used_ += text.size();
  return std::string_view(dst, text.size());
}

SymbolId SymbolTable::intern(std::string_view text) {
  if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
  ensure(texts_.size() < SymbolId{kNone}, "fewer than 2^32 - 1 symbols");
  const auto id = static_cast<SymbolId>(texts_.size());
  // A copy that no id names, left by a failure below, is only unused bytes
  // in its block.
  const std::string_view owned = store(text);
  texts_.push_back(owned);
  try {
    ids_.emplace(owned, id);
  } catch (...) {
    texts_.pop_back();
    throw;
  }
  return id;
}

std::optional<SymbolId> SymbolTable::lookup(std::string_view text) const {
  if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
  return std::nullopt;
}

std::string_view SymbolTable::text(SymbolId id) const {
  ensure(id < texts_.size(), "unknown e-graph symbol");
  return texts_[id];
}

}  // namespace zorbant::egraph

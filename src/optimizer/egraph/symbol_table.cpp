/*
 * Forwards symbol interning and reverse lookup to one owned text pool, checking each result or id
 * before use.
 */
#include "optimizer/egraph/symbol_table.hpp"

#include "base/errors.hpp"
#include "store/node.hpp"

namespace zorbant::egraph {

SymbolTable::SymbolTable() : texts_(std::make_unique<TextPool>(random_hash_seed())) {}

SymbolId SymbolTable::intern(std::string_view text) {
  const auto id = texts_->intern(text);
  // Dereferencing an empty optional is undefined, so this check must come first.
  ensure(id.has_value(), "fewer than 2^32 - 1 symbols");
  return *id;
}

std::string_view SymbolTable::text(SymbolId id) const {
  // Ids are dense from 0: with three texts, 2 passes and 3 fails.
  ensure(id < texts_->size(), "unknown e-graph symbol");
  return (*texts_)[id];
}

}  // namespace zorbant::egraph

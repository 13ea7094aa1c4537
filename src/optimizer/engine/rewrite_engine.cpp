#include "optimizer/engine/rewrite_engine.hpp"

#include <limits>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/errors.hpp"
#include "base/ids.hpp"
#include "optimizer/keys/keys.hpp"

namespace zorbant {

std::size_t KeySymbols::TextHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(XXH3_64bits(s.data(), s.size()));
}

std::uint32_t KeySymbols::intern(std::string_view text) {
  if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
  ensure(texts_.size() < std::numeric_limits<std::uint32_t>::max(), "a reduction has fewer than 2^32 keys");
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(text);
  is_operation_.push_back(is_operation_key(text) ? 1 : 0);
  try {
    ids_.emplace(std::string_view(texts_.back()), id);
  } catch (...) {
    texts_.pop_back();
    is_operation_.pop_back();
    throw;
  }
  return id;
}

std::optional<std::uint32_t> KeySymbols::find(std::string_view text) const {
  if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
  return std::nullopt;
}

KeyedGraph to_keyed(const SymbolGraph& graph, const KeySymbols& symbols) {
  KeyedGraph keyed;
  keyed.nodes.reserve(graph.size());
  for (std::uint64_t i = 0; i < graph.size(); ++i) {
    const std::uint32_t s = graph.symbol[i];
    const auto ins = graph.inputs_of(i);
    keyed.nodes.push_back(KeyedNode{std::string(symbols.text(s)), std::vector<std::uint64_t>(ins.begin(), ins.end()),
                                    !symbols.is_operation(s)});
  }
  keyed.outputs.assign(graph.outputs.begin(), graph.outputs.end());
  return keyed;
}

SymbolGraph from_keyed(const KeyedGraph& graph, KeySymbols& symbols, bool check_boundary) {
  const auto position = [&](std::uint64_t p) {
    // A position past the graph is caught by the caller's checks; one past
    // 32 bits could not even be held.
    ensure(p < kMax32, "a keyed position fits 32 bits");
    return static_cast<std::uint32_t>(p);
  };
  SymbolGraph out;
  std::uint64_t slots = 0;
  for (const KeyedNode& n : graph.nodes) slots += n.inputs.size();
  ensure(graph.nodes.size() < kMax32 && slots < kMax32, "a keyed graph has fewer than 2^32 nodes and inputs");
  out.reserve(graph.nodes.size(), slots);
  for (const KeyedNode& n : graph.nodes) {
    if (check_boundary && n.boundary == is_operation_key(n.key)) {
      internal_failure("a rewritten record is a boundary record exactly when its key is not an operation's: " + n.key);
    }
    for (const std::uint64_t x : n.inputs) out.inputs.push_back(position(x));
    out.close_node(symbols.intern(n.key));
  }
  out.outputs.reserve(graph.outputs.size());
  for (const std::uint64_t o : graph.outputs) out.outputs.push_back(position(o));
  return out;
}

SymbolGraph RewriteEngine::run_symbols(SymbolGraph&& graph, KeySymbols& symbols) const {
  KeyedGraph keyed = to_keyed(graph, symbols);
  graph = {};
  return from_keyed(run(keyed), symbols, true);
}

}  // namespace zorbant

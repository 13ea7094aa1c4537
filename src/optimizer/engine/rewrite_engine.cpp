/*
 * Lets an engine that implements only `run` serve a caller that holds symbols. The graph is
 * spelled out as records, run, and its answer interned into the same `KeySymbols`, so symbols
 * given out earlier stay valid. The boundary flag is derived from the key on the way out and at
 * most checked on the way back.
 */
#include "optimizer/engine/rewrite_engine.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "base/ids.hpp"
#include "optimizer/keys/keys.hpp"

namespace zorbant {

std::uint32_t KeySymbols::intern(std::string_view text) {
  // The next free id: `intern` below returns it only for a new text, and a repeated one gets a
  // smaller id and no second flag.
  const std::uint32_t known = texts_.size();
  // Room for the flag first, so that a new text always gets one.
  if (is_operation_.size() == is_operation_.capacity()) is_operation_.reserve(2 * is_operation_.size() + 16);
  const bool operation = is_operation_key(text);
  const std::uint32_t id = texts_.intern(text);
  if (id == known) is_operation_.push_back(operation ? 1 : 0);
  return id;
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
    // Equal values are the contradiction: an operation's key marked as boundary, or another key
    // not marked.
    if (check_boundary && n.boundary == is_operation_key(n.key)) {
      internal_failure("a rewritten record is a boundary record exactly when its key is not an operation's: " + n.key);
    }
    // Inputs go in before `close_node`, which records where they end: nodes with 0 and then 2
    // inputs give `input_begin` 0, 0, 2.
    for (const std::uint64_t x : n.inputs) out.inputs.push_back(position(x));
    out.close_node(symbols.intern(n.key));
  }
  out.outputs.reserve(graph.outputs.size());
  for (const std::uint64_t o : graph.outputs) out.outputs.push_back(position(o));
  return out;
}

SymbolGraph RewriteEngine::run_symbols(SymbolGraph&& graph, KeySymbols& symbols) const {
  KeyedGraph keyed = to_keyed(graph, symbols);
  // Frees the symbol form before the engine runs, so that both forms are not held throughout the
  // run.
  graph = {};
  return from_keyed(run(keyed), symbols, true);
}

}  // namespace zorbant

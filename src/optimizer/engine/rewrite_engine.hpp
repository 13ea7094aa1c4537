// The interface between the reduction pipeline and the rewrite engine.
//
// The pipeline talks to the engine over interned keys: every distinct key of
// one reduction is a dense 32-bit symbol, and the graph is flat arrays of
// symbols and positions, so a million nodes cost a few words each instead of
// a string and a vector each. The record form (`KeyedGraph`) stays as the
// engine's plain interface, which other engines implement; the symbol form
// falls back on it unless an engine answers in symbols itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "optimizer/egraph/symbol_table.hpp"

namespace zorbant {

struct KeyedNode {
  std::string key;
  std::vector<std::uint64_t> inputs;  // positions of earlier nodes
  bool boundary = false;              // every kind but Op
  friend bool operator==(const KeyedNode&, const KeyedNode&) = default;
};

struct KeyedGraph {
  std::vector<KeyedNode> nodes;        // topological order
  std::vector<std::uint64_t> outputs;  // positions, order and repeats kept
  friend bool operator==(const KeyedGraph&, const KeyedGraph&) = default;
};

// The keys of one reduction, each once, with dense ids from 0 in order of
// interning. Ids never change once given.
class KeySymbols {
 public:
  std::uint32_t intern(std::string_view text);
  std::optional<std::uint32_t> find(std::string_view text) const { return texts_.lookup(text); }
  std::string_view text(std::uint32_t symbol) const { return texts_.text(symbol); }
  // True for the key of an Op node, the only kind that fuses into stages.
  bool is_operation(std::uint32_t symbol) const noexcept { return is_operation_[symbol] != 0; }
  // By symbol, 1 for an operation's key and 0 for any other.
  std::span<const std::uint8_t> operation_flags() const noexcept { return is_operation_; }
  std::uint32_t size() const noexcept { return texts_.size(); }

 private:
  egraph::SymbolTable texts_;
  std::vector<std::uint8_t> is_operation_;
};

// A keyed graph over symbols: node i has symbol `symbol[i]` and the inputs
// `inputs[input_begin[i] .. input_begin[i + 1])`, positions of earlier nodes.
struct SymbolGraph {
  std::vector<std::uint32_t> symbol;
  std::vector<std::uint32_t> input_begin{0};  // node count + 1 entries
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> outputs;  // positions, order and repeats kept
  // Set by an engine whose answer holds no two nodes with the same symbol
  // and the same inputs, so that hash-consing it again would merge nothing.
  bool congruence_closed = false;

  std::uint64_t size() const noexcept { return symbol.size(); }
  std::span<const std::uint32_t> inputs_of(std::uint64_t i) const noexcept {
    return std::span<const std::uint32_t>(inputs).subspan(input_begin[i], input_begin[i + 1] - input_begin[i]);
  }
  void reserve(std::uint64_t nodes, std::uint64_t input_slots) {
    symbol.reserve(nodes);
    input_begin.reserve(nodes + 1);
    inputs.reserve(input_slots);
  }
  // Appends a node whose inputs were pushed onto `inputs` already.
  void close_node(std::uint32_t sym) {
    symbol.push_back(sym);
    input_begin.push_back(static_cast<std::uint32_t>(inputs.size()));
  }
};

// The record form of a symbol graph, and back. Keys the symbols lack are
// added to them. With `check_boundary`, a record whose `boundary` flag
// disagrees with its key is an internal failure (the flag is not kept).
KeyedGraph to_keyed(const SymbolGraph& graph, const KeySymbols& symbols);
SymbolGraph from_keyed(const KeyedGraph& graph, KeySymbols& symbols, bool check_boundary);

class RewriteEngine {
 public:
  virtual ~RewriteEngine() = default;
  // One node per equality class, the first of each class, in order.
  virtual KeyedGraph run(const KeyedGraph& graph) const = 0;
  // The same over symbols; `symbols` holds every symbol of `graph`, and
  // the answer's symbols index it too. The graph is handed over so that an
  // engine can free it as soon as it has what it needs, which lowers the
  // reduction's peak memory; it is left empty. This one converts to
  // records, runs `run` once and converts the answer back.
  virtual SymbolGraph run_symbols(SymbolGraph&& graph, KeySymbols& symbols) const;
  // The room in inputs a graph of `input_slots` inputs is best built with
  // for `run_symbols`: an engine that takes the buffer over and grows it in
  // place asks for more than the graph holds, so that it never moves.
  virtual std::uint64_t input_room(std::uint64_t input_slots) const noexcept { return input_slots; }
};

}  // namespace zorbant

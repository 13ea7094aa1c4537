// The second phase of a reduction: the reached nodes as the engine's input,
// one symbol per distinct content.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/interrupt.hpp"
#include "optimizer/mod/reachable.hpp"
#include "store/node.hpp"
#include "store/node_table.hpp"

namespace zorbant {

// How a reduction holds a node's content: a pointer to an owning node, or a
// reference into a table.
template <class Nodes>
using ContentOf = std::conditional_t<std::is_same_v<Nodes, TableView>, NodeRef, const Node*>;

// The engine's input, and the contents that its symbols cannot carry.
template <class Content>
struct KeyedContents {
  // One node per reached node, in id order: the symbol of its content, and
  // its inputs and the outputs as positions among the reached nodes.
  SymbolGraph graph;
  // By symbol: the content a boundary node of that symbol is emitted as
  // (none for an operation's symbol).
  std::vector<Content> boundary_contents;
  bool has_stage = false;  // some reached node is a Stage node
};

// A node's symbol is its operation key, or, for a boundary node whose key
// an earlier different content already holds, a symbol of its own that
// equals no key or symbol of `symbols`. Every symbol is interned into
// `symbols`; `seed` seeds the hash of contents. The graph's inputs are
// built with room for `input_room` (see `RewriteEngine::input_room`).
KeyedContents<const Node*> keyed_graph(std::span<const Node> nodes, Reachable reached, KeySymbols& symbols,
                                       std::uint64_t seed, std::uint64_t input_room, Interrupt* interrupt);
KeyedContents<NodeRef> keyed_graph(const TableView& nodes, Reachable reached, KeySymbols& symbols,
                                   std::uint64_t seed, std::uint64_t input_room, Interrupt* interrupt);

}  // namespace zorbant

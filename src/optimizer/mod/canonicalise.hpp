// The fourth phase of a reduction, after the engine: its answer with equal
// nodes merged.
#pragma once

#include <cstdint>
#include <span>

#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/interrupt.hpp"
#include "store/node.hpp"
#include "store/node_table.hpp"

namespace zorbant {

// The rewritten nodes with equal (symbol, inputs) merged, and the outputs
// mapped to where their nodes went. An answer that says it holds no two
// such nodes is only checked. A record whose symbol is no symbol of the
// reduction, a boundary symbol without a content in `boundary_contents`, or
// an input or output that names no earlier record is an internal failure.
SymbolGraph canonicalise(SymbolGraph rewritten, const KeySymbols& symbols,
                         std::span<const Node* const> boundary_contents, std::uint64_t seed, Interrupt* interrupt);
SymbolGraph canonicalise(SymbolGraph rewritten, const KeySymbols& symbols, std::span<const NodeRef> boundary_contents,
                         std::uint64_t seed, Interrupt* interrupt);

}  // namespace zorbant

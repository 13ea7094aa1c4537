// Identifiers of the e-graph. Everything is a dense 32-bit index into flat
// arrays: it halves the memory of the hot tables against 64-bit ids and
// keeps a million-node graph's working set inside the caches that matter.
#pragma once

#include <cstdint>

#include "base/ids.hpp"

namespace zorbant::egraph {

// An equivalence class. Every e-node is born in a class of its own whose id
// equals the node's id, so class ids and node ids share one range.
using ClassId = std::uint32_t;
// An e-node: one operator symbol applied to an ordered list of classes.
using ENodeId = std::uint32_t;
// An interned operator symbol.
using SymbolId = std::uint32_t;

// `kNone` (base/ids.hpp) marks "no class / node / symbol / slot".

}  // namespace zorbant::egraph

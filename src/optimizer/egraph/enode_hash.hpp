// How the e-graph hashes an e-node for its hash-cons: every copy of the
// loops that hash e-nodes (building, rebuilding, prefetching ahead of
// either) inlines the same chain.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "optimizer/egraph/ids.hpp"

namespace zorbant::egraph {

namespace enode_hash {
// 2^64 divided by the golden ratio, rounded to odd: multiplying by it
// spreads the small symbol and arity values over the whole word.
inline constexpr std::uint64_t kGoldenMultiplier = 0x9E3779B97F4A7C15ULL;
// The two multipliers of the SplitMix64 finaliser, found by search for
// full avalanche: the first one mixes in each child, the second ends the
// chain. Both are odd, so each step is a bijection and loses nothing.
inline constexpr std::uint64_t kChildMultiplier = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t kFinalMultiplier = 0x94D049BB133111EBULL;
// A product's high half is its well-mixed half. Rotating or shifting by
// about half the word brings it down onto the low half, where the next
// child is xored in (27) or where the last multiply picks it up (31, then
// 29 to fold the result once more). Amounts near 32 but not 32 itself keep
// the two halves from merely swapping.
inline constexpr int kChildRotation = 27;
inline constexpr int kFoldBeforeFinal = 31;
inline constexpr int kFoldAfterFinal = 29;
}  // namespace enode_hash

// A multiply-rotate chain over the symbol, the arity and the children in
// order, finished by a full 64-bit mix so that every bit of the result
// depends on every input (the hash-cons uses the top bits for the slot).
inline std::uint64_t hash_enode(SymbolId op, std::span<const ClassId> children) noexcept {
  using namespace enode_hash;
  std::uint64_t h = (static_cast<std::uint64_t>(op) << 32 | children.size()) * kGoldenMultiplier;
  for (const ClassId c : children) {
    h = std::rotl(h, kChildRotation) ^ c;
    h *= kChildMultiplier;
  }
  h ^= h >> kFoldBeforeFinal;
  h *= kFinalMultiplier;
  h ^= h >> kFoldAfterFinal;
  return h;
}

}  // namespace zorbant::egraph

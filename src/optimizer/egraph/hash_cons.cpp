#include "optimizer/egraph/hash_cons.hpp"

#include <utility>

#include "base/errors.hpp"

namespace zorbant::egraph {

namespace {
// Linear probing stays short up to about this load.
constexpr std::size_t kLoadNum = 3;
constexpr std::size_t kLoadDen = 4;
// The stored tag has 32 bits; beyond 2^32 slots the index would need more.
constexpr std::size_t kMaxCapacity = std::size_t{1} << 32;
}  // namespace

void HashCons::reserve(std::size_t n) {
  const std::size_t needed = n / kLoadNum * kLoadDen + kLoadDen;
  if (needed > slots_.capacity()) grow_to(needed);
}

void HashCons::grow_to(std::size_t capacity) {
  ensure(capacity <= kMaxCapacity, "hash-cons too large");
  slots_ = slots_.grown(capacity);
  max_size_ = capacity / kLoadDen * kLoadNum;
}

void HashCons::insert(ENodeId id, std::uint64_t hash) {
  if (size_ + 1 > max_size_) grow_to(slots_.capacity() * 2);
  slots_.place(Slots::word_of(hash, id));
  ++size_;
}

void HashCons::erase(ENodeId id, std::uint64_t hash) {
  ensure(slots_.erase(Slots::word_of(hash, id)), "e-node missing from the hash-cons");
  --size_;
}

}  // namespace zorbant::egraph

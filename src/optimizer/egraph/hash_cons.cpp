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
  if (needed > slots_.size()) grow_to(needed);
}

void HashCons::grow_to(std::size_t capacity) {
  ensure(capacity <= kMaxCapacity, "hash-cons too large");
  static_assert(kEmpty == 0, "a zeroed array's slots are the empty ones");
  const ZeroedArray<std::uint64_t> old = std::exchange(slots_, ZeroedArray<std::uint64_t>(capacity));
  max_size_ = capacity / kLoadDen * kLoadNum;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old[i] != kEmpty) place(old[i]);
  }
}

void HashCons::place(std::uint64_t slot) {
  std::size_t i = index_of_tag(static_cast<std::uint32_t>(slot >> 32));
  while (slots_[i] != kEmpty) i = next(i);
  slots_[i] = slot;
}

void HashCons::insert(ENodeId id, std::uint64_t hash) {
  if (size_ + 1 > max_size_) grow_to(slots_.size() * 2);
  place(slot_of(tag_of(hash), id));
  ++size_;
}

void HashCons::erase(ENodeId id, std::uint64_t hash) {
  const std::uint64_t wanted = slot_of(tag_of(hash), id);
  std::size_t i = index_of(hash);
  while (slots_[i] != wanted) {
    ensure(slots_[i] != kEmpty, "e-node missing from the hash-cons");
    i = next(i);
  }
  erase_by_backward_shift(
      i, [this](std::size_t a, std::size_t b) { return distance(a, b); },
      [this](std::size_t j) { return index_of_tag(static_cast<std::uint32_t>(slots_[j] >> 32)); },
      [this](std::size_t j) { return next(j); }, [this](std::size_t j) { return slots_[j] == kEmpty; },
      [this](std::size_t from, std::size_t to) { slots_[to] = slots_[from]; },
      [this](std::size_t j) { slots_[j] = kEmpty; });
  --size_;
}

}  // namespace zorbant::egraph

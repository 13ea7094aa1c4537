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

void HashCons::deal_by_top_bits(std::span<const std::uint64_t> entries, std::span<std::uint64_t> into, int bits,
                                Interrupt* interrupt) {
  // In two steps, so that no group bits at all is no shift by the whole word.
  const int shift = 32 - bits;
  const auto group = [shift](std::uint64_t entry) { return static_cast<std::size_t>((entry >> 32) >> shift); };
  std::vector<std::size_t> start((std::size_t{1} << bits) + 1, 0);
  for (const std::uint64_t entry : entries) ++start[group(entry) + 1];
  for (std::size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if ((k & 4095) == 0) poll_interrupt(interrupt);
    into[start[group(entries[k])]++] = entries[k];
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
  // Backward-shift deletion: pull later entries of the run into the hole
  // when their home slot allows it, so no tombstones build up.
  std::size_t hole = i;
  for (std::size_t j = next(i); slots_[j] != kEmpty; j = next(j)) {
    const std::size_t home = index_of_tag(static_cast<std::uint32_t>(slots_[j] >> 32));
    // The entry at j may move to the hole unless its home lies cyclically
    // in (hole, j].
    const bool home_after_hole = distance(home, j) < distance(hole, j);
    if (home_after_hole) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = kEmpty;
  --size_;
}

}  // namespace zorbant::egraph

#include "optimizer/egraph/hash_cons.hpp"

#include "base/errors.hpp"
#include "base/large_pages.hpp"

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
  std::vector<std::uint64_t> old;
  old.reserve(capacity);
  advise_large_pages(old.data(), capacity * sizeof(std::uint64_t));
  old.assign(capacity, kEmpty);
  old.swap(slots_);
  max_size_ = capacity / kLoadDen * kLoadNum;
  for (const std::uint64_t slot : old) {
    if (slot != kEmpty) place(slot);
  }
}

void HashCons::sort_by_tag(std::span<std::uint64_t> entries, Interrupt* interrupt) {
  // Least significant digit first over the 32 tag bits, a byte at a time:
  // four passes, so the result ends where it started, and the table, which
  // has room for every entry and is about to be rewritten, is the scratch.
  constexpr int kDigitBits = 8;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  ensure(slots_.size() >= entries.size(), "hash-cons scratch too small");
  std::uint64_t* from = entries.data();
  std::uint64_t* to = slots_.data();
  const std::size_t n = entries.size();
  for (int shift = 32; shift < 64; shift += kDigitBits) {
    std::size_t start[kBuckets] = {};
    for (std::size_t k = 0; k < n; ++k) ++start[(from[k] >> shift) & (kBuckets - 1)];
    std::size_t sum = 0;
    for (std::size_t& b : start) {
      const std::size_t count = b;
      b = sum;
      sum += count;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if ((k & 4095) == 0) poll_interrupt(interrupt);
      to[start[(from[k] >> shift) & (kBuckets - 1)]++] = from[k];
    }
    std::swap(from, to);
  }
}

void HashCons::place(std::uint64_t slot) {
  std::size_t i = index_of_tag(static_cast<std::uint32_t>(slot >> 32));
  while (slots_[i] != kEmpty) i = next(i);
  slots_[i] = slot;
}

void HashCons::insert(ENodeId id, std::uint64_t hash) {
  if (size_ + 1 > max_size_) grow_to(slots_.size() * 2);
  place(static_cast<std::uint64_t>(tag_of(hash)) << 32 | id);
  ++size_;
}

void HashCons::erase(ENodeId id, std::uint64_t hash) {
  const std::uint64_t wanted = static_cast<std::uint64_t>(tag_of(hash)) << 32 | id;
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

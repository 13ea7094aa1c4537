// The incremental reducer's index of its canonical nodes without
// parameters: named nodes and Exchanges of at most two inputs, which are
// nearly every node a traced program appends.
//
// An entry holds the whole key in place (head and inputs) beside the
// position, so a look-up reads one line and never the node's record or
// words: those are cold after the build that ran between two steps, and a
// pair re-added the other way round would otherwise wait for both. One
// index serves one kind and input count; the pair of inputs is hashed in
// ascending order, so a node and its swapped copy share one home and a
// commutative pair is found either way round in one walk.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/linear_probe.hpp"
#include "base/prefetch.hpp"
#include "base/zeroed_array.hpp"
#include "store/node_fields.hpp"  // xxHash, inlined

namespace zorbant {

class PlainIndex {
 public:
  // A node's head (a text id, or 0 for an Exchange) and its inputs as
  // canonical positions; inputs it does not have are 0.
  struct Key {
    std::uint32_t head;
    std::uint32_t a;
    std::uint32_t b;
  };
  // Where a look-up ended: the position found, else the empty slot where
  // the key goes.
  struct Spot {
    std::uint32_t pos = kNone;
    std::uint64_t slot = 0;
    bool found() const noexcept { return pos != kNone; }
  };

  PlainIndex() = default;
  PlainIndex(const PlainIndex&) = delete;
  PlainIndex& operator=(const PlainIndex&) = delete;

  // The same for `k` and for `k` with its inputs swapped.
  static std::uint64_t hash(std::uint64_t seed, const Key& k) noexcept {
    const std::uint64_t lo = std::min(k.a, k.b);
    const std::uint64_t hi = std::max(k.a, k.b);
    const std::uint64_t h = XXH3_mul128_fold64(((hi << 32) | lo) ^ seed, 0x9FB21C651E98DF25ULL);
    return XXH3_mul128_fold64(h ^ k.head, 0xC2B2AE3D27D4EB4FULL);
  }

  // A key that is not there (a new node, most of them) is looked up until
  // the first empty slot, which near the top load lies several slots on:
  // past the end of the home's line for most homes. So the next line is
  // loaded too, where a look-up would otherwise wait for it.
  void prefetch(std::uint64_t hash) const noexcept {
    if (mask_ == 0) return;
    const std::uint64_t i = home(hash);
    prefetch_line(&slots_[i]);
    if (i + kSlotsPerLine <= mask_) prefetch_line(&slots_[i + kSlotsPerLine]);
  }

  // Room for one more key, so that `insert` cannot fail. If memory runs
  // out, the index is left as it was.
  void reserve_one_more() {
    if (size_ + 1 > grow_at_) grow();
  }

  // The position of `k`, or with `either_order` of `k` or its swapped copy
  // (the index never holds both of a pair looked up that way). Room for one
  // more must have been made.
  Spot find(const Key& k, std::uint64_t hash, bool either_order) const noexcept {
    for (std::uint64_t i = home(hash);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos1 == 0) return {kNone, i};
      if (s.head == k.head &&
          ((s.a == k.a && s.b == k.b) || (either_order && s.a == k.b && s.b == k.a))) {
        return {s.pos1 - 1, i};
      }
    }
  }

  // Enters `k` at position `pos` (below 2^32 - 1) where its look-up ended.
  void insert(const Key& k, std::uint32_t pos, const Spot& spot) noexcept {
    slots_[spot.slot] = Slot{k.head, k.a, k.b, pos + 1};
    ++size_;
  }

  // Takes `k` at `pos` out again, if it is there. Later slots of its run
  // move back, so that no marker of a removed key is left behind.
  void erase(const Key& k, std::uint64_t hash, std::uint32_t pos) noexcept {
    if (mask_ == 0) return;
    std::uint64_t i = home(hash);
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos1 == 0) return;
      if (s.pos1 == pos + 1 && s.head == k.head && s.a == k.a && s.b == k.b) break;
    }
    erase_by_backward_shift(
        i, [this](std::uint64_t a, std::uint64_t b) { return (b - a) & mask_; },
        [this](std::uint64_t j) { return home(hash_of(slots_[j])); }, [this](std::uint64_t j) { return (j + 1) & mask_; },
        [this](std::uint64_t j) { return slots_[j].pos1 == 0; },
        [this](std::uint64_t from, std::uint64_t to) { slots_[to] = slots_[from]; },
        [this](std::uint64_t j) { slots_[j] = Slot{}; });
    --size_;
  }

  void set_seed(std::uint64_t seed) noexcept { seed_ = seed; }
  std::uint64_t seed() const noexcept { return seed_; }
  std::uint64_t size() const noexcept { return size_; }

 private:
  struct Slot {
    std::uint32_t head = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t pos1 = 0;  // the position plus one; 0 for an empty slot
  };
  static_assert(sizeof(Slot) == 16);
  static constexpr std::uint64_t kSlotsPerLine = 64 / sizeof(Slot);
  static constexpr unsigned kMinBits = 4;

  std::uint64_t home(std::uint64_t hash) const noexcept { return hash >> shift_; }
  std::uint64_t hash_of(const Slot& s) const noexcept { return hash(seed_, Key{s.head, s.a, s.b}); }

  // Doubles the slots (at most 3/4 of them are used). The positions are
  // 32-bit, so 2^33 slots always have room.
  void grow() {
    const unsigned bits = mask_ == 0 ? kMinBits : static_cast<unsigned>(std::countr_zero(mask_ + 1)) + 1;
    const std::uint64_t capacity = std::uint64_t{1} << bits;
    ZeroedArray<Slot> fresh(capacity);
    const std::uint64_t mask = capacity - 1;
    const unsigned shift = 64 - bits;
    const std::uint64_t old_capacity = mask_ == 0 ? 0 : mask_ + 1;
    for (std::uint64_t k = 0; k < old_capacity; ++k) {
      const Slot& s = slots_[k];
      if (s.pos1 == 0) continue;
      std::uint64_t i = hash_of(s) >> shift;
      while (fresh[i].pos1 != 0) i = (i + 1) & mask;
      fresh[i] = s;
    }
    slots_ = std::move(fresh);
    mask_ = mask;
    shift_ = shift;
    grow_at_ = capacity / 4 * 3;
  }

  std::uint64_t seed_ = 0;
  ZeroedArray<Slot> slots_;  // an empty slot is zero bits
  std::uint64_t mask_ = 0;
  unsigned shift_ = 64;
  std::uint64_t size_ = 0;
  std::uint64_t grow_at_ = 0;
};

}  // namespace zorbant

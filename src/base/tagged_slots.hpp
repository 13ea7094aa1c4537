// The slots of an open-addressing table of 32-bit ids under linear probing,
// as the node table's index and the e-graph's hash-cons keep them.
//
// One 64-bit word a slot: the top 32 bits of the element's hash above the
// id plus one, so that an empty slot is all zero bits (a zeroed array is an
// empty table, and its pages need no writing before use). A slot's home is
// taken from those stored hash bits, so the words alone say where each one
// belongs: the table grows, and an element leaves, without reading a single
// element, and a probe compares an element only when the 32 bits agree.
//
// How a hash maps to a home and how the probe wraps round is the `Sizing`
// policy's: `PowerOfTwoSizing` shifts and masks; `AnySizing` scales the
// stored bits to any capacity (multiply and shift), so that a table reserved
// for a known count takes what that count needs, not up to twice as much.
// Where the slots live is the `Slots` array's (`ZeroedArray` by default):
// any array of 64-bit words that starts all zero, with `size()`, `get()` and
// `operator[]`. When to grow, and whatever else a table keeps, is the
// table's own.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <utility>

#include "base/ids.hpp"
#include "base/linear_probe.hpp"
#include "base/zeroed_array.hpp"

namespace zorbant {

// Capacity 2^bits, 2^4 .. 2^32; the home of a hash is its top bits.
class PowerOfTwoSizing {
 public:
  PowerOfTwoSizing() = default;
  explicit PowerOfTwoSizing(std::uint64_t capacity) noexcept
      : mask_(capacity - 1), shift_(64 - static_cast<unsigned>(std::countr_zero(capacity))) {}
  std::uint64_t home(std::uint64_t hash) const noexcept { return hash >> shift_; }
  std::uint64_t next(std::uint64_t i) const noexcept { return (i + 1) & mask_; }
  std::uint64_t distance(std::uint64_t from, std::uint64_t to) const noexcept { return (to - from) & mask_; }
  unsigned shift() const noexcept { return shift_; }

 private:
  std::uint64_t mask_ = 0;
  unsigned shift_ = 64;
};

// Any capacity up to 2^32; the home of a hash is its top 32 bits scaled to
// the capacity.
class AnySizing {
 public:
  AnySizing() = default;
  explicit AnySizing(std::uint64_t capacity) noexcept : capacity_(capacity) {}
  std::uint64_t home(std::uint64_t hash) const noexcept { return ((hash >> 32) * capacity_) >> 32; }
  std::uint64_t next(std::uint64_t i) const noexcept { return i + 1 == capacity_ ? 0 : i + 1; }
  std::uint64_t distance(std::uint64_t from, std::uint64_t to) const noexcept {
    return to >= from ? to - from : to + capacity_ - from;
  }

 private:
  std::uint64_t capacity_ = 0;
};

template <class Sizing, class Slots = ZeroedArray<std::uint64_t>>
class TaggedSlots {
 public:
  static constexpr std::uint64_t kTagMask = 0xFFFFFFFF00000000ull;

  // The word of id `id` (below 2^32 - 1) under `hash`; its home is the hash's.
  static std::uint64_t word_of(std::uint64_t hash, std::uint32_t id) noexcept {
    return (hash & kTagMask) | (std::uint64_t{id} + 1);
  }
  static std::uint32_t id_of(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word) - 1; }

  // Where a walk ended: the id found, else the empty slot that ends the run.
  struct Spot {
    std::uint32_t id = kNone;
    std::uint64_t slot = 0;
    bool found() const noexcept { return id != kNone; }
  };

  TaggedSlots() = default;
  // `capacity` empty slots (none before the first); throws std::bad_alloc.
  explicit TaggedSlots(std::uint64_t capacity) : slots_(capacity), sizing_(capacity) {}

  std::uint64_t capacity() const noexcept { return slots_.size(); }
  std::uint64_t home(std::uint64_t hash) const noexcept { return sizing_.home(hash); }
  std::uint64_t next(std::uint64_t i) const noexcept { return sizing_.next(i); }
  const Sizing& sizing() const noexcept { return sizing_; }
  std::uint64_t operator[](std::uint64_t i) const noexcept { return slots_[i]; }
  const std::uint64_t* data() const noexcept { return slots_.get(); }

  // Walks the run from the home of `hash` to the first slot whose stored
  // bits agree and whose id `same(id)` accepts, or else to the empty slot
  // that ends the run. The table must have a slot.
  template <class Same>
  Spot find(std::uint64_t hash, Same&& same) const {
    const std::uint64_t tag = hash & kTagMask;
    for (std::uint64_t i = home(hash);; i = next(i)) {
      const std::uint64_t w = slots_[i];
      if (w == 0) return {kNone, i};
      if ((w & kTagMask) == tag && same(id_of(w))) return {id_of(w), i};
    }
  }

  // The empty slot where a word of `hash` would go.
  std::uint64_t empty_slot(std::uint64_t hash) const noexcept {
    std::uint64_t i = home(hash);
    while (slots_[i] != 0) i = next(i);
    return i;
  }

  void put(std::uint64_t slot, std::uint64_t word) noexcept { slots_[slot] = word; }
  // Puts `word` in the first empty slot from its home.
  void place(std::uint64_t word) noexcept { slots_[empty_slot(word)] = word; }

  // Takes `word` out, and pulls each later slot of its run back into the
  // hole where the hole lies on that slot's way from its home, so that no
  // marker of a removed element is left behind. False if it is not there.
  bool erase(std::uint64_t word) noexcept {
    std::uint64_t i = home(word);
    while (slots_[i] != word) {
      if (slots_[i] == 0) return false;
      i = next(i);
    }
    erase_by_backward_shift(
        i, [this](std::uint64_t a, std::uint64_t b) { return sizing_.distance(a, b); },
        [this](std::uint64_t j) { return home(slots_[j]); }, [this](std::uint64_t j) { return next(j); },
        [this](std::uint64_t j) { return slots_[j] == 0; },
        [this](std::uint64_t from, std::uint64_t to) { slots_[to] = slots_[from]; },
        [this](std::uint64_t j) { slots_[j] = 0; });
    return true;
  }

  // The same words in `capacity` slots (at least as many as the words).
  // Throws std::bad_alloc, and then this table is as it was.
  TaggedSlots grown(std::uint64_t capacity) const {
    TaggedSlots fresh(capacity);
    for (std::uint64_t k = 0; k < slots_.size(); ++k) {
      if (slots_[k] != 0) fresh.place(slots_[k]);
    }
    return fresh;
  }

  // Every slot empty again.
  void clear() noexcept {
    for (std::uint64_t k = 0; k < slots_.size(); ++k) slots_[k] = 0;
  }

 private:
  Slots slots_;
  Sizing sizing_;
};

}  // namespace zorbant

// An open-addressing hash index of 32-bit positions, for a table that keeps
// its elements itself (the node table and its text and descriptor pools).
//
// The slots are `TaggedSlots` (base/tagged_slots.hpp): one 64-bit word
// each, the top 32 bits of the element's hash above the position plus one,
// so growing the index moves slots without reading a single element and a
// probe compares an element only when those 32 bits agree. The capacity is
// a power of two and the home slot of a hash is its top bits. Linear
// probing keeps a look-up in one or two cache lines at the load allowed (at
// most 3/4), and one walk both finds an element and tells where an absent
// one would go, so interning probes once.
//
// The owner provides
//
//   bool matches(const Probe&, std::uint32_t pos) const;
//
// and computes every hash itself. The index refers back to its owner, so an
// owner stays where it was built. A position must be below 2^32 - 1.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "base/ids.hpp"
#include "base/linear_probe.hpp"
#include "base/large_pages.hpp"
#include "base/prefetch.hpp"
#include "base/tagged_slots.hpp"

namespace zorbant {

// The index's words: from the heap, cleared, with a large-page hint. The
// store's memory is measured on the heap, and its index with it.
class HeapWords {
 public:
  HeapWords() = default;
  explicit HeapWords(std::uint64_t count)
      : words_(std::make_unique_for_overwrite<std::uint64_t[]>(count)), count_(count) {
    const std::size_t bytes = count * sizeof(std::uint64_t);
    advise_large_pages(words_.get(), bytes);
    std::memset(words_.get(), 0, bytes);
  }
  std::uint64_t size() const noexcept { return count_; }
  std::uint64_t* get() const noexcept { return words_.get(); }
  std::uint64_t& operator[](std::uint64_t i) const noexcept { return words_[i]; }

 private:
  std::unique_ptr<std::uint64_t[]> words_;
  std::uint64_t count_ = 0;
};

template <class Owner, class Probe>
class SlotIndex {
 public:
  explicit SlotIndex(const Owner* owner) noexcept : owner_(owner) {}
  SlotIndex(const SlotIndex&) = delete;
  SlotIndex& operator=(const SlotIndex&) = delete;

  // Where a look-up ended: the element found, or else the empty slot where
  // it would go (valid until the index grows).
  struct Spot {
    std::uint32_t pos = kNone;
    std::uint64_t slot = 0;
    std::uint64_t capacity = 0;
    bool found() const noexcept { return pos != kNone; }
  };

  // The position of the element that matches `probe` (whose hash is
  // `hash`), or where it would go.
  Spot find(const Probe& probe, std::uint64_t hash) const {
    if (slots_.capacity() == 0) return {};
    const auto spot = slots_.find(hash, [&](std::uint32_t pos) { return owner_->matches(probe, pos); });
    return {spot.id, spot.slot, slots_.capacity()};
  }

  // Starts loading the cache line a look-up of `hash` begins with.
  void prefetch(std::uint64_t hash) const noexcept {
    if (slots_.capacity() != 0) prefetch_line(slots_.data() + slots_.home(hash));
  }

  // The same for a caller that does not hold the owner's lock while another
  // thread may grow the index: it reads a copy of the slots' place and the
  // shift, published with relaxed stores when the index grows. A stale or
  // mismatched pair gives an address that may even have been freed, which
  // is harmless: a prefetch never faults and changes nothing, and the
  // address is computed as an integer, never as a pointer into the slots.
  void prefetch_unlocked(std::uint64_t hash) const noexcept {
    const std::uintptr_t slots = published_slots_.load(std::memory_order_relaxed);
    const unsigned shift = published_shift_.load(std::memory_order_relaxed);
    if (slots == 0 || shift >= 64) return;
    prefetch_line(reinterpret_cast<const void*>(slots + (hash >> shift) * sizeof(std::uint64_t)));
  }

  // Room for one more element, so that `insert` cannot fail. If memory runs
  // out, the index is left as it was.
  void reserve_one_more() {
    if (size_ + 1 > grow_at_) grow_to(capacity_for(size_ + 1));
  }

  // Sizes the index for `n` elements in all.
  void reserve(std::uint64_t n) {
    if (n > grow_at_) grow_to(capacity_for(n));
  }

  // Enters `pos`, absent so far, with hash `hash`. Room must have been made
  // by `reserve_one_more`; `spot` is where a `find` ended, if the index has
  // not grown since.
  void insert(std::uint32_t pos, std::uint64_t hash, const Spot& spot = {}) noexcept {
    const std::uint64_t word = Slots::word_of(hash, pos);
    if (spot.capacity == slots_.capacity() && spot.capacity != 0) {
      slots_.put(spot.slot, word);
    } else {
      slots_.place(word);
    }
    ++size_;
  }

  // Enters `count` elements, none of them present and none equal to
  // another, the k-th at position `pos_of(k)` with hash `hash_of(k)`; room
  // must have been made for all of them. They go in by their home slots, a
  // stretch of the index at a time, so that the writes sweep the index once
  // where one by one each would wait for a line of an index far larger than
  // the cache. Which slot an element takes is no one's concern but the
  // index's, so the order they go in changes nothing a look-up sees.
  // Without memory for the sorted copy (8 bytes an element) they go in one
  // by one, as `insert` does.
  template <class PosOf, class HashOf>
  void insert_all(std::uint64_t count, PosOf&& pos_of, HashOf&& hash_of) noexcept {
    // A stretch of 2^(bits - kStretchBits) slots stays in the cache while
    // its elements go in, and the sorting writes to as many places at once
    // as the cache holds lines for.
    constexpr unsigned kStretchBits = 10;
    const auto word_of = [&](std::uint64_t k) noexcept { return Slots::word_of(hash_of(k), pos_of(k)); };
    std::unique_ptr<std::uint64_t[]> sorted(count < kSortFrom ? nullptr : new (std::nothrow) std::uint64_t[count]);
    // Written at as many places as there are stretches: with small pages,
    // most writes would miss the address cache.
    if (sorted) advise_large_pages(sorted.get(), count * sizeof(std::uint64_t));
    if (!sorted) {
      for (std::uint64_t k = 0; k < count; ++k) slots_.place(word_of(k));
    } else {
      deal_by_top_bits(count, word_of, std::span<std::uint64_t>(sorted.get(), count), kStretchBits, [] {});
      for (std::uint64_t k = 0; k < count; ++k) slots_.place(sorted[k]);
    }
    size_ += count;
  }

  // Takes `pos`, entered with hash `hash`, out again, if it is there.
  void erase(std::uint32_t pos, std::uint64_t hash) noexcept {
    if (slots_.capacity() != 0 && slots_.erase(Slots::word_of(hash, pos))) --size_;
  }

  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t capacity() const noexcept { return slots_.capacity(); }

 private:
  using Slots = TaggedSlots<PowerOfTwoSizing, HeapWords>;
  static constexpr unsigned kMinBits = 4;
  // The home slot is taken from the 32 stored hash bits, so the capacity
  // stops at 2^32 slots; positions stay below 2^32 - 1, so one slot is
  // always free even then.
  static constexpr unsigned kMaxBits = 32;
  // Below this many elements an index of their size stays in the cache,
  // and `insert_all` enters them one by one.
  static constexpr std::uint64_t kSortFrom = std::uint64_t{1} << 16;

  static std::uint64_t max_load(std::uint64_t capacity) noexcept {
    if (capacity == 0) return 0;
    if (capacity == std::uint64_t{1} << kMaxBits) return capacity - 1;
    return capacity / 4 * 3;
  }
  static unsigned bits_for(std::uint64_t n) noexcept {
    unsigned bits = kMinBits;
    while (bits < kMaxBits && max_load(std::uint64_t{1} << bits) < n) ++bits;
    return bits;
  }
  static std::uint64_t capacity_for(std::uint64_t n) noexcept { return std::uint64_t{1} << bits_for(n); }

  void grow_to(std::uint64_t capacity) {
    if (capacity <= slots_.capacity()) return;
    slots_ = slots_.grown(capacity);
    grow_at_ = max_load(capacity);
    published_slots_.store(reinterpret_cast<std::uintptr_t>(slots_.data()), std::memory_order_relaxed);
    published_shift_.store(slots_.sizing().shift(), std::memory_order_relaxed);
  }

  const Owner* owner_;
  Slots slots_;
  std::uint64_t size_ = 0;
  // The most elements the current capacity takes (max_load of it), kept so
  // that an insert does not work it out again.
  std::uint64_t grow_at_ = 0;
  // `slots_`'s words and shift for `prefetch_unlocked`.
  std::atomic<std::uintptr_t> published_slots_{0};
  std::atomic<unsigned> published_shift_{64};
};

}  // namespace zorbant

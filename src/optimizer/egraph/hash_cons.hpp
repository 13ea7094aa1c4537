// The hash-cons of the e-graph: a set of e-node ids keyed by the e-nodes'
// contents, which live in the e-graph's own arrays.
//
// An open-addressing table with linear probing over 8-byte slots, each
// holding the id (one up, so that an empty slot is all zero bits: the
// table's pages need no writing before use, since the system hands them
// out zeroed) and the high 32 bits of the content hash. The stored
// hash bits decide almost every probe without touching the e-node, and
// they let the table grow without reading e-nodes at all. Callers hash
// once and pass the hash in, so they can also `prefetch` the slot of an
// e-node they will add soon: on a graph far larger than the caches, that
// overlap of memory latency is where the time goes.
//
// The capacity need not be a power of two: a slot's home is the tag
// scaled to the capacity (multiply and shift), so a table reserved for a
// known count takes what that count needs, not up to twice as much.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/linear_probe.hpp"
#include "base/prefetch.hpp"
#include "base/zeroed_array.hpp"
#include "optimizer/egraph/ids.hpp"
#include "optimizer/interrupt.hpp"

namespace zorbant::egraph {

class HashCons {
 public:
  HashCons() { grow_to(16); }
  HashCons(HashCons&& other) noexcept { *this = std::move(other); }
  HashCons& operator=(HashCons&& other) noexcept {
    slots_ = std::move(other.slots_);
    size_ = std::exchange(other.size_, 0);
    max_size_ = std::exchange(other.max_size_, 0);
    return *this;
  }

  void reserve(std::size_t n);
  std::size_t size() const noexcept { return size_; }

  // Hints the memory system that `hash` will be probed soon.
  void prefetch(std::uint64_t hash) const noexcept { prefetch_line(&slots_[index_of(hash)]); }

  // The first id stored under the same hash bits as `hash`, or kNone: the
  // one a look-up would compare first. Only for prefetching.
  ENodeId first_candidate(std::uint64_t hash) const noexcept {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = index_of(hash);; i = next(i)) {
      const std::uint64_t slot = slots_[i];
      if (slot == kEmpty) return kNone;
      if (static_cast<std::uint32_t>(slot >> 32) == tag) return id_of(slot);
    }
  }

  // The id whose content equals the probe's, or kNone. `same(id)` compares
  // an id's content with the probe's.
  template <class Same>
  ENodeId find(std::uint64_t hash, Same&& same) const {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = index_of(hash);; i = next(i)) {
      const std::uint64_t slot = slots_[i];
      if (slot == kEmpty) return kNone;
      if (static_cast<std::uint32_t>(slot >> 32) == tag && same(id_of(slot))) return id_of(slot);
    }
  }

  // The id whose content equals the probe's; otherwise adds `id` under
  // `hash` where the search ended and returns kNone. One walk where a find
  // and an insert would take two.
  template <class Same>
  ENodeId find_or_insert(std::uint64_t hash, ENodeId id, Same&& same) {
    if (size_ + 1 > max_size_) {
      const ENodeId found = find(hash, same);
      if (found == kNone) insert(id, hash);
      return found;
    }
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = index_of(hash);; i = next(i)) {
      const std::uint64_t slot = slots_[i];
      if (slot == kEmpty) {
        slots_[i] = slot_of(tag, id);
        ++size_;
        return kNone;
      }
      if (static_cast<std::uint32_t>(slot >> 32) == tag && same(id_of(slot))) return id_of(slot);
    }
  }

  // Fills an empty table at once with `entries`, each `hash >> 32 << 32 |
  // id`, unless two of them are `equal` (called only for entries whose
  // stored hash bits agree): then returns false and stays empty. The
  // entries are first dealt into `scratch` (as long as `entries`) by the
  // stretch of the table their homes fall in, so that placing them works
  // on one cache-sized stretch at a time instead of missing the cache once
  // per entry. Polls `interrupt` now and then.
  template <class Equal>
  bool fill_distinct(std::span<const std::uint64_t> entries, std::span<std::uint64_t> scratch, Equal&& equal,
                     Interrupt* interrupt);

  // Adds an id known to be absent.
  void insert(ENodeId id, std::uint64_t hash);
  // Removes `id`, which must be present under `hash`.
  void erase(ENodeId id, std::uint64_t hash);

 private:
  static constexpr std::uint64_t kEmpty = 0;
  // Ids stay below 2^31, so one up never wraps to zero.
  static std::uint64_t slot_of(std::uint32_t tag, ENodeId id) noexcept {
    return static_cast<std::uint64_t>(tag) << 32 | (id + 1);
  }
  static ENodeId id_of(std::uint64_t slot) noexcept { return static_cast<ENodeId>(slot) - 1; }

  static std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }
  // Slots are chosen by the top bits of the hash, which the stored tag
  // holds, so growing the table never needs the full hash again.
  std::size_t index_of(std::uint64_t hash) const noexcept { return index_of_tag(tag_of(hash)); }
  std::size_t index_of_tag(std::uint32_t tag) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(tag) * slots_.size()) >> 32);
  }
  std::size_t next(std::size_t i) const noexcept { return i + 1 == slots_.size() ? 0 : i + 1; }
  // How far slot j lies after slot i, going round.
  std::size_t distance(std::size_t i, std::size_t j) const noexcept { return j >= i ? j - i : j + slots_.size() - i; }
  void grow_to(std::size_t capacity);
  void place(std::uint64_t slot);

  // Zero bits are empty slots, so only the slots that are filled are ever
  // written.
  ZeroedArray<std::uint64_t> slots_;
  std::size_t size_ = 0;
  std::size_t max_size_ = 0;
};

template <class Equal>
bool HashCons::fill_distinct(std::span<const std::uint64_t> entries, std::span<std::uint64_t> scratch, Equal&& equal,
                             Interrupt* interrupt) {
  reserve(entries.size());
  if (size_ != 0 || scratch.size() < entries.size()) return false;
  // A group of about a thousand entries covers a stretch of the table that
  // stays in the cache while they are placed, and the groups' write fronts
  // during the deal still fit it too.
  constexpr int kMaxBits = 11;
  const int bits = std::min(kMaxBits, static_cast<int>(std::bit_width(entries.size() >> 10)));
  deal_by_top_bits(
      entries.size(), [entries](std::uint64_t k) { return entries[k]; }, scratch, bits,
      [interrupt] { poll_interrupt(interrupt); });
  // Homes grow with the hash bits, so group by group the placements sweep
  // the table once. Equal contents have equal hashes, so the second of two
  // equal entries meets the first on its probe.
  // The table was written long before: a group's stretch is in memory, not
  // in the cache, and its entries visit it in no order a prefetcher sees.
  constexpr std::size_t kAhead = 16;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if ((k & 4095) == 0) poll_interrupt(interrupt);
    if (k + kAhead < entries.size()) {
      prefetch_line(&slots_[index_of_tag(static_cast<std::uint32_t>(scratch[k + kAhead] >> 32))]);
    }
    const std::uint64_t entry = scratch[k];
    const auto tag = static_cast<std::uint32_t>(entry >> 32);
    std::size_t i = index_of_tag(tag);
    for (; slots_[i] != kEmpty; i = next(i)) {
      if (static_cast<std::uint32_t>(slots_[i] >> 32) == tag &&
          equal(id_of(slots_[i]), static_cast<ENodeId>(entry))) {
        std::fill(slots_.get(), slots_.get() + slots_.size(), kEmpty);
        return false;
      }
    }
    slots_[i] = entry + 1;
  }
  size_ = entries.size();
  return true;
}

}  // namespace zorbant::egraph

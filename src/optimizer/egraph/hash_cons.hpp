// The hash-cons of the e-graph: a set of e-node ids keyed by the e-nodes'
// contents, which live in the e-graph's own arrays.
//
// Its slots are `TaggedSlots` (base/tagged_slots.hpp), as the node table's
// index keeps them: the id one up beside the high 32 bits of the content
// hash, which decide almost every probe without touching the e-node and
// let the table grow without reading e-nodes at all. Callers hash once and
// pass the hash in, so they can also `prefetch` the slot of an e-node they
// will add soon: on a graph far larger than the caches, that overlap of
// memory latency is where the time goes.
//
// The capacity need not be a power of two (`AnySizing`), so a table
// reserved for a known count takes what that count needs, not up to twice
// as much.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/linear_probe.hpp"
#include "base/prefetch.hpp"
#include "base/tagged_slots.hpp"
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
  void prefetch(std::uint64_t hash) const noexcept { prefetch_line(slots_.data() + slots_.home(hash)); }

  // The first id stored under the same hash bits as `hash`, or kNone: the
  // one a look-up would compare first. Only for prefetching.
  ENodeId first_candidate(std::uint64_t hash) const noexcept {
    return slots_.find(hash, [](ENodeId) noexcept { return true; }).id;
  }

  // The id whose content equals the probe's, or kNone. `same(id)` compares
  // an id's content with the probe's.
  template <class Same>
  ENodeId find(std::uint64_t hash, Same&& same) const {
    return slots_.find(hash, same).id;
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
    const auto spot = slots_.find(hash, same);
    if (spot.found()) return spot.id;
    slots_.put(spot.slot, Slots::word_of(hash, id));
    ++size_;
    return kNone;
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
  using Slots = TaggedSlots<AnySizing>;
  void grow_to(std::size_t capacity);

  Slots slots_;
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
    if (k + kAhead < entries.size()) prefetch(scratch[k + kAhead]);
    // An entry is its slot's word with the id not yet one up.
    const std::uint64_t entry = scratch[k];
    const auto id = static_cast<ENodeId>(entry);
    const auto spot = slots_.find(entry, [&](ENodeId other) { return equal(other, id); });
    if (spot.found()) {
      slots_.clear();
      return false;
    }
    slots_.put(spot.slot, Slots::word_of(entry, id));
  }
  size_ = entries.size();
  return true;
}

}  // namespace zorbant::egraph

// The hash-cons of the e-graph: a set of e-node ids keyed by the e-nodes'
// contents, which live in the e-graph's own arrays.
//
// An open-addressing table with linear probing over 8-byte slots, each
// holding the id and the high 32 bits of the content hash. The stored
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
#include <cstdint>
#include <span>
#include <vector>

#include "optimizer/egraph/ids.hpp"
#include "optimizer/interrupt.hpp"

namespace zorbant::egraph {

class HashCons {
 public:
  HashCons() { grow_to(16); }

  void reserve(std::size_t n);
  std::size_t size() const noexcept { return size_; }

  // Hints the memory system that `hash` will be probed soon.
  void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(&slots_[index_of(hash)]); }

  // The first id stored under the same hash bits as `hash`, or kNone: the
  // one a look-up would compare first. Only for prefetching.
  ENodeId first_candidate(std::uint64_t hash) const noexcept {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = index_of(hash);; i = next(i)) {
      const std::uint64_t slot = slots_[i];
      if (slot == kEmpty) return kNone;
      if (static_cast<std::uint32_t>(slot >> 32) == tag) return static_cast<ENodeId>(slot);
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
      if (static_cast<std::uint32_t>(slot >> 32) == tag && same(static_cast<ENodeId>(slot))) {
        return static_cast<ENodeId>(slot);
      }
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
        slots_[i] = static_cast<std::uint64_t>(tag) << 32 | id;
        ++size_;
        return kNone;
      }
      if (static_cast<std::uint32_t>(slot >> 32) == tag && same(static_cast<ENodeId>(slot))) {
        return static_cast<ENodeId>(slot);
      }
    }
  }

  // Fills an empty table at once with `entries`, each `hash >> 32 << 32 |
  // id`, unless two of them are `equal` (called only for entries whose
  // stored hash bits agree): then returns false and stays empty. Sorting
  // the entries by their slots first makes filling one sweep over the
  // table instead of a cache miss per entry. Reorders `entries` and polls
  // `interrupt` now and then.
  template <class Equal>
  bool fill_distinct(std::span<std::uint64_t> entries, Equal&& equal, Interrupt* interrupt);

  // Adds an id known to be absent.
  void insert(ENodeId id, std::uint64_t hash);
  // Removes `id`, which must be present under `hash`.
  void erase(ENodeId id, std::uint64_t hash);

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  static std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }
  // Slots are chosen by the top bits of the hash, which the stored tag
  // holds, so growing the table never needs the full hash again.
  std::size_t index_of(std::uint64_t hash) const noexcept { return index_of_tag(tag_of(hash)); }
  std::size_t index_of_tag(std::uint32_t tag) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(tag) * slots_.size()) >> 32);
  }
  std::size_t next(std::size_t i) const noexcept { return i + 1 == slots_.size() ? 0 : i + 1; }
  // How far slot j lies after slot i, going round.
  std::size_t distance(std::size_t i, std::size_t j) const noexcept {
    return j >= i ? j - i : j + slots_.size() - i;
  }
  void grow_to(std::size_t capacity);
  // Sorts entries by their stored hash bits, using the slots as scratch.
  void sort_by_tag(std::span<std::uint64_t> entries, Interrupt* interrupt);
  void place(std::uint64_t slot);

  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
  std::size_t max_size_ = 0;
};

template <class Equal>
bool HashCons::fill_distinct(std::span<std::uint64_t> entries, Equal&& equal, Interrupt* interrupt) {
  reserve(entries.size());
  if (size_ != 0) return false;
  sort_by_tag(entries, interrupt);
  std::fill(slots_.begin(), slots_.end(), kEmpty);
  // Equal contents have equal hashes, so they sit next to each other here,
  // within a run of one tag.
  for (std::size_t k = 1; k < entries.size(); ++k) {
    if ((k & 4095) == 0) poll_interrupt(interrupt);
    for (std::size_t j = k; j-- > 0 && (entries[j] >> 32) == (entries[k] >> 32);) {
      if (equal(static_cast<ENodeId>(entries[j]), static_cast<ENodeId>(entries[k]))) return false;
    }
  }
  // In order of their homes, each entry goes to its home or just past the
  // one before; the few that run past the end go round as usual.
  std::size_t next_free = 0;
  std::size_t wrapped = entries.size();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if ((k & 4095) == 0) poll_interrupt(interrupt);
    const std::size_t home = index_of_tag(static_cast<std::uint32_t>(entries[k] >> 32));
    const std::size_t at = home > next_free ? home : next_free;
    if (at == slots_.size()) {
      wrapped = k;
      break;
    }
    slots_[at] = entries[k];
    next_free = at + 1;
  }
  for (std::size_t k = wrapped; k < entries.size(); ++k) place(entries[k]);
  size_ = entries.size();
  return true;
}

}  // namespace zorbant::egraph

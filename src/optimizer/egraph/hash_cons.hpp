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

#include <cstdint>
#include <vector>

#include "optimizer/egraph/ids.hpp"

namespace zorbant::egraph {

class HashCons {
 public:
  HashCons() { grow_to(16); }

  void reserve(std::size_t n);
  std::size_t size() const noexcept { return size_; }

  // Hints the memory system that `hash` will be probed soon.
  void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(&slots_[index_of(hash)]); }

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
  void place(std::uint64_t slot);

  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
  std::size_t max_size_ = 0;
};

}  // namespace zorbant::egraph

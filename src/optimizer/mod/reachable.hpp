// The first phase of a reduction: which nodes the outputs reach, and where
// each reached node goes among them.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "optimizer/interrupt.hpp"
#include "store/node.hpp"
#include "store/node_table.hpp"

namespace zorbant {

// The nodes the outputs reach, as one bit per id, with each one's position
// among them in id order answered from the bits and a running count per
// 64 ids: both fit in the cache where a position per id would not.
struct Reachable {
  std::vector<std::uint64_t> bits;   // bit id % 64 of word id / 64: reached
  std::vector<std::uint32_t> below;  // by word: reached ids in the words before it
  std::vector<std::uint32_t> outputs;
  std::uint64_t count = 0;
  std::uint64_t input_slots = 0;     // inputs of the reached nodes in all

  bool reached(std::uint64_t id) const noexcept { return (bits[id >> 6] >> (id & 63)) & 1; }
  std::uint32_t position(std::uint64_t id) const noexcept {
    const std::uint64_t lower = bits[id >> 6] & ((std::uint64_t{1} << (id & 63)) - 1);
    return below[id >> 6] + ones(lower);
  }
  // Without a target that has a population count instruction, std::popcount
  // is a library call; this is a few register operations, and every input
  // of every reached node asks it.
  static std::uint32_t ones(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::uint32_t>((x * 0x0101010101010101ULL) >> 56);
  }
  // Calls fn(id) for every reached id, ascending.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::uint64_t w = 0; w < bits.size(); ++w) {
      for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
        fn(w * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
      }
    }
  }
};

// What `outputs` reach of `nodes`, with the outputs as positions among the
// reached nodes. A node whose input is not earlier than itself is an
// internal failure, as is an output or input that names no node.
Reachable reachable_in_id_order(std::span<const Node> nodes, std::span<const NodeId> outputs, Interrupt* interrupt);
Reachable reachable_in_id_order(const TableView& nodes, std::span<const NodeId> outputs, Interrupt* interrupt);

}  // namespace zorbant

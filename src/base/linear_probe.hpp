// The two pieces of machinery every open-addressing table of the core
// shares (the node table's index, the e-graph's hash-cons, the reducer's
// index of plain nodes): taking an element out of a run of linear probing
// without leaving a marker behind, and dealing a bulk load out by home so
// that placing it sweeps the table once. Each table keeps its own slot
// layout and sizing, which are tuned to what it holds; these take the
// table's view of its slots as small callables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorbant {

// Empties slot `hole` of a linear-probing table and pulls each later slot
// of its run back into the hole when the hole lies on that slot's way from
// its home, so that no marker of a removed element is left behind.
// `distance(a, b)` is how far slot b lies after slot a, going round;
// `home(j)` slot j's home; `next(i)` the slot after i; `empty(j)` whether
// slot j is empty; `move(from, to)` copies a slot; `clear(i)` empties one.
template <class Distance, class Home, class Next, class Empty, class Move, class Clear>
inline void erase_by_backward_shift(std::uint64_t hole, Distance&& distance, Home&& home, Next&& next, Empty&& empty,
                                    Move&& move, Clear&& clear) {
  for (std::uint64_t j = next(hole); !empty(j); j = next(j)) {
    if (distance(home(j), j) >= distance(hole, j)) {
      move(j, hole);
      hole = j;
    }
  }
  clear(hole);
}

// Copies the `count` words `word(k)` into `into` grouped by their top
// `bits` bits (at most 32), in increasing order of those bits, each group
// in the order given: the homes of a table whose home is taken from the
// top bits grow group by group, so placing the words in this order works
// on one cache-sized stretch of the table at a time. `poll()` runs every
// few thousand words while they are copied.
template <class Word, class Poll>
void deal_by_top_bits(std::uint64_t count, Word&& word, std::span<std::uint64_t> into, int bits, Poll&& poll) {
  // In two steps, so that no group bits at all is no shift by the whole word.
  const int shift = 32 - bits;
  const auto group = [shift](std::uint64_t w) { return static_cast<std::size_t>((w >> 32) >> shift); };
  std::vector<std::uint64_t> start((std::size_t{1} << bits) + 1, 0);
  for (std::uint64_t k = 0; k < count; ++k) ++start[group(word(k)) + 1];
  for (std::size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
  for (std::uint64_t k = 0; k < count; ++k) {
    if ((k & 4095) == 0) poll();
    const std::uint64_t w = word(k);
    into[start[group(w)]++] = w;
  }
}

}  // namespace zorbant

// How a table hashes a node: its record's fields mixed into the table's
// seed, then its words one multiply each, read in place. Inline, since
// every look-up of every table hashes one node (a store on every build
// call), and a client that writes an encoded node itself hashes it here
// too, through `NodeTable::seal`.
#pragma once

#include <cstdint>

#include "store/encoded_words.hpp"
#include "store/node_fields.hpp"  // xxHash, inlined

namespace zorbant {

inline std::uint64_t mix_hash(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return h;
}

// A hash of the byte run would cost a call that picks a path by length, and
// a node with a float would have to be copied first to canonicalise it.
class WordHash {
 public:
  explicit WordHash(std::uint64_t seed) noexcept : h_(seed) {}
  // The 128-bit product folded to 64 bits: every bit of the state reaches
  // the top bits, which pick the index slot.
  void add(std::uint64_t x) noexcept { h_ = XXH3_mul128_fold64(h_ ^ x, 0x9FB21C651E98DF25ULL); }
  // A parameter entry: key and kind, then the value by its identity bits,
  // so that every NaN hashes alike.
  void add_param(const std::uint32_t* w) noexcept {
    const EntryView e(w);
    add((std::uint64_t{e.kind_word()} << 32) | e.key());
    add(e.identity_bits());
  }
  std::uint64_t done() const noexcept { return mix_hash(h_); }

 private:
  std::uint64_t h_;
};

// The words `w` of a node (its inputs, then its parameter entries or Stage
// members), hashed from `seed`, the hash of its record's other fields.
[[gnu::always_inline]] inline std::uint64_t word_hash(std::uint64_t seed, NodeKind kind, std::uint32_t n_inputs,
                                                     std::uint32_t n_items, const std::uint32_t* w) noexcept {
  std::uint32_t i = 0;
  WordHash h(seed);
  for (; i < n_inputs; ++i) h.add(w[i]);
  if (kind == NodeKind::Stage) {
    const std::uint32_t end = n_inputs + 1 + w[n_inputs];
    for (; i < end; ++i) h.add(w[i]);
  } else {
    for (std::uint32_t k = 0; k < n_items; ++k, i += kEntryWords) h.add_param(w + i);
  }
  return h.done();
}

}  // namespace zorbant

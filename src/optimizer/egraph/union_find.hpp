// Disjoint sets over dense 32-bit ids, joined by size and compressed by
// path halving, so a find costs near-constant time however merges nest.
//
// One word per element: a non-root holds its parent's id, a root holds its
// set's size with the top bit set. Only roots need a size and only
// non-roots a parent, so one array serves both, which is a tenth of the
// e-graph's memory; ids therefore stay below 2^31.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "optimizer/egraph/ids.hpp"

namespace zorbant::egraph {

class UnionFind {
 public:
  void reserve(std::size_t n);
  // A new singleton set; ids are handed out densely from 0.
  ClassId make_set();
  std::size_t size() const noexcept { return word_.size(); }

  // The root of `id`'s set, halving the path on the way.
  ClassId find(ClassId id) noexcept {
    while (!holds_size(word_[id])) {
      const ClassId parent = word_[id];
      const std::uint32_t above = word_[parent];
      if (holds_size(above)) return parent;
      word_[id] = above;
      id = above;
    }
    return id;
  }
  // The same root without touching the structure.
  ClassId find_const(ClassId id) const noexcept {
    while (!holds_size(word_[id])) id = word_[id];
    return id;
  }
  bool is_root(ClassId id) const noexcept { return holds_size(word_[id]); }
  // Elements in the set of the root `root`.
  std::uint32_t set_size(ClassId root) const noexcept { return word_[root] & ~kRootFlag; }

  struct Joined {
    ClassId root;      // the root of the joined set
    ClassId absorbed;  // the former root that now points to it
  };
  // Joins the sets of a and b; nothing when they are one set already.
  std::optional<Joined> unite(ClassId a, ClassId b) noexcept;

 private:
  static constexpr std::uint32_t kRootFlag = std::uint32_t{1} << 31;
  static bool holds_size(std::uint32_t word) noexcept { return (word & kRootFlag) != 0; }

  std::vector<std::uint32_t> word_;  // per element: parent id, or kRootFlag | set size at a root
};

}  // namespace zorbant::egraph

// Disjoint sets over dense 32-bit ids, joined by size and compressed by
// path halving, so a find costs near-constant time however merges nest.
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
  std::size_t size() const noexcept { return parent_.size(); }

  // The root of `id`'s set, halving the path on the way.
  ClassId find(ClassId id) noexcept {
    while (parent_[id] != id) {
      parent_[id] = parent_[parent_[id]];
      id = parent_[id];
    }
    return id;
  }
  // The same root without touching the structure.
  ClassId find_const(ClassId id) const noexcept {
    while (parent_[id] != id) id = parent_[id];
    return id;
  }
  bool is_root(ClassId id) const noexcept { return parent_[id] == id; }
  // Elements in the set of the root `root`.
  std::uint32_t set_size(ClassId root) const noexcept { return weight_[root]; }

  struct Joined {
    ClassId root;      // the root of the joined set
    ClassId absorbed;  // the former root that now points to it
  };
  // Frees the set sizes, after which sets can no longer be joined.
  void release_sizes() { std::vector<std::uint32_t>().swap(weight_); }

  // Joins the sets of a and b; nothing when they are one set already.
  std::optional<Joined> unite(ClassId a, ClassId b) noexcept;

 private:
  std::vector<ClassId> parent_;
  std::vector<std::uint32_t> weight_;  // elements in the set; valid at roots
};

}  // namespace zorbant::egraph

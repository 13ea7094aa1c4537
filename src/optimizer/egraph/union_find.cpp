#include "optimizer/egraph/union_find.hpp"

#include <utility>

#include "base/errors.hpp"

namespace zorbant::egraph {

void UnionFind::reserve(std::size_t n) {
  parent_.reserve(n);
  weight_.reserve(n);
}

ClassId UnionFind::make_set() {
  ensure(parent_.size() < ClassId{kNone}, "too many e-graph classes for 32-bit ids");
  const auto id = static_cast<ClassId>(parent_.size());
  parent_.push_back(id);
  weight_.push_back(1);
  return id;
}

std::optional<UnionFind::Joined> UnionFind::unite(ClassId a, ClassId b) noexcept {
  ClassId ra = find(a);
  ClassId rb = find(b);
  if (ra == rb) return std::nullopt;
  // The larger set keeps its root, which bounds every path by log n even
  // before compression. Ties go to the smaller id, so runs are reproducible.
  if (weight_[ra] < weight_[rb] || (weight_[ra] == weight_[rb] && rb < ra)) std::swap(ra, rb);
  parent_[rb] = ra;
  weight_[ra] += weight_[rb];
  return Joined{ra, rb};
}

}  // namespace zorbant::egraph

#include "optimizer/egraph/union_find.hpp"

#include <utility>

#include "base/errors.hpp"
#include "base/large_pages.hpp"

namespace zorbant::egraph {

void UnionFind::reserve(std::size_t n) {
  if (n <= word_.capacity()) return;
  word_.reserve(n);
  advise_large_pages(word_.data() + word_.size(), (word_.capacity() - word_.size()) * sizeof(std::uint32_t));
}

ClassId UnionFind::make_set() {
  ensure(word_.size() < kRootFlag, "too many e-graph classes for 31-bit ids");
  const auto id = static_cast<ClassId>(word_.size());
  word_.push_back(kRootFlag | 1);
  return id;
}

std::optional<UnionFind::Joined> UnionFind::unite(ClassId a, ClassId b) noexcept {
  ClassId ra = find(a);
  ClassId rb = find(b);
  if (ra == rb) return std::nullopt;
  // The larger set keeps its root, which bounds every path by log n even
  // before compression. Ties go to the smaller id, so runs are reproducible.
  if (set_size(ra) < set_size(rb) || (set_size(ra) == set_size(rb) && rb < ra)) std::swap(ra, rb);
  // Sizes add up to at most the number of elements, below 2^31.
  word_[ra] = kRootFlag | (set_size(ra) + set_size(rb));
  word_[rb] = ra;
  return Joined{ra, rb};
}

}  // namespace zorbant::egraph

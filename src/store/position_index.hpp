// A hash index that holds positions only.
//
// The elements live in their owner's list; the index stores their positions
// and asks the owner for an element's cached hash and for whether a probe
// matches it. Growing the index never rehashes element contents, and every
// element is stored once. The owner provides
//
//   std::uint64_t hash_at(Pos) const noexcept;
//   bool matches(const Probe&, Pos) const;
//
// and a probe carries its precomputed hash in `hash`. The index refers back
// to its owner, so an owner stays where it was built.
#pragma once

#include <cstdint>

#include <boost/unordered/unordered_flat_set.hpp>

namespace zorbant {

template <class Pos, class Owner, class Probe>
class PositionIndex {
 public:
  explicit PositionIndex(const Owner* owner) : set_(0, Hash{owner}, Eq{owner}) {}
  PositionIndex(const PositionIndex&) = delete;
  PositionIndex& operator=(const PositionIndex&) = delete;

  const Pos* find(const Probe& probe) const {
    const auto it = set_.find(probe);
    return it == set_.end() ? nullptr : &*it;
  }
  // Leaves the index as it was if memory runs out.
  void insert(Pos pos) { set_.insert(pos); }
  void erase(Pos pos) noexcept { set_.erase(pos); }
  void reserve(std::size_t n) { set_.reserve(n); }
  std::size_t size() const noexcept { return set_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    using is_avalanching = void;
    const Owner* owner;
    std::size_t operator()(Pos pos) const noexcept { return owner->hash_at(pos); }
    std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
  };
  struct Eq {
    using is_transparent = void;
    const Owner* owner;
    bool operator()(Pos a, Pos b) const noexcept { return a == b; }
    bool operator()(const Probe& p, Pos pos) const { return owner->matches(p, pos); }
    bool operator()(Pos pos, const Probe& p) const { return owner->matches(p, pos); }
  };

  boost::unordered_flat_set<Pos, Hash, Eq> set_;
};

}  // namespace zorbant

// A node list in which every node appears once, with a hash index over it.
//
// The index holds positions only: hashing and equality look the node up in
// the list, so each node is stored once, and hashes are cached per position
// so that growing the index never rehashes node contents. Both the interning
// store and the incremental reducer's canonical form are one of these.
//
// Not synchronised; the owner serialises access. The index refers back to
// the table, so a table stays where it was built.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "store/node.hpp"

namespace zorbant {

class NodeTable {
 public:
  // A random hash seed per table: no input can be crafted to collide.
  NodeTable() : seed_(random_hash_seed()), index_(0, Hash{this}, Eq{this}) {}
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  std::uint64_t hash(const Node& node) const noexcept { return hash_node(node, seed_); }

  // The position of a node equal to `node`, if any; `h` is `hash(node)`.
  const std::uint64_t* find(const Node& node, std::uint64_t h) const {
    const auto it = index_.find(Probe{&node, h});
    return it == index_.end() ? nullptr : &*it;
  }

  // Appends a node that `find` did not find and returns its position. If
  // memory runs out the list, the hashes and the index are left as they were.
  std::uint64_t insert(Node node, std::uint64_t h) {
    const std::uint64_t pos = nodes_.size();
    reserve_one_more(nodes_);
    reserve_one_more(hashes_);
    nodes_.push_back(std::move(node));  // cannot throw after the reserves
    hashes_.push_back(h);
    try {
      index_.insert(pos);
    } catch (...) {
      nodes_.pop_back();
      hashes_.pop_back();
      throw;
    }
    return pos;
  }

  // Drops the nodes from position `size` on, newest first, so that a caller
  // can undo the inserts of an operation that failed part-way.
  void truncate(std::uint64_t size) noexcept {
    while (nodes_.size() > size) {
      index_.erase(nodes_.size() - 1);  // hashes the position: before its hash goes
      nodes_.pop_back();
      hashes_.pop_back();
    }
  }

  std::uint64_t size() const noexcept { return nodes_.size(); }
  const Node& operator[](std::uint64_t pos) const noexcept { return nodes_[pos]; }
  std::span<const Node> nodes() const noexcept { return nodes_; }

  // Geometric growth done by hand, so that the push that follows never throws.
  template <class T>
  static void reserve_one_more(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(v.size() < 8 ? 16 : v.size() * 2);
  }

 private:
  struct Probe {
    const Node* node;
    std::uint64_t hash;
  };
  struct Hash {
    using is_transparent = void;
    using is_avalanching = void;
    const NodeTable* t;
    std::size_t operator()(std::uint64_t pos) const noexcept { return t->hashes_[pos]; }
    std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
  };
  struct Eq {
    using is_transparent = void;
    const NodeTable* t;
    bool operator()(std::uint64_t a, std::uint64_t b) const noexcept { return a == b; }
    bool operator()(const Probe& p, std::uint64_t pos) const noexcept { return *p.node == t->nodes_[pos]; }
    bool operator()(std::uint64_t pos, const Probe& p) const noexcept { return *p.node == t->nodes_[pos]; }
  };

  std::uint64_t seed_;
  std::vector<Node> nodes_;
  std::vector<std::uint64_t> hashes_;
  boost::unordered_flat_set<std::uint64_t, Hash, Eq> index_;
};

}  // namespace zorbant

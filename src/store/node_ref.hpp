// Nodes of a `NodeTable` read in place: one node (`NodeRef`), a range of
// them (`TableView`), and the views of a node's parameters and Stage
// members. Cheap to copy; valid while the table lives. The accessors that
// read the table's records are defined inline at the end of node_table.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/encoded_words.hpp"
#include "store/node.hpp"
#include "store/node_fields.hpp"

namespace zorbant {

// Walks a range that answers size() and operator[] by index; holds a copy
// of the (small) range, so it never refers to a temporary.
template <class Range>
class IndexIterator {
 public:
  using value_type = std::remove_cvref_t<decltype(std::declval<const Range&>()[0])>;
  using difference_type = std::ptrdiff_t;
  IndexIterator() = default;
  IndexIterator(const Range& r, std::size_t i) noexcept : r_(r), i_(i) {}
  value_type operator*() const noexcept { return r_[i_]; }
  IndexIterator& operator++() noexcept {
    ++i_;
    return *this;
  }
  IndexIterator operator++(int) noexcept {
    IndexIterator old = *this;
    ++i_;
    return old;
  }
  bool operator==(const IndexIterator& o) const noexcept { return i_ == o.i_; }

 private:
  Range r_{};
  std::size_t i_ = 0;
};

class NodeTable;

// A parameter map stored in a table, read in place.
class ParamsRef {
 public:
  ParamsRef() = default;
  ParamsRef(const NodeTable* t, const std::uint32_t* words, std::uint32_t n) noexcept : t_(t), w_(words), n_(n) {}
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  ParamView operator[](std::size_t i) const noexcept;

  using iterator = IndexIterator<ParamsRef>;
  iterator begin() const noexcept { return {*this, 0}; }
  iterator end() const noexcept { return {*this, n_}; }

  ParamMap to_map() const;

 private:
  const NodeTable* t_ = nullptr;
  const std::uint32_t* w_ = nullptr;
  std::uint32_t n_ = 0;
};

// The references of one Stage member, read in place.
class RefsRef {
 public:
  RefsRef() = default;
  RefsRef(const std::uint32_t* words, std::uint32_t n) noexcept : w_(words), n_(n) {}
  std::size_t size() const noexcept { return n_; }
  StageRef operator[](std::size_t i) const noexcept { return read_ref(w_ + 2 * i); }
  using iterator = IndexIterator<RefsRef>;
  iterator begin() const noexcept { return {*this, 0}; }
  iterator end() const noexcept { return {*this, n_}; }

 private:
  const std::uint32_t* w_ = nullptr;
  std::uint32_t n_ = 0;
};

struct MemberRef {
  std::string_view key;
  RefsRef refs;
  StageMember to_member() const;
};

// The members of a Stage stored in a table, walked in order.
class MembersRef {
 public:
  MembersRef(const NodeTable* t, const std::uint32_t* words, std::uint32_t n) noexcept : t_(t), w_(words), n_(n) {}
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }

  class iterator {
   public:
    using value_type = MemberRef;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const NodeTable* t, const std::uint32_t* w, std::size_t i) noexcept : t_(t), w_(w), i_(i) {}
    MemberRef operator*() const noexcept;
    iterator& operator++() noexcept {
      w_ += MemberCursor(w_).size();
      ++i_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const noexcept { return i_ == o.i_; }

   private:
    const NodeTable* t_ = nullptr;
    const std::uint32_t* w_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const noexcept { return {t_, w_, 0}; }
  iterator end() const noexcept { return {t_, w_, n_}; }

  std::vector<StageMember> to_members() const;

 private:
  const NodeTable* t_;
  const std::uint32_t* w_;
  std::uint32_t n_;
};

// One node of a table, read in place. Cheap to copy; valid while the table
// lives. Answers the same questions as `Node`, with views for values.
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(const NodeTable* t, std::uint64_t pos) noexcept : t_(t), pos_(pos) {}

  // False for a default-constructed reference, which names no node.
  explicit operator bool() const noexcept { return t_ != nullptr; }
  const NodeTable* table() const noexcept { return t_; }
  std::uint64_t position() const noexcept { return pos_; }
  NodeKind kind() const noexcept;
  bool is_op() const noexcept { return kind() == NodeKind::Op; }
  bool is_boundary() const noexcept { return kind() != NodeKind::Op; }

  // Empty for kinds without a name.
  std::string_view name() const noexcept;
  // The name's text id in its table (for the kinds that have a name), or
  // an External's descriptor id: equal ids are equal texts (descriptors),
  // so a caller can key by it without reading the text.
  std::uint32_t head() const noexcept;
  ParamsRef params() const noexcept;
  std::span<const std::uint32_t> inputs() const noexcept;
  // Only for an External; an internal failure otherwise.
  DescriptorView descriptor() const;
  MembersRef members() const noexcept;

  // A deep copy as an owning node.
  Node to_node() const;

  // Content identity within one table: everything but the inputs, as
  // `same_node(a, b, false)` has it, answered from the encoded words.
  // `content_hash` agrees with `same_content` for one seed; nodes of two
  // different tables are compared field by field.
  std::uint64_t content_hash(std::uint64_t seed) const noexcept;
  bool same_content(const NodeRef& other) const;

  friend bool operator==(const NodeRef& a, const Node& b) { return same_node(a, b); }
  friend bool operator==(const NodeRef& a, const NodeRef& b) { return same_node(a, b); }

 private:
  const NodeTable* t_ = nullptr;
  std::uint64_t pos_ = 0;
};

// The nodes [begin, end) of a table, read in place; index 0 is `begin`.
class TableView {
 public:
  TableView() = default;
  TableView(const NodeTable* t, std::uint64_t begin, std::uint64_t end) noexcept : t_(t), begin_(begin), end_(end) {}

  std::uint64_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  NodeRef operator[](std::uint64_t i) const noexcept { return {t_, begin_ + i}; }
  std::uint64_t first_position() const noexcept { return begin_; }

  using iterator = IndexIterator<TableView>;
  iterator begin() const noexcept { return {*this, 0}; }
  iterator end() const noexcept { return {*this, size()}; }

  // Deep copies, for callers that need owning nodes.
  std::vector<Node> to_nodes() const;

 private:
  const NodeTable* t_ = nullptr;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace zorbant

// A compact, append-only node table in which every node appears once.
//
// The store, a reduced store and the incremental reducer's canonical form
// are each one of these. Layout:
//
//   records   one 32-byte `Record` per node, in a `StableArray`: the node's
//             cached hash, its kind, one head id (the name's text id, or the
//             descriptor id of an External), its input count, its parameter
//             (or Stage member) count, and a pointer to its words.
//   words     per node, one contiguous run of 32-bit words in an `Arena`:
//               inputs      one word per input (a position in this table)
//               params      four words per entry: key text id, value kind,
//                           low and high half of the value (a Str value is
//                           its text id; a Float keeps its stored bits)
//               Stage       the word count of the members, then per member:
//                           key text id, reference count, two words per
//                           reference (index low, index high | member flag)
//   texts     every name, key, text value, member key and descriptor text
//             once per table, in a `TextPool`; nodes refer to them by id.
//   descriptors  every distinct payload descriptor once, as six text ids
//             (the last one absent for no preprocessing_ref).
//   index     a `SlotIndex`: 32-bit positions beside 32 bits of their
//             hashes, so that it grows without reading a record and a
//             look-up compares a record only when those bits agree.
//
// Because texts are interned, two nodes are equal exactly when their
// records and words are equal, floats compared by canonical bits; the
// hash covers the same words. Positions, counts and text ids are 32-bit:
// the durable form caps every count at 2^32 - 1, and the table refuses to
// grow past its limit (`TableFull`) instead of wrapping.
//
// Storage never moves, so a `NodeRef` or `TableView` stays valid for the
// table's life, and a reader holding a view of the first n nodes may read
// them while a writer appends (the owner's lock orders the two).
//
// Not synchronised; the owner serialises writers. The one exception is
// `encode_known`, which encodes and hashes a node without the owner's lock:
// it reads only what never changes after construction (the seed, the pair
// rule, the serial), the caller's own buffers and cache, the bytes of texts
// that the caller's thread was given ids for under the lock (written before
// that, and never changed), and two relaxed atomics that say where the
// index is. Those two may be stale by the time they are read (the index
// grew and freed its old slots), which only makes the prefetch useless: the
// look-up itself runs under the lock.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/errors.hpp"
#include "store/node.hpp"
#include "store/node_fields.hpp"
#include "store/slot_index.hpp"
#include "store/stable_storage.hpp"

namespace zorbant {

// A table (or one of its counts) that would pass its limit.
struct TableFull {
  std::string text;
  std::uint64_t limit;  // the most it may hold
  static TableFull more_than(std::uint64_t limit, std::string_view what);
  const std::string& message() const noexcept { return text; }
  friend bool operator==(const TableFull&, const TableFull&) = default;
};

// Interned texts of one table, each once, with 32-bit ids.
class TextPool {
 public:
  explicit TextPool(std::uint64_t seed);
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  std::optional<std::uint32_t> find(std::string_view text) const;
  // The id of `text`, adding it if new; `TableFull` past 2^32 - 2 texts.
  Expected<std::uint32_t, TableFull> intern(std::string_view text);

  std::string_view operator[](std::uint32_t id) const noexcept {
    const Entry& e = entries_[id];
    return {e.data, e.size};
  }
  std::uint64_t size() const noexcept { return entries_.size(); }

 private:
  template <class, class>
  friend class ::zorbant::SlotIndex;
  struct Entry {
    const char* data;
    std::uint64_t size;
  };
  struct Probe {
    std::string_view text;
  };
  bool matches(const Probe& p, std::uint32_t id) const noexcept { return (*this)[id] == p.text; }
  std::uint64_t hash_of(std::string_view text) const noexcept;

  std::uint64_t seed_;
  StableArray<Entry> entries_;
  Arena<char> bytes_;
  SlotIndex<TextPool, Probe> index_{this};
};

// Interned payload descriptors of one table: six text ids each (the last
// `kNone` for no preprocessing_ref), with 32-bit ids.
class DescriptorPool {
 public:
  using Texts = std::array<std::uint32_t, 6>;

  explicit DescriptorPool(std::uint64_t seed) : seed_(seed) {}
  DescriptorPool(const DescriptorPool&) = delete;
  DescriptorPool& operator=(const DescriptorPool&) = delete;

  std::optional<std::uint32_t> find(const Texts& texts) const;
  Expected<std::uint32_t, TableFull> intern(const Texts& texts);
  const Texts& operator[](std::uint32_t id) const noexcept { return entries_[id].texts; }
  std::uint64_t size() const noexcept { return entries_.size(); }

 private:
  template <class, class>
  friend class ::zorbant::SlotIndex;
  struct Entry {
    Texts texts;
  };
  struct Probe {
    const Texts* texts;
  };
  bool matches(const Probe& p, std::uint32_t id) const noexcept { return entries_[id].texts == *p.texts; }
  std::uint64_t hash_of(const Texts& texts) const noexcept;

  std::uint64_t seed_;
  StableArray<Entry> entries_;
  SlotIndex<DescriptorPool, Probe> index_{this};
};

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
  StageRef operator[](std::size_t i) const noexcept {
    const std::uint32_t hi = w_[2 * i + 1];
    return StageRef{(hi >> 31) != 0, (std::uint64_t{hi & 0x7FFFFFFFu} << 32) | w_[2 * i]};
  }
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
      w_ += 2 + 2 * std::size_t{w_[1]};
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

// The ids of recently seen texts of up to eight bytes, in a small
// direct-mapped cache: such a text is its own key, so a hit costs a load
// and a compare where the pool would hash it and probe. Only texts the pool
// holds are entered, and a text id never changes, so an entry never goes
// stale.
class ShortTexts {
 public:
  static constexpr std::size_t kMaxBytes = 8;
  // A text of up to kMaxBytes bytes, whole, as a key.
  struct Key {
    std::uint64_t bytes;
    std::uint32_t size;
  };
  // The id of `text` (at most kMaxBytes long), interned through `pool` if
  // the cache has not seen it.
  Expected<std::uint32_t, TableFull> intern(TextPool& pool, std::string_view text) {
    return through(text, [&] { return pool.intern(text); });
  }
  // The id of `text` (at most kMaxBytes long) if `pool` holds it.
  std::optional<std::uint32_t> find(const TextPool& pool, std::string_view text) {
    return through(text, [&] { return pool.find(text); });
  }

 private:
  static constexpr unsigned kBits = 8;
  struct Entry {
    std::uint64_t bytes = 0;
    std::uint32_t size = 0xFFFFFFFFu;  // no text: matches nothing
    std::uint32_t id = 0;
  };
  friend class KnownTexts;
  // Byte i of the text is byte i of the key. A copy of a length known only
  // at run time is a call, so on a little-endian machine the bytes are read
  // as two overlapping words of fixed size (or three single bytes), whose
  // shared bytes land in the same places; elsewhere byte by byte.
  static Key key_of(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint64_t bytes = 0;
    if constexpr (std::endian::native == std::endian::little) {
      if (n >= 4) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        bytes = lo | (std::uint64_t{hi} << (8 * (n - 4)));
      } else if (n > 0) {
        bytes = p[0] | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) | (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) bytes |= std::uint64_t{p[i]} << (8 * i);
    }
    return {bytes, static_cast<std::uint32_t>(n)};
  }
  // The cached id of `text`, else what `ask()` gives (an id or none),
  // remembered when it is an id.
  template <class Ask>
  auto through(std::string_view text, Ask&& ask) -> decltype(ask()) {
    const Key k = key_of(text);
    Entry& e = entries_[((k.bytes + k.size) * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
    if (e.size == k.size && e.bytes == k.bytes) return e.id;
    auto id = ask();
    if (id) e = Entry{k.bytes, k.size, *id};
    return id;
  }
  std::array<Entry, std::size_t{1} << kBits> entries_{};
};

// The ids that tables gave to texts, each entry keyed by the table's serial
// and the text: what lets a node be encoded and hashed before its table's
// owner takes its lock (see `NodeTable::encode_known`). Only an id that a
// table gave for exactly those bytes is entered, and a table never changes
// or reuses a text id, so an entry never goes stale. Each thread keeps its
// own, so no entry is ever shared between threads.
//
// A text of up to ShortTexts::kMaxBytes bytes is its own key. A longer one
// (an operation name such as "aten::convolution") is kept as a pointer to
// the table's own copy of its bytes, which never move and live as long as
// the table; a look-up compares them only once the serial matches, and a
// serial names one table and is never used again, so a pointer of a table
// that is gone is never read.
class KnownTexts {
 public:
  // Inline, so that encoding a node looks up its short texts without a call.
  [[gnu::always_inline]] std::optional<std::uint32_t> find(std::uint64_t table, std::string_view text) const noexcept {
    if (text.size() > ShortTexts::kMaxBytes) return find_long(table, text);
    const ShortTexts::Key k = ShortTexts::key_of(text);
    const Entry& e = entries_[slot(table, k)];
    if (e.table == table && e.size == k.size && e.bytes == k.bytes) return e.id;
    return std::nullopt;
  }
  // `text` is the table's own copy of text `id` (`NodeTable::text(id)`).
  void remember(std::uint64_t table, std::string_view text, std::uint32_t id) noexcept {
    if (text.size() > ShortTexts::kMaxBytes) {
      long_entries_[long_slot(table, text)] = LongEntry{text.data(), table, text.size(), id};
      return;
    }
    const ShortTexts::Key k = ShortTexts::key_of(text);
    entries_[slot(table, k)] = Entry{k.bytes, table, k.size, id};
  }

 private:
  static constexpr unsigned kBits = 8;
  static constexpr unsigned kLongBits = 7;
  struct Entry {
    std::uint64_t bytes = 0;
    std::uint64_t table = 0;  // no table has serial 0: matches nothing
    std::uint32_t size = 0;
    std::uint32_t id = 0;
  };
  struct LongEntry {
    const char* bytes = nullptr;
    std::uint64_t table = 0;  // as above
    std::uint64_t size = 0;
    std::uint32_t id = 0;
  };
  static std::size_t slot(std::uint64_t table, const ShortTexts::Key& k) noexcept {
    return ((k.bytes + k.size + (table << 8)) * 0x9E3779B97F4A7C15ull) >> (64 - kBits);
  }
  // From the first and the last eight bytes (the text has more than eight)
  // and the length: names of one family share a prefix, and differ at the
  // end or in length. Texts that agree in all three only share a slot.
  static std::size_t long_slot(std::uint64_t table, std::string_view text) noexcept {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + text.size() - 8, 8);
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ tail ^ (text.size() << 56) ^ (table << 8);
    return (h * 0xC2B2AE3D27D4EB4Full) >> (64 - kLongBits);
  }
  std::optional<std::uint32_t> find_long(std::uint64_t table, std::string_view text) const noexcept;
  std::array<Entry, std::size_t{1} << kBits> entries_{};
  std::array<LongEntry, std::size_t{1} << kLongBits> long_entries_{};
};

class NodeTable {
 public:
  // Positions are 32-bit and one value is kept free.
  static constexpr std::uint64_t kMaxNodes = 0xFFFFFFFFu;

  // How a node of two inputs is hashed. `kEitherOrder` hashes the two in
  // ascending order, so that a node and its copy with the inputs swapped
  // share one home in the index: `intern_either_order` then finds either
  // in one walk of one cache line. A table that holds no node beside its
  // swapped copy (the incremental reducer's canonical form) asks for it.
  enum class PairHash : std::uint8_t { kAsGiven, kEitherOrder };

  // A random hash seed per table: no input can be crafted to collide.
  // `max_nodes` lowers the limit, so that the refusal can be exercised.
  explicit NodeTable(std::uint64_t max_nodes = kMaxNodes);
  explicit NodeTable(PairHash pairs, std::uint64_t max_nodes = kMaxNodes);
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // The position of a node equal to `draft`, if any. Texts are only looked
  // up: a text the table has never seen means the node is new. Not const:
  // it encodes into the table's scratch and fills its short-text cache, so
  // like every other member it is for the one thread that writes.
  std::optional<std::uint64_t> find(const NodeDraft& draft);

  // Appends a node that `find` did not find and returns its position. If
  // memory runs out, or the table is full, the nodes and the index are left
  // as they were (texts it interned stay in the pool, unused and unseen).
  // Inputs must name earlier positions; the caller checks them.
  Expected<std::uint64_t, TableFull> insert(const NodeDraft& draft);

  // `find`, then `insert`.
  Expected<std::uint64_t, TableFull> intern(const NodeDraft& draft);

  // Drops the nodes from position `size` on, newest first, so that a caller
  // can undo the inserts of an operation that failed part-way. Their words
  // and texts stay in the pools, unused and unseen, like those of an insert
  // that failed.
  void truncate(std::uint64_t size) noexcept {
    while (records_.size() > size) {
      const auto last = static_cast<std::uint32_t>(records_.size() - 1);
      // Without an index nothing was entered (`append_plain` enters nothing).
      if (index_.capacity() != 0) index_.erase(last, records_[last].hash);
      records_.pop_back();
    }
  }

  // For a caller building a table from nodes it knows to be distinct (a
  // reduction emitting its result): the id of a text, and a Stage node
  // appended without looking it up. The Stage has `inputs` (earlier
  // positions, which the caller checks) and one member per entry of
  // `member_keys` (text ids of this table), member j with the references
  // `refs[ref_begin[j] .. ref_begin[j + 1])`. It is indexed like any other,
  // so a later `intern` of an equal node finds it; appending a node equal
  // to one already held breaks the table's uniqueness, which is on the
  // caller.
  Expected<std::uint32_t, TableFull> intern_text(std::string_view text) { return texts_.intern(text); }
  Expected<std::uint64_t, TableFull> append_unique_stage(std::span<const std::uint32_t> inputs,
                                                         std::span<const std::uint32_t> member_keys,
                                                         std::span<const std::uint32_t> ref_begin,
                                                         std::span<const StageRef> refs);

  // Sizes the index for `n` nodes in all, so that it does not grow while
  // they arrive (growing moves every slot).
  void reserve(std::uint64_t n) { index_.reserve(std::min(n, max_nodes_)); }

  // For the same caller: from `defer_index` on, `insert` and
  // `append_unique_stage` append without entering the index, and
  // `index_deferred` enters every node appended since, in position order,
  // loading each one's index line a few nodes ahead. One by one, each entry
  // would wait for a line of an index far larger than the cache. No look-up
  // (`find`, `intern`) may run in between: it would not see those nodes.
  // The room in the index is made as they are appended, so entering them
  // cannot fail.
  void defer_index() noexcept { deferred_from_ = records_.size(); }
  void index_deferred() noexcept { enter_deferred(false); }
  // `index_deferred` for nodes that were not known to be distinct: false at
  // the first node equal to an earlier one, which leaves the index holding
  // only some of the nodes, so the caller must drop the table.
  bool index_deferred_if_distinct() noexcept { return enter_deferred(true); }

  std::uint64_t size() const noexcept { return records_.size(); }
  std::uint64_t max_nodes() const noexcept { return max_nodes_; }
  NodeRef operator[](std::uint64_t pos) const noexcept { return {this, pos}; }
  TableView view(std::uint64_t begin, std::uint64_t end) const noexcept { return {this, begin, end}; }
  TableView nodes() const noexcept { return view(0, size()); }

  // Distinct texts and descriptors held, for tests of interning.
  std::uint64_t text_count() const noexcept { return texts_.size(); }
  // Text `id` (below `text_count()`) of this table.
  std::string_view text(std::uint32_t id) const noexcept { return texts_[id]; }
  std::uint64_t descriptor_count() const noexcept { return descriptors_.size(); }

 private:
  friend class NodeRef;
  friend class ParamsRef;
  friend class MembersRef;
  template <class, class>
  friend class ::zorbant::SlotIndex;

  struct Record {
    std::uint64_t hash;
    const std::uint32_t* words;
    std::uint32_t head;      // name text id, or descriptor id
    std::uint32_t n_inputs;
    std::uint32_t n_items;   // parameter entries, or Stage members
    NodeKind kind;
    std::uint8_t has_float;  // some parameter is a Float
  };
  static_assert(sizeof(Record) == 32);

 public:
  // A node encoded for this table, ahead of its look-up. The blob reader
  // encodes the next few nodes before it needs their positions, so that the
  // index line each one will read is loading while the nodes in between are
  // worked on; the incremental reducer re-encodes a store node once and
  // looks it up both ways round. Each keeps its own words, so several can
  // wait at once.
  class Encoded {
   public:
    std::span<const std::uint32_t> inputs() const noexcept { return {words_.data(), rec_.n_inputs}; }
    NodeKind kind() const noexcept { return rec_.kind; }
    // The name's text id (for the kinds that have a name).
    std::uint32_t head() const noexcept { return rec_.head; }
    // Parameter entries, four words each after the inputs: key text id,
    // value kind, low and high half of the value (a Str value's text id).
    std::span<const std::uint32_t> params() const noexcept {
      if (rec_.kind == NodeKind::Stage) return {};
      return {words_.data() + rec_.n_inputs, 4 * std::size_t{rec_.n_items}};
    }

   private:
    friend class NodeTable;
    std::span<const std::uint32_t> words() const noexcept { return {words_.data(), n_words_}; }
    Record rec_{};
    // The first `n_words_` are the node's; the buffer only grows, so that
    // encoding a node never clears it first.
    std::vector<std::uint32_t> words_;
    std::uint32_t n_words_ = 0;
    // The hash of the node with its two inputs swapped, once
    // `hash_both_orders` has computed it.
    std::uint64_t swapped_hash_ = 0;
    bool has_swapped_hash_ = false;
  };

  // Encodes and hashes `draft` as `encode_ahead` would, for a caller that does not
  // hold the owner's lock: only when `known` holds this table's id of every
  // text of the node (so nothing is looked up in the pool or added to it),
  // the node has neither a descriptor nor members, and every input is below
  // 2^32; false otherwise, and the caller interns the draft under the lock.
  // It reads nothing that a writer changes but the index's published place
  // (see `SlotIndex::prefetch_unlocked`), so it may run while another
  // thread appends, and it starts loading the index line the look-up will
  // read, which then overlaps the taking of the lock.
  bool encode_known(const NodeDraft& draft, const KnownTexts& known, Encoded& out) const;
  // Enters into `known` the ids of the texts of node `pos`, which holds
  // the content of `draft`.
  void learn_texts(const NodeDraft& draft, std::uint64_t pos, KnownTexts& known) const noexcept;

  // Encodes `draft`, adding its texts, and starts loading the index line
  // its look-up will read. Inputs must be below 2^32 (the caller checks
  // them against its count when the node is interned). Past one of the
  // per-node limits, the node is refused here.
  std::optional<TableFull> encode_ahead(const NodeDraft& draft, Encoded& out);

  // Which ids of another table's texts and descriptors are which here,
  // learnt as `encode_from` meets them.
  class IdMap {
   public:
   private:
    friend class NodeTable;
    // This table's id of text `id` of the mapped table, or `kNone` when it
    // has not met that text yet.
    std::uint32_t known(std::uint32_t id) const noexcept { return id < texts_.size() ? texts_[id] : std::uint32_t{kNone}; }
    // Starts the map afresh unless it is of the table with `serial`.
    void start_from(std::uint64_t serial) noexcept {
      if (from_ == serial) return;
      texts_.clear();
      descriptors_.clear();
      from_ = serial;
    }
    // The table the ids are of: another table (even one at the same
    // address, after the first is gone) starts the map afresh.
    std::uint64_t from_ = 0;
    std::vector<std::uint32_t> texts_;
    std::vector<std::uint32_t> descriptors_;
  };
  // Node `pos` of `from` with its inputs replaced by `inputs` (positions
  // here), re-encoded with this table's ids: each text of `from` is looked
  // up here (added if new) once, not once per node. Like `encode_ahead`, it starts
  // loading the index line the look-up will read.
  std::optional<TableFull> encode_from(const NodeTable& from, std::uint64_t pos, std::span<const NodeId> inputs,
                                       IdMap& ids, Encoded& out);

  // For the incremental reducer, which keeps the nodes without parameters
  // in an index of its own, keyed by their head and inputs in place: node
  // `pos` of `from` when it is a named node or an Exchange with no
  // parameters and at most two inputs. Its head is read as this table's
  // text id through `ids` (an Exchange's head stays as it is); inputs are
  // left as positions of `from`.
  struct Plain {
    NodeKind kind;
    std::uint32_t head;
    std::uint32_t n_inputs;
    const std::uint32_t* inputs;
  };
  enum class PlainRead : std::uint8_t {
    kPlain,        // `out` is the node
    kUnknownHead,  // `out` is the node but for its head, which `ids` does not know yet
    kOther,        // not such a node; `out` is unset
  };
  PlainRead read_plain(const NodeTable& from, std::uint64_t pos, const IdMap& ids, Plain& out) const noexcept;
  // For the incremental reducer's test of an identity operation, which
  // needs no encoding when it holds: node `pos` of `from` when it is an Op
  // of one input and two parameter entries and `ids` knows every text of
  // it. The input is left as a position of `from`; the entries are in the
  // encoded layout (key, value kind, value bits low and high), with their
  // keys and text values as this table's ids.
  struct OneInputPair {
    std::uint32_t head;
    std::uint32_t input;
    std::uint32_t params[8];
  };
  bool read_one_input_pair(const NodeTable& from, std::uint64_t pos, const IdMap& ids,
                           OneInputPair& out) const noexcept;
  // The `n_items` parameter entries at `from` (key, value kind, value bits
  // low and high) written to `to` with their keys and text values as this
  // table's ids; false when `ids` does not know one of them yet, and then
  // what was written is of no use.
  static bool translate_entries(const IdMap& ids, const std::uint32_t* from, std::size_t n_items,
                                std::uint32_t* to) noexcept;
  // Text `id` of `from` as this table's, added here if new, as `encode_from`
  // maps it.
  Expected<std::uint32_t, TableFull> text_from(const NodeTable& from, std::uint32_t id, IdMap& ids);
  // A node without parameters appended as it is, not entered into the index:
  // its caller keeps it in an index of its own, and no `find` or `intern`
  // of this table ever looks for such a node. `truncate` drops it like any
  // other (its index entry is looked for and not found). If memory runs out,
  // or the table is full, the table is left as it was.
  [[gnu::always_inline]] Expected<std::uint64_t, TableFull> append_plain(NodeKind kind, std::uint32_t head,
                                                                         std::span<const std::uint32_t> inputs) {
    if (records_.size() >= max_nodes_) [[unlikely]] return Unexpected{*over_node_limit()};
    const auto n = static_cast<std::uint32_t>(inputs.size());
    // The record's room first: if the words then cannot be had, the room
    // stays for the next try and nothing else has changed.
    records_.reserve_one_more();
    std::uint32_t* const w = words_.allocate(n);
    for (std::uint32_t i = 0; i < n; ++i) w[i] = inputs[i];
    records_.push_back(Record{0, w, head, n, 0, kind, 0});
    return records_.size() - 1;
  }

  // For a node of two inputs that equals its copy with the inputs swapped
  // (a commutative operation): hashes that copy too and starts loading the
  // index line its look-up will read, so that both look-ups of
  // `intern_either_order` can be on their way while other nodes are
  // worked on.
  void hash_both_orders(Encoded& e);
  // The position of `e`, else of its copy with the inputs swapped, if the
  // table holds either; otherwise `e` as given (never the swapped copy) is
  // appended where its own look-up ended. `e` must have been through
  // `hash_both_orders`.
  Expected<std::uint64_t, TableFull> intern_either_order(const Encoded& e);

  // `intern` of an encoded node.
  Expected<std::uint64_t, TableFull> intern(const Encoded& e);
  // An encoded node appended without a look-up, while `defer_index` is in
  // force (`index_deferred_if_distinct` finds out later whether it was new).
  Expected<std::uint64_t, TableFull> append_deferred(const Encoded& e);

 private:
  // `e`'s words with its two inputs in the other order, in `scratch_`.
  std::span<const std::uint32_t> swapped_words(const Encoded& e);

  // The encoded form of a node being looked up or inserted; `words` is a
  // scratch buffer of the table, or an encoded node's own. `either_order`
  // also accepts a node of two inputs stored the other way round.
  struct Probe {
    Record rec;
    std::span<const std::uint32_t> words;
    std::uint64_t hash;
    bool either_order = false;
  };

  const Record& record(std::uint64_t pos) const noexcept { return records_[pos]; }
  bool matches(const Probe& p, std::uint32_t pos) const noexcept;
  std::span<const std::uint32_t> words_of(const Record& r) const noexcept;

  // Encodes `draft` into `w`, resolving each text through `text_id` and
  // the descriptor through `descriptor_id`; false as soon as one of them
  // gives nothing.
  template <class TextId, class DescriptorId>
  bool encode(const NodeDraft& draft, Probe& out, std::vector<std::uint32_t>& w, TextId&& text_id,
              DescriptorId&& descriptor_id) const;
  // The hash of a record's fields and its words; reads nothing of the
  // table but its seed and pair rule.
  std::uint64_t hash_of(const Record& r, const std::uint32_t* words) const noexcept;
  // `hash_of` `p`'s record and words, into both.
  void finish_hash(Probe& p) const noexcept;
  // Encodes with the texts the table already has; false if one is missing.
  bool lookup(const NodeDraft& draft, Probe& p);
  // Encodes into `w`, adding every text and the descriptor that are new;
  // `recent` (if given) answers short texts seen before without the pool.
  std::optional<TableFull> encode_interning(const NodeDraft& draft, Probe& p, std::vector<std::uint32_t>& w,
                                            ShortTexts* recent = nullptr);
  // Refuses one more node once the table holds `max_nodes_`.
  std::optional<TableFull> over_node_limit() const;
  // The node limit, then `over_counts`.
  std::optional<TableFull> over_limits(const NodeDraft& draft) const;
  // The counts inside one node.
  static std::optional<TableFull> over_counts(const NodeDraft& draft);
  // Appends an encoded node known to be absent, entering it where a look-up
  // of it ended (`spot`) when there was one; leaves the table as it was if
  // memory runs out.
  using Index = SlotIndex<NodeTable, Probe>;
  std::uint64_t append(Probe& p, const typename Index::Spot& spot = {});
  // The record of `p`, whose words are in place already: entered there, or
  // left for `index_deferred`. Throws only `std::bad_alloc`, leaving the
  // records and the index as they were.
  std::uint64_t append_record(const Probe& p, const typename Index::Spot& spot = {});
  // Appends a node of `n_words` words that `write(w)` puts in place at `w`,
  // returning the node's probe (record and hash); the words are taken back
  // if memory runs out before the record is in.
  template <class Write>
  std::uint64_t append_written(std::size_t n_words, const typename Index::Spot& spot, Write&& write);
  std::uint64_t hash_words_seed(const Record& r) const noexcept;
  // Enters the deferred nodes into the index, looking each up first when
  // `check_distinct` (false at the first repeat).
  bool enter_deferred(bool check_distinct) noexcept;

  std::uint64_t seed_;
  std::uint64_t max_nodes_;
  // The first node not entered into the index yet, while `defer_index` is
  // in force; kNotDeferred otherwise.
  static constexpr std::uint64_t kNotDeferred = ~std::uint64_t{0};
  std::uint64_t deferred_from_ = kNotDeferred;
  PairHash pairs_ = PairHash::kAsGiven;
  // Unique among the tables of this process, never 0.
  std::uint64_t serial_;
  // Made by the first `encode_ahead` or look-up: a stream of nodes names the same
  // few operations, keys and values over and over. Look-ups fill it too,
  // so like `scratch_` it is for the one thread that writes.
  std::unique_ptr<ShortTexts> short_texts_;
  StableArray<Record> records_;
  Arena<std::uint32_t> words_;
  TextPool texts_;
  DescriptorPool descriptors_;
  Index index_{this};
  // Reused by every look-up, so that finding a node allocates nothing.
  std::vector<std::uint32_t> scratch_;
};

// ---------------------------------------------------------------- inline

inline NodeKind NodeRef::kind() const noexcept { return t_->record(pos_).kind; }

inline std::span<const std::uint32_t> NodeRef::inputs() const noexcept {
  const auto& r = t_->record(pos_);
  return {r.words, r.n_inputs};
}

inline ParamsRef NodeRef::params() const noexcept {
  const auto& r = t_->record(pos_);
  if (r.kind == NodeKind::Stage) return {t_, r.words, 0};
  return {t_, r.words + r.n_inputs, r.n_items};
}

inline MembersRef NodeRef::members() const noexcept {
  const auto& r = t_->record(pos_);
  if (r.kind != NodeKind::Stage) return {t_, r.words, 0};
  return {t_, r.words + r.n_inputs + 1, r.n_items};
}

inline std::uint32_t NodeRef::head() const noexcept { return t_->record(pos_).head; }

inline NodeTable::PlainRead NodeTable::read_plain(const NodeTable& from, std::uint64_t pos, const IdMap& ids,
                                                  Plain& out) const noexcept {
  const Record& r = from.record(pos);
  if (r.n_items != 0 || r.n_inputs > 2 || r.kind == NodeKind::Stage || r.kind == NodeKind::External) {
    return PlainRead::kOther;
  }
  out = Plain{r.kind, r.head, r.n_inputs, r.words};
  if (r.kind == NodeKind::Exchange) return PlainRead::kPlain;
  const std::uint32_t head = ids.from_ == from.serial_ ? ids.known(r.head) : std::uint32_t{kNone};
  if (head == kNone) return PlainRead::kUnknownHead;
  out.head = head;
  return PlainRead::kPlain;
}

inline bool NodeTable::translate_entries(const IdMap& ids, const std::uint32_t* from, std::size_t n_items,
                                         std::uint32_t* to) noexcept {
  bool all_known = true;
  for (std::size_t k = 0; k < 4 * n_items; k += 4) {
    const std::uint32_t kind = from[k + 1];
    const std::uint32_t key = ids.known(from[k]);
    const std::uint32_t low = static_cast<ValueKind>(kind) == ValueKind::Str ? ids.known(from[k + 2]) : from[k + 2];
    all_known &= key != kNone && low != kNone;
    to[k] = key;
    to[k + 1] = kind;
    to[k + 2] = low;
    to[k + 3] = from[k + 3];
  }
  return all_known;
}

inline bool NodeTable::read_one_input_pair(const NodeTable& from, std::uint64_t pos, const IdMap& ids,
                                           OneInputPair& out) const noexcept {
  const Record& r = from.record(pos);
  if (r.kind != NodeKind::Op || r.n_inputs != 1 || r.n_items != 2 || ids.from_ != from.serial_) return false;
  out.head = ids.known(r.head);
  out.input = r.words[0];
  const bool entries_known = translate_entries(ids, r.words + 1, 2, out.params);
  return out.head != kNone && entries_known;
}

inline std::string_view NodeRef::name() const noexcept {
  const auto& r = t_->record(pos_);
  switch (r.kind) {
    case NodeKind::Source:
    case NodeKind::Op:
    case NodeKind::Reduction: return t_->texts_[r.head];
    default: return {};
  }
}

inline ParamView ParamsRef::operator[](std::size_t i) const noexcept {
  const std::uint32_t* e = w_ + 4 * i;
  const auto kind = static_cast<ValueKind>(e[1]);
  const std::uint64_t bits = (std::uint64_t{e[3]} << 32) | e[2];
  if (kind == ValueKind::Str) return {t_->texts_[e[0]], ValueView(kind, 0, t_->texts_[e[2]])};
  return {t_->texts_[e[0]], ValueView(kind, bits)};
}

inline MemberRef MembersRef::iterator::operator*() const noexcept {
  return {t_->texts_[w_[0]], RefsRef(w_ + 2, w_[1])};
}

}  // namespace zorbant

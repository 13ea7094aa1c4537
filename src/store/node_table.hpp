// A compact, append-only node table in which every node appears once.
//
// Every graph of the core is one of these; what its clients read in place
// goes through `record` and `Encoded` (docs/design.md draws the layout).
// Layout:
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
// it reads only what never changes after construction (the seed, the
// serial), the caller's own buffers and cache, the bytes of texts
// that the caller's thread was given ids for under the lock (written before
// that, and never changed), and two relaxed atomics that say where the
// index is. Those two may be stale by the time they are read (the index
// grew and freed its old slots), which only makes the prefetch useless: the
// look-up itself runs under the lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/ids.hpp"
#include "store/encoded_words.hpp"
#include "store/errors.hpp"
#include "store/known_texts.hpp"
#include "store/node.hpp"
#include "store/node_fields.hpp"
#include "store/node_ref.hpp"
#include "store/slot_index.hpp"
#include "store/stable_storage.hpp"
#include "store/text_pool.hpp"
#include "store/word_hash.hpp"

namespace zorbant {

class NodeTable {
 public:
  // Positions are 32-bit and one value is kept free.
  static constexpr std::uint64_t kMaxNodes = 0xFFFFFFFFu;

  // A random hash seed per table: no input can be crafted to collide.
  // `max_nodes` lowers the limit, so that the refusal can be exercised.
  explicit NodeTable(std::uint64_t max_nodes = kMaxNodes);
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
      // Without an index nothing was entered (`append_unindexed` enters
      // nothing, and its node is looked for and not found).
      if (index_.capacity() != 0) index_.erase(last, records_[last].hash);
      records_.pop_back();
    }
  }

  // For a caller building a table from nodes it knows to be distinct: the
  // id of a text, and a Stage node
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

 public:
  // One node's record (see the layout at the top of this file).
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

  // The read-only record view, for a client that reads the encoded form in
  // place (encoded_words.hpp reads the words). A record never changes once
  // appended.
  const Record& record(std::uint64_t pos) const noexcept { return records_[pos]; }
  // A record's words: its inputs, then its parameter entries or members.
  std::span<const std::uint32_t> words_of(const Record& r) const noexcept;
  // Unique among the tables of this process, never 0: ids of two tables
  // with different serials are not comparable.
  std::uint64_t serial() const noexcept { return serial_; }
  // The text ids of descriptor `id` (the last `kNone` for no
  // preprocessing_ref), and the id of a descriptor added if new.
  const DescriptorPool::Texts& descriptor_texts(std::uint32_t id) const noexcept { return descriptors_[id]; }
  Expected<std::uint32_t, TableFull> intern_descriptor(const DescriptorPool::Texts& texts) {
    return descriptors_.intern(texts);
  }

  // A node encoded for this table, ahead of its look-up: a caller may
  // encode the next few nodes before it needs their positions, so that the
  // index line each one will read is loading while the nodes in between are
  // worked on, or encode a node once and look it up both ways round. Each
  // keeps its own words, so several can wait at once.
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
      return {words_.data() + rec_.n_inputs, kEntryWords * std::size_t{rec_.n_items}};
    }

    // For a client that writes the words itself (then `NodeTable::seal`):
    // how many its buffer holds without growing, and the buffer, grown to
    // hold `n`.
    std::size_t room() const noexcept { return words_.size(); }
    std::uint32_t* words_for(std::size_t n) {
      if (words_.size() < n) words_.resize(std::max<std::size_t>(n, 16));
      return words_.data();
    }

   private:
    friend class NodeTable;
    std::span<const std::uint32_t> words() const noexcept { return {words_.data(), n_words_}; }
    Record rec_{};
    // The first `n_words_` are the node's; the buffer only grows, so that
    // encoding a node never clears it first.
    std::vector<std::uint32_t> words_;
    std::uint32_t n_words_ = 0;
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

  // Completes an encoded node whose first `n_words` words its client wrote
  // (see `Encoded::words_for`): its record is `fields`, hashed here as this
  // table hashes, and the index line its look-up will read starts loading.
  void seal(Encoded& e, const Record& fields, std::size_t n_words) noexcept {
    e.rec_ = fields;
    e.rec_.hash = hash_of(e.rec_, e.words_.data());
    e.n_words_ = static_cast<std::uint32_t>(n_words);
    // While the index is deferred no look-up comes, and a load would only
    // take a line fill from the work at hand.
    if (deferred_from_ == kNotDeferred) index_.prefetch(e.rec_.hash);
  }

  // A node without parameters or members appended as it is, neither hashed
  // nor entered into the index: no `find` or `intern` finds it, so an owner
  // that appends such nodes keeps them apart from the rest and unique
  // itself. `truncate` drops it like any other. If memory runs out, or the
  // table is full, the table is left as it was.
  [[gnu::always_inline]] Expected<std::uint64_t, TableFull> append_unindexed(NodeKind kind, std::uint32_t head,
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

  // `intern` of an encoded node.
  Expected<std::uint64_t, TableFull> intern(const Encoded& e);
  // An encoded node appended without a look-up, while `defer_index` is in
  // force (`index_deferred_if_distinct` finds out later whether it was new).
  Expected<std::uint64_t, TableFull> append_deferred(const Encoded& e);

 private:
  // The encoded form of a node being looked up or inserted; `words` is a
  // scratch buffer of the table, or an encoded node's own.
  struct Probe {
    Record rec;
    std::span<const std::uint32_t> words;
    std::uint64_t hash;
  };

  bool matches(const Probe& p, std::uint32_t pos) const noexcept;

  // Encodes `draft` into `w`, resolving each text through `text_id` and
  // the descriptor through `descriptor_id`; false as soon as one of them
  // gives nothing.
  template <class TextId, class DescriptorId>
  bool encode(const NodeDraft& draft, Probe& out, std::vector<std::uint32_t>& w, TextId&& text_id,
              DescriptorId&& descriptor_id) const;
  // The hash of a record's fields and its words; reads nothing of the
  // table but its seed.
  std::uint64_t hash_of(const Record& r, const std::uint32_t* words) const noexcept {
    return word_hash(hash_words_seed(r), r.kind, r.n_inputs, r.n_items, words);
  }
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
  std::uint64_t hash_words_seed(const Record& r) const noexcept {
    return mix_hash(seed_ ^ (std::uint64_t{static_cast<std::uint8_t>(r.kind)} << 56) ^ (std::uint64_t{r.head} << 24) ^
                    (std::uint64_t{r.n_inputs} * 0x9E3779B97F4A7C15ULL) ^ (std::uint64_t{r.n_items} << 3));
  }
  // Enters the deferred nodes into the index, looking each up first when
  // `check_distinct` (false at the first repeat).
  bool enter_deferred(bool check_distinct) noexcept;

  std::uint64_t seed_;
  std::uint64_t max_nodes_;
  // The first node not entered into the index yet, while `defer_index` is
  // in force; kNotDeferred otherwise.
  static constexpr std::uint64_t kNotDeferred = ~std::uint64_t{0};
  std::uint64_t deferred_from_ = kNotDeferred;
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
  const EntryView e(w_ + kEntryWords * i);
  if (e.kind() == ValueKind::Str) return {t_->texts_[e.key()], ValueView(e.kind(), 0, t_->texts_[e.low()])};
  return {t_->texts_[e.key()], ValueView(e.kind(), e.bits())};
}

inline MemberRef MembersRef::iterator::operator*() const noexcept {
  const MemberCursor m(w_);
  return {t_->texts_[m.key()], RefsRef(m.refs(), m.ref_count())};
}

}  // namespace zorbant

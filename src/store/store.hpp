// The interning graph store: an append-only node table in which every node
// appears once, plus the output marks, all behind one poisonable lock.
//
// A store only grows and never changes a node, and its table never moves
// what it has written. So a reader takes the node count and the marks under
// the lock (a `Snapshot`) and then reads the nodes below that count in
// place, without the lock and without copying them, while other threads go
// on appending.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/errors.hpp"
#include "store/node.hpp"
#include "store/node_fields.hpp"
#include "store/node_table.hpp"
#include "store/poison_mutex.hpp"

namespace zorbant {

inline constexpr const char* kStorePoisonedText =
    "zorbant-core store mutex poisoned: an earlier operation failed while holding the lock";

// The nodes and marks of a store at one moment. The view stays valid while
// the store lives; nodes added later are not in it.
struct Snapshot {
  TableView nodes;
  std::vector<NodeId> outputs;
};

// The outputs a call works on: `given` when there is a list, its ids checked
// in list order against the snapshot's node count, else the snapshot's marks
// (valid by construction). The span points into `given` or `snapshot`.
Expected<std::span<const NodeId>, BadNodeId> chosen_outputs(const Snapshot& snapshot,
                                                            std::optional<std::span<const NodeId>> given);
// An optional list of ids seen in place.
inline std::optional<std::span<const NodeId>> id_span(const std::optional<std::vector<NodeId>>& ids) {
  return ids ? std::optional<std::span<const NodeId>>(*ids) : std::nullopt;
}

// Why `intern` added nothing: an input that names no node (`id`), or a
// store that cannot grow (`full`).
struct InternError {
  NodeId id = 0;
  std::optional<TableFull> full;
  std::string message() const { return full ? full->message() : BadNodeId{id}.message(); }
};

// `add()` once every input is below the table's count; an error for the
// first that is not, or for what `add` refuses.
template <class Inputs, class Add>
Expected<NodeId, InternError> add_checked(const NodeTable& table, const Inputs& inputs, Add&& add) {
  const NodeId count = table.size();
  for (const NodeId input : inputs) {
    if (input >= count) return Unexpected{InternError{input, std::nullopt}};
  }
  auto added = add();
  if (!added) return Unexpected{InternError{0, std::move(added).error()}};
  return *added;
}

class Store {
 public:
  // `max_nodes` lowers the node limit, so that reaching it can be tested.
  explicit Store(std::uint64_t max_nodes = NodeTable::kMaxNodes) : table_(max_nodes) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The id of the node, new or existing; an error for the first input (in
  // input order) that names no node, or for a node that would pass one of
  // the table's limits, leaving the store unchanged.
  Expected<NodeId, InternError> intern(const NodeDraft& draft);
  Expected<NodeId, InternError> intern(const Node& node);

  std::uint64_t node_count() const;

  // Appends nodes known to be distinct from every node held without looking
  // them up; see `build_unique`. An
  // input that names no node yet is an error, as for `intern`.
  class UniqueAppender {
   public:
    // Sizes the index for about `n` nodes in all.
    void reserve(std::uint64_t n) { table_.reserve(n); }
    // The table's id of a text.
    Expected<std::uint32_t, TableFull> intern_text(std::string_view text) { return table_.intern_text(text); }
    // A node with `inputs` that `encode(table, out)` encodes for this table
    // (see `NodeTable::Encoded`), returning a `TableFull` if it cannot. The
    // inputs are checked first, as `intern` checks them.
    template <class Encode>
    Expected<NodeId, InternError> append_encoded(std::span<const NodeId> inputs, Encode&& encode) {
      return add_checked(table_, inputs, [&]() -> Expected<std::uint64_t, TableFull> {
        if (auto full = std::forward<Encode>(encode)(table_, encoded_)) return Unexpected{std::move(*full)};
        return table_.append_deferred(encoded_);
      });
    }
    // A Stage node (see `NodeTable::append_unique_stage`).
    Expected<NodeId, InternError> append_stage(std::span<const std::uint32_t> inputs,
                                               std::span<const std::uint32_t> member_keys,
                                               std::span<const std::uint32_t> ref_begin,
                                               std::span<const StageRef> refs);

   private:
    friend class Store;
    explicit UniqueAppender(NodeTable& table) noexcept : table_(table) {}
    NodeTable& table_;
    NodeTable::Encoded encoded_;
  };

  // A new store filled by `fn(UniqueAppender&)`, its index entered in one
  // pass once every node is in (see `NodeTable::defer_index`). No other
  // thread can reach the store before it is returned, so the appends take
  // no lock: at millions of nodes the lock's two atomic operations per node
  // are a measurable part of the whole emission. An exception from `fn`
  // drops the store.
  template <class F>
  static std::unique_ptr<Store> build_unique(F&& fn) {
    auto store = std::make_unique<Store>();
    store->table_.defer_index();
    UniqueAppender appender(store->table_);
    std::forward<F>(fn)(appender);
    store->table_.index_deferred();
    return store;
  }

  // Prepares for about `n` nodes in all; a hint that changes nothing visible.
  void reserve(std::uint64_t n);

  // Marks keep the order of first marking; marking twice changes nothing.
  Expected<Ok, BadNodeId> mark_output(NodeId id);
  // `mark_output` of each id in turn, under one lock; stops at the first
  // id that names no node.
  Expected<Ok, BadNodeId> mark_outputs(std::span<const std::uint32_t> ids);
  std::vector<NodeId> outputs() const;

  Snapshot snapshot() const;
  // The nodes present now, read in place.
  TableView view() const;
  // Deep copies of every node.
  std::vector<Node> nodes() const;
  // The nodes from min(watermark, count) to the count, read in place; index
  // 0 of the view is store id `first_position()`.
  TableView nodes_since(std::uint64_t watermark) const;

  // The store's own intern and mark_output, for a caller that holds the
  // lock once for many calls (see `fill`).
  class Filler {
   public:
    Expected<NodeId, InternError> intern(const NodeDraft& draft) { return store_.intern_locked(draft); }
    Expected<Ok, BadNodeId> mark_output(NodeId id) { return store_.mark_output_locked(id); }
    void reserve(std::uint64_t n) { store_.table_.reserve(n); }
    // `intern` in two halves, so that a reader can encode the next few nodes
    // before it interns this one (see `NodeTable::Encoded`). A draft's inputs
    // must be below 2^32; they are checked against the count when the
    // encoded node is interned, as `intern` checks them.
    Expected<Ok, InternError> encode_ahead(const NodeDraft& draft, NodeTable::Encoded& out) {
      if (auto full = store_.table_.encode_ahead(draft, out)) return Unexpected{InternError{0, std::move(*full)}};
      return Ok{};
    }
    Expected<NodeId, InternError> intern_encoded(const NodeTable::Encoded& encoded);
    // For a reader whose nodes are all new but in a rare input: each encoded
    // node appended without a look-up, and the index filled after the last
    // in one pass (see `NodeTable::defer_index`). If that pass finds a
    // repeated node it returns false and the store must be dropped.
    void defer_index() noexcept { store_.table_.defer_index(); }
    Expected<NodeId, InternError> append_encoded(const NodeTable::Encoded& encoded);
    bool index_deferred_if_distinct() noexcept { return store_.table_.index_deferred_if_distinct(); }

   private:
    friend class Store;
    explicit Filler(Store& store) noexcept : store_(store) {}
    Store& store_;
  };

  // Runs `fn(Filler&)` with the lock held once, for a caller filling a
  // store that no other thread can reach yet, so
  // that thousands of nodes do not take the lock one by one. `fn` must not
  // call back into this store or into Python.
  template <class F>
  decltype(auto) fill(F&& fn) {
    return mutex_.with_lock([&]() -> decltype(auto) {
      Filler filler(*this);
      return std::forward<F>(fn)(filler);
    });
  }

  // Runs `fn(nodes, outputs)` with the lock held, for readers that must not
  // let the marks change under them. `fn` must not call back into this
  // store or into Python.
  template <class F>
  decltype(auto) read_locked(F&& fn) const {
    return mutex_.with_lock(
        [&]() -> decltype(auto) { return std::forward<F>(fn)(table_.nodes(), std::span<const NodeId>(outputs_)); });
  }

 private:
  Expected<NodeId, InternError> intern_locked(const NodeDraft& draft);
  Expected<Ok, BadNodeId> mark_output_locked(NodeId id);

  mutable PoisonMutex mutex_{kStorePoisonedText};
  NodeTable table_;
  std::vector<NodeId> outputs_;
  // One bit per id, up to the largest marked so far: marking every node
  // marks millions, which a bit each holds in the cache.
  std::vector<std::uint64_t> marked_;
};

}  // namespace zorbant

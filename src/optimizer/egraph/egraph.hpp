// An e-graph without per-class analysis data: e-nodes (an operator symbol
// applied to an ordered list of classes), hash-consed so that no two live
// e-nodes are equal, grouped into classes by a union-find.
//
// Merging is cheap and defers its consequences: `merge` only joins the two
// sets and remembers the absorbed class. `rebuild` then restores
// congruence (e-nodes whose symbol and child classes have become equal are
// merged) by visiting only the e-nodes that used an absorbed class, so the
// cost of an iteration follows what changed in it, not the graph's size.
//
// Layout. What a visit to an e-node reads together sits together: one
// 16-byte record per id holds the e-node's child list position, its symbol
// with a liveness bit, its class ring successor and the union-find word of
// the class of the same id, so a random visit costs one cache line where
// separate arrays cost four. The child lists share one array (CSR); a
// child slot's owner and use-list successor form one 8-byte pair. Each
// class keeps two chains, so joining two classes is O(1):
//   - the class ring links the e-nodes of a class (node ids);
//   - the use list links the child slots that refer to a class (slot ids),
//     i.e. the class's parents, which is what rebuilding walks. It is a
//     plain list with a tail pointer rather than a ring, so that adding a
//     use never touches another slot's entry (a cache miss on big graphs).
// E-node n is born in class n, and a root class c always holds e-node c,
// so node c is where the class ring of root c starts.
//
// Classes are disjoint sets over the dense ids, joined by size and
// compressed by path halving, so a find costs near-constant time however
// merges nest. A non-root's word holds its parent's id, a root's word its
// set's size with the top bit set; ids therefore stay below 2^31.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/prefetch.hpp"
#include "optimizer/egraph/enode_hash.hpp"
#include "optimizer/egraph/hash_cons.hpp"
#include "optimizer/egraph/ids.hpp"
#include "optimizer/egraph/symbol_table.hpp"
#include "optimizer/interrupt.hpp"

// The invariant check after every rebuild: on in debug builds and wherever
// ZORBANT_EGRAPH_CHECKS is defined (the core's unit tests link a core built
// with it), left out of release builds, since it visits the whole e-graph.
#if !defined(ZORBANT_EGRAPH_CHECKS) && !defined(NDEBUG)
#define ZORBANT_EGRAPH_CHECKS 1
#endif

namespace zorbant::egraph {

// An allocator whose elements start default-initialised, so that growing a
// vector of plain records writes nothing: a table that is filled in bulk
// right after is written once, not zeroed first.
template <class T>
struct NoZeroAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoZeroAllocator<U>;
  };
  NoZeroAllocator() = default;
  template <class U>
  NoZeroAllocator(const NoZeroAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

// How many items ahead a loop over independent look-ups issues one stage of
// its prefetches. An item of such a loop costs a few nanoseconds of work, so
// about this many items cover one trip to main memory; a stage that needs
// what an earlier stage brought in (a node's child list, then the hash-cons
// slot of its contents) runs one more such distance ahead. Measured on the
// engine benchmark; the loops are not sensitive to it within a factor of
// two, which is why one distance serves them all.
inline constexpr std::size_t kPrefetchDistance = 8;

class EGraph {
 public:
  EGraph();
  EGraph(const EGraph&) = delete;
  EGraph& operator=(const EGraph&) = delete;
  EGraph(EGraph&&) noexcept = default;
  EGraph& operator=(EGraph&&) noexcept = default;

  // Room for `nodes` e-nodes with `child_slots` children in all.
  void reserve(std::size_t nodes, std::size_t child_slots);

  // Long loops over this e-graph (rebuilding, and the rules' search and
  // application) poll `interrupt`; it may abandon them by throwing, after
  // which the e-graph is only fit to be destroyed.
  void set_interrupt(Interrupt* interrupt) noexcept { interrupt_ = interrupt; }
  void poll_interrupt() const { zorbant::poll_interrupt(interrupt_); }

  // ------------------------------------------------------------ symbols
  SymbolId intern(std::string_view text);
  std::optional<SymbolId> find_symbol(std::string_view text) const { return symbols_.lookup(text); }
  std::string_view symbol_text(SymbolId id) const { return symbols_.text(id); }

  // ------------------------------------------------------------ building
  // The class of the e-node `op(children...)`, adding it unless an equal
  // e-node (same symbol, same canonical child classes in order) exists.
  ClassId add(SymbolId op, std::span<const ClassId> children);
  ClassId add(std::string_view op, std::span<const ClassId> children) { return add(intern(op), children); }
  // Adds a graph given in topological order, as `add` would node by node:
  // node i has the symbol ops[i] and the children
  // inputs[input_begin[i] .. input_begin[i + 1]), positions of earlier
  // nodes, which stand for the classes those positions were added as.
  // Returns each position's class. Polls the interrupt throughout.
  std::vector<ClassId> add_in_order(std::span<const SymbolId> ops, std::span<const std::uint32_t> input_begin,
                                    std::span<const std::uint32_t> inputs) {
    return add_in_order(ops, input_begin, inputs, nullptr, nullptr);
  }
  // The same, handed the symbols and inputs to keep: an empty e-graph whose
  // nodes all differ takes the inputs' buffer over as its child lists
  // instead of copying it, and returns the classes in the symbols' buffer,
  // so those pages are written once rather than fresh ones zeroed and
  // written. Each of `ops` and `inputs` is left empty, or as it was.
  std::vector<ClassId> add_in_order(std::vector<SymbolId>&& ops, std::span<const std::uint32_t> input_begin,
                                    std::vector<std::uint32_t>&& inputs) {
    return add_in_order(ops, input_begin, inputs, &inputs, &ops);
  }
  // The same for children already canonical, whose `hash_of` the caller
  // has at hand: a caller that fetched the e-node's hash-cons slot ahead
  // hashes it once instead of at every stage. `canonical` must not point
  // into this e-graph's own arrays.
  ClassId add_canonical(SymbolId op, std::span<const ClassId> canonical, std::uint64_t hash);
  // The hash-cons hash of `op(children...)`.
  static std::uint64_t hash_of(SymbolId op, std::span<const ClassId> children) noexcept {
    return hash_view(NodeView{op, children});
  }
  // The class of an existing equal e-node, without adding one.
  std::optional<ClassId> lookup(SymbolId op, std::span<const ClassId> children);
  // Tells the memory system that an e-node of hash `hash_of(op,
  // children...)` is about to be added or looked up, so the cache misses of
  // several additions overlap. Only a hint: it changes nothing, and a hash
  // of children that are not canonical (or not classes at all) merely
  // wastes it.
  void prefetch(std::uint64_t hash) const noexcept { memo_.prefetch(hash); }
  // The same for reading e-node n.
  void prefetch_node(ENodeId n) const noexcept {
    if (n < node_count()) prefetch_line(&entries_[n]);
  }
  // The same for finding the class of id n: the record of its parent in the
  // union-find, if it has one; n's own record should be in the cache.
  void prefetch_parent(ClassId n) const noexcept {
    if (n < node_count() && !is_root(n)) prefetch_line(&entries_[entries_[n].word]);
  }
  // The same for reading e-node n's children; n's record should be in the
  // cache already (after prefetch_node), or this waits for it.
  void prefetch_children(ENodeId n) const noexcept {
    if (n < node_count() && entries_[n].begin < children_.size()) prefetch_line(&children_[entries_[n].begin]);
  }
  // The stages after `prefetch(hash)` has brought the hash-cons slot of
  // `op(children...)` in: the record of the e-node stored there under the
  // same hash bits, which a look-up compares with the wanted one, and then
  // (once the record is in) that e-node's children.
  void prefetch_equal(std::uint64_t hash, std::span<const ClassId> children, bool its_children) const noexcept;

  // The canonical class of `id`. The non-const form compresses paths.
  ClassId find(ClassId id) noexcept {
    while (!holds_size(entries_[id].word)) {
      const ClassId parent = entries_[id].word;
      const std::uint32_t above = entries_[parent].word;
      if (holds_size(above)) return parent;
      entries_[id].word = above;
      id = above;
    }
    return id;
  }
  ClassId find(ClassId id) const noexcept {
    while (!holds_size(entries_[id].word)) id = entries_[id].word;
    return id;
  }

  // Declares a and b equal; false when they already were. Congruence
  // follows at the next `rebuild`.
  bool merge(ClassId a, ClassId b);
  // Restores congruence and the hash-cons after merges.
  void rebuild();
  bool is_clean() const noexcept { return !merged_since_rebuild_; }
  // Frees everything but the e-nodes' symbols and children and the
  // classes, for a caller that only reads classes back: afterwards only
  // find, symbol, children, arity and the sizes may be used.
  void release_all_but_nodes_and_classes();
  // After that release: one word per class for a caller that reads the
  // classes back, kept in the record of the class's root where its ring
  // successor was (the rings are gone by then), so that finding a class and
  // reading its word touch one line. A word is kNone until set; values
  // stay below 2^31.
  std::uint32_t class_word(ClassId root) const noexcept {
    const std::uint32_t w = entries_[root].next;
    return (w & kWordSet) != 0 ? w & ~kWordSet : kNone;
  }
  void set_class_word(ClassId root, std::uint32_t value) noexcept { entries_[root].next = value | kWordSet; }
  // After that release: hands the child array over, for a caller that
  // writes what it reads back over it, so that no fresh pages are needed.
  // E-node n's children are then `child_slots(n)` of the array handed
  // over; children() may no longer be used.
  std::vector<ClassId> take_child_array() noexcept { return std::exchange(children_, {}); }
  struct SlotRange {
    std::uint32_t begin, end;
  };
  SlotRange child_slots(ENodeId n) const noexcept { return {entries_[n].begin, entries_[n + 1].begin}; }
#ifdef ZORBANT_EGRAPH_CHECKS
  // Fails as an internal error unless the e-graph is rebuilt and whole: the
  // hash-cons holds exactly the live e-nodes under their canonical contents,
  // every e-node is congruent to a live one of its class, the class rings
  // and use lists partition the e-nodes and child slots by class, and the
  // symbol lists are complete. Runs after every rebuild.
  void check() const;
  // The first stage of `add_in_order` into an empty e-graph of distinct
  // nodes, run on this e-graph as it is, empty or not: for a test that
  // breaks what the stage rests on, to see it refused.
  bool fill_distinct_as_is(std::span<const SymbolId> ops, std::span<const std::uint32_t> input_begin,
                           std::span<const std::uint32_t> inputs);
#endif

  // ------------------------------------------------------------ sizes
  // Every e-node ever added, the ones found congruent to another included.
  // (A moved-from e-graph has no end marker left, and holds nothing.)
  std::size_t node_count() const noexcept { return entries_.empty() ? 0 : entries_.size() - 1; }
  std::size_t class_count() const noexcept { return node_count() - merges_; }
  // Merges that joined two classes so far, congruence merges included.
  std::uint64_t merge_count() const noexcept { return merges_; }

  // ------------------------------------------------------------ e-nodes
  SymbolId symbol(ENodeId n) const noexcept { return entries_[n].symbol & ~kDead; }
  std::span<const ClassId> children(ENodeId n) const noexcept {
    return {children_.data() + entries_[n].begin, entries_[n + 1].begin - entries_[n].begin};
  }
  std::uint32_t arity(ENodeId n) const noexcept { return entries_[n + 1].begin - entries_[n].begin; }
  // False for an e-node found congruent to another during rebuilding; it
  // stays in its class but is no longer indexed or matched.
  bool is_live(ENodeId n) const noexcept { return (entries_[n].symbol & kDead) == 0; }
  // The e-nodes of a class form a ring: start at the root id, follow this
  // until back at the start.
  ENodeId next_in_class(ENodeId n) const noexcept { return entries_[n].next; }

  // Keeps a list of the e-nodes of symbol `op` from now on, covering the
  // ones already present, so that a search visits only those.
  void watch_symbol(SymbolId op) { watch_symbols(std::span<const SymbolId>(&op, 1)); }
  // The same for several symbols, with one pass over the e-nodes.
  void watch_symbols(std::span<const SymbolId> ops);
  // Every e-node of a watched symbol, in order of addition, congruent
  // duplicates included (check `is_live`).
  std::span<const ENodeId> nodes_with_symbol(SymbolId op) const;
  // How many of those are live and have `arity` children. Kept up to date
  // as e-nodes are added and found congruent, so that a rule matching one
  // e-node at a time knows its number of matches without a search.
  std::size_t live_with_symbol(SymbolId op, std::uint32_t arity) const;

 private:
  struct NodeView {
    SymbolId op;
    std::span<const ClassId> children;
  };

  NodeView view(ENodeId n) const noexcept { return {symbol(n), children(n)}; }
  static std::uint64_t hash_view(const NodeView& v) noexcept { return hash_enode(v.op, v.children); }
  bool same(ENodeId n, const NodeView& v) const noexcept {
    if (symbol(n) != v.op) return false;
    const std::span<const ClassId> c = children(n);
    if (c.size() != v.children.size()) return false;
    // A plain loop: child lists are short, and std::equal would call memcmp.
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i] != v.children[i]) return false;
    }
    return true;
  }
  // The existing e-node equal to `v`, or kNone.
  ENodeId find_node(const NodeView& v, std::uint64_t hash) const {
    return memo_.find(hash, [this, &v](ENodeId n) { return same(n, v); });
  }
  // `owned_ops`, when given, holds `ops` and may be taken over for the
  // classes once they are entered.
  std::vector<ClassId> add_in_order(std::span<const SymbolId> ops, std::span<const std::uint32_t> input_begin,
                                    std::span<const std::uint32_t> inputs, std::vector<std::uint32_t>* owned,
                                    std::vector<SymbolId>* owned_ops);
  // The graph add_in_order is handed, read by position. It is three
  // spans, passed by value to the stages whose loops read it, so that its
  // pointers stay in registers there.
  struct InOrder;
  // add_in_order before any merge, node by node, hashing each one ahead of
  // its turn under the classes its children are predicted to get.
  class HashesAhead;
  void add_predicting(const InOrder& graph, std::vector<ClassId>& class_of);
  // add_in_order into an empty e-graph where no node equals an earlier
  // one; false, with nothing added, when one does. `owned`, when given,
  // holds the graph's inputs and may be taken over.
  bool add_distinct(InOrder graph, std::vector<std::uint32_t>* owned);
  // Its stages: the hash-cons filled at once, in the records' room (false,
  // with the e-graph left empty, when two nodes are equal); the records and
  // child lists; the use lists and the watched symbols' lists.
  bool fill_hash_cons_distinct(InOrder graph);
  void enter_records(InOrder graph, std::vector<std::uint32_t>* owned);
  void link_uses(InOrder graph);
  // Appends op(children) as a new e-node, whose hash-cons entry is made.
  void append(SymbolId op, std::span<const ClassId> children);
  // The two phases of a rebuild round. Collecting moves the use lists of
  // the classes absorbed since the last round onto their roots and queues
  // the live users whose slots went stale; repairing re-canonicalises the
  // queued users, whose congruence merges feed the next round.
  void collect_stale_users(std::span<const ClassId> absorbed);
  void repair_queued_users();
  // Re-canonicalises an e-node whose children went stale and re-enters it
  // into the hash-cons, merging it with an equal e-node if one exists.
  void repair(ENodeId n);
#ifdef ZORBANT_EGRAPH_CHECKS
  void check_classes() const;
  void check_hash_cons() const;
  void check_uses() const;
  void check_watched() const;
#endif

  // The top bit of a union-find word marks a root (whose word holds its
  // set's size), and the top bit of a stored symbol marks an e-node found
  // congruent to another.
  static constexpr std::uint32_t kRootFlag = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kDead = std::uint32_t{1} << 31;
  // Ring successors are ids below 2^31, so a class word set in their place
  // is told apart by its top bit.
  static constexpr std::uint32_t kWordSet = std::uint32_t{1} << 31;
  static bool holds_size(std::uint32_t word) noexcept { return (word & kRootFlag) != 0; }
  bool is_root(ClassId id) const noexcept { return holds_size(entries_[id].word); }
  std::uint32_t set_size(ClassId root) const noexcept { return entries_[root].word & ~kRootFlag; }
  struct Joined {
    ClassId root;      // the root of the joined set
    ClassId absorbed;  // the former root that now points to it
  };
  // Joins the sets of a and b; nothing when they are one set already. The
  // larger set keeps its root; ties go to the smaller id.
  std::optional<Joined> unite(ClassId a, ClassId b) noexcept;

  // What one id stands for, as e-node and as class.
  struct alignas(16) Entry {
    std::uint32_t begin;   // first child slot; the next entry's is the end
    std::uint32_t symbol;  // kDead | symbol once found congruent to another
    ENodeId next;          // class ring successor
    std::uint32_t word;    // union-find: parent id, or kRootFlag | set size
  };
  // A child slot's owner and the next slot on the same use list.
  struct SlotLink {
    ENodeId owner;
    std::uint32_t next_use;  // or kNone
  };

  SymbolTable symbols_;
  // Node count + 1 entries: the last one only marks where the last e-node's
  // children end.
  std::vector<Entry, NoZeroAllocator<Entry>> entries_;
  std::vector<ClassId> children_;  // per slot
  std::vector<SlotLink, NoZeroAllocator<SlotLink>> links_;  // per slot
  // A class's uses: a list of slots with both ends known, so adding a use
  // touches only the class's own entry and joining two lists is O(1).
  struct UseList {
    std::uint32_t head = kNone;
    std::uint32_t tail = kNone;
  };
  std::vector<UseList> uses_;  // per class

  HashCons memo_;
  // Absorbed classes whose users are not yet repaired. A class absorbed
  // with no uses has no users to repair, and none can join it afterwards,
  // since new e-nodes name canonical classes only: such a class born since
  // the last rebuild (from `born_after_` on) is left out, which spares the
  // rebuild a visit to most of the e-nodes that applying a rule has just
  // added and merged. Whether the e-graph is clean is therefore kept apart.
  std::vector<ClassId> pending_;
  bool merged_since_rebuild_ = false;
  ClassId born_after_ = 0;
  std::vector<ClassId> round_;    // the pending classes a rebuild round works on
  std::vector<ENodeId> repair_queue_;
  std::uint64_t merges_ = 0;

  // A watched e-node was added or found congruent to another.
  void count_live(std::uint32_t slot, std::uint32_t arity, bool added);

  std::vector<std::uint32_t> watch_slot_;  // per symbol: index into watched_, or kNone
  std::vector<std::vector<ENodeId>> watched_;
  std::vector<std::vector<std::uint32_t>> watched_live_;  // per watched symbol, by arity: live e-nodes
  std::vector<ClassId> scratch_;
  Interrupt* interrupt_ = nullptr;
};

}  // namespace zorbant::egraph

#include "optimizer/egraph/egraph.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/errors.hpp"
#include "base/large_pages.hpp"

namespace zorbant::egraph {

EGraph::EGraph() { entries_.push_back(Entry{0, 0, 0, 0}); }

SymbolId EGraph::intern(std::string_view text) {
  const SymbolId id = symbols_.intern(text);
  // The top bit of a stored symbol is the liveness mark.
  ensure(id < kDead, "too many e-graph symbols for 31-bit ids");
  return id;
}

namespace {
// Every table here is read at random places once the graph is large; the
// reserved stretch past the current end has never been written.
template <class Vector>
void reserve_large(Vector& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  advise_large_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(v[0]));
}
}  // namespace

void EGraph::reserve(std::size_t nodes, std::size_t child_slots) {
  reserve_large(entries_, nodes + 1);
  reserve_large(children_, child_slots);
  reserve_large(links_, child_slots);
  reserve_large(uses_, nodes);
  memo_.reserve(nodes);
}

// ---------------------------------------------------------------- building

ClassId EGraph::add(SymbolId op, std::span<const ClassId> children) {
  ensure(op < symbols_.size(), "e-node with an unknown symbol");
  // Copy first: `children` may point into our own arrays.
  scratch_.clear();
  // Before the first merge every class is its own root: building a graph
  // then costs no union-find lookups at all.
  const bool all_roots = merges_ == 0;
  for (const ClassId c : children) {
    ensure(c < node_count(), "e-node child names no class");
    scratch_.push_back(all_roots ? c : find(c));
  }
  return add_canonical(op, scratch_, hash_view(NodeView{op, scratch_}));
}

ClassId EGraph::add_canonical(SymbolId op, std::span<const ClassId> canonical, std::uint64_t hash) {
  ensure(op < symbols_.size(), "e-node with an unknown symbol");
  const NodeView wanted{op, canonical};
  const auto id = static_cast<ENodeId>(node_count());
  const ENodeId existing = memo_.find_or_insert(hash, id, [this, &wanted](ENodeId m) { return same(m, wanted); });
  if (existing != kNone) return find(existing);
  append(op, canonical);
  return id;
}

void EGraph::append(SymbolId op, std::span<const ClassId> children) {
  // The union-find keeps its roots' sizes in the top bit of its words.
  ensure(node_count() < (std::size_t{1} << 31) - 1, "too many e-nodes for 31-bit ids");
  ensure(children_.size() + children.size() < std::uint32_t{kNone}, "too many e-node children for 32-bit slots");
  const auto id = static_cast<ENodeId>(node_count());
  const auto begin = static_cast<std::uint32_t>(children_.size());
  for (const ClassId c : children) children_.push_back(c);  // short: cheaper than a memmove call
  // The end marker becomes the new e-node, a singleton class of its own.
  Entry& entry = entries_.back();
  entry.symbol = op;
  entry.next = id;
  entry.word = kRootFlag | 1;
  entries_.push_back(Entry{static_cast<std::uint32_t>(children_.size()), 0, 0, 0});
  uses_.emplace_back();
  for (std::uint32_t s = begin; s < children_.size(); ++s) {
    UseList& list = uses_[children_[s]];
    links_.push_back(SlotLink{id, list.head});
    if (list.head == kNone) list.tail = s;
    list.head = s;
  }
  if (op < watch_slot_.size() && watch_slot_[op] != kNone) {
    watched_[watch_slot_[op]].push_back(id);
    count_live(watch_slot_[op], arity(id), true);
  }
}

// ---------------------------------------------------------------- adding in order

// A graph handed to `add_in_order`: node i has the symbol ops[i] and the
// input positions inputs[input_begin[i] .. input_begin[i + 1]).
struct EGraph::InOrder {
  std::span<const SymbolId> ops;
  std::span<const std::uint32_t> input_begin;
  std::span<const std::uint32_t> inputs;

  std::size_t size() const noexcept { return ops.size(); }
  std::span<const std::uint32_t> inputs_of(std::size_t i) const noexcept {
    return inputs.subspan(input_begin[i], input_begin[i + 1] - input_begin[i]);
  }
  // Node i with its input positions as its children.
  NodeView by_position(std::size_t i) const noexcept { return NodeView{ops[i], inputs_of(i)}; }
  // Node i's children: the classes its inputs were added as. Always
  // inlined: the loops that add a node at a time call it for every node.
  [[gnu::always_inline]] void children(std::size_t i, std::span<const ClassId> class_of,
                                       std::vector<ClassId>& out) const {
    out.clear();
    for (const std::uint32_t p : inputs_of(i)) {
      ensure(p < i, "a node's input precedes it");
      out.push_back(class_of[p]);
    }
  }
};

std::vector<ClassId> EGraph::add_in_order(std::span<const SymbolId> ops, std::span<const std::uint32_t> input_begin,
                                          std::span<const std::uint32_t> inputs, std::vector<std::uint32_t>* owned,
                                          std::vector<SymbolId>* owned_ops) {
  const InOrder graph{ops, input_begin, inputs};
  const std::size_t n = graph.size();
  ensure(input_begin.size() == n + 1 && input_begin[n] <= inputs.size(), "a node list with its inputs' bounds");
  std::vector<ClassId> class_of;
  if (merges_ != 0) {
    // Classes may have joined: every child goes through the union-find.
    class_of.resize(n);
    std::vector<ClassId> children;
    for (std::size_t i = 0; i < n; ++i) {
      poll_interrupt();
      graph.children(i, class_of, children);
      class_of[i] = add(ops[i], children);
    }
    return class_of;
  }
  if (node_count() == 0 && add_distinct(graph, owned)) {
    // The records hold the symbols now, so their buffer is free for the
    // classes, which are the positions themselves.
    if (owned_ops != nullptr && owned_ops->size() == n) class_of.swap(*owned_ops);
    class_of.resize(n);
    std::iota(class_of.begin(), class_of.end(), ClassId{0});
    return class_of;
  }
  class_of.resize(n);
  add_predicting(graph, class_of);
  return class_of;
}

namespace {

// The prefetch stages of adding a graph node by node, each this many nodes
// ahead of the node added and reading what the one before brought in.
struct InOrderStages {
  // The classes of the node's inputs, which hashing it ahead reads.
  static constexpr std::size_t kInputClasses = 8 * kPrefetchDistance;
  // Its hash under the classes its children are predicted to have; its
  // hash-cons slot and its children's use lists, which appending it writes.
  static constexpr std::size_t kHashed = 4 * kPrefetchDistance;
  // The hashes made ahead wait in a ring of this many.
  static constexpr std::size_t kRing = 2 * kHashed;
  static_assert(std::has_single_bit(kRing) && kRing > kHashed);
  // A node with more inputs is hashed only in its turn.
  static constexpr std::size_t kMaxPredicted = 4;
};

}  // namespace

// Adding merges nothing, so every class stays a root and a new node's
// class is its id, handed out densely. While no node turns out to equal
// an earlier one, position p therefore becomes id p + delta, one fixed
// offset: that predicts the children of a node ahead, before its inputs
// are added, so its hash-cons slot can be fetched long before it is
// probed, whatever the distance to its inputs. A duplicate changes the
// offset, and the few nodes hashed under the old one are hashed again.
class EGraph::HashesAhead : InOrderStages {
 public:
  HashesAhead(const EGraph& graph, const InOrder& in, std::span<const ClassId> class_of)
      : graph_(graph), in_(in), class_of_(class_of), delta_(static_cast<std::int64_t>(graph.node_count())) {
    for (std::size_t j = 0; j < std::min(in.size(), kInputClasses); ++j) fetch_input_classes(j);
    for (std::size_t j = 0; j < std::min(in.size(), kHashed); ++j) hash_ahead(j, 0);
  }

  // Every stage, for node i about to be added.
  [[gnu::always_inline]] void at(std::size_t i) {
    if (i + kInputClasses < in_.size()) fetch_input_classes(i + kInputClasses);
    if (i + kHashed < in_.size()) hash_ahead(i + kHashed, i);
  }
  // The hash of node i, whose children are `wanted`'s: the one made ahead
  // unless the offset has changed since.
  std::uint64_t hash(std::size_t i, const NodeView& wanted) const noexcept {
    const Ahead& guess = ring_[i % kRing];
    return guess.delta == delta_ ? guess.hash : hash_view(wanted);
  }
  // The node just added was found equal to an earlier one: every later
  // position gets an id one lower than predicted so far.
  void found_duplicate() noexcept { --delta_; }

 private:
  struct Ahead {
    std::uint64_t hash;
    std::int64_t delta;
  };

  // Node j's hash as it will be once the nodes before i are added.
  [[gnu::always_inline]] void hash_ahead(std::size_t j, std::size_t i) {
    const auto in = in_.inputs_of(j);
    if (in.size() > kMaxPredicted) {
      ring_[j % kRing].delta = std::numeric_limits<std::int64_t>::min();
      return;
    }
    for (std::size_t k = 0; k < in.size(); ++k) {
      const std::uint32_t p = in[k];
      predicted_[k] = static_cast<ClassId>(p < i ? class_of_[p] : static_cast<std::int64_t>(p) + delta_);
    }
    const std::span<const ClassId> kids(predicted_.data(), in.size());
    const std::uint64_t hash = hash_enode(in_.ops[j], kids);
    ring_[j % kRing] = Ahead{hash, delta_};
    graph_.memo_.prefetch(hash);
    for (const ClassId c : kids) {
      if (c < graph_.uses_.size()) prefetch_line(&graph_.uses_[c]);
    }
  }
  [[gnu::always_inline]] void fetch_input_classes(std::size_t j) const {
    for (const std::uint32_t p : in_.inputs_of(j)) {
      if (p < in_.size()) prefetch_line(&class_of_[p]);
    }
  }

  const EGraph& graph_;
  const InOrder& in_;
  std::span<const ClassId> class_of_;
  std::int64_t delta_;
  std::array<Ahead, kRing> ring_{};
  std::array<ClassId, kMaxPredicted> predicted_;
};

void EGraph::add_predicting(const InOrder& graph, std::vector<ClassId>& class_of) {
  HashesAhead ahead(*this, graph, class_of);
  std::vector<ClassId> children;
  for (std::size_t i = 0; i < graph.size(); ++i) {
    poll_interrupt();
    ahead.at(i);
    const SymbolId op = graph.ops[i];
    ensure(op < symbols_.size(), "e-node with an unknown symbol");
    graph.children(i, class_of, children);
    const NodeView wanted{op, children};
    const auto id = static_cast<ENodeId>(node_count());
    const ENodeId existing =
        memo_.find_or_insert(ahead.hash(i, wanted), id, [this, &wanted](ENodeId m) { return same(m, wanted); });
    if (existing != kNone) {
      class_of[i] = existing;
      ahead.found_duplicate();
      continue;
    }
    append(op, children);
    class_of[i] = id;
  }
}

namespace {

// The records' room is the hash-cons fill's scratch before the records are
// written, so its pages are touched once for both.
typedef std::uint64_t __attribute__((__may_alias__)) ScratchWord;

// The prefetch stage of linking the use lists of a graph added at once.
struct LinkStages {
  // An input far back is a cache miss on its class's use list: fetched
  // this many child slots ahead.
  static constexpr std::size_t kUseList = 4 * kPrefetchDistance;
};

}  // namespace

bool EGraph::add_distinct(InOrder graph, std::vector<std::uint32_t>* owned) {
  // Into an empty e-graph, a graph none of whose nodes equals an earlier
  // one gets node i as e-node i, with its input positions as its children:
  // each node's hash is known from the input alone. Whether some node does
  // equal an earlier one, the hash-cons sees while it is filled, before
  // anything else is touched.
  if (graph.size() >= (std::size_t{1} << 31) - 1 || graph.inputs.size() >= std::uint32_t{kNone}) return false;
  if (!fill_hash_cons_distinct(graph)) return false;
  // Each table is then filled in bulk, in one pass of its own, which is
  // what `append` node by node would leave: node i as e-node i in a class
  // of its own, its children the inputs as given, and each use list
  // holding its slots newest first.
  enter_records(graph, owned);
  link_uses(graph);
  return true;
}

bool EGraph::fill_hash_cons_distinct(InOrder graph) {
#ifdef ZORBANT_EGRAPH_CHECKS
  // The scratch is the room of records the e-graph does not hold yet: a
  // record it held would be written over, and the room is handed back
  // emptied when two nodes turn out equal.
  ensure(node_count() == 0, "the hash-cons fill borrows only the room of records the e-graph does not hold");
#endif
  const std::size_t n = graph.size();
  // Two words per node: the hash-cons entries, then the same dealt out.
  static_assert(sizeof(Entry) == 2 * sizeof(std::uint64_t));
  reserve_large(entries_, n + 1);
  entries_.resize(n + 1);
  auto* const words = reinterpret_cast<ScratchWord*>(entries_.data());
  const std::span<std::uint64_t> hashed(words, n);
  const std::span<std::uint64_t> dealt(words + n, n);
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt();
    const NodeView v = graph.by_position(i);
    ensure(v.op < symbols_.size(), "e-node with an unknown symbol");
    for (const std::uint32_t p : v.children) ensure(p < i, "a node's input precedes it");
    hashed[i] = hash_view(v) >> 32 << 32 | i;
  }
  const auto equal = [graph](ENodeId a, ENodeId b) {
    const NodeView x = graph.by_position(a);
    const NodeView y = graph.by_position(b);
    return x.op == y.op && std::equal(x.children.begin(), x.children.end(), y.children.begin(), y.children.end());
  };
  if (memo_.fill_distinct(hashed, dealt, equal, interrupt_)) return true;
  entries_.resize(1);
  entries_[0] = Entry{0, 0, 0, 0};
  return false;
}

#ifdef ZORBANT_EGRAPH_CHECKS
bool EGraph::fill_distinct_as_is(std::span<const SymbolId> ops, std::span<const std::uint32_t> input_begin,
                                 std::span<const std::uint32_t> inputs) {
  return fill_hash_cons_distinct(InOrder{ops, input_begin, inputs});
}
#endif

void EGraph::enter_records(InOrder graph, std::vector<std::uint32_t>* owned) {
  const std::size_t n = graph.size();
  const std::span<const std::uint32_t> begin = graph.input_begin;
  const std::uint32_t base = begin[0];
  for (std::size_t i = 0; i < n; ++i) {
    entries_[i] = Entry{begin[i] - base, graph.ops[i], static_cast<ENodeId>(i), kRootFlag | 1};
  }
  entries_[n] = Entry{begin[n] - base, 0, 0, 0};
  if (owned != nullptr && base == 0 && begin[n] == owned->size()) {
    // The room reserved for the child lists stays reserved. The inputs
    // handed in may move with it: only `children_` holds them from here.
    const std::size_t room = children_.capacity();
    children_ = std::move(*owned);
    owned->clear();
    reserve_large(children_, room);
  } else {
    children_.assign(graph.inputs.begin() + base, graph.inputs.begin() + begin[n]);
  }
}

void EGraph::link_uses(InOrder graph) {
  // Which watched list each symbol's e-nodes join, for one look-up a node.
  // The lists grow by doubling rather than being counted and sized first:
  // sizing them raised the reduction's peak memory.
  const auto unwatched = static_cast<std::uint32_t>(watched_.size());
  std::vector<std::uint32_t> list_of(symbols_.size(), unwatched);
  for (std::size_t op = 0; op < std::min(watch_slot_.size(), list_of.size()); ++op) {
    if (watch_slot_[op] != kNone) list_of[op] = watch_slot_[op];
  }
  uses_.assign(graph.size(), UseList{});
  const std::uint32_t base = graph.input_begin[0];
  const std::size_t slots = children_.size();
  const ClassId* child = children_.data();
  // Every link is written below, in slot order.
  links_.clear();
  links_.resize(slots);
  SlotLink* const link = links_.data();
  std::size_t s = 0;
  for (std::size_t i = 0; i < graph.size(); ++i) {
    poll_interrupt();
    // The bounds again, not the records just written: a quarter of the
    // bytes, and the records are out of the cache by now.
    const std::size_t end = graph.input_begin[i + 1] - base;
    if (const std::uint32_t w = list_of[graph.ops[i]]; w != unwatched) {
      watched_[w].push_back(static_cast<ENodeId>(i));
      count_live(w, static_cast<std::uint32_t>(end - s), true);
    }
    for (; s < end; ++s) {
      if (s + LinkStages::kUseList < slots) prefetch_line(&uses_[child[s + LinkStages::kUseList]]);
      UseList& list = uses_[child[s]];
      link[s] = SlotLink{static_cast<ENodeId>(i), list.head};
      if (list.head == kNone) list.tail = static_cast<std::uint32_t>(s);
      list.head = static_cast<std::uint32_t>(s);
    }
  }
}

std::optional<ClassId> EGraph::lookup(SymbolId op, std::span<const ClassId> children) {
  scratch_.clear();
  for (const ClassId c : children) {
    ensure(c < node_count(), "e-node child names no class");
    scratch_.push_back(find(c));
  }
  const NodeView wanted{op, scratch_};
  const ENodeId existing = find_node(wanted, hash_view(wanted));
  if (existing == kNone) return std::nullopt;
  return find(existing);
}

void EGraph::prefetch_equal(std::uint64_t hash, std::span<const ClassId> children, bool its_children) const noexcept {
  const ENodeId candidate = memo_.first_candidate(hash);
  if (candidate == kNone) {
    // Nothing to compare with: adding the e-node will append it, which
    // writes the use lists of its children, so those are what the first
    // stage fetches. Fetched for every addition, they would often be
    // wasted on additions that find their e-node.
    if (its_children) return;
    for (const ClassId c : children) {
      if (c < uses_.size()) prefetch_line(&uses_[c]);
    }
    return;
  }
  if (its_children) {
    prefetch_children(candidate);
  } else {
    prefetch_line(&entries_[candidate]);
  }
}

void EGraph::release_all_but_nodes_and_classes() {
  const auto release = [](auto& v) { std::remove_reference_t<decltype(v)>().swap(v); };
  release(links_);
  release(uses_);
  release(pending_);
  release(round_);
  release(repair_queue_);
  release(watch_slot_);
  release(watched_);
  release(watched_live_);
  release(scratch_);
  memo_ = HashCons();
}

// ---------------------------------------------------------------- symbol index

void EGraph::watch_symbols(std::span<const SymbolId> ops) {
  if (watch_slot_.size() < symbols_.size()) watch_slot_.resize(symbols_.size(), kNone);
  const std::size_t first_new = watched_.size();
  for (const SymbolId op : ops) {
    ensure(op < symbols_.size(), "watch of an unknown symbol");
    if (watch_slot_[op] != kNone) continue;
    watch_slot_[op] = static_cast<std::uint32_t>(watched_.size());
    watched_.emplace_back();
    watched_live_.emplace_back();
  }
  if (watched_.size() == first_new) return;
  for (ENodeId n = 0; n < node_count(); ++n) {
    const std::uint32_t slot = watch_slot_[symbol(n)];
    if (slot == kNone || slot < first_new) continue;
    watched_[slot].push_back(n);
    if (is_live(n)) count_live(slot, arity(n), true);
  }
}

std::span<const ENodeId> EGraph::nodes_with_symbol(SymbolId op) const {
  ensure(op < watch_slot_.size() && watch_slot_[op] != kNone, "symbol is not watched");
  return watched_[watch_slot_[op]];
}

std::size_t EGraph::live_with_symbol(SymbolId op, std::uint32_t arity) const {
  ensure(op < watch_slot_.size() && watch_slot_[op] != kNone, "symbol is not watched");
  const std::vector<std::uint32_t>& by_arity = watched_live_[watch_slot_[op]];
  return arity < by_arity.size() ? by_arity[arity] : 0;
}

void EGraph::count_live(std::uint32_t slot, std::uint32_t arity, bool added) {
  std::vector<std::uint32_t>& by_arity = watched_live_[slot];
  if (by_arity.size() <= arity) by_arity.resize(std::size_t{arity} + 1, 0);
  if (added) {
    ++by_arity[arity];
  } else {
    --by_arity[arity];
  }
}

}  // namespace zorbant::egraph

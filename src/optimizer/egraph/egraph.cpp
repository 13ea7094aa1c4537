#include "optimizer/egraph/egraph.hpp"

#include <algorithm>
#include <array>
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

std::vector<ClassId> EGraph::add_in_order(std::span<const SymbolId> ops, std::span<const std::uint32_t> input_begin,
                                          std::span<const std::uint32_t> inputs, std::vector<std::uint32_t>* owned,
                                          std::vector<SymbolId>* owned_ops) {
  const std::size_t n = ops.size();
  ensure(input_begin.size() == n + 1 && input_begin[n] <= inputs.size(), "a node list with its inputs' bounds");
  const auto inputs_of = [&](std::size_t i) { return inputs.subspan(input_begin[i], input_begin[i + 1] - input_begin[i]); };
  std::vector<ClassId> class_of;
  std::vector<ClassId> children;
  const auto exact_children = [&](std::size_t i) {
    children.clear();
    for (const std::uint32_t p : inputs_of(i)) {
      ensure(p < i, "a node's input precedes it");
      children.push_back(class_of[p]);
    }
  };
  if (merges_ != 0) {
    // Classes may have joined: every child goes through the union-find.
    class_of.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      poll_interrupt();
      exact_children(i);
      class_of[i] = add(ops[i], children);
    }
    return class_of;
  }

  if (node_count() == 0 && add_distinct(ops, input_begin, inputs, owned)) {
    // The records hold the symbols now, so their buffer is free for the
    // classes, which are the positions themselves.
    if (owned_ops != nullptr && owned_ops->size() == n) class_of.swap(*owned_ops);
    class_of.resize(n);
    std::iota(class_of.begin(), class_of.end(), ClassId{0});
    return class_of;
  }
  class_of.resize(n);

  // Adding merges nothing, so every class stays a root and a new node's
  // class is its id, handed out densely. While no node turns out to equal
  // an earlier one, position p therefore becomes id p + delta, one fixed
  // offset: that predicts the children of a node ahead, before its inputs
  // are added, so its hash-cons slot can be fetched long before it is
  // probed, whatever the distance to its inputs. A duplicate changes the
  // offset, and the few nodes hashed under the old one are hashed again.
  constexpr std::size_t kAhead = 4 * kPrefetchDistance;
  constexpr std::size_t kRing = 2 * kAhead;  // a power of two above kAhead
  struct Ahead {
    std::uint64_t hash;
    std::int64_t delta;
  };
  std::array<Ahead, kRing> ahead{};
  std::int64_t delta = static_cast<std::int64_t>(node_count());
  std::array<ClassId, 4> predicted;
  // Node j's hash as it will be once nodes up to i are added.
  const auto hash_ahead = [&](std::size_t j, std::size_t i) {
    const auto in = inputs_of(j);
    if (in.size() > predicted.size()) {
      ahead[j % kRing].delta = std::numeric_limits<std::int64_t>::min();
      return;
    }
    for (std::size_t k = 0; k < in.size(); ++k) {
      const std::uint32_t p = in[k];
      predicted[k] = static_cast<ClassId>(p < i ? class_of[p] : static_cast<std::int64_t>(p) + delta);
    }
    const std::span<const ClassId> kids(predicted.data(), in.size());
    const std::uint64_t hash = hash_view(NodeView{ops[j], kids});
    ahead[j % kRing] = Ahead{hash, delta};
    memo_.prefetch(hash);
    for (const ClassId c : kids) {
      if (c < uses_.size()) prefetch_line(&uses_[c]);
    }
  };
  // One stage earlier: the classes of inputs far back, which hashing reads.
  const auto prefetch_inputs = [&](std::size_t j) {
    for (const std::uint32_t p : inputs_of(j)) {
      if (p < n) prefetch_line(&class_of[p]);
    }
  };
  for (std::size_t j = 0; j < std::min(n, 2 * kAhead); ++j) prefetch_inputs(j);
  for (std::size_t j = 0; j < std::min(n, kAhead); ++j) hash_ahead(j, 0);
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt();
    if (i + 2 * kAhead < n) prefetch_inputs(i + 2 * kAhead);
    if (i + kAhead < n) hash_ahead(i + kAhead, i);
    const SymbolId op = ops[i];
    ensure(op < symbols_.size(), "e-node with an unknown symbol");
    exact_children(i);
    const NodeView wanted{op, children};
    const Ahead& guess = ahead[i % kRing];
    const std::uint64_t hash = guess.delta == delta ? guess.hash : hash_view(wanted);
    const auto id = static_cast<ENodeId>(node_count());
    const ENodeId existing = memo_.find_or_insert(hash, id, [this, &wanted](ENodeId m) { return same(m, wanted); });
    if (existing != kNone) {
      class_of[i] = existing;
      --delta;
      continue;
    }
    append(op, children);
    class_of[i] = id;
  }
  return class_of;
}

namespace {
// The records' room is the hash-cons fill's scratch before the records are
// written, so its pages are touched once for both.
typedef std::uint64_t __attribute__((__may_alias__)) ScratchWord;
}  // namespace

bool EGraph::add_distinct(std::span<const SymbolId> ops, std::span<const std::uint32_t> input_begin,
                          std::span<const std::uint32_t> inputs, std::vector<std::uint32_t>* owned) {
  // Into an empty e-graph, a graph none of whose nodes equals an earlier
  // one gets node i as e-node i, with its input positions as its children:
  // each node's hash is known from the input alone. Whether some node does
  // equal an earlier one, the hash-cons sees while it is filled, before
  // anything else is touched.
  const std::size_t n = ops.size();
  if (n >= (std::size_t{1} << 31) - 1 || inputs.size() >= std::uint32_t{kNone}) return false;
  const auto node = [&](std::size_t i) {
    return NodeView{ops[i], inputs.subspan(input_begin[i], input_begin[i + 1] - input_begin[i])};
  };
  // Two words per node: the hash-cons entries, then the same dealt out.
  static_assert(sizeof(Entry) == 2 * sizeof(std::uint64_t));
  reserve_large(entries_, n + 1);
  entries_.resize(n + 1);
  auto* const words = reinterpret_cast<ScratchWord*>(entries_.data());
  const std::span<std::uint64_t> hashed(words, n);
  const std::span<std::uint64_t> dealt(words + n, n);
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt();
    const NodeView v = node(i);
    ensure(v.op < symbols_.size(), "e-node with an unknown symbol");
    for (const std::uint32_t p : v.children) ensure(p < i, "a node's input precedes it");
    hashed[i] = hash_view(v) >> 32 << 32 | i;
  }
  const auto equal = [&](ENodeId a, ENodeId b) {
    const NodeView x = node(a);
    const NodeView y = node(b);
    return x.op == y.op && std::equal(x.children.begin(), x.children.end(), y.children.begin(), y.children.end());
  };
  if (!memo_.fill_distinct(hashed, dealt, equal, interrupt_)) {
    entries_.resize(1);
    entries_[0] = Entry{0, 0, 0, 0};
    return false;
  }
  // Each table is filled in bulk, in one pass of its own, which is what
  // `append` node by node would leave: node i as e-node i in a class of
  // its own, its children the inputs as given, and each use list holding
  // its slots newest first.
  // Which watched list each symbol's e-nodes join, for one look-up a node.
  // The lists grow by doubling rather than being counted and sized first:
  // sizing them raised the reduction's peak memory.
  const auto unwatched = static_cast<std::uint32_t>(watched_.size());
  std::vector<std::uint32_t> list_of(symbols_.size(), unwatched);
  for (std::size_t op = 0; op < std::min(watch_slot_.size(), list_of.size()); ++op) {
    if (watch_slot_[op] != kNone) list_of[op] = watch_slot_[op];
  }
  const std::uint32_t base = input_begin[0];
  for (std::size_t i = 0; i < n; ++i) {
    entries_[i] = Entry{input_begin[i] - base, ops[i], static_cast<ENodeId>(i), kRootFlag | 1};
  }
  entries_[n] = Entry{input_begin[n] - base, 0, 0, 0};
  if (owned != nullptr && base == 0 && input_begin[n] == owned->size()) {
    // The room reserved for the child lists stays reserved.
    const std::size_t room = children_.capacity();
    children_ = std::move(*owned);
    owned->clear();
    reserve_large(children_, room);
  } else {
    children_.assign(inputs.begin() + base, inputs.begin() + input_begin[n]);
  }
  uses_.assign(n, UseList{});
  // An input far back is a cache miss on its class's use list.
  constexpr std::size_t kAhead = 4 * kPrefetchDistance;
  const std::size_t slots = children_.size();
  const ClassId* child = children_.data();
  // Every link is written below, in slot order.
  links_.clear();
  links_.resize(slots);
  SlotLink* const link = links_.data();
  std::size_t s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt();
    // The bounds again, not the records just written: a quarter of the
    // bytes, and the records are out of the cache by now.
    const std::size_t end = input_begin[i + 1] - base;
    if (const std::uint32_t w = list_of[ops[i]]; w != unwatched) {
      watched_[w].push_back(static_cast<ENodeId>(i));
      count_live(w, static_cast<std::uint32_t>(end - s), true);
    }
    for (; s < end; ++s) {
      if (s + kAhead < slots) prefetch_line(&uses_[child[s + kAhead]]);
      UseList& list = uses_[child[s]];
      link[s] = SlotLink{static_cast<ENodeId>(i), list.head};
      if (list.head == kNone) list.tail = static_cast<std::uint32_t>(s);
      list.head = static_cast<std::uint32_t>(s);
    }
  }
  return true;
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

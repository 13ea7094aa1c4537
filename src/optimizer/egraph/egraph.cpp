#include "optimizer/egraph/egraph.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "store/errors.hpp"

namespace zorbant::egraph {

EGraph::EGraph() { child_begin_.push_back(0); }

void EGraph::reserve(std::size_t nodes, std::size_t child_slots) {
  classes_.reserve(nodes);
  symbol_.reserve(nodes);
  child_begin_.reserve(nodes + 1);
  children_.reserve(child_slots);
  slot_owner_.reserve(child_slots);
  next_use_.reserve(child_slots);
  uses_.reserve(nodes);
  next_in_class_.reserve(nodes);
  live_.reserve(nodes);
  memo_.reserve(nodes);
}

// ---------------------------------------------------------------- hash-cons

std::uint64_t EGraph::hash_view(const NodeView& v) noexcept {
  // A multiply-rotate chain over the symbol, the arity and the children in
  // order, finished by a full 64-bit mix so that every bit of the result
  // depends on every input (the table uses the top bits for the slot).
  std::uint64_t h = (static_cast<std::uint64_t>(v.op) << 32 | v.children.size()) * 0x9E3779B97F4A7C15ULL;
  for (const ClassId c : v.children) {
    h = ((h << 27) | (h >> 37)) ^ c;
    h *= 0xBF58476D1CE4E5B9ULL;
  }
  h ^= h >> 31;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 29;
  return h;
}

bool EGraph::same(ENodeId n, const NodeView& v) const noexcept {
  if (symbol_[n] != v.op) return false;
  const std::span<const ClassId> c = children(n);
  if (c.size() != v.children.size()) return false;
  // A plain loop: child lists are short, and std::equal would call memcmp.
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] != v.children[i]) return false;
  }
  return true;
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
  ensure(node_count() < kNone - 1, "too many e-nodes for 32-bit ids");
  ensure(children_.size() + scratch_.size() < kNone, "too many e-node children for 32-bit slots");

  const NodeView wanted{op, scratch_};
  const std::uint64_t hash = hash_view(wanted);
  if (const ENodeId existing = find_node(wanted, hash); existing != kNone) return find(existing);

  const auto id = static_cast<ENodeId>(node_count());
  const auto begin = static_cast<std::uint32_t>(children_.size());
  symbol_.push_back(op);
  for (const ClassId c : scratch_) children_.push_back(c);  // short: cheaper than a memmove call
  child_begin_.push_back(static_cast<std::uint32_t>(children_.size()));
  memo_.insert(id, hash);
  classes_.make_set();
  next_in_class_.push_back(id);
  live_.push_back(1);
  uses_.emplace_back();
  for (std::uint32_t s = begin; s < children_.size(); ++s) {
    slot_owner_.push_back(id);
    UseList& list = uses_[children_[s]];
    next_use_.push_back(list.head);
    if (list.head == kNone) list.tail = s;
    list.head = s;
  }
  if (op < watch_slot_.size() && watch_slot_[op] != kNone) watched_[watch_slot_[op]].push_back(id);
  return id;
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

void EGraph::prefetch(SymbolId op, std::span<const ClassId> children) const noexcept {
  for (const ClassId c : children) {
    if (c < uses_.size()) __builtin_prefetch(&uses_[c], 1);
  }
  memo_.prefetch(hash_view(NodeView{op, children}));
}

void EGraph::prefetch_node(ENodeId n) const noexcept {
  if (n >= node_count()) return;
  __builtin_prefetch(&symbol_[n]);
  __builtin_prefetch(&child_begin_[n]);
  __builtin_prefetch(&live_[n]);
}

bool EGraph::merge(ClassId a, ClassId b) {
  ensure(a < node_count() && b < node_count(), "merge of a class that does not exist");
  const auto joined = classes_.unite(a, b);
  if (!joined) return false;
  // Splicing two rings is swapping one successor of each.
  std::swap(next_in_class_[joined->root], next_in_class_[joined->absorbed]);
  pending_.push_back(joined->absorbed);
  ++merges_;
  return true;
}

// ---------------------------------------------------------------- rebuilding

void EGraph::repair(ENodeId n) {
  // The hash-cons holds n under its stored (stale) children: take it out
  // under exactly those, then re-enter it under the canonical ones.
  memo_.erase(n, hash_view(view(n)));
  for (std::uint32_t s = child_begin_[n]; s < child_begin_[n + 1]; ++s) children_[s] = find(children_[s]);
  const NodeView now = view(n);
  const std::uint64_t hash = hash_view(now);
  if (const ENodeId existing = find_node(now, hash); existing != kNone) {
    live_[n] = 0;
    merge(n, existing);
  } else {
    memo_.insert(n, hash);
  }
}

void EGraph::rebuild() {
  // Invariant: every child slot whose stored class is no longer a root is
  // on the use list of a class in `pending_`. Rebuilding works in rounds.
  // A round takes the pending classes, collects the users of their stale
  // slots and appends each list to the list of the class that was the root
  // when the round looked at it; then it repairs the users, which may merge
  // more classes for the next round. A root absorbed during a round is
  // pending too, so the slots just appended to its list are looked at again.
  //
  // Collecting first and repairing second lets the repairs prefetch the
  // e-nodes and hash-cons slots they will touch a few users ahead.
  std::vector<ClassId> round;
  while (!pending_.empty()) {
    round.swap(pending_);
    pending_.clear();
    repair_queue_.clear();
    constexpr std::size_t kListAhead = 16;
    constexpr std::size_t kHeadAhead = 8;
    for (std::size_t k = 0; k < round.size(); ++k) {
      // Two stages ahead: the class's list entry, then its first slot.
      if (k + kListAhead < round.size()) __builtin_prefetch(&uses_[round[k + kListAhead]]);
      if (k + kHeadAhead < round.size()) {
        const std::uint32_t head = uses_[round[k + kHeadAhead]].head;
        if (head != kNone) {
          __builtin_prefetch(&slot_owner_[head]);
          __builtin_prefetch(&children_[head]);
          __builtin_prefetch(&next_use_[head]);
        }
      }
      poll_interrupt();
      const ClassId absorbed = round[k];
      const UseList list = uses_[absorbed];
      if (list.head == kNone) continue;
      uses_[absorbed] = UseList{};
      for (std::uint32_t s = list.head; s != kNone; s = next_use_[s]) {
        const ENodeId user = slot_owner_[s];
        // A canonical slot means the user was repaired after the last
        // merge that concerned this slot.
        if (live_[user] != 0 && !classes_.is_root(children_[s])) repair_queue_.push_back(user);
      }
      UseList& into = uses_[find(absorbed)];
      if (into.head == kNone) {
        into = list;
      } else {
        next_use_[into.tail] = list.head;
        into.tail = list.tail;
      }
    }
    // Three stages ahead of the repair: the e-node's own entries, then its
    // child list (whose position the first stage brought in), then its
    // hash-cons slot (whose hash the second stage made cheap to compute).
    constexpr std::size_t kNodeAhead = 18;
    constexpr std::size_t kChildrenAhead = 12;
    constexpr std::size_t kSlotAhead = 6;
    const std::size_t count = repair_queue_.size();
    for (std::size_t k = 0; k < count; ++k) {
      if (k + kNodeAhead < count) prefetch_node(repair_queue_[k + kNodeAhead]);
      if (k + kChildrenAhead < count) {
        const ENodeId n = repair_queue_[k + kChildrenAhead];
        if (child_begin_[n] < children_.size()) __builtin_prefetch(&children_[child_begin_[n]]);
      }
      if (k + kSlotAhead < count) memo_.prefetch(hash_view(view(repair_queue_[k + kSlotAhead])));
      poll_interrupt();
      const ENodeId user = repair_queue_[k];
      if (live_[user] == 0) continue;
      // A user queued twice is canonical by its second turn.
      bool stale = false;
      for (const ClassId c : children(user)) stale |= !classes_.is_root(c);
      if (stale) repair(user);
    }
  }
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
  }
  if (watched_.size() == first_new) return;
  for (ENodeId n = 0; n < node_count(); ++n) {
    const std::uint32_t slot = watch_slot_[symbol_[n]];
    if (slot != kNone && slot >= first_new) watched_[slot].push_back(n);
  }
}

std::span<const ENodeId> EGraph::nodes_with_symbol(SymbolId op) const {
  ensure(op < watch_slot_.size() && watch_slot_[op] != kNone, "symbol is not watched");
  return watched_[watch_slot_[op]];
}

}  // namespace zorbant::egraph

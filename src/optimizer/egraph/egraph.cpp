#include "optimizer/egraph/egraph.hpp"

#include <algorithm>
#include <utility>

#include "store/errors.hpp"

namespace zorbant::egraph {

EGraph::EGraph() : memo_(0, NodeHash{this}, NodeEq{this}) { child_begin_.push_back(0); }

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

std::size_t EGraph::hash_view(const NodeView& v) noexcept {
  // A multiply-rotate chain over the symbol, the arity and the children in
  // order, finished by a full 64-bit mix so that every bit of the result
  // depends on every input (the table uses the high and the low bits).
  std::uint64_t h = (static_cast<std::uint64_t>(v.op) << 32 | v.children.size()) * 0x9E3779B97F4A7C15ULL;
  for (const ClassId c : v.children) {
    h = ((h << 27) | (h >> 37)) ^ c;
    h *= 0xBF58476D1CE4E5B9ULL;
  }
  h ^= h >> 31;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

std::size_t EGraph::NodeHash::operator()(ENodeId n) const noexcept { return hash_view(graph->view(n)); }
std::size_t EGraph::NodeHash::operator()(const NodeView& v) const noexcept { return hash_view(v); }

bool EGraph::NodeEq::operator()(ENodeId a, ENodeId b) const noexcept {
  return (*this)(graph->view(a), b);
}
bool EGraph::NodeEq::operator()(const NodeView& a, ENodeId b) const noexcept {
  if (a.op != graph->symbol_[b]) return false;
  const std::span<const ClassId> cb = graph->children(b);
  if (a.children.size() != cb.size()) return false;
  // A plain loop: child lists are short, and std::equal would call memcmp.
  for (std::size_t i = 0; i < cb.size(); ++i) {
    if (a.children[i] != cb[i]) return false;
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

  // Append the e-node tentatively and let the hash-cons decide: one probe
  // both finds an equal e-node and inserts a new one.
  const auto id = static_cast<ENodeId>(node_count());
  const auto begin = static_cast<std::uint32_t>(children_.size());
  symbol_.push_back(op);
  for (const ClassId c : scratch_) children_.push_back(c);  // short: cheaper than a memmove call
  child_begin_.push_back(static_cast<std::uint32_t>(children_.size()));
  const auto [it, inserted] = memo_.insert(id);
  if (!inserted) {
    symbol_.pop_back();
    children_.resize(begin);
    child_begin_.pop_back();
    return find(*it);
  }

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
  const auto it = memo_.find(NodeView{op, scratch_});
  if (it == memo_.end()) return std::nullopt;
  return find(*it);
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
  const auto it = memo_.find(n);
  ensure(it != memo_.end() && *it == n, "live e-node missing from the hash-cons");
  memo_.erase(it);
  for (std::uint32_t s = child_begin_[n]; s < child_begin_[n + 1]; ++s) children_[s] = find(children_[s]);
  const auto [existing, inserted] = memo_.insert(n);
  if (!inserted) {
    live_[n] = 0;
    merge(n, *existing);
  }
}

void EGraph::rebuild() {
  // Invariant: every child slot whose stored class is no longer a root is
  // on the use list of a class in `pending_`. Walking the list of an
  // absorbed class repairs its users; the list is then appended to the
  // list of the class that was the root when the walk began. If that root
  // is itself absorbed meanwhile, it is pending too and its list, now
  // holding these slots, is walked again later.
  while (!pending_.empty()) {
    const ClassId absorbed = pending_.back();
    pending_.pop_back();
    const UseList list = uses_[absorbed];
    if (list.head == kNone) continue;
    uses_[absorbed] = UseList{};
    const ClassId target = find(absorbed);
    for (std::uint32_t s = list.head; s != kNone; s = next_use_[s]) {
      const ENodeId user = slot_owner_[s];
      // A slot already canonical means its user was repaired after the
      // last merge that concerned it.
      if (live_[user] != 0 && !classes_.is_root(children_[s])) repair(user);
    }
    UseList& into = uses_[target];
    if (into.head == kNone) {
      into = list;
    } else {
      next_use_[into.tail] = list.head;
      into.tail = list.tail;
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

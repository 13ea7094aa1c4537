// The e-graph's invariants, checked after every rebuild in the copy of the
// core that the unit tests link (see `EGraph::check`).
#include <algorithm>
#include <vector>

#include "base/errors.hpp"
#include "optimizer/egraph/egraph.hpp"

namespace zorbant::egraph {

#ifdef ZORBANT_EGRAPH_CHECKS

void EGraph::check() const {
  ensure(pending_.empty(), "e-graph check before the rebuild");
  const std::size_t n = node_count();
  ensure(uses_.size() == n && entries_[n].begin == children_.size(), "e-graph arrays of different lengths");
  ensure(links_.size() == children_.size(), "e-graph slot arrays of different lengths");
  check_classes();
  check_hash_cons();
  check_uses();
  check_watched();
}

void EGraph::check_classes() const {
  // The ring of a root visits only e-nodes of its class and as many as the
  // class holds, so the rings partition the e-nodes.
  const std::size_t n = node_count();
  std::size_t roots = 0;
  for (ClassId c = 0; c < n; ++c) {
    if (!is_root(c)) continue;
    ++roots;
    std::size_t size = 0;
    ENodeId m = c;
    do {
      ensure(find(m) == c, "a class ring holds an e-node of another class");
      ensure(++size <= n, "a class ring does not close");
      m = entries_[m].next;
    } while (m != c);
    ensure(size == set_size(c), "a class ring misses e-nodes of its class");
  }
  ensure(roots == class_count(), "the class count disagrees with the union-find");
}

void EGraph::check_hash_cons() const {
  // Live e-nodes are indexed once, under canonical children, and no two are
  // equal; an e-node taken out as congruent to another is still congruent
  // to a live one of its class, which is what congruence closure means.
  std::size_t live = 0;
  std::vector<ClassId> canonical;
  for (ENodeId m = 0; m < node_count(); ++m) {
    if (is_live(m)) {
      ++live;
      for (const ClassId c : children(m)) ensure(is_root(c), "a live e-node has a stale child");
      const NodeView v = view(m);
      ensure(find_node(v, hash_view(v)) == m, "a live e-node is missing from the hash-cons or equals another");
      continue;
    }
    canonical.clear();
    for (const ClassId c : children(m)) canonical.push_back(find(c));
    const NodeView v{symbol(m), canonical};
    const ENodeId twin = find_node(v, hash_view(v));
    ensure(twin != kNone && find(twin) == find(m), "congruent e-nodes sit in different classes");
  }
  ensure(memo_.size() == live, "the hash-cons holds more than the live e-nodes");
}

void EGraph::check_uses() const {
  // Every child slot is on the use list of its child's class, once.
  std::vector<std::uint8_t> seen(children_.size(), 0);
  for (ClassId c = 0; c < node_count(); ++c) {
    const UseList list = uses_[c];
    if (!is_root(c)) {
      ensure(list.head == kNone, "an absorbed class keeps a use list");
      continue;
    }
    std::uint32_t last = kNone;
    for (std::uint32_t s = list.head; s != kNone; s = links_[s].next_use) {
      ensure(seen[s] == 0, "a child slot is on a use list twice");
      seen[s] = 1;
      ensure(find(children_[s]) == c, "a child slot is on the use list of another class");
      const ENodeId owner = links_[s].owner;
      ensure(owner < node_count() && entries_[owner].begin <= s && s < entries_[owner + 1].begin,
             "a child slot names the wrong owner");
      last = s;
    }
    ensure(last == list.tail, "a use list ends elsewhere than its tail");
  }
  for (const std::uint8_t s : seen) ensure(s != 0, "a child slot is on no use list");
}

void EGraph::check_watched() const {
  // The list of a watched symbol holds every e-node of it, in id order, and
  // its live counts are those of the list.
  std::vector<std::size_t> expected(watched_.size(), 0);
  std::vector<std::vector<std::uint32_t>> live(watched_.size());
  for (ENodeId m = 0; m < node_count(); ++m) {
    if (symbol(m) >= watch_slot_.size() || watch_slot_[symbol(m)] == kNone) continue;
    const std::uint32_t w = watch_slot_[symbol(m)];
    ++expected[w];
    if (!is_live(m)) continue;
    if (live[w].size() <= arity(m)) live[w].resize(arity(m) + 1, 0);
    ++live[w][arity(m)];
  }
  for (std::size_t w = 0; w < watched_.size(); ++w) {
    std::vector<std::uint32_t> counted = watched_live_[w];
    while (!counted.empty() && counted.back() == 0) counted.pop_back();
    ensure(counted == live[w], "a watched symbol's live counts are off");
  }
  for (std::size_t w = 0; w < watched_.size(); ++w) {
    const std::vector<ENodeId>& list = watched_[w];
    ensure(list.size() == expected[w], "a watched symbol's list misses e-nodes");
    for (std::size_t k = 0; k < list.size(); ++k) {
      ensure(list[k] < node_count() && watch_slot_[symbol(list[k])] == w, "a watched list holds a foreign e-node");
      ensure(k == 0 || list[k - 1] < list[k], "a watched list is out of order");
    }
  }
}

#endif  // ZORBANT_EGRAPH_CHECKS

}  // namespace zorbant::egraph

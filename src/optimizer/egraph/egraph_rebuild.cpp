// Merging and rebuilding: joining two classes is cheap and defers its
// consequences, which a rebuild then restores (see egraph.hpp).
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "base/errors.hpp"
#include "optimizer/egraph/egraph.hpp"

namespace zorbant::egraph {

// ---------------------------------------------------------------- merging

bool EGraph::merge(ClassId a, ClassId b) {
  ensure(a < node_count() && b < node_count(), "merge of a class that does not exist");
  const auto joined = unite(a, b);
  if (!joined) return false;
  // Splicing two rings is swapping one successor of each.
  std::swap(entries_[joined->root].next, entries_[joined->absorbed].next);
  // Only a class born since the last rebuild is asked: its use list is
  // fresh in the cache, where an older class's would be a miss here.
  if (joined->absorbed < born_after_ || uses_[joined->absorbed].head != kNone) pending_.push_back(joined->absorbed);
  merged_since_rebuild_ = true;
  ++merges_;
  return true;
}

std::optional<EGraph::Joined> EGraph::unite(ClassId a, ClassId b) noexcept {
  ClassId ra = find(a);
  ClassId rb = find(b);
  if (ra == rb) return std::nullopt;
  // The larger set keeps its root, which bounds every path by log n even
  // before compression. Ties go to the smaller id, so runs are reproducible.
  if (set_size(ra) < set_size(rb) || (set_size(ra) == set_size(rb) && rb < ra)) std::swap(ra, rb);
  // Sizes add up to at most the number of elements, below 2^31.
  entries_[ra].word = kRootFlag | (set_size(ra) + set_size(rb));
  entries_[rb].word = ra;
  return Joined{ra, rb};
}

// ---------------------------------------------------------------- rebuilding

void EGraph::repair(ENodeId n) {
  // The hash-cons holds n under its stored (stale) children: take it out
  // under exactly those, then re-enter it under the canonical ones.
  memo_.erase(n, hash_view(view(n)));
  for (std::uint32_t s = entries_[n].begin; s < entries_[n + 1].begin; ++s) children_[s] = find(children_[s]);
  const NodeView now = view(n);
  // One walk of the probe run both looks the canonical contents up and,
  // when they are new, enters n where the walk ended.
  const ENodeId existing = memo_.find_or_insert(hash_view(now), n, [this, &now](ENodeId m) { return same(m, now); });
  if (existing != kNone) {
    entries_[n].symbol |= kDead;
    if (now.op < watch_slot_.size() && watch_slot_[now.op] != kNone) count_live(watch_slot_[now.op], arity(n), false);
    merge(n, existing);
  }
}

void EGraph::rebuild() {
  // Invariant: every child slot whose stored class is no longer a root is
  // on the use list of a class in `pending_`. Rebuilding works in rounds
  // until no merge is pending; a root absorbed during a round is pending
  // too, so the slots just appended to its list are looked at again.
  //
  // Collecting first and repairing second lets the repairs prefetch the
  // e-nodes and hash-cons slots they will touch a few users ahead.
  while (!pending_.empty()) {
    round_.swap(pending_);
    pending_.clear();
    collect_stale_users(round_);
    repair_queued_users();
  }
  merged_since_rebuild_ = false;
  born_after_ = static_cast<ClassId>(node_count());
#ifdef ZORBANT_EGRAPH_CHECKS
  check();
#endif
}

namespace {

// The prefetch stages of collecting an absorbed class's users, each this
// many classes ahead and reading what the one before brought in.
struct CollectStages {
  static constexpr std::size_t kUseList = 3 * kPrefetchDistance;    // the class's use list and record
  static constexpr std::size_t kFirstSlot = 2 * kPrefetchDistance;  // its first slot and its parent's record
  static constexpr std::size_t kRootList = kPrefetchDistance;       // that slot's child, the root's use list
};

// The prefetch stages of repairing a queued user, each this many users
// ahead and reading what the one before brought in.
struct RepairStages {
  // The e-node's record and the next one, whose start ends its child list.
  static constexpr std::size_t kRecord = 5 * kPrefetchDistance;
  static constexpr std::size_t kChildList = 4 * kPrefetchDistance;
  static constexpr std::size_t kChildRecords = 3 * kPrefetchDistance;
  // The records the children's union-find words point to: a queued user's
  // children are stale, so finding their classes reads those.
  static constexpr std::size_t kChildParents = 2 * kPrefetchDistance;
  // The hash-cons slots of its stored and its canonical contents, which
  // the repair takes it out of and looks it up under.
  static constexpr std::size_t kMemoSlots = kPrefetchDistance;
};

}  // namespace

void EGraph::collect_stale_users(std::span<const ClassId> absorbed_classes) {
  repair_queue_.clear();
  const std::size_t count = absorbed_classes.size();
  using S = CollectStages;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + S::kUseList < count) {
      prefetch_line(&uses_[absorbed_classes[k + S::kUseList]]);
      prefetch_line(&entries_[absorbed_classes[k + S::kUseList]]);
    }
    // A class with no uses has nothing to move: its root is not needed.
    // Merging leaves such classes out, but the list read here is the
    // class's own, however it came to be queued.
    if (k + S::kFirstSlot < count) {
      const ClassId absorbed = absorbed_classes[k + S::kFirstSlot];
      const std::uint32_t head = uses_[absorbed].head;
      if (head != kNone) {
        prefetch_line(&links_[head]);
        prefetch_line(&children_[head]);
        if (!is_root(absorbed)) prefetch_line(&entries_[entries_[absorbed].word]);
      }
    }
    if (k + S::kRootList < count) {
      const ClassId absorbed = absorbed_classes[k + S::kRootList];
      const std::uint32_t head = uses_[absorbed].head;
      if (head != kNone) {
        prefetch_line(&entries_[children_[head]]);
        const EGraph& self = *this;
        prefetch_line(&uses_[self.find(absorbed)]);
      }
    }
    poll_interrupt();
    const ClassId absorbed = absorbed_classes[k];
    const UseList list = uses_[absorbed];
    if (list.head == kNone) continue;
    uses_[absorbed] = UseList{};
    for (std::uint32_t s = list.head; s != kNone; s = links_[s].next_use) {
      const ENodeId user = links_[s].owner;
      // A canonical slot means the user was repaired after the last merge
      // that concerned this slot. Whether the user is live is left to the
      // repair, which reads its record anyway: a user dead now stays dead,
      // and reading the record here as well costs a miss per slot.
      if (!is_root(children_[s])) repair_queue_.push_back(user);
    }
    // Onto the list of the class that is the root now; should that root be
    // absorbed later in the round, it is pending and its list is visited.
    UseList& into = uses_[find(absorbed)];
    if (into.head == kNone) {
      into = list;
    } else {
      links_[into.tail].next_use = list.head;
      into.tail = list.tail;
    }
  }
}

void EGraph::repair_queued_users() {
  // Stages ahead of the repair (see `RepairStages`).
  const std::size_t count = repair_queue_.size();
  using S = RepairStages;
  std::array<ClassId, 4> canonical;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + S::kRecord < count) {
      const ENodeId ahead = repair_queue_[k + S::kRecord];
      prefetch_node(ahead);
      prefetch_line(&entries_[ahead + 1]);
    }
    if (k + S::kChildList < count) prefetch_children(repair_queue_[k + S::kChildList]);
    if (k + S::kChildRecords < count) {
      for (const ClassId c : children(repair_queue_[k + S::kChildRecords])) prefetch_line(&entries_[c]);
    }
    if (k + S::kChildParents < count) {
      for (const ClassId c : children(repair_queue_[k + S::kChildParents])) prefetch_parent(c);
    }
    if (k + S::kMemoSlots < count) {
      const NodeView stored = view(repair_queue_[k + S::kMemoSlots]);
      memo_.prefetch(hash_view(stored));
      if (stored.children.size() <= canonical.size()) {
        const EGraph& self = *this;
        for (std::size_t i = 0; i < stored.children.size(); ++i) canonical[i] = self.find(stored.children[i]);
        memo_.prefetch(hash_enode(stored.op, std::span<const ClassId>(canonical.data(), stored.children.size())));
      }
    }
    poll_interrupt();
    const ENodeId user = repair_queue_[k];
    if (!is_live(user)) continue;
    // A user queued twice is canonical by its second turn.
    bool stale = false;
    for (const ClassId c : children(user)) stale |= !is_root(c);
    if (stale) repair(user);
  }
}

}  // namespace zorbant::egraph

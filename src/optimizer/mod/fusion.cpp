#include "optimizer/mod/fusion.hpp"

#include <limits>
#include <string>
#include <utility>

#include "store/errors.hpp"
#include "store/position_flags.hpp"

namespace zorbant {
namespace {

// Lists of positions per position in one flat array (compressed rows): the
// use lists and the member lists have a known total size, so two vectors
// serve where a vector per node would cost an allocation each.
struct FlatLists {
  std::vector<std::uint64_t> start;  // n + 1 entries
  std::vector<std::uint64_t> items;

  std::span<const std::uint64_t> of(std::uint64_t i) const {
    return std::span<const std::uint64_t>(items).subspan(start[i], start[i + 1] - start[i]);
  }
};

// Appends `item` to the list of `owner` for every pair, keeping pair order
// within each list. `pairs(emit)` calls emit(owner, item) for each pair and
// must produce the same pairs when called twice.
template <class Pairs>
FlatLists build_lists(std::uint64_t n, Pairs pairs) {
  FlatLists lists;
  lists.start.assign(n + 1, 0);
  pairs([&](std::uint64_t owner, std::uint64_t) { ++lists.start[owner + 1]; });
  for (std::uint64_t i = 0; i < n; ++i) lists.start[i + 1] += lists.start[i];
  lists.items.resize(lists.start[n]);
  std::vector<std::uint64_t> fill(lists.start.begin(), lists.start.end() - 1);
  pairs([&](std::uint64_t owner, std::uint64_t item) { lists.items[fill[owner]++] = item; });
  return lists;
}

// Root of x, pointing every entry on the way directly at it.
std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  std::uint64_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) {
    const std::uint64_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

// The single-use rule: an Op joins its consumer's stage when that consumer
// is an Op and its only use, and the Op itself is no output. The stage id is
// the smallest member.
std::vector<std::uint64_t> single_use_stages(const KeyedGraph& g, const FlatLists& consumers,
                                             const std::vector<bool>& is_output) {
  const std::uint64_t n = g.nodes.size();
  std::vector<std::uint64_t> parent(n);
  for (std::uint64_t i = 0; i < n; ++i) parent[i] = i;
  for (std::uint64_t k = 0; k < n; ++k) {
    const auto uses = consumers.of(k);
    if (g.nodes[k].boundary || uses.size() != 1 || is_output[k]) continue;
    const std::uint64_t c = uses[0];
    if (g.nodes[c].boundary) continue;
    const std::uint64_t a = find_root(parent, k);
    const std::uint64_t b = find_root(parent, c);
    if (a == b) continue;
    if (a < b) {
      parent[b] = a;
    } else {
      parent[a] = b;
    }
  }
  std::vector<std::uint64_t> stage_of(n);
  for (std::uint64_t i = 0; i < n; ++i) stage_of[i] = g.nodes[i].boundary ? i : find_root(parent, i);
  return stage_of;
}

// Maximal fusion: an Op joins the stage that all of its uses lie in. Users
// come later than what they use, so walking backwards sees their final
// stage ids. The stage id is the largest member.
std::vector<std::uint64_t> maximal_stages(const KeyedGraph& g, const FlatLists& consumers,
                                          const std::vector<bool>& is_output) {
  const std::uint64_t n = g.nodes.size();
  std::vector<std::uint64_t> stage_of(n);
  for (std::uint64_t i = 0; i < n; ++i) stage_of[i] = i;
  for (std::uint64_t idx = n; idx-- > 0;) {
    const auto uses = consumers.of(idx);
    if (g.nodes[idx].boundary || is_output[idx] || uses.empty()) continue;
    const std::uint64_t s = stage_of[uses[0]];
    bool fuses = true;
    for (const std::uint64_t c : uses) {
      if (g.nodes[c].boundary || stage_of[c] != s) {
        fuses = false;
        break;
      }
    }
    if (fuses) stage_of[idx] = s;
  }
  return stage_of;
}

}  // namespace

namespace {

bool has_content(const Node* c) noexcept { return c != nullptr; }
bool has_content(const NodeRef& c) noexcept { return static_cast<bool>(c); }
Node copy_with_inputs(const Node* c, std::vector<NodeId> inputs) { return c->with_inputs(std::move(inputs)); }
Node copy_with_inputs(const NodeRef& c, std::vector<NodeId> inputs) {
  return c.to_node().with_inputs(std::move(inputs));
}

// Every input comes before its user, and every boundary node has the
// content it will be copied from.
template <class Content>
void check_canonical(const std::vector<KeyedNode>& nodes, std::span<const Content> contents) {
  const std::uint64_t n = nodes.size();
  ensure(contents.size() == n, "stage fusion has one content slot per canonical node");
  for (std::uint64_t i = 0; i < n; ++i) {
    for (const std::uint64_t x : nodes[i].inputs) {
      if (x >= i) {
        internal_failure("canonical node " + std::to_string(i) + " uses only earlier nodes, not " +
                         std::to_string(x));
      }
    }
    if (nodes[i].boundary && !has_content(contents[i])) {
      internal_failure("canonical boundary node " + std::to_string(i) + " has its content");
    }
  }
}

// The stage id of every position, from its uses (ascending by user, one
// entry per use) under the chosen rule.
std::vector<std::uint64_t> assign_stages(const KeyedGraph& g, const std::vector<bool>& is_output,
                                         bool maximal_fusion) {
  const std::uint64_t n = g.nodes.size();
  const FlatLists consumers = build_lists(n, [&](auto emit) {
    for (std::uint64_t i = 0; i < n; ++i) {
      for (const std::uint64_t x : g.nodes[i].inputs) emit(x, i);
    }
  });
  return maximal_fusion ? maximal_stages(g, consumers, is_output) : single_use_stages(g, consumers, is_output);
}

// Emits one node per stage: a boundary node as a copy of its content, a
// group of operations as one Stage node. Ordering stages by their largest
// member is the same as walking positions upwards and emitting a stage when
// its largest member comes by, which needs no sort.
template <class Content>
class StageEmitter {
 public:
  StageEmitter(std::vector<KeyedNode>& nodes, std::span<const Content> contents,
               const std::vector<std::uint64_t>& stage_of)
      : nodes_(nodes),
        contents_(contents),
        stage_of_(stage_of),
        reduced_of_(nodes.size(), kNone),
        member_index_(nodes.size(), kNone),
        slot_of_(nodes.size()) {}

  FusionResult emit_all(const FlatLists& members, Interrupt* interrupt) {
    const std::uint64_t n = nodes_.size();
    std::uint64_t groups = 0;
    for (std::uint64_t i = 0; i < n; ++i) groups += stage_of_[i] == i;
    result_.nodes.reserve(groups);
    for (std::uint64_t last = 0; last < n; ++last) {
      poll_interrupt(interrupt);
      const std::uint64_t s = stage_of_[last];
      const auto group = members.of(s);
      if (group.empty()) internal_failure("stage " + std::to_string(s) + " has members");
      if (group.back() != last) continue;
      if (nodes_[s].boundary) {
        emit_boundary(s, group);
      } else {
        emit_stage(s, group);
      }
      reduced_of_[s] = result_.nodes.size() - 1;
    }
    return std::move(result_);
  }

  // The emitted node of a stage, which must come before its users.
  std::uint64_t emitted(std::uint64_t stage) const {
    const std::uint64_t at = reduced_of_[stage];
    if (at == kNone) internal_failure("stage " + std::to_string(stage) + " is emitted before its users");
    return at;
  }

 private:
  void emit_boundary(std::uint64_t s, std::span<const std::uint64_t> group) {
    if (group.size() != 1 || group[0] != s) {
      internal_failure("boundary node " + std::to_string(s) + " stands alone");
    }
    std::vector<NodeId> inputs;
    inputs.reserve(nodes_[s].inputs.size());
    for (const std::uint64_t x : nodes_[s].inputs) inputs.push_back(emitted(stage_of_[x]));
    result_.nodes.push_back(copy_with_inputs(contents_[s], std::move(inputs)));
    ++result_.boundary_nodes;
  }

  void emit_stage(std::uint64_t s, std::span<const std::uint64_t> group) {
    for (std::uint64_t j = 0; j < group.size(); ++j) member_index_[group[j]] = j;
    slots_.clear();
    std::vector<StageMember> stage_members;
    stage_members.reserve(group.size());
    for (const std::uint64_t m : group) {
      if (nodes_[m].boundary) internal_failure("stage " + std::to_string(s) + " holds only operations");
      StageMember member;
      member.refs.reserve(nodes_[m].inputs.size());
      for (const std::uint64_t x : nodes_[m].inputs) {
        if (stage_of_[x] == s) {
          member.refs.push_back(StageRef{true, member_index_[x]});
          continue;
        }
        const std::uint64_t t = stage_of_[x];
        Slot& slot = slot_of_[t];
        if (slot.owner != s) {
          slot = Slot{s, slots_.size()};
          slots_.push_back(t);
        }
        member.refs.push_back(StageRef{false, slot.index});
      }
      member.key = std::move(nodes_[m].key);
      stage_members.push_back(std::move(member));
    }
    std::vector<NodeId> inputs;
    inputs.reserve(slots_.size());
    for (const std::uint64_t t : slots_) inputs.push_back(emitted(t));
    result_.nodes.push_back(Node::stage(std::move(inputs), std::move(stage_members)));
    ++result_.stages;
  }

  // By producing stage id: its slot in the inputs of the stage being built,
  // valid while `owner` names that stage, so nothing is cleared per stage.
  struct Slot {
    std::uint64_t owner = kNone;
    std::uint64_t index = 0;
  };

  std::vector<KeyedNode>& nodes_;  // member keys are moved out as stages are built
  std::span<const Content> contents_;
  const std::vector<std::uint64_t>& stage_of_;
  FusionResult result_;
  std::vector<std::uint64_t> reduced_of_;    // by stage id
  std::vector<std::uint64_t> member_index_;  // by canonical position
  std::vector<Slot> slot_of_;
  std::vector<std::uint64_t> slots_;
};

template <class Content>
FusionResult fuse(KeyedGraph canonical, std::span<const Content> contents, bool maximal_fusion,
                  Interrupt* interrupt) {
  const std::uint64_t n = canonical.nodes.size();
  check_canonical(canonical.nodes, contents);
  const std::vector<bool> is_output = position_flags(canonical.outputs, n, "canonical output");
  const std::vector<std::uint64_t> stage_of = assign_stages(canonical, is_output, maximal_fusion);
  check_interrupt(interrupt);

  // Member lists by stage id, each ascending.
  const FlatLists members = build_lists(n, [&](auto emit) {
    for (std::uint64_t i = 0; i < n; ++i) emit(stage_of[i], i);
  });
  StageEmitter<Content> emitter(canonical.nodes, contents, stage_of);
  FusionResult result = emitter.emit_all(members, interrupt);

  // An output is a boundary node or the last member of its stage, so it
  // maps to the node emitted for that stage.
  result.outputs.reserve(canonical.outputs.size());
  for (const std::uint64_t o : canonical.outputs) result.outputs.push_back(emitter.emitted(stage_of[o]));
  return result;
}

}  // namespace

FusionResult fuse_and_emit(KeyedGraph canonical, std::span<const Node* const> contents, bool maximal_fusion,
                           Interrupt* interrupt) {
  return fuse(std::move(canonical), contents, maximal_fusion, interrupt);
}

FusionResult fuse_and_emit(KeyedGraph canonical, std::span<const NodeRef> contents, bool maximal_fusion,
                           Interrupt* interrupt) {
  return fuse(std::move(canonical), contents, maximal_fusion, interrupt);
}

}  // namespace zorbant

#include "optimizer/mod/fusion.hpp"

#include <limits>
#include <string>
#include <utility>

#include "store/errors.hpp"

namespace zorbant {
namespace {

// Lists of positions per position in one flat array (compressed rows): the
// use lists and the member lists have a known total size, so two vectors
// serve where a vector per node would cost an allocation each.
struct FlatLists {
  std::vector<std::uint32_t> start;  // n + 1 entries
  std::vector<std::uint32_t> items;

  std::span<const std::uint32_t> of(std::uint64_t i) const {
    return std::span<const std::uint32_t>(items).subspan(start[i], start[i + 1] - start[i]);
  }
};

// Appends `item` to the list of `owner` for every pair, keeping pair order
// within each list. `pairs(emit)` calls emit(owner, item) for each pair and
// must produce the same pairs when called twice.
template <class Pairs>
FlatLists build_lists(std::uint64_t n, Pairs pairs) {
  FlatLists lists;
  lists.start.assign(n + 1, 0);
  pairs([&](std::uint32_t owner, std::uint32_t) { ++lists.start[owner + 1]; });
  for (std::uint64_t i = 0; i < n; ++i) lists.start[i + 1] += lists.start[i];
  lists.items.resize(lists.start[n]);
  std::vector<std::uint32_t> fill(lists.start.begin(), lists.start.end() - 1);
  pairs([&](std::uint32_t owner, std::uint32_t item) { lists.items[fill[owner]++] = item; });
  return lists;
}

// Root of x, pointing every entry on the way directly at it.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  std::uint32_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) {
    const std::uint32_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

// The canonical graph as fusion reads it: whether each node is a boundary
// node, one byte per node, read far more often than the symbols.
std::vector<std::uint8_t> boundary_flags(const SymbolGraph& g, std::span<const std::uint8_t> is_operation) {
  std::vector<std::uint8_t> boundary(g.size());
  for (std::uint64_t i = 0; i < g.size(); ++i) {
    const std::uint32_t s = g.symbol[i];
    ensure(s < is_operation.size(), "every canonical symbol is known to fusion");
    boundary[i] = is_operation[s] ? 0 : 1;
  }
  return boundary;
}

// The single-use rule: an Op joins its consumer's stage when that consumer
// is an Op and its only use, and the Op itself is no output. The stage id is
// the smallest member.
std::vector<std::uint32_t> single_use_stages(const std::vector<std::uint8_t>& boundary, const FlatLists& consumers,
                                             const std::vector<bool>& is_output) {
  const auto n = static_cast<std::uint32_t>(boundary.size());
  std::vector<std::uint32_t> parent(n);
  for (std::uint32_t i = 0; i < n; ++i) parent[i] = i;
  for (std::uint32_t k = 0; k < n; ++k) {
    const auto uses = consumers.of(k);
    if (boundary[k] || uses.size() != 1 || is_output[k]) continue;
    const std::uint32_t c = uses[0];
    if (boundary[c]) continue;
    const std::uint32_t a = find_root(parent, k);
    const std::uint32_t b = find_root(parent, c);
    if (a == b) continue;
    if (a < b) {
      parent[b] = a;
    } else {
      parent[a] = b;
    }
  }
  // The parent table becomes the stage table in place.
  for (std::uint32_t i = 0; i < n; ++i) parent[i] = boundary[i] ? i : find_root(parent, i);
  return parent;
}

// Maximal fusion: an Op joins the stage that all of its uses lie in. Users
// come later than what they use, so walking backwards sees their final
// stage ids. The stage id is the largest member.
std::vector<std::uint32_t> maximal_stages(const std::vector<std::uint8_t>& boundary, const FlatLists& consumers,
                                          const std::vector<bool>& is_output) {
  const auto n = static_cast<std::uint32_t>(boundary.size());
  std::vector<std::uint32_t> stage_of(n);
  for (std::uint32_t i = 0; i < n; ++i) stage_of[i] = i;
  for (std::uint32_t idx = n; idx-- > 0;) {
    const auto uses = consumers.of(idx);
    if (boundary[idx] || is_output[idx] || uses.empty()) continue;
    const std::uint32_t s = stage_of[uses[0]];
    bool fuses = true;
    for (const std::uint32_t c : uses) {
      if (boundary[c] || stage_of[c] != s) {
        fuses = false;
        break;
      }
    }
    if (fuses) stage_of[idx] = s;
  }
  return stage_of;
}

// Every input comes before its user.
void check_canonical(const SymbolGraph& g) {
  for (std::uint64_t i = 0; i < g.size(); ++i) {
    for (const std::uint32_t x : g.inputs_of(i)) {
      if (x >= i) {
        internal_failure("canonical node " + std::to_string(i) + " uses only earlier nodes, not " +
                         std::to_string(x));
      }
    }
  }
}

std::vector<bool> output_flags(std::span<const std::uint32_t> outputs, std::uint64_t n) {
  std::vector<bool> flags(n, false);
  for (const std::uint32_t p : outputs) {
    if (p >= n) {
      internal_failure("canonical output " + std::to_string(p) + " is beyond the " + std::to_string(n) + " nodes");
    }
    flags[p] = true;
  }
  return flags;
}

// The stage id of every position, from its uses (ascending by user, one
// entry per use) under the chosen rule.
std::vector<std::uint32_t> assign_stages(const SymbolGraph& g, const std::vector<std::uint8_t>& boundary,
                                         const std::vector<bool>& is_output, bool maximal_fusion) {
  const std::uint64_t n = g.size();
  const FlatLists consumers = build_lists(n, [&](auto emit) {
    for (std::uint64_t i = 0; i < n; ++i) {
      for (const std::uint32_t x : g.inputs_of(i)) emit(x, static_cast<std::uint32_t>(i));
    }
  });
  return maximal_fusion ? maximal_stages(boundary, consumers, is_output)
                        : single_use_stages(boundary, consumers, is_output);
}

// Emits one node per stage: a boundary node as a copy of its content, a
// group of operations as one Stage node. Ordering stages by their largest
// member is the same as walking positions upwards and emitting a stage when
// its largest member comes by, which needs no sort.
class StageEmitter {
 public:
  StageEmitter(const SymbolGraph& g, const std::vector<std::uint8_t>& boundary,
               const std::vector<std::uint32_t>& stage_of, FusionSink& sink)
      : g_(g),
        boundary_(boundary),
        stage_of_(stage_of),
        sink_(sink),
        reduced_of_(g.size(), kNone),
        member_index_(g.size(), kNone),
        slot_of_(g.size()) {}

  void emit_all(const FlatLists& members, Interrupt* interrupt) {
    const std::uint64_t n = g_.size();
    std::uint64_t groups = 0;
    for (std::uint64_t i = 0; i < n; ++i) groups += stage_of_[i] == i;
    sink_.reserve(groups);
    for (std::uint64_t last = 0; last < n; ++last) {
      poll_interrupt(interrupt);
      const std::uint32_t s = stage_of_[last];
      const auto group = members.of(s);
      if (group.empty()) internal_failure("stage " + std::to_string(s) + " has members");
      if (group.back() != last) continue;
      if (boundary_[s]) {
        emit_boundary(s, group);
      } else {
        emit_stage(s, group);
      }
      reduced_of_[s] = emitted_++;
    }
  }

  // The emitted node of a stage, which must come before its users.
  std::uint32_t emitted(std::uint32_t stage) const {
    const std::uint32_t at = reduced_of_[stage];
    if (at == kNone) internal_failure("stage " + std::to_string(stage) + " is emitted before its users");
    return at;
  }

  std::uint64_t stages() const noexcept { return stages_; }
  std::uint64_t boundary_nodes() const noexcept { return boundary_nodes_; }

 private:
  void emit_boundary(std::uint32_t s, std::span<const std::uint32_t> group) {
    if (group.size() != 1 || group[0] != s) {
      internal_failure("boundary node " + std::to_string(s) + " stands alone");
    }
    inputs_.clear();
    for (const std::uint32_t x : g_.inputs_of(s)) inputs_.push_back(emitted(stage_of_[x]));
    sink_.boundary(s, inputs_);
    ++boundary_nodes_;
  }

  void emit_stage(std::uint32_t s, std::span<const std::uint32_t> group) {
    for (std::uint32_t j = 0; j < group.size(); ++j) member_index_[group[j]] = j;
    slots_.clear();
    member_symbols_.clear();
    ref_begin_.assign(1, 0);
    refs_.clear();
    for (const std::uint32_t m : group) {
      if (boundary_[m]) internal_failure("stage " + std::to_string(s) + " holds only operations");
      for (const std::uint32_t x : g_.inputs_of(m)) {
        if (stage_of_[x] == s) {
          refs_.push_back(StageRef{true, member_index_[x]});
          continue;
        }
        const std::uint32_t t = stage_of_[x];
        Slot& slot = slot_of_[t];
        if (slot.owner != s) {
          slot = Slot{s, static_cast<std::uint32_t>(slots_.size())};
          slots_.push_back(t);
        }
        refs_.push_back(StageRef{false, slot.index});
      }
      member_symbols_.push_back(g_.symbol[m]);
      ref_begin_.push_back(static_cast<std::uint32_t>(refs_.size()));
    }
    inputs_.clear();
    for (const std::uint32_t t : slots_) inputs_.push_back(emitted(t));
    sink_.stage(inputs_, member_symbols_, ref_begin_, refs_);
    ++stages_;
  }

  // By producing stage id: its slot in the inputs of the stage being built,
  // valid while `owner` names that stage, so nothing is cleared per stage.
  struct Slot {
    std::uint32_t owner = kNone;
    std::uint32_t index = 0;
  };

  const SymbolGraph& g_;
  const std::vector<std::uint8_t>& boundary_;
  const std::vector<std::uint32_t>& stage_of_;
  FusionSink& sink_;
  std::uint32_t emitted_ = 0;
  std::uint64_t stages_ = 0;
  std::uint64_t boundary_nodes_ = 0;
  std::vector<std::uint32_t> reduced_of_;    // by stage id
  std::vector<std::uint32_t> member_index_;  // by canonical position
  std::vector<Slot> slot_of_;
  // The node being emitted, reused from one node to the next.
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint32_t> inputs_;
  std::vector<std::uint32_t> member_symbols_;
  std::vector<std::uint32_t> ref_begin_;
  std::vector<StageRef> refs_;
};

// The record form: every record is its own symbol, so that its key and its
// boundary flag are taken exactly as given.
template <class Content>
FusionResult fuse_records(KeyedGraph canonical, std::span<const Content> contents, bool maximal_fusion,
                          Interrupt* interrupt) {
  const std::uint64_t n = canonical.nodes.size();
  ensure(contents.size() == n, "stage fusion has one content slot per canonical node");
  ensure(n < std::numeric_limits<std::uint32_t>::max(), "a canonical graph has fewer than 2^32 nodes");
  SymbolGraph g;
  std::vector<std::uint8_t> is_operation(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const KeyedNode& rec = canonical.nodes[i];
    for (const std::uint64_t x : rec.inputs) {
      if (x >= i) {
        internal_failure("canonical node " + std::to_string(i) + " uses only earlier nodes, not " +
                         std::to_string(x));
      }
      g.inputs.push_back(static_cast<std::uint32_t>(x));
    }
    g.close_node(static_cast<std::uint32_t>(i));
    is_operation[i] = rec.boundary ? 0 : 1;
    if (rec.boundary && !has_content(contents[i])) {
      internal_failure("canonical boundary node " + std::to_string(i) + " has its content");
    }
  }
  for (const std::uint64_t o : canonical.outputs) {
    if (o >= n) internal_failure("canonical output " + std::to_string(o) + " is beyond the " + std::to_string(n) + " nodes");
    g.outputs.push_back(static_cast<std::uint32_t>(o));
  }
  NodeListSink sink([&](std::uint32_t s) { return std::move(canonical.nodes[s].key); },
                    [&](std::uint64_t i, std::vector<NodeId> inputs) {
                      return copy_with_inputs(contents[i], std::move(inputs));
                    });
  FusionOutline outline = fuse_and_emit(g, is_operation, maximal_fusion, sink, interrupt);
  FusionResult result;
  result.nodes = sink.take();
  result.outputs.assign(outline.outputs.begin(), outline.outputs.end());
  result.stages = outline.stages;
  result.boundary_nodes = outline.boundary_nodes;
  return result;
}

}  // namespace

void NodeListSink::boundary(std::uint64_t i, std::span<const std::uint32_t> inputs) {
  nodes_.push_back(copy_of_(i, std::vector<NodeId>(inputs.begin(), inputs.end())));
}

void NodeListSink::stage(std::span<const std::uint32_t> inputs, std::span<const std::uint32_t> member_symbols,
                         std::span<const std::uint32_t> ref_begin, std::span<const StageRef> refs) {
  std::vector<StageMember> members;
  members.reserve(member_symbols.size());
  for (std::size_t j = 0; j < member_symbols.size(); ++j) {
    members.push_back(StageMember{key_of_(member_symbols[j]),
                                  std::vector<StageRef>(refs.begin() + ref_begin[j], refs.begin() + ref_begin[j + 1])});
  }
  nodes_.push_back(Node::stage(std::vector<NodeId>(inputs.begin(), inputs.end()), std::move(members)));
}

FusionOutline fuse_and_emit(const SymbolGraph& canonical, std::span<const std::uint8_t> is_operation,
                            bool maximal_fusion, FusionSink& sink, Interrupt* interrupt) {
  const std::uint64_t n = canonical.size();
  check_canonical(canonical);
  const std::vector<bool> is_output = output_flags(canonical.outputs, n);
  const std::vector<std::uint8_t> boundary = boundary_flags(canonical, is_operation);
  const std::vector<std::uint32_t> stage_of = assign_stages(canonical, boundary, is_output, maximal_fusion);
  check_interrupt(interrupt);

  // Member lists by stage id, each ascending.
  const FlatLists members = build_lists(n, [&](auto emit) {
    for (std::uint64_t i = 0; i < n; ++i) emit(stage_of[i], static_cast<std::uint32_t>(i));
  });
  StageEmitter emitter(canonical, boundary, stage_of, sink);
  emitter.emit_all(members, interrupt);

  // An output is a boundary node or the last member of its stage, so it
  // maps to the node emitted for that stage.
  FusionOutline outline;
  outline.outputs.reserve(canonical.outputs.size());
  for (const std::uint32_t o : canonical.outputs) outline.outputs.push_back(emitter.emitted(stage_of[o]));
  outline.stages = emitter.stages();
  outline.boundary_nodes = emitter.boundary_nodes();
  return outline;
}

FusionResult fuse_and_emit(KeyedGraph canonical, std::span<const Node* const> contents, bool maximal_fusion,
                           Interrupt* interrupt) {
  return fuse_records(std::move(canonical), contents, maximal_fusion, interrupt);
}

FusionResult fuse_and_emit(KeyedGraph canonical, std::span<const NodeRef> contents, bool maximal_fusion,
                           Interrupt* interrupt) {
  return fuse_records(std::move(canonical), contents, maximal_fusion, interrupt);
}

}  // namespace zorbant

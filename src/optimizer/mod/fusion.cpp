#include "optimizer/mod/fusion.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/ids.hpp"
#include "base/large_pages.hpp"
#include "base/prefetch.hpp"
#include "store/errors.hpp"

namespace zorbant {
namespace {

// Fusion keeps a few flat arrays of one entry per canonical node, walks
// them in position order and frees none of them early: at millions of
// nodes each table is larger than the cache, so every pass and every
// table saved is a cache miss (and a fresh page) saved per node.

// Entries of the stage table before it holds stage ids: no use seen yet
// (`kNone`), and a node that joins no consumer's stage.
constexpr std::uint32_t kAlone = 0xFFFFFFFEu;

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

void check_outputs(std::span<const std::uint32_t> outputs, std::uint64_t n) {
  for (const std::uint32_t p : outputs) {
    if (p >= n) {
      internal_failure("canonical output " + std::to_string(p) + " is beyond the " + std::to_string(n) + " nodes");
    }
  }
}

// Whether each node is a boundary node, one byte per node, read far more
// often than the symbols.
std::vector<std::uint8_t> boundary_flags(const SymbolGraph& g, std::span<const std::uint8_t> is_operation) {
  std::vector<std::uint8_t> boundary(g.size());
  for (std::uint64_t i = 0; i < g.size(); ++i) {
    const std::uint32_t s = g.symbol[i];
    ensure(s < is_operation.size(), "every canonical symbol is known to fusion");
    boundary[i] = is_operation[s] ? 0 : 1;
  }
  return boundary;
}

// What fusion keeps of one node, side by side: an input from outside a
// stage is always the sink of its own stage, so the one entry an input
// names answers its stage, the node emitted for that stage and its slot
// in the Stage node being built, where three tables would be three cache
// misses per input at millions of nodes.
struct StageEntry {
  std::uint32_t stage;  // the sink of the node's stage (kNone, kAlone: what its uses say, until assigned)
  std::uint32_t at;     // the node emitted for a sink, or a member's position while its stage is built
  // One word per stage, read in three passes one after another, each under
  // the name of what it holds then.
  union {
    std::uint32_t member_count;  // while members are counted
    std::uint32_t members_end;   // while members are laid out, then emitted
    std::uint32_t input_slot;    // once emitted: its slot in the Stage node being built
  };
};

// The entries of a node's inputs lie anywhere in a table far larger than
// the cache, and each pass waits on them one node after another: they are
// loaded this many nodes ahead of their use, so that the misses of several
// nodes overlap.
constexpr std::uint64_t kAhead = 16;

void prefetch_inputs(const SymbolGraph& g, const StageEntry* entry, std::uint64_t i) noexcept {
  for (const std::uint32_t x : g.inputs_of(i)) prefetch_line(entry + x);
}

// The stage of every node, named by its sink (its largest member, the only
// one used from outside or marked as an output). A stage's name is never
// seen: stages are emitted in the order of their sinks, whatever names them.
//
// Single-use rule: an Op joins its consumer's stage when that consumer is
// an Op and its only use, and the Op itself is no output. Each Op joins at
// most one larger node, so a stage is a tree whose root is its sink, and
// walking down from the top finds every node's sink from its consumer's.
//
// Maximal fusion: an Op joins the stage that all of its uses lie in. Users
// come later than what they use, so walking down, a node's users are
// settled when it comes by; each settled user hands its stage (or, for a
// boundary node, a refusal) to its inputs, which is all the node needs.
//
// Either way one field serves: first what the uses say, then the stage.
std::unique_ptr<StageEntry[]> assign_stages(const SymbolGraph& g, const std::vector<std::uint8_t>& boundary,
                                            bool maximal_fusion, std::uint64_t& stages) {
  const std::uint64_t n = g.size();
  // On large pages, asked for before the first write: with small ones
  // nearly every random read would miss the address cache as well.
  auto entry = std::make_unique_for_overwrite<StageEntry[]>(n);
  advise_large_pages(entry.get(), n * sizeof(StageEntry));
  std::fill_n(entry.get(), n, StageEntry{kNone, kNone, {0}});
  for (const std::uint32_t o : g.outputs) entry[o].stage = kAlone;
  if (!maximal_fusion) {
    // The sole use of each node, when it is by an Op.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i + kAhead < n) prefetch_inputs(g, entry.get(), i + kAhead);
      const bool by_op = boundary[i] == 0;
      for (const std::uint32_t x : g.inputs_of(i)) {
        std::uint32_t& use = entry[x].stage;
        use = use == kNone && by_op ? static_cast<std::uint32_t>(i) : kAlone;
      }
    }
    for (std::uint64_t k = n; k-- > 0;) {
      if (k >= kAhead) {
        const std::uint32_t ahead = entry[k - kAhead].stage;
        if (ahead < kAlone) prefetch_line(&entry[ahead]);
      }
      const std::uint32_t c = entry[k].stage;
      const std::uint32_t s = boundary[k] == 0 && c < kAlone ? entry[c].stage : static_cast<std::uint32_t>(k);
      entry[k].stage = s;
      stages += s == k;
    }
    return entry;
  }
  for (std::uint64_t k = n; k-- > 0;) {
    if (k >= kAhead) prefetch_inputs(g, entry.get(), k - kAhead);
    const std::uint32_t seen_by_users = entry[k].stage;
    const std::uint32_t s =
        boundary[k] == 0 && seen_by_users < kAlone ? seen_by_users : static_cast<std::uint32_t>(k);
    entry[k].stage = s;
    stages += s == k;
    const std::uint32_t handed = boundary[k] ? kAlone : s;
    for (const std::uint32_t x : g.inputs_of(k)) {
      std::uint32_t& seen = entry[x].stage;
      seen = seen == kNone || seen == handed ? handed : kAlone;
    }
  }
  return entry;
}

// Emits one node per stage: a boundary node as a copy of its content, a
// group of operations as one Stage node, in the order of their sinks,
// which is a dependency order.
class StageEmitter {
 public:
  StageEmitter(const SymbolGraph& g, const std::vector<std::uint8_t>& boundary, StageEntry* entry,
               FusionSink& sink)
      : g_(g), boundary_(boundary), entry_(entry), sink_(sink) {}

  void emit_all(std::uint64_t groups, Interrupt* interrupt) {
    const std::uint64_t n = g_.size();
    // Members by stage, each ascending, the stages laid out in the order
    // they are emitted, so that emission reads the list front to back.
    for (std::uint64_t i = 0; i < n; ++i) ++entry_[entry_[i].stage].member_count;
    std::uint32_t end = 0;
    for (std::uint64_t s = 0; s < n; ++s) {
      end += entry_[s].member_count;
      entry_[s].members_end = end - entry_[s].member_count;
    }
    // Every element is written below, so none is cleared first.
    members_ = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    for (std::uint64_t i = 0; i < n; ++i) members_[entry_[entry_[i].stage].members_end++] = static_cast<std::uint32_t>(i);
    sink_.reserve(groups);
    std::uint32_t begin = 0;
    // Members up to here have their inputs' entries on the way.
    std::uint64_t fetched = 0;
    for (std::uint64_t last = 0; last < n; ++last) {
      poll_interrupt(interrupt);
      StageEntry& e = entry_[last];
      if (e.stage != last) continue;
      for (const std::uint64_t upto = std::min<std::uint64_t>(n, std::uint64_t{e.members_end} + kAhead); fetched < upto;
           ++fetched) {
        prefetch_inputs(g_, entry_, members_[fetched]);
      }
      const std::span<const std::uint32_t> group(members_.get() + begin, e.members_end - begin);
      begin = e.members_end;
      if (group.empty() || group.back() != last) {
        internal_failure("stage " + std::to_string(last) + " ends with its sink");
      }
      // From here on the stage's slot in the inputs of the Stage node being
      // built (see `emit_stage`).
      e.input_slot = kNone;
      if (boundary_[last]) {
        emit_boundary(static_cast<std::uint32_t>(last), group);
      } else {
        emit_stage(static_cast<std::uint32_t>(last), group);
      }
      e.at = emitted_++;
    }
  }

  // The node emitted for the stage of node `x`, which must come before
  // its users.
  std::uint32_t emitted_for(std::uint32_t x) {
    StageEntry& ex = entry_[x];
    const std::uint32_t at = stage_entry(x, ex).at;
    if (at == kNone) internal_failure("stage " + std::to_string(ex.stage) + " is emitted before its users");
    return at;
  }

  std::uint64_t stages() const noexcept { return stages_; }
  std::uint64_t boundary_nodes() const noexcept { return boundary_nodes_; }

 private:
  // The entry of the stage of input `x`, whose own entry is `ex`: its own,
  // as it is the sink, whenever it is used from outside its stage.
  StageEntry& stage_entry(std::uint32_t x, StageEntry& ex) noexcept {
    return ex.stage == x ? ex : entry_[ex.stage];
  }

  void emit_boundary(std::uint32_t s, std::span<const std::uint32_t> group) {
    if (group.size() != 1) internal_failure("boundary node " + std::to_string(s) + " stands alone");
    inputs_.clear();
    for (const std::uint32_t x : g_.inputs_of(s)) inputs_.push_back(emitted_for(x));
    sink_.boundary(s, inputs_);
    ++boundary_nodes_;
  }

  // While stage s is built, `at` of each member is its member position
  // (a member is emitted with its stage, so `at` holds nothing else for it
  // yet), and `input_slot` of each producing stage is its slot counted
  // from the first slot of the whole emission, so that slots of earlier
  // Stage nodes read as stale without being cleared. The node emitted for
  // a producing stage is taken when its slot is, from the same entry.
  void emit_stage(std::uint32_t s, std::span<const std::uint32_t> group) {
    for (std::uint32_t j = 0; j < group.size(); ++j) entry_[group[j]].at = j;
    slots_.clear();
    inputs_.clear();
    member_symbols_.clear();
    ref_begin_.assign(1, 0);
    refs_.clear();
    const std::uint64_t first_slot = slot_count_;
    for (const std::uint32_t m : group) {
      if (boundary_[m]) internal_failure("stage " + std::to_string(s) + " holds only operations");
      for (const std::uint32_t x : g_.inputs_of(m)) {
        StageEntry& ex = entry_[x];
        const std::uint32_t t = ex.stage;
        if (t == s) {
          refs_.push_back(StageRef{true, ex.at});
          continue;
        }
        if (t > s) internal_failure("stage " + std::to_string(t) + " is emitted before its users");
        StageEntry& et = stage_entry(x, ex);
        std::uint32_t& slot = et.input_slot;
        if (slot == kNone || slot < first_slot) {
          ensure(slot_count_ < kAlone, "a reduced graph has fewer than 2^32 stage inputs in all");
          slot = static_cast<std::uint32_t>(slot_count_++);
          slots_.push_back(t);
          inputs_.push_back(et.at);
        }
        refs_.push_back(StageRef{false, slot - first_slot});
      }
      member_symbols_.push_back(g_.symbol[m]);
      ref_begin_.push_back(static_cast<std::uint32_t>(refs_.size()));
    }
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      if (inputs_[k] == kNone) {
        internal_failure("stage " + std::to_string(slots_[k]) + " is emitted before its users");
      }
    }
    sink_.stage(inputs_, member_symbols_, ref_begin_, refs_);
    ++stages_;
  }

  const SymbolGraph& g_;
  const std::vector<std::uint8_t>& boundary_;
  StageEntry* entry_;  // by position
  FusionSink& sink_;
  std::uint32_t emitted_ = 0;
  std::uint64_t stages_ = 0;
  std::uint64_t boundary_nodes_ = 0;
  std::uint64_t slot_count_ = 0;
  std::unique_ptr<std::uint32_t[]> members_;
  // The node being emitted, reused from one node to the next.
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint32_t> inputs_;
  std::vector<std::uint32_t> member_symbols_;
  std::vector<std::uint32_t> ref_begin_;
  std::vector<StageRef> refs_;
};

// Where every node went, once all are emitted: a sink's `at` holds the
// node emitted for its stage, and members are numbered in ascending order
// within their stage, as emission numbers them.
void record_placement(std::uint64_t n, const std::vector<std::uint8_t>& boundary, const StageEntry* entry,
                      PipelineRecord& record) {
  record.emitted_of.resize(n);
  record.member_of.resize(n);
  std::vector<std::uint32_t> members_so_far(n, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t s = entry[i].stage;
    record.emitted_of[i] = entry[s].at;
    record.member_of[i] = boundary[i] ? PipelineRecord::kNoMember : members_so_far[s]++;
  }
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
                            bool maximal_fusion, FusionSink& sink, Interrupt* interrupt, PipelineRecord* record) {
  const std::uint64_t n = canonical.size();
  ensure(n < kAlone, "a canonical graph has fewer than 2^32 - 2 nodes");
  check_canonical(canonical);
  check_outputs(canonical.outputs, n);
  const std::vector<std::uint8_t> boundary = boundary_flags(canonical, is_operation);
  std::uint64_t groups = 0;
  const std::unique_ptr<StageEntry[]> entry = assign_stages(canonical, boundary, maximal_fusion, groups);
  check_interrupt(interrupt);

  StageEmitter emitter(canonical, boundary, entry.get(), sink);
  emitter.emit_all(groups, interrupt);
  if (record != nullptr) record_placement(n, boundary, entry.get(), *record);

  // An output is a boundary node or the sink of its stage, so it maps to
  // the node emitted for that stage.
  FusionOutline outline;
  outline.outputs.reserve(canonical.outputs.size());
  for (const std::uint32_t o : canonical.outputs) outline.outputs.push_back(emitter.emitted_for(o));
  outline.stages = emitter.stages();
  outline.boundary_nodes = emitter.boundary_nodes();
  return outline;
}

}  // namespace zorbant

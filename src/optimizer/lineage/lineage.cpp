/*
 * Turns the record of one reduction into answers about where nodes went and why they merged.
 * reduce_with_lineage runs the reduction and copies out what later steps need; settle_fates then
 * replays the record into per-node fates, which index_sources inverts into groups of original
 * nodes. build_forest separately redoes the class merging from the copied inputs, storing a reason
 * on each edge, and explain_chain joins the tree paths of two nodes into steps. Reachable
 * positions number the set bits of reached_bits in ascending id order, so walks over the bits must
 * keep that order to stay aligned with the position-indexed arrays.
 */
#include "optimizer/lineage/lineage.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/ids.hpp"
#include "optimizer/mod/reduced_store.hpp"
#include "store/errors.hpp"

namespace zorbant {
namespace {

// Each reached node follows its position to its canonical node, the node
// emitted for that and its id in the reduced store; the first reached node
// of a canonical node is its class's representative.
Fates compute_fates(std::uint64_t n, const PipelineRecord& record, std::uint64_t reduced_count) {
  // The arrays start out as if every node were removed, so the loop below touches only reached
  // ids.
  Fates f;
  f.kind.assign(n, static_cast<std::uint8_t>(FateKind::Removed));
  f.reduced.assign(n, kNoNode);
  f.member.assign(n, kNoNode);
  f.representative.assign(n, kNoNode);
  f.reduced_count = reduced_count;
  // Indexed by canonical node, not by node id. Ids are visited in ascending order, so the value
  // stored first is the lowest id of the class.
  std::vector<std::uint32_t> first_of(record.emitted_of.size(), kNoNode);
  std::uint64_t p = 0;
  for (std::uint64_t w = 0; w < record.reached_bits.size(); ++w) {
    // Visits the set bits from lowest to highest, clearing one per round. With w = 1 and word =
    // 0b101 the ids are 64 and 66, and p advances by one for each.
    for (std::uint64_t word = record.reached_bits[w]; word != 0; word &= word - 1) {
      const std::uint64_t id = w * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
      ensure(p < record.canonical_of.size(), "every reached node has a canonical node");
      const std::uint32_t c = record.canonical_of[p++];
      ensure(c < record.emitted_of.size(), "every canonical node was emitted");
      const std::uint32_t e = record.emitted_of[c];
      // An empty reduced_id_of means that emitted ids already are reduced ids; otherwise it maps
      // one to the other.
      const std::uint32_t k = record.reduced_id_of.empty() ? e : record.reduced_id_of[e];
      const std::uint32_t j = record.member_of[c];
      f.reduced[id] = k;
      // Stored unchanged, so kNoMember must equal kNoNode, the value index_sources tests for.
      f.member[id] = j;
      if (first_of[c] == kNoNode) {
        first_of[c] = static_cast<std::uint32_t>(id);
        // Only the first node of a class can be Kept or Fused. Later ones are Merged even if the
        // class ended up in a Stage node, and still carry its reduced id and member index.
        f.kind[id] = static_cast<std::uint8_t>(j == PipelineRecord::kNoMember ? FateKind::Kept : FateKind::Fused);
      } else {
        f.kind[id] = static_cast<std::uint8_t>(FateKind::Merged);
      }
      f.representative[id] = first_of[c];
    }
  }
  ensure(p == record.canonical_of.size(), "every reachable position is a reached node");
  return f;
}

// The classes the fold has found so far, by (symbol, classes of the
// inputs): the reachable position of the first node of each. A 64-bit hash
// finds it; the rare other key under the same hash waits in an overflow
// table.
class ClassIndex {
 public:
  // Keeps references to both arrays, which must outlive the index. Keys are not stored: matches
  // rebuilds them from the arrays, so the classes of an indexed node's inputs must not change
  // after insertion.
  ClassIndex(const ForestInput& in, const std::vector<std::uint32_t>& cls) : in_(in), cls_(cls) {}

  void reserve(std::uint64_t n) { first_.reserve(n); }

  // A hash hit proves nothing by itself, so each candidate is compared in full. The overflow table
  // is consulted only when the first entry under the hash has a different key.
  std::uint32_t find(std::uint32_t symbol, std::span<const std::uint32_t> classes, std::uint64_t h) const {
    const auto it = first_.find(h);
    if (it == first_.end()) return kNoNode;
    if (matches(it->second, symbol, classes)) return it->second;
    const auto [b, e] = overflow_.equal_range(h);
    for (auto o = b; o != e; ++o) {
      if (matches(o->second, symbol, classes)) return o->second;
    }
    return kNoNode;
  }

  // Expects that find has just missed for this key; an equal key would be added to the overflow
  // table as a second entry.
  void insert(std::uint64_t h, std::uint32_t position) {
    const auto [it, fresh] = first_.try_emplace(h, position);
    if (!fresh) overflow_.emplace(h, position);
  }

  // The symbol is the seed and the classes are hashed in order, so (a, b) and (b, a) are different
  // keys. Swapped inputs need a second lookup.
  static std::uint64_t hash(std::uint32_t symbol, std::span<const std::uint32_t> classes) noexcept {
    return XXH3_64bits_withSeed(classes.data(), classes.size() * sizeof(std::uint32_t), symbol);
  }

 private:
  bool matches(std::uint32_t q, std::uint32_t symbol, std::span<const std::uint32_t> classes) const {
    if (in_.symbol[q] != symbol) return false;
    const std::uint32_t b = in_.input_begin[q];
    const std::uint32_t e = in_.input_begin[q + 1];
    if (e - b != classes.size()) return false;
    for (std::uint32_t i = b; i < e; ++i) {
      if (cls_[in_.inputs[i]] != classes[i - b]) return false;
    }
    return true;
  }

  const ForestInput& in_;
  const std::vector<std::uint32_t>& cls_;
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> first_;
  std::unordered_multimap<std::uint64_t, std::uint32_t> overflow_;
};

// The inputs of every reached node and its symbol, copied out of the
// graph, with what the rules make of each symbol.
ForestInput forest_input(const TableView& nodes, PipelineRecord& record) {
  // Moves the symbol arrays out of the record, so it can run only once per record. compute_fates
  // reads neither of them and still works afterwards.
  ForestInput in;
  in.node_count = nodes.size();
  const std::uint64_t r = record.symbol_of.size();
  in.id.reserve(r);
  in.input_begin.reserve(r + 1);
  in.inputs.reserve(2 * r);
  for (std::uint64_t w = 0; w < record.reached_bits.size(); ++w) {
    for (std::uint64_t word = record.reached_bits[w]; word != 0; word &= word - 1) {
      const std::uint64_t id = w * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
      in.id.push_back(static_cast<std::uint32_t>(id));
      in.input_begin.push_back(static_cast<std::uint32_t>(in.inputs.size()));
      for (const std::uint32_t x : nodes[id].inputs()) in.inputs.push_back(x);
    }
  }
  ensure(in.id.size() == r, "every reachable position has a symbol");
  ensure(in.inputs.size() < kNoNode, "a lineage numbers inputs in 32 bits");
  // The closing entry lets the last position find the end of its inputs as input_begin[p + 1],
  // like any other.
  in.input_begin.push_back(static_cast<std::uint32_t>(in.inputs.size()));
  in.symbol = std::move(record.symbol_of);
  in.symbol_rule = std::move(record.symbol_rule);
  return in;
}

}  // namespace

ProofForest build_forest(ForestInput in, Interrupt* interrupt) {
  const std::uint64_t n = in.node_count;
  const std::uint64_t r = in.id.size();
  ProofForest f;
  f.parent.resize(n);
  for (std::uint64_t id = 0; id < n; ++id) f.parent[id] = static_cast<std::uint32_t>(id);
  f.depth.assign(n, 0);
  f.edge.assign(n, ProofForest::kRoot);
  f.pairs_at.assign(n, kNoNode);

  // The class of each reached node: the root of its tree, which is the
  // first node of the class.
  std::vector<std::uint32_t> cls(n, kNoNode);
  // The index sees cls through a reference, so classes assigned later in the loop are visible to
  // its comparisons.
  ClassIndex index(in, cls);
  index.reserve(r);
  std::vector<std::uint32_t> classes;
  // Relies on inputs having lower ids than the nodes that use them: by the time p is handled, cls
  // is set for each of its inputs.
  for (std::uint32_t p = 0; p < r; ++p) {
    poll_interrupt(interrupt);
    const std::uint32_t v = in.id[p];
    const std::uint32_t s = in.symbol[p];
    const std::uint8_t rule = in.symbol_rule[s];
    const auto inputs_of = [&](std::uint32_t q) {
      return std::span<const std::uint32_t>(in.inputs.data() + in.input_begin[q], in.input_begin[q + 1] - in.input_begin[q]);
    };
    const auto ins = inputs_of(p);
    classes.clear();
    for (const std::uint32_t x : ins) classes.push_back(cls[x]);

    // The parent u need not be a root. If 4 joined root 3 and 5 is an identity over 4, then 5 gets
    // parent 4, depth 2 and class 3, which keeps the actual reason on each edge.
    const auto join = [&](std::uint32_t u, std::uint8_t edge) {
      f.parent[v] = u;
      f.depth[v] = f.depth[u] + 1;
      f.edge[v] = edge;
      cls[v] = cls[u];
    };
    // Indexed nodes are class roots, so these edges always lead straight to a root. The pairs are
    // stored as a count, then own and parent's input in turn: for v with inputs (7, 9) swapped
    // against a parent with inputs (8, 6), the entries are 2, 9, 8, 7, 6.
    const auto join_congruent = [&](std::uint32_t q, std::uint8_t edge, bool swapped) {
      join(in.id[q], edge);
      const auto theirs = inputs_of(q);
      f.pairs_at[v] = static_cast<std::uint32_t>(f.pairs.size());
      f.pairs.push_back(static_cast<std::uint32_t>(ins.size()));
      for (std::size_t i = 0; i < ins.size(); ++i) {
        f.pairs.push_back(swapped ? ins[ins.size() - 1 - i] : ins[i]);
        f.pairs.push_back(theirs[i]);
      }
    };

    // An identity takes its input's class and never enters the index, so no later node can be
    // matched against it.
    if (rule != PipelineRecord::kNoRule && rule >= PipelineRecord::kIdentityBase && ins.size() == 1) {
      join(ins[0], rule);
      continue;
    }
    const std::uint64_t h = ClassIndex::hash(s, classes);
    if (const std::uint32_t q = index.find(s, classes, h); q != kNoNode) {
      join_congruent(q, ProofForest::kCongruence, false);
      continue;
    }
    // The plain order was tried first, so a commutation is recorded only when it is needed. There
    // is no separate kNoRule test here: the comparison relies on kNoRule not being below
    // kIdentityBase.
    if (rule < PipelineRecord::kIdentityBase && ins.size() == 2) {
      std::swap(classes[0], classes[1]);
      if (const std::uint32_t q = index.find(s, classes, ClassIndex::hash(s, classes)); q != kNoNode) {
        join_congruent(q, static_cast<std::uint8_t>(ProofForest::kCommuted + rule), true);
        continue;
      }
    }
    cls[v] = v;
    // h was computed before any swap, so the node is filed under its inputs' real order, the order
    // in which matches compares them.
    index.insert(h, p);
  }
  return f;
}

namespace {

// The steps of forest edge x -> parent(x), from x to its parent.
void edge_steps_forwards(const ProofForest& f, std::uint32_t x, std::vector<ChainStep>& out) {
  const std::uint32_t u = f.parent[x];
  const std::uint8_t e = f.edge[x];
  ChainStep s;
  s.from = x;
  s.to = u;
  // Must not be called for a root: kRoot is also at least kCommuted, and a root has no pairs to
  // read. The pair count sits at `at`, so the ids start one later and number twice the count.
  if (e == ProofForest::kCongruence || e >= ProofForest::kCommuted) {
    const std::uint32_t at = f.pairs_at[x];
    s.pairs.assign(f.pairs.begin() + at + 1, f.pairs.begin() + at + 1 + 2 * f.pairs[at]);
  }
  if (e >= ProofForest::kCommuted) {
    // x's inputs swapped by the rule, then congruent to u.
    ChainStep rule;
    rule.rule = static_cast<std::uint8_t>(PipelineRecord::kCommuteBase + (e - ProofForest::kCommuted));
    rule.at = x;
    rule.from = x;
    rule.to = x;
    rule.to_swapped = true;
    // The congruence now starts from swapped x, where the rule step ended, so the two steps
    // connect: x to swapped x, then swapped x to u.
    s.from_swapped = true;
    out.push_back(std::move(rule));
  } else if (e != ProofForest::kCongruence) {
    ensure(e >= PipelineRecord::kIdentityBase && e < PipelineRecord::kIdentityBase + 4,
           "a forest edge has a reason");
    s.rule = e;
    s.at = x;
  }
  out.push_back(std::move(s));
}

// The same step read the other way: from and to trade places, and so does
// each pair's two sides.
void reverse_step(ChainStep& s) {
  std::swap(s.from, s.to);
  std::swap(s.from_swapped, s.to_swapped);
  for (std::size_t i = 0; i + 1 < s.pairs.size(); i += 2) std::swap(s.pairs[i], s.pairs[i + 1]);
}

// The steps of forest edge x -> parent(x), forwards or backwards.
void edge_steps(const ProofForest& f, std::uint32_t x, bool backwards, std::vector<ChainStep>& out) {
  const std::size_t first = out.size();
  edge_steps_forwards(f, x, out);
  if (!backwards) return;
  // Both the order and the direction must flip. A commuted edge read backwards goes from u to
  // swapped x, then from swapped x to x. Only steps added by this call are touched, since `out`
  // already holds earlier edges.
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(first); it != out.end(); ++it) reverse_step(*it);
}

}  // namespace

Expected<Lineage, BadNodeId> reduce_with_lineage(const Store& store, std::optional<std::span<const NodeId>> outputs,
                                                 const RewriteEngine& engine, bool maximal_fusion, bool explain,
                                                 Interrupt* interrupt) {
  const Snapshot snapshot = store.snapshot();
  const auto chosen = chosen_outputs(snapshot, outputs);
  if (!chosen) return Unexpected{chosen.error()};
  check_interrupt(interrupt);
  Lineage lineage;
  // Must be set before the reduction runs, because forest_input below takes the symbols from the
  // record.
  lineage.record.want_symbols = explain;
  lineage.reduced =
      reduce_graph_to_store(snapshot.nodes, *chosen, engine, maximal_fusion, nullptr, interrupt, &lineage.record);
  check_interrupt(interrupt);
  // The counts are copied so that settle_fates can work after the store and the reduced store are
  // gone.
  lineage.node_count = snapshot.nodes.size();
  ensure(lineage.node_count < kNoNode, "a lineage numbers nodes in 32 bits");
  lineage.reduced_count = lineage.reduced.store->node_count();
  lineage.chosen.assign(chosen->begin(), chosen->end());
  if (explain) lineage.forest_input = forest_input(snapshot.nodes, lineage.record);
  return lineage;
}

// Call once per lineage: it empties the record and the chosen outputs, and a second call would
// overwrite the fates with ones that mark every node Removed.
void settle_fates(Lineage& lineage) {
  lineage.fates = compute_fates(lineage.node_count, lineage.record, lineage.reduced_count);
  lineage.record = {};
  lineage.outputs.reserve(lineage.chosen.size());
  for (const NodeId o : lineage.chosen) lineage.outputs.push_back(lineage.fates.reduced[o]);
  lineage.chosen = {};
}

std::optional<std::vector<ChainStep>> explain_chain(const Fates& fates, const ProofForest& f, std::uint32_t a,
                                                    std::uint32_t b) {
  ensure(a < f.parent.size() && b < f.parent.size(), "explained nodes are nodes of the graph");
  // Removed nodes have no representative, so they yield nothing even when a equals b. For a
  // reached node compared with itself the result is an empty chain, not nullopt.
  if (fates.representative[a] == kNoNode || fates.representative[a] != fates.representative[b]) return std::nullopt;
  std::vector<std::uint32_t> up;    // a's side, walked upwards
  std::vector<std::uint32_t> down;  // b's side, to be walked downwards
  std::uint32_t x = a;
  std::uint32_t y = b;
  while (f.depth[x] > f.depth[y]) up.push_back(std::exchange(x, f.parent[x]));
  while (f.depth[y] > f.depth[x]) down.push_back(std::exchange(y, f.parent[y]));
  while (x != y) {
    // Testing x alone is enough: both are at equal depth here, so if x is not a root, y is not one
    // either.
    if (f.parent[x] == x) return std::nullopt;  // two trees: the forest does not join them
    up.push_back(std::exchange(x, f.parent[x]));
    down.push_back(std::exchange(y, f.parent[y]));
  }
  std::vector<ChainStep> steps;
  for (const std::uint32_t v : up) edge_steps(f, v, false, steps);
  // `down` was collected from b upwards, so it is read in reverse, with each edge backwards, to
  // lead from the meeting node to b.
  for (auto it = down.rbegin(); it != down.rend(); ++it) edge_steps(f, *it, true, steps);
  return steps;
}

// A counting sort by slot. If nodes 0 and 2 became reduced node 0, and nodes 1 and 3 became
// members 0 and 1 of reduced node 1, then slot_begin is 0, 1, 3, id_begin is 0, 2, 3, 4 and ids is
// 0, 2, 1, 3.
SourceIndex index_sources(const Fates& fates) {
  const std::uint64_t r = fates.reduced_count;
  const std::uint64_t n = fates.reduced.size();
  SourceIndex s;
  // Slots per reduced node: one per member, or one.
  std::vector<std::uint32_t> slots(r, 1);
  s.is_stage.assign(r, 0);
  for (std::uint64_t id = 0; id < n; ++id) {
    const std::uint32_t k = fates.reduced[id];
    if (k == kNoNode) continue;
    ensure(k < r, "a fate names a node of the reduced store");
    const std::uint32_t j = fates.member[id];
    if (j != kNoNode) {
      s.is_stage[k] = 1;
      slots[k] = std::max(slots[k], j + 1);
    }
  }
  s.slot_begin.resize(r + 1);
  std::uint32_t total = 0;
  for (std::uint64_t k = 0; k < r; ++k) {
    s.slot_begin[k] = total;
    total += slots[k];
  }
  s.slot_begin[r] = total;
  const auto slot_of = [&](std::uint64_t id) {
    const std::uint32_t j = fates.member[id];
    return s.slot_begin[fates.reduced[id]] + (j == kNoNode ? 0 : j);
  };
  s.id_begin.assign(std::uint64_t{total} + 1, 0);
  for (std::uint64_t id = 0; id < n; ++id) {
    // Counts go one place to the right, so the running sum below turns them into start offsets
    // without a second array.
    if (fates.reduced[id] != kNoNode) ++s.id_begin[slot_of(id) + 1];
  }
  for (std::uint64_t i = 0; i < total; ++i) s.id_begin[i + 1] += s.id_begin[i];
  s.ids.resize(s.id_begin[total]);
  // A write cursor for each slot, copied so that id_begin stays intact. Filling in ascending id
  // order is what leaves each slot sorted.
  std::vector<std::uint32_t> next(s.id_begin.begin(), s.id_begin.end() - 1);
  for (std::uint64_t id = 0; id < n; ++id) {
    if (fates.reduced[id] != kNoNode) s.ids[next[slot_of(id)]++] = static_cast<std::uint32_t>(id);
  }
  return s;
}

}  // namespace zorbant

#include "optimizer/mod/pipeline.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "optimizer/keys/keys.hpp"
#include "optimizer/mod/fusion.hpp"
#include "optimizer/mod/phase_clock.hpp"
#include "store/errors.hpp"
#include "store/node_fields.hpp"
#include "store/position_index.hpp"

namespace zorbant {
namespace {


struct TextHash {
  using is_transparent = void;
  using is_avalanching = void;
  std::uint64_t seed;
  std::size_t operator()(std::string_view s) const noexcept {
    return XXH3_64bits_withSeed(s.data(), s.size(), seed);
  }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using SymbolTable = boost::unordered_flat_map<std::string, std::uint64_t, TextHash, TextEq>;

// ------------------------------------------------------------ boundary content
//
// A boundary node is emitted as a copy of itself, so the pipeline must get
// its full content back after the engine has reduced it to a symbol. The
// operation key cannot serve as that identity on its own: an External key
// writes the descriptor fields unescaped (a "|" inside a field, or a
// preprocessing_ref "-" against an absent one, gives equal keys), and a
// Stage key carries only the member count. Keying boundary nodes by their
// key alone would merge different payloads, or give one Stage node the
// members of another, whenever a store that already holds such nodes is
// reduced - reducing a reduced store again is ordinary use.
//
// So within one reduction a boundary node is identified by its content
// (everything but its inputs). The engine still sees one symbol per
// content: the operation key itself for the first content with that key,
// and the key with a "#n" suffix, chosen not to equal any key or symbol of
// this run, for each further content that shares it. This keeps apart
// exactly the nodes that differ, and it keeps the engine's input identical
// to the plain keys whenever no two different reachable boundary nodes
// share a key, so nothing else changes. Suffixed symbols never leave the
// pipeline: boundary nodes are emitted from their content, and Stage
// members carry Op keys, which are never suffixed (an Op key is injective,
// and no boundary key begins with "op|", so no rewrite rule can match a
// suffixed symbol either).

// `Content` is how a boundary node is held: a pointer to an owning node, or
// a reference into a table.
const Node& deref(const Node* n) noexcept { return *n; }
const NodeRef& deref(const NodeRef& n) noexcept { return n; }

template <class Content>
class BoundaryContents {
 public:
  explicit BoundaryContents(std::uint64_t seed) : seed_(seed), by_symbol_(0, TextHash{seed}, TextEq{}) {}
  BoundaryContents(const BoundaryContents&) = delete;  // the index points here
  BoundaryContents& operator=(const BoundaryContents&) = delete;

  // The content id of a boundary node whose operation key is `key`. The node
  // must outlive this table.
  std::uint64_t add(const Content& node, std::string_view key) {
    const std::uint64_t h = content_hash(deref(node), key);
    if (const std::uint64_t* found = index_.find(Probe{&deref(node), h})) return *found;
    const std::uint64_t id = nodes_.size();
    nodes_.push_back(node);
    hashes_.push_back(h);
    index_.insert(id);
    if (auto first = by_symbol_.find(key); first == by_symbol_.end()) {
      by_symbol_.emplace(std::string(key), id);
      symbols_.emplace_back();  // the key itself
    } else {
      // The n-th content under one key asks for the suffix "#n" first.
      const std::uint64_t n = ++sharing_[first->second];
      pending_.push_back(Pending{id, std::string(key), n + 1});
      symbols_.emplace_back();
    }
    return id;
  }

  // Gives every content that shares its key with an earlier one a symbol of
  // its own; `keys_in_use` lists every key handed to the engine.
  template <class Keys>
  void assign_symbols(const Keys& keys_in_use) {
    if (pending_.empty()) return;
    boost::unordered_flat_set<std::string, TextHash, TextEq> taken(0, TextHash{seed_}, TextEq{});
    for (const auto& k : keys_in_use) taken.emplace(std::string_view(k.key));
    for (Pending& p : pending_) {
      std::string symbol;
      for (std::uint64_t n = p.first_suffix;; ++n) {
        symbol = p.key + "#" + std::to_string(n);
        if (!taken.contains(std::string_view(symbol))) break;
      }
      taken.emplace(symbol);
      by_symbol_.emplace(symbol, p.id);
      symbols_[p.id] = std::move(symbol);
    }
    pending_.clear();
  }

  bool has_own_symbol(std::uint64_t id) const { return !symbols_[id].empty(); }
  const std::string& own_symbol(std::uint64_t id) const { return symbols_[id]; }

  // The content behind a symbol the engine returned, or null.
  const Content* find(std::string_view symbol) const {
    const auto it = by_symbol_.find(symbol);
    return it == by_symbol_.end() ? nullptr : &nodes_[it->second];
  }

 private:
  template <class, class, class>
  friend class ::zorbant::PositionIndex;
  using Held = std::remove_cvref_t<decltype(deref(std::declval<const Content&>()))>;
  struct Probe {
    const Held* node;
    std::uint64_t hash;
  };
  struct Pending {
    std::uint64_t id;
    std::string key;
    std::uint64_t first_suffix;
  };

  std::uint64_t hash_at(std::uint64_t id) const noexcept { return hashes_[id]; }
  bool matches(const Probe& p, std::uint64_t id) const { return same_node(*p.node, deref(nodes_[id]), false); }

  // Equal contents have equal keys, so the key hash agrees with content
  // equality. For the two kinds whose key does not determine the content,
  // the whole node without its inputs is hashed as well, so that many
  // Stage nodes of one size don't pile up in one bucket.
  std::uint64_t content_hash(const Held& node, std::string_view key) const {
    std::uint64_t h = XXH3_64bits_withSeed(key.data(), key.size(), seed_);
    if (node.kind() == NodeKind::Stage || node.kind() == NodeKind::External) {
      h ^= hash_fields(node, seed_ + 1, false);
    }
    return h;
  }

  std::uint64_t seed_;
  std::vector<Content> nodes_;         // by content id
  std::vector<std::uint64_t> hashes_;  // by content id
  std::vector<std::string> symbols_;   // by content id; empty: the key is the symbol
  PositionIndex<std::uint64_t, BoundaryContents, Probe> index_{this};
  SymbolTable by_symbol_;
  // First content id under a key -> how many later contents share that key.
  boost::unordered_flat_map<std::uint64_t, std::uint64_t> sharing_;
  std::vector<Pending> pending_;
};

// ------------------------------------------------------------ canonical graph

// Hash-conses records by (key, inputs); positions index `graph.nodes`.
class CanonicalIndex {
 public:
  CanonicalIndex(const KeyedGraph& graph, std::uint64_t seed) : graph_(graph), seed_(seed) {}
  CanonicalIndex(const CanonicalIndex&) = delete;  // the index points here
  CanonicalIndex& operator=(const CanonicalIndex&) = delete;

  std::uint64_t hash(std::string_view key, std::span<const std::uint64_t> inputs) const {
    const std::uint64_t h = XXH3_64bits_withSeed(key.data(), key.size(), seed_);
    return XXH3_64bits_withSeed(inputs.data(), inputs.size_bytes(), h);
  }
  std::uint64_t find(std::string_view key, std::span<const std::uint64_t> inputs, std::uint64_t h) const {
    const std::uint64_t* found = index_.find(Probe{key, inputs, h});
    return found == nullptr ? kNone : *found;
  }
  // Records that the last node of the graph has hash `h`.
  void add_last(std::uint64_t h) {
    hashes_.push_back(h);
    index_.insert(graph_.nodes.size() - 1);
  }

 private:
  template <class, class, class>
  friend class ::zorbant::PositionIndex;
  struct Probe {
    std::string_view key;
    std::span<const std::uint64_t> inputs;
    std::uint64_t hash;
  };
  std::uint64_t hash_at(std::uint64_t pos) const noexcept { return hashes_[pos]; }
  bool matches(const Probe& p, std::uint64_t pos) const noexcept {
    const KeyedNode& n = graph_.nodes[pos];
    return n.key == p.key && std::equal(n.inputs.begin(), n.inputs.end(), p.inputs.begin(), p.inputs.end());
  }

  const KeyedGraph& graph_;
  std::uint64_t seed_;
  std::vector<std::uint64_t> hashes_;
  PositionIndex<std::uint64_t, CanonicalIndex, Probe> index_{this};
};

// `Nodes` is a span of owning nodes or a view of a table; `Content` is how
// BoundaryContents holds one of its nodes.
const Node* content_of_node(const Node& n) noexcept { return &n; }
NodeRef content_of_node(const NodeRef& n) noexcept { return n; }

// The nodes the outputs reach, in id order, with each one's position in
// that order and the outputs as positions.
struct Reachable {
  std::vector<NodeId> ids;
  std::vector<std::uint64_t> position;  // by store id; kNone: unreached
  std::vector<std::uint64_t> outputs;
};

// An explicit stack, so that deep graphs cannot exhaust the call stack.
template <class Nodes>
Reachable reachable_in_id_order(const Nodes& nodes, std::span<const NodeId> outputs, Interrupt* interrupt) {
  const std::uint64_t n = nodes.size();
  std::vector<bool> visited(n, false);
  {
    std::vector<NodeId> stack(outputs.begin(), outputs.end());
    while (!stack.empty()) {
      poll_interrupt(interrupt);
      const NodeId id = stack.back();
      stack.pop_back();
      if (id >= n) internal_failure("reduction reaches only nodes of the graph, not id " + std::to_string(id));
      if (visited[id]) continue;
      visited[id] = true;
      for (const NodeId x : nodes[id].inputs()) {
        if (x >= n || !visited[x]) stack.push_back(x);
      }
    }
  }

  Reachable reached;
  reached.position.assign(n, kNone);
  for (NodeId id = 0; id < n; ++id) {
    poll_interrupt(interrupt);
    if (!visited[id]) continue;
    reached.position[id] = reached.ids.size();
    reached.ids.push_back(id);
  }
  reached.outputs.reserve(outputs.size());
  for (const NodeId o : outputs) reached.outputs.push_back(reached.position[o]);
  return reached;
}

// The engine's input: one record per reachable node, keyed by its operation
// key, or by its own symbol when it is a boundary node whose key an earlier
// different content already holds.
template <class Nodes, class Content>
KeyedGraph keyed_graph(const Nodes& nodes, Reachable reached, BoundaryContents<Content>& contents,
                       Interrupt* interrupt) {
  const std::uint64_t r = reached.ids.size();
  KeyedGraph keyed;
  keyed.outputs = std::move(reached.outputs);
  std::vector<std::uint64_t> content_of(r, kNone);
  keyed.nodes.reserve(r);
  for (std::uint64_t k = 0; k < r; ++k) {
    poll_interrupt(interrupt);
    const NodeId id = reached.ids[k];
    const auto& node = nodes[id];
    KeyedNode kn;
    kn.inputs.reserve(node.inputs().size());
    for (const NodeId x : node.inputs()) {
      if (x >= id) {
        internal_failure("node " + std::to_string(id) + " uses only earlier nodes, not " + std::to_string(x));
      }
      kn.inputs.push_back(reached.position[x]);
    }
    kn.key = operation_key(node);
    kn.boundary = node.is_boundary();
    if (kn.boundary) content_of[k] = contents.add(content_of_node(node), kn.key);
    keyed.nodes.push_back(std::move(kn));
  }
  reached = {};
  contents.assign_symbols(keyed.nodes);
  for (std::uint64_t k = 0; k < r; ++k) {
    if (content_of[k] != kNone && contents.has_own_symbol(content_of[k])) {
      keyed.nodes[k].key = contents.own_symbol(content_of[k]);
    }
  }
  return keyed;
}

// The rewritten records with equal (key, inputs) merged, and the content of
// each boundary record.
template <class Content>
struct Canonical {
  KeyedGraph graph;
  std::vector<Content> contents;  // by record; a default (empty) one for an operation
};

template <class Content>
Canonical<Content> canonicalise(KeyedGraph rewritten, const BoundaryContents<Content>& contents,
                                std::uint64_t seed, Interrupt* interrupt) {
  const std::uint64_t returned = rewritten.nodes.size();
  std::vector<std::uint64_t> canon_of(returned, 0);
  Canonical<Content> canonical;
  canonical.graph.nodes.reserve(returned);
  CanonicalIndex index(canonical.graph, seed ^ 0x5bd1e9955bd1e995ULL);
  for (std::uint64_t k = 0; k < returned; ++k) {
    poll_interrupt(interrupt);
    KeyedNode& rec = rewritten.nodes[k];
    if (rec.boundary == is_operation_key(rec.key)) {
      internal_failure("a rewritten record is a boundary record exactly when its key is not an operation's: " +
                       rec.key);
    }
    // The record is ours: its inputs are mapped in place and move on.
    for (std::uint64_t& x : rec.inputs) {
      if (x >= k) {
        internal_failure("rewritten record " + std::to_string(k) + " uses only earlier records, not " +
                         std::to_string(x));
      }
      x = canon_of[x];
    }
    const std::uint64_t h = index.hash(rec.key, rec.inputs);
    std::uint64_t pos = index.find(rec.key, rec.inputs, h);
    if (pos == kNone) {
      Content content{};
      if (rec.boundary) {
        const Content* found = contents.find(rec.key);
        if (found == nullptr) {
          internal_failure("a rewritten boundary record has a key that was handed in: " + rec.key);
        }
        content = *found;
      }
      pos = canonical.graph.nodes.size();
      canonical.graph.nodes.push_back(KeyedNode{std::move(rec.key), std::move(rec.inputs), rec.boundary});
      canonical.contents.push_back(content);
      index.add_last(h);
    }
    canon_of[k] = pos;
  }
  canonical.graph.outputs.reserve(rewritten.outputs.size());
  for (const std::uint64_t o : rewritten.outputs) {
    if (o >= returned) internal_failure("a rewritten output names a returned record, not " + std::to_string(o));
    canonical.graph.outputs.push_back(canon_of[o]);
  }
  return canonical;
}

template <class Nodes>
ReductionResult reduce(const Nodes& nodes, std::span<const NodeId> outputs, const RewriteEngine& engine,
                       bool maximal_fusion, ReductionTimings* timings, Interrupt* interrupt) {
  using Content = decltype(content_of_node(nodes[0]));
  PhaseClock clock(timings);
  const std::uint64_t seed = random_hash_seed();
  ReductionResult result;
  result.report.input_nodes = nodes.size();

  Reachable reached = reachable_in_id_order(nodes, outputs, interrupt);
  result.report.reachable_nodes = reached.ids.size();
  clock.lap(&PhaseTimes::reachability);
  check_interrupt(interrupt);

  BoundaryContents<Content> contents(seed);
  KeyedGraph keyed = keyed_graph(nodes, std::move(reached), contents, interrupt);
  clock.lap(&PhaseTimes::keys);
  check_interrupt(interrupt);

  // One engine run, also for an empty graph.
  KeyedGraph rewritten = engine.run(keyed);
  ensure(rewritten.outputs.size() == keyed.outputs.size(),
         "the rewrite engine returns one output per output it was given");
  keyed = {};
  clock.lap(&PhaseTimes::engine);
  check_interrupt(interrupt);

  Canonical<Content> canonical = canonicalise(std::move(rewritten), contents, seed, interrupt);
  result.report.canonical_nodes = canonical.graph.nodes.size();
  clock.lap(&PhaseTimes::canonicalisation);
  check_interrupt(interrupt);

  // Boundary nodes are copied out of the snapshot here, so the result
  // shares nothing with it.
  FusionResult fused = fuse_and_emit(std::move(canonical.graph), std::span<const Content>(canonical.contents),
                                     maximal_fusion, interrupt);
  result.nodes = std::move(fused.nodes);
  result.outputs = std::move(fused.outputs);
  result.report.stages = fused.stages;
  result.report.boundary_nodes = fused.boundary_nodes;
  result.report.reduced_nodes = result.nodes.size();
  clock.lap(&PhaseTimes::fusion);
  return result;
}

}  // namespace

ReductionResult reduce_graph(std::span<const Node> nodes, std::span<const NodeId> outputs,
                             const RewriteEngine& engine, bool maximal_fusion, ReductionTimings* timings,
                             Interrupt* interrupt) {
  return reduce(nodes, outputs, engine, maximal_fusion, timings, interrupt);
}

ReductionResult reduce_graph(const TableView& nodes, std::span<const NodeId> outputs,
                             const RewriteEngine& engine, bool maximal_fusion, ReductionTimings* timings,
                             Interrupt* interrupt) {
  return reduce(nodes, outputs, engine, maximal_fusion, timings, interrupt);
}

}  // namespace zorbant

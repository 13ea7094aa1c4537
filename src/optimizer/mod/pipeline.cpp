#include "optimizer/mod/pipeline.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/ids.hpp"
#include "optimizer/keys/keys.hpp"
#include "optimizer/keys/rule_keys.hpp"
#include "optimizer/mod/fusion.hpp"
#include "optimizer/mod/phase_clock.hpp"
#include "optimizer/mod/reduced_store.hpp"
#include "optimizer/reencode/reencode.hpp"
#include "store/errors.hpp"
#include "store/node_fields.hpp"
#include "store/slot_index.hpp"

namespace zorbant {
namespace {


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

// `Content` is how a node's content is held: a pointer to an owning node,
// or a reference into a table.
const Node& deref(const Node* n) noexcept { return *n; }
const NodeRef& deref(const NodeRef& n) noexcept { return n; }
const Node* content_of_node(const Node& n) noexcept { return &n; }
NodeRef content_of_node(const NodeRef& n) noexcept { return n; }

// Content identity: within one table the encoded words answer it; owning
// nodes are compared field by field.
std::uint64_t content_hash(const Node* n, std::uint64_t seed) { return hash_fields(*n, seed, false); }
std::uint64_t content_hash(const NodeRef& n, std::uint64_t seed) { return n.content_hash(seed); }
bool same_content(const Node* a, const Node* b) { return same_node(*a, *b, false); }
bool same_content(const NodeRef& a, const NodeRef& b) { return a.same_content(b); }

// The symbol of every distinct content of one reduction. A key is a
// function of the content, so it is built once per content, not once per
// node, and interned into the reduction's symbols; a boundary content whose
// key an earlier different content holds gets a suffixed symbol once every
// key is known.
template <class Content>
class ContentSymbols {
 public:
  ContentSymbols(KeySymbols& symbols, std::uint64_t seed) : symbols_(symbols), seed_(seed) {}
  ContentSymbols(const ContentSymbols&) = delete;  // the index points here
  ContentSymbols& operator=(const ContentSymbols&) = delete;

  // The content id of `node`, which must outlive this table.
  std::uint32_t add(const Content& node) {
    if constexpr (std::is_same_v<Content, NodeRef>) {
      // Most nodes have a name and no parameters, and such a content is its
      // kind and name alone: its id is kept by the name's text id, with no
      // hash and no probe. The index never holds these contents, and no
      // other content can equal one of them.
      if (std::vector<std::uint32_t>* by_head = plain_ids(node)) {
        const std::uint32_t head = node.head();
        if (head >= by_head->size()) {
          by_head->resize(std::max<std::uint64_t>(std::uint64_t{head} + 1, 2 * by_head->size()), kNone);
        }
        std::uint32_t& id = (*by_head)[head];
        if (id == kNone) id = enter(node);
        return id;
      }
    }
    const std::uint64_t h = content_hash(node, seed_);
    const auto spot = index_.find(Probe{&node}, h);
    if (spot.found()) return spot.pos;
    index_.reserve_one_more();
    const std::uint32_t id = enter(node);
    index_.insert(id, h);
    return id;
  }

  // Gives every content that shares its key with an earlier one a symbol of
  // its own, one that equals no key or symbol of this reduction.
  void assign_symbols() {
    for (Pending& p : pending_) {
      std::string symbol;
      for (std::uint64_t n = p.first_suffix;; ++n) {
        symbol = p.key + "#" + std::to_string(n);
        if (!symbols_.find(symbol)) break;
      }
      const std::uint32_t s = symbols_.intern(symbol);
      if (s >= owner_.size()) owner_.resize(std::uint64_t{s} + 1, kNone);
      owner_[s] = p.id;
      symbol_[p.id] = s;
    }
    pending_.clear();
  }

  std::uint32_t symbol_of(std::uint32_t content) const noexcept { return symbol_[content]; }
  // Some content is a Stage node.
  bool has_stage() const noexcept { return has_stage_; }

  // By symbol, the content a boundary node of that symbol is emitted as
  // (none for an operation's symbol). The content index is dropped.
  std::vector<Content> take_boundary_contents() {
    std::vector<Content> by_symbol(symbols_.size());
    for (std::uint64_t s = 0; s < owner_.size(); ++s) {
      if (owner_[s] != kNone) by_symbol[s] = contents_[owner_[s]];
    }
    return by_symbol;
  }

 private:
  template <class, class>
  friend class ::zorbant::SlotIndex;
  struct Probe {
    const Content* node;
  };
  struct Pending {
    std::uint32_t id;
    std::string key;
    std::uint64_t first_suffix;
  };
  bool matches(const Probe& p, std::uint32_t id) const { return same_content(*p.node, contents_[id]); }

  // The content ids by name id of `node`'s kind, when `node` is named and
  // has no parameters; none otherwise.
  std::vector<std::uint32_t>* plain_ids(const NodeRef& node) {
    const NodeKind kind = node.kind();
    if (kind != NodeKind::Source && kind != NodeKind::Op && kind != NodeKind::Reduction) return nullptr;
    if (!node.params().empty()) return nullptr;
    return &plain_[static_cast<std::size_t>(kind)];
  }

  // Gives `node`, a content not seen before, the next content id and its
  // symbol (or a place among those waiting for one).
  std::uint32_t enter(const Content& node) {
    ensure(contents_.size() < kMax32 - 1, "a reduction has fewer than 2^32 - 1 contents");
    const auto id = static_cast<std::uint32_t>(contents_.size());
    contents_.push_back(node);
    const std::string key = operation_key(deref(node));
    const std::uint32_t s = symbols_.intern(key);
    if (s >= owner_.size()) owner_.resize(std::uint64_t{s} + 1, kNone);
    has_stage_ = has_stage_ || deref(node).kind() == NodeKind::Stage;
    if (!deref(node).is_boundary()) {
      symbol_.push_back(s);
    } else if (owner_[s] == kNone) {
      owner_[s] = id;
      symbol_.push_back(s);
    } else {
      // The n-th content under one key asks for the suffix "#n" first.
      const std::uint64_t n = ++sharing_[owner_[s]];
      pending_.push_back(Pending{id, key, n + 1});
      symbol_.push_back(kNone);
    }
    return id;
  }

  KeySymbols& symbols_;
  std::uint64_t seed_;
  std::vector<Content> contents_;      // by content id
  std::vector<std::uint32_t> symbol_;  // by content id; kNone until assigned
  std::vector<std::uint32_t> owner_;   // by symbol: the boundary content it stands for
  // First content id under a key -> how many later contents share that key.
  boost::unordered_flat_map<std::uint32_t, std::uint64_t> sharing_;
  std::vector<Pending> pending_;
  // By kind (Source, Op, Reduction) and name id: the content id of the
  // named content without parameters, kNone before it is seen.
  std::array<std::vector<std::uint32_t>, 3> plain_;
  bool has_stage_ = false;
  SlotIndex<ContentSymbols, Probe> index_{this};
};

// The nodes the outputs reach, as one bit per id, with each one's position
// among them in id order answered from the bits and a running count per
// 64 ids: both fit in the cache where a position per id would not.
struct Reachable {
  std::vector<std::uint64_t> bits;   // bit id % 64 of word id / 64: reached
  std::vector<std::uint32_t> below;  // by word: reached ids in the words before it
  std::vector<std::uint32_t> outputs;
  std::uint64_t count = 0;
  std::uint64_t input_slots = 0;     // inputs of the reached nodes in all

  bool reached(std::uint64_t id) const noexcept { return (bits[id >> 6] >> (id & 63)) & 1; }
  std::uint32_t position(std::uint64_t id) const noexcept {
    const std::uint64_t lower = bits[id >> 6] & ((std::uint64_t{1} << (id & 63)) - 1);
    return below[id >> 6] + ones(lower);
  }
  // Without a target that has a population count instruction, std::popcount
  // is a library call; this is a few register operations, and every input
  // of every reached node asks it.
  static std::uint32_t ones(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::uint32_t>((x * 0x0101010101010101ULL) >> 56);
  }
  // Calls fn(id) for every reached id, ascending.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::uint64_t w = 0; w < bits.size(); ++w) {
      for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
        fn(w * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
      }
    }
  }
};

// An explicit stack, so that deep graphs cannot exhaust the call stack. It
// serves graphs that break the order of inputs, and gives their failures.
template <class Nodes>
std::vector<bool> reached_by_search(const Nodes& nodes, std::span<const NodeId> outputs, Interrupt* interrupt) {
  const std::uint64_t n = nodes.size();
  std::vector<bool> visited(n, false);
  std::vector<NodeId> stack(outputs.begin(), outputs.end());
  while (!stack.empty()) {
    poll_interrupt(interrupt);
    const NodeId id = stack.back();
    stack.pop_back();
    if (id >= n) internal_failure("reduction reaches only nodes of the graph, not id " + std::to_string(id));
    if (visited[id]) continue;
    visited[id] = true;
    for (const auto x : nodes[id].inputs()) {
      if (x >= n || !visited[x]) stack.push_back(x);
    }
  }
  for (NodeId id = 0; id < n; ++id) {
    for (const auto x : nodes[id].inputs()) {
      if (visited[id] && x >= id) {
        internal_failure("node " + std::to_string(id) + " uses only earlier nodes, not " + std::to_string(x));
      }
    }
  }
  return visited;
}

// Whether the first `n` bits are all set.
bool every_bit_set(std::span<const std::uint64_t> bits, std::uint64_t n) noexcept {
  const std::uint64_t full = n / 64;
  for (std::uint64_t w = 0; w < full; ++w) {
    if (bits[w] != ~std::uint64_t{0}) return false;
  }
  const std::uint64_t rest = n % 64;
  return rest == 0 || bits[full] == (std::uint64_t{1} << rest) - 1;
}

// Every input names an earlier node, so one walk down from the largest
// output meets each node after all of its users: a node is reached when a
// reached user has marked it by then. The walk reads the table in memory
// order, where a search would jump to each input. A graph that breaks the
// order is searched instead, which also reports it.
template <class Nodes>
Reachable reachable_in_id_order(const Nodes& nodes, std::span<const NodeId> outputs, Interrupt* interrupt) {
  const std::uint64_t n = nodes.size();
  ensure(n < kMax32, "a reduced graph has fewer than 2^32 nodes");
  Reachable reached;
  reached.bits.assign((n + 63) / 64, 0);
  const auto mark = [&](std::uint64_t id) { reached.bits[id >> 6] |= std::uint64_t{1} << (id & 63); };
  bool ordered = true;
  std::uint64_t top = 0;
  for (const NodeId o : outputs) {
    if (o >= n) {
      ordered = false;
      break;
    }
    mark(o);
    top = std::max<std::uint64_t>(top, o + 1);
  }
  // Counts reached node `id` and its inputs, reaching them too when
  // `mark_inputs`; false when an input is not earlier than its user.
  const auto visit = [&](std::uint64_t id, bool mark_inputs) {
    const auto inputs = nodes[id].inputs();
    ++reached.count;
    reached.input_slots += inputs.size();
    for (const auto x : inputs) {
      if (x >= id) return false;
      if (mark_inputs) mark(x);
    }
    return true;
  };
  if (ordered && every_bit_set(reached.bits, n)) {
    // Every id is an output (a whole graph reduced against every id): there
    // is nothing to search, only inputs to count and their order to check,
    // front to back.
    for (std::uint64_t id = 0; ordered && id < n; ++id) {
      poll_interrupt(interrupt);
      ordered = visit(id, false);
    }
    top = 0;  // walked already
  }
  for (std::uint64_t w = (top + 63) / 64; ordered && w-- > 0;) {
    // Bits below the one taken may be set while this word is worked on.
    std::uint64_t pending = ~std::uint64_t{0};
    for (std::uint64_t word; ordered && (word = reached.bits[w] & pending) != 0;) {
      poll_interrupt(interrupt);
      const unsigned b = 63 - static_cast<unsigned>(std::countl_zero(word));
      pending = (std::uint64_t{1} << b) - 1;
      ordered = visit(w * 64 + b, true);
    }
  }
  if (!ordered) {
    const std::vector<bool> visited = reached_by_search(nodes, outputs, interrupt);
    std::fill(reached.bits.begin(), reached.bits.end(), 0);
    reached.count = 0;
    reached.input_slots = 0;
    for (NodeId id = 0; id < n; ++id) {
      if (!visited[id]) continue;
      mark(id);
      ++reached.count;
      reached.input_slots += nodes[id].inputs().size();
    }
  }

  reached.below.resize(reached.bits.size());
  std::uint32_t running = 0;
  for (std::uint64_t w = 0; w < reached.bits.size(); ++w) {
    reached.below[w] = running;
    running += Reachable::ones(reached.bits[w]);
  }
  reached.outputs.reserve(outputs.size());
  for (const NodeId o : outputs) reached.outputs.push_back(reached.position(o));
  return reached;
}

// The engine's input: one node per reachable node, with the symbol of its
// content: its operation key, or its own symbol when it is a boundary node
// whose key an earlier different content already holds.
template <class Nodes, class Content>
SymbolGraph keyed_graph(const Nodes& nodes, Reachable reached, ContentSymbols<Content>& contents,
                        Interrupt* interrupt) {
  ensure(reached.input_slots < kMax32, "a reduced graph has fewer than 2^32 inputs in all");
  SymbolGraph keyed;
  keyed.reserve_for_engine(reached.count, reached.input_slots);
  keyed.outputs = std::move(reached.outputs);
  reached.for_each([&](std::uint64_t id) {
    poll_interrupt(interrupt);
    const auto& node = nodes[id];
    // Every input is earlier and reached: the walk has checked both.
    for (const auto x : node.inputs()) keyed.inputs.push_back(reached.position(x));
    // The content id for now; its symbol once every key is known.
    keyed.close_node(contents.add(content_of_node(node)));
  });
  reached = {};
  contents.assign_symbols();
  for (std::uint32_t& s : keyed.symbol) s = contents.symbol_of(s);
  return keyed;
}

// The canonical nodes so far, as the owner of their index: a probe is the
// node being added, whose inputs sit at the end of the graph's lists.
struct CanonicalNodes {
  struct Probe {
    std::uint32_t symbol;
  };
  const SymbolGraph* g;
  bool matches(const Probe& probe, std::uint32_t pos) const noexcept {
    const auto probe_inputs = std::span<const std::uint32_t>(g->inputs).subspan(g->input_begin.back());
    const auto ins = g->inputs_of(pos);
    return g->symbol[pos] == probe.symbol && std::equal(ins.begin(), ins.end(), probe_inputs.begin(), probe_inputs.end());
  }
};

// The rewritten nodes with equal (symbol, inputs) merged. An answer that
// says it holds no two such nodes is only checked.
template <class Content>
SymbolGraph canonicalise(SymbolGraph rewritten, const KeySymbols& symbols, std::span<const Content> boundary_contents,
                         std::uint64_t seed, Interrupt* interrupt) {
  const std::uint64_t returned = rewritten.size();
  const auto check = [&](std::uint64_t k) {
    const std::uint32_t s = rewritten.symbol[k];
    ensure(s < symbols.size(), "a rewritten record has one of the reduction's keys");
    if (!symbols.is_operation(s) && (s >= boundary_contents.size() || !has_content(boundary_contents[s]))) {
      internal_failure("a rewritten boundary record has a key that was handed in: " + std::string(symbols.text(s)));
    }
    for (const std::uint32_t x : rewritten.inputs_of(k)) {
      if (x >= k) {
        internal_failure("rewritten record " + std::to_string(k) + " uses only earlier records, not " +
                         std::to_string(x));
      }
    }
  };
  const auto check_outputs = [&](std::uint64_t count) {
    for (const std::uint32_t o : rewritten.outputs) {
      if (o >= count) internal_failure("a rewritten output names a returned record, not " + std::to_string(o));
    }
  };
  if (rewritten.congruence_closed) {
    for (std::uint64_t k = 0; k < returned; ++k) {
      poll_interrupt(interrupt);
      check(k);
    }
    check_outputs(returned);
    return rewritten;
  }

  // Hash-conses the canonical nodes by (symbol, inputs); a record's mapped
  // inputs are written where a new node's would go and taken back if it
  // turns out to be known.
  SymbolGraph canonical;
  canonical.reserve(returned, rewritten.inputs.size());
  const CanonicalNodes nodes{&canonical};
  SlotIndex<CanonicalNodes, CanonicalNodes::Probe> index(&nodes);
  index.reserve(returned);
  std::vector<std::uint32_t> canon_of(returned, 0);
  for (std::uint64_t k = 0; k < returned; ++k) {
    poll_interrupt(interrupt);
    check(k);
    const std::uint32_t s = rewritten.symbol[k];
    const std::size_t begin = canonical.inputs.size();
    for (const std::uint32_t x : rewritten.inputs_of(k)) canonical.inputs.push_back(canon_of[x]);
    const std::uint64_t h = XXH3_64bits_withSeed(canonical.inputs.data() + begin,
                                                 (canonical.inputs.size() - begin) * sizeof(std::uint32_t), seed ^ s);
    const auto spot = index.find(CanonicalNodes::Probe{s}, h);
    if (spot.found()) {
      canonical.inputs.resize(begin);
      canon_of[k] = spot.pos;
      continue;
    }
    const auto pos = static_cast<std::uint32_t>(canonical.size());
    canonical.close_node(s);
    index.insert(pos, h, spot);  // reserved for every record above
    canon_of[k] = pos;
  }
  check_outputs(returned);
  canonical.outputs.reserve(rewritten.outputs.size());
  for (const std::uint32_t o : rewritten.outputs) canonical.outputs.push_back(canon_of[o]);
  return canonical;
}

// What the rules make of each symbol, and the symbol of each reachable
// node, for the explanations of a lineage.
void record_symbols(const SymbolGraph& keyed, const KeySymbols& symbols, PipelineRecord& record) {
  record.symbol_of = keyed.symbol;
  record.symbol_rule.assign(symbols.size(), PipelineRecord::kNoRule);
  for (std::uint32_t s = 0; s < symbols.size(); ++s) {
    const std::string_view text = symbols.text(s);
    for (std::size_t i = 0; i < kCommutativeOpNames.size(); ++i) {
      if (text.size() == 3 + kCommutativeOpNames[i].size() && text.starts_with("op|") &&
          text.substr(3) == kCommutativeOpNames[i]) {
        record.symbol_rule[s] = static_cast<std::uint8_t>(PipelineRecord::kCommuteBase + i);
      }
    }
    for (std::size_t i = 0; i < kIdentityKeys.size(); ++i) {
      if (text == kIdentityKeys[i]) record.symbol_rule[s] = static_cast<std::uint8_t>(PipelineRecord::kIdentityBase + i);
    }
  }
}

// The pipeline up to fusion: what is left once the engine's answer is
// canonical.
template <class Content>
struct Prepared {
  SymbolGraph canonical;
  std::vector<Content> boundary_contents;  // by symbol
  bool has_stage_content = false;          // some reached node is a Stage node
};

// With no `engine`, the nodes are taken to be closed under its equalities
// already (see `reduce_folded_graph_to_store`), and the keyed graph is its
// own answer.
template <class Nodes>
auto prepare(const Nodes& nodes, std::span<const NodeId> outputs, const RewriteEngine* engine, KeySymbols& symbols,
             ReductionReport& report, PhaseClock& clock, Interrupt* interrupt, PipelineRecord* record) {
  using Content = decltype(content_of_node(nodes[0]));
  const std::uint64_t seed = random_hash_seed();
  report.input_nodes = nodes.size();

  Reachable reached = reachable_in_id_order(nodes, outputs, interrupt);
  report.reachable_nodes = reached.count;
  if (record != nullptr) record->reached_bits = reached.bits;
  clock.lap(&PhaseTimes::reachability);
  check_interrupt(interrupt);

  Prepared<Content> prepared;
  SymbolGraph keyed;
  {
    ContentSymbols<Content> contents(symbols, seed);
    keyed = keyed_graph(nodes, std::move(reached), contents, interrupt);
    prepared.boundary_contents = contents.take_boundary_contents();
    prepared.has_stage_content = contents.has_stage();
  }
  // Every position rides along as an output through the engine and
  // canonicalisation, which map each output to where its class ended; they
  // are taken off before fusion, which must see only the real outputs.
  const std::size_t output_count = keyed.outputs.size();
  if (record != nullptr) {
    if (record->want_symbols) record_symbols(keyed, symbols, *record);
    for (std::uint32_t p = 0; p < keyed.size(); ++p) keyed.outputs.push_back(p);
  }
  clock.lap(&PhaseTimes::keys);
  check_interrupt(interrupt);

  SymbolGraph rewritten;
  if (engine != nullptr) {
    // One engine run, also for an empty graph.
    const std::size_t handed_outputs = keyed.outputs.size();
    rewritten = engine->run_symbols(std::move(keyed), symbols);
    ensure(rewritten.outputs.size() == handed_outputs, "the rewrite engine returns one output per output it was given");
    keyed = {};
  } else {
    // Every class of a folded graph is one node already. Nor are two of its
    // nodes equal in symbol and inputs: a symbol stands for one content, so
    // they would be equal nodes, which folding never keeps twice.
    rewritten = std::move(keyed);
    rewritten.congruence_closed = true;
  }
  clock.lap(&PhaseTimes::engine);
  check_interrupt(interrupt);

  if (engine != nullptr) {
    prepared.canonical = canonicalise(std::move(rewritten), symbols,
                                      std::span<const Content>(prepared.boundary_contents),
                                      seed ^ 0x5bd1e9955bd1e995ULL, interrupt);
  } else {
    // What `canonicalise` checks of an answer holds of a keyed graph by
    // construction: the walk checked that inputs are earlier, and every
    // symbol and boundary content came from the same table. A folded graph
    // is its own answer, with nothing to check or merge.
    prepared.canonical = std::move(rewritten);
  }
  if (record != nullptr) {
    std::vector<std::uint32_t>& outs = prepared.canonical.outputs;
    record->canonical_of.assign(outs.begin() + static_cast<std::ptrdiff_t>(output_count), outs.end());
    outs.resize(output_count);
  }
  report.canonical_nodes = prepared.canonical.size();
  clock.lap(&PhaseTimes::canonicalisation);
  check_interrupt(interrupt);
  return prepared;
}

// Fusion emitting owning nodes; boundary nodes are copied out of the
// snapshot here, so the result shares nothing with it.
template <class Content>
ReductionResult emit_nodes(const Prepared<Content>& prepared, const KeySymbols& symbols, bool maximal_fusion,
                           const ReductionReport& report, Interrupt* interrupt, PipelineRecord* record = nullptr) {
  ReductionResult result;
  result.report = report;
  NodeListSink sink([&](std::uint32_t s) { return std::string(symbols.text(s)); },
                    [&](std::uint64_t i, std::vector<NodeId> inputs) {
                      return copy_with_inputs(prepared.boundary_contents[prepared.canonical.symbol[i]],
                                              std::move(inputs));
                    });
  const FusionOutline fused =
      fuse_and_emit(prepared.canonical, symbols.operation_flags(), maximal_fusion, sink, interrupt, record);
  result.nodes = sink.take();
  result.outputs.assign(fused.outputs.begin(), fused.outputs.end());
  result.report.stages = fused.stages;
  result.report.boundary_nodes = fused.boundary_nodes;
  result.report.reduced_nodes = result.nodes.size();
  return result;
}

template <class Nodes>
ReductionResult reduce(const Nodes& nodes, std::span<const NodeId> outputs, const RewriteEngine& engine,
                       bool maximal_fusion, ReductionTimings* timings, Interrupt* interrupt) {
  PhaseClock clock(timings);
  ReductionReport report;
  KeySymbols symbols;
  const auto prepared = prepare(nodes, outputs, &engine, symbols, report, clock, interrupt, nullptr);
  ReductionResult result = emit_nodes(prepared, symbols, maximal_fusion, report, interrupt);
  clock.lap(&PhaseTimes::fusion);
  return result;
}

// Emits straight into a new store. Every emitted node is new there: the
// canonical graph holds no two nodes with equal symbol and inputs, a
// symbol stands for one content, and every use from outside a stage is of
// its last member, so equal emitted nodes would come from equal canonical
// nodes. Every node is therefore appended without a look-up, the index
// entered once all are in, and member keys are interned once per symbol. Only a Stage node emitted as a
// boundary copy could equal one built by fusion; the caller takes the
// general path when one may be present.
class StoreSink final : public FusionSink {
 public:
  StoreSink(Store::UniqueAppender& store, const KeySymbols& symbols, const SymbolGraph& canonical,
            std::span<const NodeRef> boundary_contents)
      : store_(store),
        symbols_(symbols),
        canonical_(canonical),
        boundary_contents_(boundary_contents),
        text_of_symbol_(symbols.size(), kNone) {}

  void reserve(std::uint64_t nodes) override { store_.reserve(nodes); }

  void boundary(std::uint64_t i, std::span<const std::uint32_t> inputs) override {
    ids_.assign(inputs.begin(), inputs.end());
    const NodeRef& content = boundary_contents_[canonical_.symbol[i]];
    // Its texts are mapped to the new store's once each, not looked up per node.
    placed(store_.append_encoded(ids_, [&](NodeTable& table, NodeTable::Encoded& out) {
      return encode_from(table, *content.table(), content.position(), ids_, texts_, out);
    }));
  }

  void stage(std::span<const std::uint32_t> inputs, std::span<const std::uint32_t> member_symbols,
             std::span<const std::uint32_t> ref_begin, std::span<const StageRef> refs) override {
    keys_.clear();
    for (const std::uint32_t s : member_symbols) {
      std::uint32_t& text = text_of_symbol_[s];
      if (text == kNone) {
        auto id = store_.intern_text(symbols_.text(s));
        if (!id) internal_failure("a reduced graph fits a table: " + id.error().message());
        text = *id;
      }
      keys_.push_back(text);
    }
    placed(store_.append_stage(inputs, keys_, ref_begin, refs));
  }

 private:
  void placed(const Expected<NodeId, InternError>& id) {
    if (!id.has_value()) {
      // A reduced graph is never larger than the one it came from.
      ensure(!id.error().full, "a reduced graph fits a table: " + id.error().message());
      internal_failure("reduced graph references only earlier nodes: " + id.error().message());
    }
    ensure(*id == next_, "an emitted node is new in the reduced store");
    ++next_;
  }

  Store::UniqueAppender& store_;
  const KeySymbols& symbols_;
  const SymbolGraph& canonical_;
  std::span<const NodeRef> boundary_contents_;
  std::vector<std::uint32_t> text_of_symbol_;  // the new store's text id of a member key
  NodeId next_ = 0;
  std::vector<NodeId> ids_;
  std::vector<std::uint32_t> keys_;
  IdMap texts_;  // the contents' text and descriptor ids as the new store's
};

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

namespace {

ReducedStore reduce_to_store(const TableView& nodes, std::span<const NodeId> outputs, const RewriteEngine* engine,
                             bool maximal_fusion, ReductionTimings* timings, Interrupt* interrupt,
                             PipelineRecord* record) {
  PhaseClock clock(timings);
  ReductionReport report;
  KeySymbols symbols;
  auto prepared = prepare(nodes, outputs, engine, symbols, report, clock, interrupt, record);

  if (prepared.has_stage_content) {
    // A Stage node copied as a boundary node may equal one that fusion
    // builds: emit owning nodes and intern them one by one.
    ReductionResult result = emit_nodes(prepared, symbols, maximal_fusion, report, interrupt, record);
    prepared = {};
    clock.lap(&PhaseTimes::fusion);
    return from_reduction(std::move(result), timings, interrupt, record);
  }

  FusionOutline fused;
  std::unique_ptr<Store> store = Store::build_unique([&](Store::UniqueAppender& appender) {
    StoreSink sink(appender, symbols, prepared.canonical, prepared.boundary_contents);
    fused = fuse_and_emit(prepared.canonical, symbols.operation_flags(), maximal_fusion, sink, interrupt, record);
  });
  report.stages = fused.stages;
  report.boundary_nodes = fused.boundary_nodes;
  report.reduced_nodes = fused.stages + fused.boundary_nodes;
  prepared = {};
  clock.lap(&PhaseTimes::fusion);
  check_interrupt(interrupt);

  // Emitted nodes got their positions as ids, so outputs need no table.
  const Expected<Ok, BadNodeId> marked = store->mark_outputs(fused.outputs);
  if (!marked.has_value()) internal_failure("reduced output is valid: " + marked.error().message());
  clock.lap(&PhaseTimes::build);
  return ReducedStore{std::move(store), report};
}

}  // namespace

ReducedStore reduce_graph_to_store(const TableView& nodes, std::span<const NodeId> outputs,
                                   const RewriteEngine& engine, bool maximal_fusion, ReductionTimings* timings,
                                   Interrupt* interrupt, PipelineRecord* record) {
  return reduce_to_store(nodes, outputs, &engine, maximal_fusion, timings, interrupt, record);
}

ReducedStore reduce_folded_graph_to_store(const TableView& nodes, std::span<const NodeId> outputs,
                                          bool maximal_fusion, ReductionTimings* timings, Interrupt* interrupt) {
  return reduce_to_store(nodes, outputs, nullptr, maximal_fusion, timings, interrupt, nullptr);
}

}  // namespace zorbant

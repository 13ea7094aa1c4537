#include "optimizer/mod/pipeline.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "optimizer/keys/rule_keys.hpp"
#include "optimizer/mod/canonicalise.hpp"
#include "optimizer/mod/fusion.hpp"
#include "optimizer/mod/keyed_graph.hpp"
#include "optimizer/mod/phase_clock.hpp"
#include "optimizer/mod/reachable.hpp"
#include "optimizer/mod/reduced_store.hpp"
#include "optimizer/mod/store_sink.hpp"
#include "store/errors.hpp"

namespace zorbant {
namespace {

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
      if (text == kIdentityKeys[i]) {
        record.symbol_rule[s] = static_cast<std::uint8_t>(PipelineRecord::kIdentityBase + i);
      }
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
  using Content = ContentOf<Nodes>;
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
    const std::uint64_t input_room = engine != nullptr ? engine->input_room(reached.input_slots) : 0;
    KeyedContents<Content> contents = keyed_graph(nodes, std::move(reached), symbols, seed, input_room, interrupt);
    keyed = std::move(contents.graph);
    prepared.boundary_contents = std::move(contents.boundary_contents);
    prepared.has_stage_content = contents.has_stage;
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

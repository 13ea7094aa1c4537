#include "optimizer/engine/saturation_engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu_clock.hpp"
#include "base/errors.hpp"
#include "base/prefetch.hpp"
#include "optimizer/egraph/egraph.hpp"
#include "optimizer/engine/read_back.hpp"
#include "optimizer/keys/keys.hpp"
#include "optimizer/keys/rule_keys.hpp"

namespace zorbant {

namespace {

egraph::Rewrite compile_rule(std::string name, const std::string& left, const std::string& right) {
  auto rule = egraph::Rewrite::compile(std::move(name), left, right);
  // The texts are fixed; a failure here is a defect, never bad input.
  if (!rule) internal_failure("rewrite rule does not compile: " + rule.error().message);
  return std::move(*rule);
}

}  // namespace

SaturationEngine::SaturationEngine(Interrupt* interrupt) : interrupt_(interrupt) {
  rules_.reserve(kCommutativeOpNames.size() + kIdentityKeys.size());
  for (const std::string_view name : kCommutativeOpNames) {
    // Appending piece by piece (rather than chaining operator+ on a
    // literal) keeps GCC 12's -Wrestrict false positive away.
    std::string rule_name("commute-"), left("(op|"), right("(op|");
    rule_name += name;
    left += name;
    left += " ?a ?b)";
    right += name;
    right += " ?b ?a)";
    rules_.push_back(compile_rule(std::move(rule_name), left, right));
  }
  for (std::size_t i = 0; i < kIdentityKeys.size(); ++i) {
    std::string left("(");
    left += kIdentityKeys[i];
    left += " ?x)";
    rules_.push_back(compile_rule("identity-" + std::to_string(i), left, "?x"));
  }
}

KeyedGraph SaturationEngine::run(const KeyedGraph& graph) const { return run_with_stats(graph).graph; }

namespace {

// Room for the child lists of an e-graph entered with this many inputs:
// the swapped copies the rules add grow them by at most a quarter.
std::uint64_t child_room(std::uint64_t input_slots) noexcept { return input_slots + input_slots / 4 + 16; }

// Adds every node to `eg` in one pass, each once, hash-consed; the e-node
// each position was entered as, which before any merge is also its class.
// The keys become the e-graph's symbols once, in symbol order, so that a
// node's symbol serves the e-graph as it is.
std::vector<egraph::ClassId> insert_graph(egraph::EGraph& eg, SymbolGraph& graph, const KeySymbols& symbols,
                                          std::span<const egraph::Rewrite> rules) {
  for (std::uint32_t s = 0; s < symbols.size(); ++s) {
    ensure(eg.intern(symbols.text(s)) == s, "an empty e-graph numbers the keys as the reduction does");
  }
  // The rules' root symbols are watched before the nodes go in, so that
  // each one's e-nodes are listed as they are added instead of by a pass
  // over the whole e-graph when the run starts. Binding a rule interns its
  // symbols in the order the run's own binding would, right after the keys.
  std::vector<egraph::SymbolId> roots;
  roots.reserve(rules.size());
  for (const egraph::Rewrite& rule : rules) roots.push_back(egraph::BoundRewrite(rule, eg).root_symbol());
  eg.watch_symbols(roots);
  const std::size_t n = graph.size();
  const std::size_t slots = graph.inputs.size();
  // Room for the nodes handed in; the swapped copies the rules add grow
  // the tables at most once more. A tighter hash-cons is a faster one.
  eg.reserve(n + n / 4 + 16, child_room(slots));
  // The symbols and inputs are not needed once entered: the e-graph may
  // keep their buffers.
  return eg.add_in_order(std::move(graph.symbol), graph.input_begin, std::move(graph.inputs));
}

}  // namespace

std::uint64_t SaturationEngine::input_room(std::uint64_t input_slots) const noexcept { return child_room(input_slots); }

SymbolGraph SaturationEngine::run_symbols(SymbolGraph&& graph, KeySymbols& symbols) const {
  return run_flat(std::exchange(graph, {}), symbols, nullptr);
}

SaturationRun SaturationEngine::run_with_stats(const KeyedGraph& graph) const {
  KeySymbols symbols;
  SaturationRun result;
  const SymbolGraph answer = run_flat(from_keyed(graph, symbols, false), symbols, &result);
  result.graph = to_keyed(answer, symbols);
  return result;
}

SymbolGraph SaturationEngine::run_flat(SymbolGraph graph, const KeySymbols& symbols, SaturationRun* stats) const {
  const std::size_t n = graph.size();
  // Node ids are 32-bit, and the run may add one swapped copy per node.
  ensure(n < std::numeric_limits<std::uint32_t>::max() / 4 - 1024, "graph too large for the rewrite engine");

  using Clock = std::chrono::steady_clock;
  const Clock::time_point insert_start = Clock::now();
  auto eg = std::make_unique<egraph::EGraph>();
  eg->set_interrupt(interrupt_);
  std::vector<egraph::ClassId> enode_of = insert_graph(*eg, graph, symbols, rules_);
  // Into an empty e-graph, ids are handed out densely in position order.
  const bool enode_is_position = eg->node_count() == enode_of.size();
  // From here on the e-graph holds all of it but the outputs.
  std::vector<std::uint32_t> outputs = std::move(graph.outputs);
  graph = {};

  const Clock::time_point insert_end = Clock::now();
  egraph::RunLimits limits;
  limits.iteration_limit = iteration_limit_;
  limits.node_limit = 4 * n + 1024;
  limits.time_limit = std::chrono::seconds(5);
  const std::chrono::nanoseconds saturation_cpu_start = stats != nullptr ? thread_cpu_time() : std::chrono::nanoseconds{0};
  const egraph::RunReport report = egraph::Runner(limits).run(*eg, rules_);
  if (stats != nullptr) stats->saturation_cpu = thread_cpu_time() - saturation_cpu_start;

  const Clock::time_point readback_start = Clock::now();
  // With congruence restored, two first nodes with one symbol and inputs in
  // the same classes would be in one class, so no two kept nodes are equal.
  const bool congruence_closed = eg->is_clean();
  eg->release_all_but_nodes_and_classes();
  SymbolGraph answer = read_back(*eg, std::move(enode_of), enode_is_position, std::move(outputs), interrupt_);
  answer.congruence_closed = congruence_closed;
  eg.reset();
  if (stats != nullptr) {
    stats->report = report;
    stats->insert_time = insert_end - insert_start;
    stats->readback_time = Clock::now() - readback_start;
  }
  return answer;
}

}  // namespace zorbant

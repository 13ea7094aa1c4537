#include "optimizer/engine/saturation_engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "optimizer/egraph/egraph.hpp"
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

// Adds every node to `eg` in one pass, each once, hash-consed; the class of
// each node by position. The keys become the e-graph's symbols once, in
// symbol order, so that a node's symbol serves the e-graph as it is. The
// hash-cons probe of a node is prefetched a few nodes ahead, where its
// inputs' classes are already known, so that the cache misses of
// consecutive insertions overlap instead of queueing.
std::vector<egraph::ClassId> insert_graph(egraph::EGraph& eg, const SymbolGraph& graph, const KeySymbols& symbols,
                                          Interrupt* interrupt) {
  using egraph::ClassId;
  for (std::uint32_t s = 0; s < symbols.size(); ++s) {
    ensure(eg.intern(symbols.text(s)) == s, "an empty e-graph numbers the keys as the reduction does");
  }
  const std::size_t n = graph.size();
  const std::size_t slots = graph.inputs.size();
  // Room for the nodes handed in; the swapped copies the rules add grow
  // the tables at most once more. A tighter hash-cons is a faster one.
  eg.reserve(n + n / 4 + 16, slots + slots / 4 + 16);

  constexpr std::size_t kAhead = 16;
  std::vector<ClassId> class_of(n);
  std::vector<ClassId> children;
  const auto look_ahead = [&](std::size_t j, std::size_t known) {
    const auto inputs = graph.inputs_of(j);
    std::array<ClassId, 4> kids;
    if (inputs.size() > kids.size()) return;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      if (inputs[k] >= known) return;  // not inserted yet
      kids[k] = class_of[inputs[k]];
    }
    eg.prefetch(graph.symbol[j], std::span<const ClassId>(kids.data(), inputs.size()));
  };
  for (std::size_t j = 0; j < std::min(n, kAhead); ++j) look_ahead(j, 0);
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt(interrupt);
    const egraph::SymbolId symbol = graph.symbol[i];
    ensure(symbol < symbols.size(), "a keyed node's symbol is one of the reduction's keys");
    if (i + kAhead < n) look_ahead(i + kAhead, i);
    children.clear();
    for (const std::uint32_t p : graph.inputs_of(i)) {
      ensure(p < i, "keyed node input does not precede its node");
      children.push_back(class_of[p]);
    }
    class_of[i] = eg.find(eg.add(symbol, children));
  }
  return class_of;
}

// Where each position's class first occurs, which is all the answer needs
// of the e-graph: once this is known the e-graph can go, before the answer
// is built. Class ids are dense, so a flat array serves as the table from
// class to first position; `class_of` becomes the canonical classes.
struct Classes {
  std::vector<egraph::ClassId> class_of;     // by position
  std::vector<std::uint32_t> first_position;  // by class
  std::size_t count = 0;                      // classes
  std::size_t kept_slots = 0;                 // inputs of the first positions in all
  bool congruence_closed = false;
};

Classes classes_of(egraph::EGraph& eg, const SymbolGraph& graph, std::vector<egraph::ClassId> class_of) {
  Classes c;
  c.class_of = std::move(class_of);
  c.first_position.assign(eg.node_count(), kNone);
  for (std::size_t i = 0; i < graph.size(); ++i) {
    const egraph::ClassId cls = eg.find(c.class_of[i]);
    c.class_of[i] = cls;
    if (c.first_position[cls] == kNone) {
      c.first_position[cls] = static_cast<std::uint32_t>(i);
      c.kept_slots += graph.input_begin[i + 1] - graph.input_begin[i];
      ++c.count;
    }
  }
  // With congruence restored, two first nodes with one symbol and inputs in
  // the same classes would be in one class, so no two kept nodes are equal.
  c.congruence_closed = eg.is_clean();
  return c;
}

// One node per class, at the first position of the class, in position
// order. A second table, by position, holds the result position of each
// position's representative, so that an input costs one lookup instead of
// two.
SymbolGraph read_back(const SymbolGraph& graph, Classes classes, Interrupt* interrupt) {
  const std::size_t n = graph.size();
  std::vector<std::uint32_t> result_of(n);
  SymbolGraph out;
  out.reserve(classes.count, classes.kept_slots);
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt(interrupt);
    const std::uint32_t first = classes.first_position[classes.class_of[i]];
    if (first != i) {
      // The representative comes earlier, so its result position is set.
      result_of[i] = result_of[first];
      continue;
    }
    for (const std::uint32_t p : graph.inputs_of(i)) out.inputs.push_back(result_of[p]);
    out.close_node(graph.symbol[i]);
    result_of[i] = static_cast<std::uint32_t>(out.size() - 1);
  }
  out.congruence_closed = classes.congruence_closed;
  classes = {};
  out.outputs.reserve(graph.outputs.size());
  for (const std::uint32_t o : graph.outputs) {
    ensure(o < n, "keyed graph output names no node");
    out.outputs.push_back(result_of[o]);
  }
  return out;
}

}  // namespace

SymbolGraph SaturationEngine::run_symbols(const SymbolGraph& graph, KeySymbols& symbols) const {
  return run_flat(graph, symbols, nullptr);
}

SaturationRun SaturationEngine::run_with_stats(const KeyedGraph& graph) const {
  KeySymbols symbols;
  const SymbolGraph flat = from_keyed(graph, symbols, false);
  SaturationRun result;
  const SymbolGraph answer = run_flat(flat, symbols, &result);
  result.graph = to_keyed(answer, symbols);
  return result;
}

SymbolGraph SaturationEngine::run_flat(const SymbolGraph& graph, const KeySymbols& symbols,
                                       SaturationRun* stats) const {
  const std::size_t n = graph.size();
  // Node ids are 32-bit, and the run may add one swapped copy per node.
  ensure(n < std::numeric_limits<std::uint32_t>::max() / 4 - 1024, "graph too large for the rewrite engine");

  using Clock = std::chrono::steady_clock;
  const Clock::time_point insert_start = Clock::now();
  auto eg = std::make_unique<egraph::EGraph>();
  eg->set_interrupt(interrupt_);
  std::vector<egraph::ClassId> class_of = insert_graph(*eg, graph, symbols, interrupt_);

  const Clock::time_point insert_end = Clock::now();
  egraph::RunLimits limits;
  limits.iteration_limit = iteration_limit_;
  limits.node_limit = 4 * n + 1024;
  limits.time_limit = std::chrono::seconds(5);
  const egraph::RunReport report = egraph::Runner(limits).run(*eg, rules_);

  const Clock::time_point readback_start = Clock::now();
  Classes classes = classes_of(*eg, graph, std::move(class_of));
  eg.reset();
  SymbolGraph answer = read_back(graph, std::move(classes), interrupt_);
  if (stats != nullptr) {
    stats->report = report;
    stats->insert_time = insert_end - insert_start;
    stats->readback_time = Clock::now() - readback_start;
  }
  return answer;
}

}  // namespace zorbant

#include "optimizer/engine/saturation_engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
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

// Adds every keyed node to `eg` in one pass, each once, hash-consed; the
// class of each node by position. The hash-cons probe of a node is
// prefetched a few nodes ahead, where its inputs' classes are already known,
// so that the cache misses of consecutive insertions overlap instead of
// queueing.
std::vector<egraph::ClassId> insert_graph(egraph::EGraph& eg, const KeyedGraph& graph, Interrupt* interrupt) {
  using egraph::ClassId;
  const std::size_t n = graph.nodes.size();
  std::size_t slots = 0;
  for (const KeyedNode& node : graph.nodes) slots += node.inputs.size();
  // Room for the nodes handed in; the swapped copies the rules add grow
  // the tables at most once more. A tighter hash-cons is a faster one.
  eg.reserve(n + n / 4 + 16, slots + slots / 4 + 16);

  constexpr std::size_t kAhead = 16;
  std::vector<ClassId> class_of(n);
  std::vector<ClassId> children;
  std::array<egraph::SymbolId, kAhead> symbol_ahead{};
  const auto look_ahead = [&](std::size_t j, std::size_t known) {
    const KeyedNode& node = graph.nodes[j];
    symbol_ahead[j % kAhead] = eg.intern(node.key);
    std::array<ClassId, 4> kids;
    if (node.inputs.size() > kids.size()) return;
    for (std::size_t k = 0; k < node.inputs.size(); ++k) {
      if (node.inputs[k] >= known) return;  // not inserted yet
      kids[k] = class_of[node.inputs[k]];
    }
    eg.prefetch(symbol_ahead[j % kAhead], std::span<const ClassId>(kids.data(), node.inputs.size()));
  };
  for (std::size_t j = 0; j < std::min(n, kAhead); ++j) look_ahead(j, 0);
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt(interrupt);
    const KeyedNode& node = graph.nodes[i];
    const egraph::SymbolId symbol = symbol_ahead[i % kAhead];
    if (i + kAhead < n) look_ahead(i + kAhead, i);
    children.clear();
    for (const std::uint64_t p : node.inputs) {
      ensure(p < i, "keyed node input does not precede its node");
      children.push_back(class_of[p]);
    }
    class_of[i] = eg.find(eg.add(symbol, children));
  }
  return class_of;
}

// One record per class, at the first position of the class, in position
// order. Class ids are dense, so a flat array serves as the table from class
// to first position; a second one, by position, holds the result position
// of each position's representative, so that an input costs one lookup
// instead of two.
KeyedGraph read_back(egraph::EGraph& eg, const KeyedGraph& graph, std::vector<egraph::ClassId> class_of,
                     std::size_t classes, Interrupt* interrupt) {
  const std::size_t n = graph.nodes.size();
  std::vector<std::uint32_t> first_position(eg.node_count(), kNone);
  for (std::size_t i = 0; i < n; ++i) {
    class_of[i] = eg.find(class_of[i]);
    if (first_position[class_of[i]] == kNone) first_position[class_of[i]] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t> result_of(n);
  KeyedGraph out;
  out.nodes.reserve(classes);
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt(interrupt);
    const std::uint32_t first = first_position[class_of[i]];
    if (first != i) {
      // The representative comes earlier, so its result position is set.
      result_of[i] = result_of[first];
      continue;
    }
    const KeyedNode& node = graph.nodes[i];
    KeyedNode& kept = out.nodes.emplace_back();
    kept.key = node.key;
    kept.inputs.reserve(node.inputs.size());
    for (const std::uint64_t p : node.inputs) kept.inputs.push_back(result_of[p]);
    kept.boundary = !is_operation_key(kept.key);
    result_of[i] = static_cast<std::uint32_t>(out.nodes.size() - 1);
  }
  out.outputs.reserve(graph.outputs.size());
  for (const std::uint64_t o : graph.outputs) {
    ensure(o < n, "keyed graph output names no node");
    out.outputs.push_back(result_of[o]);
  }
  return out;
}

}  // namespace

SaturationRun SaturationEngine::run_with_stats(const KeyedGraph& graph) const {
  const std::size_t n = graph.nodes.size();
  // Node ids are 32-bit, and the run may add one swapped copy per node.
  ensure(n < std::numeric_limits<std::uint32_t>::max() / 4 - 1024, "graph too large for the rewrite engine");

  using Clock = std::chrono::steady_clock;
  const Clock::time_point insert_start = Clock::now();
  egraph::EGraph eg;
  eg.set_interrupt(interrupt_);
  std::vector<egraph::ClassId> class_of = insert_graph(eg, graph, interrupt_);

  const Clock::time_point insert_end = Clock::now();
  egraph::RunLimits limits;
  limits.iteration_limit = iteration_limit_;
  limits.node_limit = 4 * n + 1024;
  limits.time_limit = std::chrono::seconds(5);
  SaturationRun result;
  result.report = egraph::Runner(limits).run(eg, rules_);

  const Clock::time_point readback_start = Clock::now();
  result.graph = read_back(eg, graph, std::move(class_of), result.report.classes, interrupt_);
  result.insert_time = insert_end - insert_start;
  result.readback_time = Clock::now() - readback_start;
  return result;
}

}  // namespace zorbant

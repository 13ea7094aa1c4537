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
  eg.reserve(n + n / 4 + 16, SymbolGraph::engine_input_room(slots));
  // The symbols and inputs are not needed once entered: the e-graph may
  // keep their buffers.
  return eg.add_in_order(std::move(graph.symbol), graph.input_begin, std::move(graph.inputs));
}

// One node per class, at the first position of the class, in position
// order, read from the e-graph itself: the e-node a position was entered as
// has the position's symbol, and its children are the classes of the
// position's inputs. So the keyed graph can go once it is entered, and
// the e-graph needs only its nodes and classes here.
//
// One pass in position order does it all. A class's word, kept by the
// e-graph in the class's own record so that finding a class and reading
// its word touch one line, is unset until the first position of the class
// places its node, and holds that node's result position from then on.
// The inputs' classes all hold one by then, since every input comes
// earlier than its node. Each position's result position is kept, so the
// outputs read it without finding their classes again.
//
// When every position was entered as an e-node of its own, position p is
// e-node p, so the result of an input (or of a child repaired to a class
// whose id is an earlier position) is already kept at its own index: read
// there, it needs neither the union-find nor the class's record, which
// for an input far back are two misses in a table far larger than a
// position's result.
//
// Everything is written over buffers in use already, where buffers of
// their own would be fresh pages the system zeroes first: the result
// positions over the e-nodes the positions were entered as, each after it
// was read; the kept inputs over the e-graph's child array, since the kept
// e-nodes are new ones, in id order, whose children come in that order,
// so the inputs kept so far never outnumber the slots read so far; and the
// outputs over their own.
SymbolGraph read_back(egraph::EGraph& eg, std::vector<egraph::ClassId> enode_of, bool enode_is_position,
                      std::vector<std::uint32_t> outputs, Interrupt* interrupt) {
  constexpr std::size_t kAhead = 2 * egraph::kPrefetchDistance;
  const std::size_t n = enode_of.size();
  std::uint32_t* const result_of = enode_of.data();
  std::vector<egraph::ClassId> slots = eg.take_child_array();
  const auto children = [&](egraph::ENodeId e) {
    const auto range = eg.child_slots(e);
    return std::span<const egraph::ClassId>(slots.data() + range.begin, range.end - range.begin);
  };
  SymbolGraph out;
  // Only reserved: pages past what is written are never touched.
  out.reserve(n, 0);
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt(interrupt);
    // A position's class is usually its e-node's parent, and its inputs'
    // classes are far back: fetch their records ahead, once the e-node's
    // own record, which names them, is in (it is the next one in order
    // most of the time, but the prefetcher does not run that far ahead).
    if (i + 4 * kAhead < n) eg.prefetch_node(enode_of[i + 4 * kAhead]);
    if (i + kAhead < n) {
      const egraph::ENodeId ahead = enode_of[i + kAhead];
      eg.prefetch_parent(ahead);
      for (const egraph::ClassId c : children(ahead)) {
        if (enode_is_position && c < i) {
          prefetch_line(&result_of[c]);
        } else {
          eg.prefetch_node(c);
        }
      }
    }
    const egraph::ENodeId e = enode_of[i];
    const egraph::ClassId c = eg.find(e);
    std::uint32_t result = eg.class_word(c);
    if (result == kNone) {
      for (const egraph::ClassId child : children(e)) {
        slots[written++] = enode_is_position && child < i ? result_of[child] : eg.class_word(eg.find(child));
      }
      result = static_cast<std::uint32_t>(out.size());
      out.symbol.push_back(eg.symbol(e));
      out.input_begin.push_back(static_cast<std::uint32_t>(written));
      eg.set_class_word(c, result);
    }
    result_of[i] = result;
  }
  slots.resize(written);
  out.inputs = std::move(slots);
  for (std::uint32_t& o : outputs) {
    ensure(o < n, "keyed graph output names no node");
    o = result_of[o];
  }
  out.outputs = std::move(outputs);
  return out;
}

}  // namespace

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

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
// One word per class serves twice, kept by the e-graph in the class's own
// record so that finding a class and reading its word touch one line: the
// first pass records each class's first position, and the second, once it
// has placed that position, replaces it with the result position. A later
// position of the class never equals that result position, which is at
// most the first one, and the inputs' classes all come earlier, so they
// hold result positions.
//
// Each position's class is found once, in the first pass, and kept with a
// mark for the first position of its class: the second pass and the
// outputs (with every id an output, one per position) then read it in
// position order instead of finding it again through the union-find.
//
// When every position was entered as an e-node of its own (position i as
// e-node i), the classes are written over the e-nodes' buffer, each after
// it was read, the kept inputs over the e-graph's child array (the kept
// e-nodes' children come in id order, and the inputs kept so far never
// outnumber the slots read so far), and the outputs over theirs: pages in
// use already, where buffers of their own would be fresh ones the system
// zeroes first.
SymbolGraph read_back(egraph::EGraph& eg, std::vector<egraph::ClassId> enode_of, bool identity,
                      std::vector<std::uint32_t> outputs, Interrupt* interrupt) {
  // Class ids stay below 2^31, which leaves the top bit for the mark.
  constexpr std::uint32_t kFirst = std::uint32_t{1} << 31;
  constexpr std::size_t kAhead = 2 * egraph::kPrefetchDistance;
  const std::size_t n = enode_of.size();
  const auto enode = [&](std::size_t i) { return identity ? static_cast<egraph::ENodeId>(i) : enode_of[i]; };
  // Every entry is written by the first pass before it is read.
  std::unique_ptr<std::uint32_t[]> own_class_of;
  if (!identity) own_class_of = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  std::uint32_t* const class_of = identity ? enode_of.data() : own_class_of.get();
  std::size_t count = 0;
  std::size_t kept_slots = 0;
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt(interrupt);
    // A position's class is usually its e-node's parent, far away.
    if (i + kAhead < n) eg.prefetch_parent(enode(i + kAhead));
    const egraph::ClassId c = eg.find(enode(i));
    if (eg.class_word(c) != kNone) {
      class_of[i] = c;
      continue;
    }
    eg.set_class_word(c, static_cast<std::uint32_t>(i));
    class_of[i] = c | kFirst;
    kept_slots += eg.arity(enode(i));
    ++count;
  }
  SymbolGraph out;
  out.reserve(count, identity ? 0 : kept_slots);
  std::vector<egraph::ClassId> slots;
  if (identity) slots = eg.take_child_array();
  std::size_t written = 0;
  const auto children = [&](egraph::ENodeId e) {
    if (!identity) return eg.children(e);
    const auto range = eg.child_slots(e);
    return std::span<const egraph::ClassId>(slots.data() + range.begin, range.end - range.begin);
  };
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt(interrupt);
    // The inputs' classes are far back: fetch their records ahead.
    if (i + kAhead < n && (class_of[i + kAhead] & kFirst) != 0) {
      for (const egraph::ClassId c : children(enode(i + kAhead))) eg.prefetch_node(c);
    }
    if ((class_of[i] & kFirst) == 0) continue;
    const egraph::ENodeId e = enode(i);
    if (identity) {
      for (const egraph::ClassId c : children(e)) slots[written++] = eg.class_word(eg.find(c));
      out.symbol.push_back(eg.symbol(e));
      out.input_begin.push_back(static_cast<std::uint32_t>(written));
    } else {
      for (const egraph::ClassId c : children(e)) out.inputs.push_back(eg.class_word(eg.find(c)));
      out.close_node(eg.symbol(e));
    }
    eg.set_class_word(class_of[i] & ~kFirst, static_cast<std::uint32_t>(out.size() - 1));
  }
  if (identity) {
    slots.resize(written);
    out.inputs = std::move(slots);
  }
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    if (k + kAhead < outputs.size() && outputs[k + kAhead] < n) eg.prefetch_node(class_of[outputs[k + kAhead]] & ~kFirst);
    const std::uint32_t o = outputs[k];
    ensure(o < n, "keyed graph output names no node");
    outputs[k] = eg.class_word(class_of[o] & ~kFirst);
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
  // Into an empty e-graph, as many e-nodes as positions means each position
  // was entered as an e-node of its own, in order.
  const bool identity = eg->node_count() == n;
  // From here on the e-graph holds all of it but the outputs.
  std::vector<std::uint32_t> outputs = std::move(graph.outputs);
  graph = {};

  const Clock::time_point insert_end = Clock::now();
  egraph::RunLimits limits;
  limits.iteration_limit = iteration_limit_;
  limits.node_limit = 4 * n + 1024;
  limits.time_limit = std::chrono::seconds(5);
  const egraph::RunReport report = egraph::Runner(limits).run(*eg, rules_);

  const Clock::time_point readback_start = Clock::now();
  // With congruence restored, two first nodes with one symbol and inputs in
  // the same classes would be in one class, so no two kept nodes are equal.
  const bool congruence_closed = eg->is_clean();
  eg->release_all_but_nodes_and_classes();
  SymbolGraph answer = read_back(*eg, std::move(enode_of), identity, std::move(outputs), interrupt_);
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

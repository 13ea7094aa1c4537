/*
 * Runs the saturation engine on small hand-written graphs, on thousands of random ones and on one
 * large graph, and checks the result graph, the stop reason or the rule history. A graph is a list
 * of keyed nodes whose inputs and outputs are positions in that list, inputs pointing to earlier
 * nodes. The expected form keeps the earliest node of each class and renumbers the positions. For
 * random graphs a slow union-find closure works out that form independently, and a last test calls
 * the read-back step on a hand-built e-graph.
 */
#include "optimizer/engine/saturation_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "optimizer/engine/read_back.hpp"
#include "optimizer/keys/keys.hpp"
#include "optimizer/keys/rule_keys.hpp"
#include "store/errors.hpp"

namespace zorbant {
namespace {

// The digits after f are the bits of an IEEE double, so these four keys add 0.0 or multiply by
// 1.0, once for each side value.
constexpr const char* kId0 = "op|add|scalar=f0000000000000000;side=sr";
constexpr const char* kId1 = "op|add|scalar=f0000000000000000;side=sl";
constexpr const char* kId2 = "op|mul|scalar=f3ff0000000000000;side=sr";
constexpr const char* kId3 = "op|mul|scalar=f3ff0000000000000;side=sl";

bool boundary_of(const std::string& key) { return !is_operation_key(key); }

// The flag is worked out before the key is moved: braces evaluate left to right, so a call inside
// them would see a moved-from key.
KeyedNode N(std::string key, std::vector<std::uint64_t> inputs = {}) {
  const bool boundary = boundary_of(key);
  return KeyedNode{std::move(key), std::move(inputs), boundary};
}

std::string show(const KeyedGraph& g) {
  std::string s;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    s += std::to_string(i) + ": " + g.nodes[i].key + (g.nodes[i].boundary ? " [b]" : "") + " (";
    for (const auto p : g.nodes[i].inputs) s += std::to_string(p) + " ";
    s += ")\n";
  }
  s += "outputs:";
  for (const auto o : g.outputs) s += " " + std::to_string(o);
  return s;
}

TEST(SaturationEngine, HasTheTwelveRulesInOrder) {
  const SaturationEngine engine;
  EXPECT_EQ(engine.iteration_limit(), 12u);
  // The order matters beyond this test: the backoff test reads commute-add's history as rules[0].
  const std::vector<std::array<std::string, 3>> expected = {
      {"commute-add", "(op|add ?a ?b)", "(op|add ?b ?a)"},
      {"commute-mul", "(op|mul ?a ?b)", "(op|mul ?b ?a)"},
      {"commute-and", "(op|and ?a ?b)", "(op|and ?b ?a)"},
      {"commute-or", "(op|or ?a ?b)", "(op|or ?b ?a)"},
      {"commute-eq", "(op|eq ?a ?b)", "(op|eq ?b ?a)"},
      {"commute-ne", "(op|ne ?a ?b)", "(op|ne ?b ?a)"},
      {"commute-maximum", "(op|maximum ?a ?b)", "(op|maximum ?b ?a)"},
      {"commute-minimum", "(op|minimum ?a ?b)", "(op|minimum ?b ?a)"},
      {"identity-0", std::string("(") + kId0 + " ?x)", "?x"},
      {"identity-1", std::string("(") + kId1 + " ?x)", "?x"},
      {"identity-2", std::string("(") + kId2 + " ?x)", "?x"},
      {"identity-3", std::string("(") + kId3 + " ?x)", "?x"},
  };
  // A fatal check, since the loop below indexes the engine's rules by the expected count.
  ASSERT_EQ(engine.rules().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(engine.rules()[i].name(), expected[i][0]);
    EXPECT_EQ(engine.rules()[i].left().to_string(), expected[i][1]);
    EXPECT_EQ(engine.rules()[i].right().to_string(), expected[i][2]);
  }
}

struct EngineCase {
  const char* label;
  KeyedGraph in;
  KeyedGraph out;
};

// Positions shift when a node is dropped. In the congruence case nodes 3 and 4 are one class, kept
// at 3, so nodes 5 and 6 are the same mul over (3, 2); it moves to position 4 and outputs {5, 6}
// become {4, 4}. In the boundary case red|sum over (1, 0) and over (0, 1) merge only because both
// inputs are the same x, which leaves (0, 0).
std::vector<EngineCase> engine_cases() {
  const KeyedNode x = N("src|x"), y = N("src|y"), z = N("src|z");
  return {
      {"empty graph", {}, {}},
      {"swapped inputs merge into the first node",
       {{x, y, N("op|add", {0, 1}), N("op|add", {1, 0})}, {3, 2}},
       {{x, y, N("op|add", {0, 1})}, {2, 2}}},
      {"first node keeps its input order",
       {{x, y, N("op|maximum", {1, 0}), N("op|maximum", {0, 1})}, {3}},
       {{x, y, N("op|maximum", {1, 0})}, {2}}},
      {"non-commutative names stay apart",
       {{x, y, N("op|sub", {0, 1}), N("op|sub", {1, 0})}, {2, 3}},
       {{x, y, N("op|sub", {0, 1}), N("op|sub", {1, 0})}, {2, 3}}},
      {"three inputs stay apart",
       {{x, y, z, N("op|add", {0, 1, 2}), N("op|add", {2, 1, 0})}, {3, 4}},
       {{x, y, z, N("op|add", {0, 1, 2}), N("op|add", {2, 1, 0})}, {3, 4}}},
      {"keys with parameters stay apart",
       {{x, y, N("op|add|k=i1", {0, 1}), N("op|add|k=i1", {1, 0})}, {2, 3}},
       {{x, y, N("op|add|k=i1", {0, 1}), N("op|add|k=i1", {1, 0})}, {2, 3}}},
      {"congruence through merged children",
       {{x, y, z, N("op|add", {0, 1}), N("op|add", {1, 0}), N("op|mul", {3, 2}), N("op|mul", {4, 2})}, {5, 6}},
       {{x, y, z, N("op|add", {0, 1}), N("op|mul", {3, 2})}, {4, 4}}},
      {"commutation over a merged child",
       {{x, y, N("op|add", {0, 1}), N("op|add", {1, 0}), N("op|mul", {0, 2}), N("op|mul", {3, 0})}, {4, 5}},
       {{x, y, N("op|add", {0, 1}), N("op|mul", {0, 2})}, {3, 3}}},
      {"identity disappears into its input",
       {{x, N(kId0, {0}), N("op|relu", {1})}, {1, 2}},
       {{x, N("op|relu", {0})}, {0, 1}}},
      {"identity with two inputs is an ordinary node",
       {{x, y, N(kId0, {0, 1})}, {2}},
       {{x, y, N(kId0, {0, 1})}, {2}}},
      {"identity chains collapse to the first non-identity node",
       {{x, N("op|exp", {0}), N(kId0, {1}), N(kId1, {2}), N(kId2, {3}), N(kId3, {4}), N("op|f", {5})}, {5, 6, 2}},
       {{x, N("op|exp", {0}), N("op|f", {1})}, {1, 2, 1}}},
      {"negative zero and integer zero are not identities",
       {{x, N("op|add|scalar=f8000000000000000;side=sr", {0}), N("op|add|scalar=i0;side=sr", {0}),
         N("op|mul|scalar=f3ff0000000000000;side=sr;z=btrue", {0})},
        {1, 2, 3}},
       {{x, N("op|add|scalar=f8000000000000000;side=sr", {0}), N("op|add|scalar=i0;side=sr", {0}),
         N("op|mul|scalar=f3ff0000000000000;side=sr;z=btrue", {0})},
        {1, 2, 3}}},
      {"duplicate outputs keep one entry each",
       {{x, y, N("op|add", {0, 1}), N("op|add", {1, 0})}, {2, 2, 3, 0, 3}},
       {{x, y, N("op|add", {0, 1})}, {2, 2, 2, 0, 2}}},
      {"boundary kinds merge only by congruence",
       {{x, x, N("red|sum", {0}), N("red|sum", {1}), N("red|sum", {1, 0}), N("red|sum", {0, 1}), N("exch", {0}),
         N("ext|m|h|fw|1|io|-", {2}), N("stage|2", {3})},
        {4, 5, 6, 7, 8}},
       {{x, N("red|sum", {0}), N("red|sum", {0, 0}), N("exch", {0}), N("ext|m|h|fw|1|io|-", {1}),
         N("stage|2", {1})},
        {2, 2, 3, 4, 5}}},
      {"identity over a boundary node",
       {{x, N("red|r", {0}), N(kId2, {1}), N("op|f", {2})}, {3}},
       {{x, N("red|r", {0}), N("op|f", {1})}, {2}}},
      {"identity inside a commutative node",
       {{x, y, N(kId1, {0}), N("op|add", {2, 1}), N("op|add", {1, 0})}, {3, 4}},
       {{x, y, N("op|add", {0, 1})}, {2, 2}}},
  };
}

TEST(SaturationEngine, EdgeCases) {
  const SaturationEngine engine;
  for (const EngineCase& c : engine_cases()) {
    const SaturationRun run = engine.run_with_stats(c.in);
    EXPECT_EQ(run.graph, c.out) << c.label << "\n--- got\n" << show(run.graph) << "\n--- expected\n" << show(c.out);
    // Without this, a run cut off by a limit could pass whenever its partial result happened to
    // match.
    EXPECT_EQ(run.report.stop, egraph::StopReason::Saturated) << c.label;
    EXPECT_EQ(engine.run(c.in), run.graph) << c.label;
  }
}

TEST(SaturationEngine, BoundaryComesFromTheKey) {
  // Each flag given is the opposite of what the key implies, so an engine that copied flags would
  // fail all four checks. A bare "op" without the bar and an empty key both count as boundary.
  KeyedGraph in{{KeyedNode{"src|x", {}, false}, KeyedNode{"op|f", {0}, true}, KeyedNode{"op", {1}, false},
                 KeyedNode{"", {2}, false}},
                {3}};
  const KeyedGraph out = SaturationEngine().run(in);
  ASSERT_EQ(out.nodes.size(), 4u);
  EXPECT_TRUE(out.nodes[0].boundary);
  EXPECT_FALSE(out.nodes[1].boundary);
  EXPECT_TRUE(out.nodes[2].boundary);
  EXPECT_TRUE(out.nodes[3].boundary);
}

TEST(SaturationEngine, ViolatedPreconditionsAreInternalErrors) {
  const SaturationEngine engine;
  // Node 1 names itself as input, and an input must be an earlier node. The next line asks for
  // output 1 of a graph that has only position 0.
  EXPECT_THROW(engine.run(KeyedGraph{{N("src|x"), N("op|f", {1})}, {}}), InternalError);
  EXPECT_THROW(engine.run(KeyedGraph{{N("src|x")}, {1}}), InternalError);
}

// ---------------------------------------------------------------- brute force

// The closure the engine must reach at saturation, computed naively: the
// nodes plus one swapped copy of every commutative binary node, a
// union-find over them, the commutation and identity facts, and congruence
// iterated to a fixpoint. The result graph is then built from the
// partition exactly as the engine's contract describes.
KeyedGraph brute_force(const KeyedGraph& g) {
  struct Term {
    std::string key;
    std::vector<std::uint64_t> inputs;
  };
  // terms and uf run in parallel: indices below n are node positions, and the swapped copies
  // follow from n on.
  std::vector<Term> terms;
  for (const KeyedNode& n : g.nodes) terms.push_back({n.key, n.inputs});
  const std::size_t n = g.nodes.size();
  std::vector<std::size_t> uf;
  for (std::size_t i = 0; i < n; ++i) uf.push_back(i);
  const auto root = [&uf](std::size_t i) {
    while (uf[i] != i) i = uf[i];
    return i;
  };
  // Returns whether two classes were really joined; the fixpoint loop below relies on this to know
  // when to stop.
  const auto unite = [&](std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    if (a == b) return false;
    uf[std::max(a, b)] = std::min(a, b);
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const KeyedNode& node = g.nodes[i];
    // The prefix test comes before substr, which would throw on a key shorter than three
    // characters. All that follows the bar is looked up, so op|add|k=i1 asks about "add|k=i1", not
    // "add".
    const bool commutative = node.inputs.size() == 2 && node.key.rfind("op|", 0) == 0 &&
                             is_commutative_op_name(std::string_view(node.key).substr(3));
    if (commutative) {
      terms.push_back({node.key, {node.inputs[1], node.inputs[0]}});
      // uf must grow along with terms before unite follows the new index.
      uf.push_back(uf.size());
      unite(i, terms.size() - 1);
    }
    // Inputs are earlier nodes, so an identity node always joins a smaller position and is never
    // the root of its class.
    if (node.inputs.size() == 1 && is_identity_key(node.key)) unite(i, node.inputs[0]);
  }
  // A join can make two terms equal that were already compared in this pass, so passes repeat
  // until one joins nothing. It ends because each join removes one root.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t a = 0; a < terms.size(); ++a) {
      for (std::size_t b = 0; b < a; ++b) {
        if (terms[a].key != terms[b].key || terms[a].inputs.size() != terms[b].inputs.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < terms[a].inputs.size(); ++k) {
          // Inputs are compared by class, not by position, which is what carries a merge of
          // children up to their users.
          same &= root(terms[a].inputs[k]) == root(terms[b].inputs[k]);
        }
        if (same && unite(a, b)) changed = true;
      }
    }
  }
  // Every class with a position in it has its smallest position as root,
  // since unite keeps the smaller root and positions come first.
  KeyedGraph out;
  std::vector<std::uint64_t> result_of(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // Only the first node of a class is kept, with its own input order: add(1, 0) followed by
    // add(0, 1) leaves add(1, 0).
    if (root(i) != i) continue;
    KeyedNode kept{g.nodes[i].key, {}, boundary_of(g.nodes[i].key)};
    // result_of is filled in for roots alone, hence the root call. The entry is already set, since
    // root(p) <= p < i.
    for (const auto p : g.nodes[i].inputs) kept.inputs.push_back(result_of[root(p)]);
    result_of[i] = out.nodes.size();
    out.nodes.push_back(std::move(kept));
  }
  for (const auto o : g.outputs) out.outputs.push_back(result_of[root(o)]);
  return out;
}

KeyedGraph random_graph(std::mt19937_64& rng) {
  const std::vector<std::string> leaves = {"src|a", "src|b", "exch"};
  const std::vector<std::string> ops = {"op|add",
                                        "op|mul",
                                        "op|maximum",
                                        "op|sub",
                                        "red|sum",
                                        kId0,
                                        kId1,
                                        kId2,
                                        kId3,
                                        "op|add|scalar=f8000000000000000;side=sr",
                                        "op|add|scalar=i0;side=sr"};
  KeyedGraph g;
  const std::size_t n = 1 + rng() % 14;
  for (std::size_t i = 0; i < n; ++i) {
    // The first two nodes are always leaves, so i is at least 2 when inputs are drawn below. With
    // three leaf keys, repeated leaves are common, which gives congruence something to merge.
    if (i < 2 || rng() % 4 == 0) {
      g.nodes.push_back(N(leaves[rng() % leaves.size()]));
      continue;
    }
    const std::string& key = ops[rng() % ops.size()];
    // Mostly the arity the rules look for, sometimes another one.
    std::size_t arity = is_identity_key(key) ? 1 : 2;
    // One time in five the arity is drawn from 0 to 3, so identity and commutative keys also
    // appear where their rules must not match.
    if (rng() % 5 == 0) arity = rng() % 4;
    std::vector<std::uint64_t> inputs;
    // Drawing below i keeps inputs pointing backwards, as the engine requires; the same input may
    // be drawn twice.
    for (std::size_t k = 0; k < arity; ++k) inputs.push_back(rng() % i);
    g.nodes.push_back(N(key, std::move(inputs)));
  }
  // Zero to four outputs, repeats allowed; the count is drawn once, when the loop starts.
  for (std::size_t k = rng() % 5; k > 0; --k) g.outputs.push_back(rng() % n);
  return g;
}

// Graphs whose nodes all differ are read back by position (an e-node per
// position), the others through the classes alone: both must be covered.
TEST(SaturationEngine, SaturationReachesExactlyTheBruteForceClosure) {
  const SaturationEngine engine;
  // The seed is fixed and the draws use plain remainders, so a failing round number comes back on
  // the next run.
  std::mt19937_64 rng(20261215);
  int all_distinct = 0;
  for (int round = 0; round < 3000; ++round) {
    const KeyedGraph g = random_graph(rng);
    std::set<std::pair<std::string, std::vector<std::uint64_t>>> contents;
    for (const KeyedNode& node : g.nodes) contents.emplace(node.key, node.inputs);
    // The set drops repeated pairs of key and inputs, so equal sizes mean that no two nodes are
    // alike as written.
    all_distinct += contents.size() == g.nodes.size() ? 1 : 0;
    const SaturationRun run = engine.run_with_stats(g);
    // The brute-force closure is complete, so the comparison is fair only for a run that
    // saturated.
    ASSERT_EQ(run.report.stop, egraph::StopReason::Saturated) << show(g);
    const KeyedGraph expected = brute_force(g);
    ASSERT_EQ(run.graph, expected) << "round " << round << "\n--- input\n"
                                   << show(g) << "\n--- got\n"
                                   << show(run.graph) << "\n--- expected\n"
                                   << show(expected);
  }
  // Together the two bounds make sure each way of reading back was met in more than 300 of the
  // 3,000 rounds.
  EXPECT_GT(all_distinct, 300);
  EXPECT_LT(all_distinct, 2700);
}

TEST(SaturationEngine, BackoffSuspendsABusyRuleAndStillSaturates) {
  // 1,600 add nodes, 100 of them swapped duplicates: commute-add has more
  // than 1,000 matches in the first iteration and is suspended; nothing
  // else merges, so it is resumed in the next iteration with a limit of
  // 2,000, and the run saturates.
  KeyedGraph g;
  for (int i = 0; i < 60; ++i) g.nodes.push_back(N("src|s" + std::to_string(i)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  // Sixty sources give 60 * 59 / 2 = 1,770 pairs with a < b, enough to reach the cap of 1,500.
  // Since a < b, no pair is the swap of another.
  for (std::uint64_t a = 0; a < 60 && pairs.size() < 1500; ++a) {
    for (std::uint64_t b = a + 1; b < 60 && pairs.size() < 1500; ++b) pairs.emplace_back(a, b);
  }
  for (const auto& [a, b] : pairs) g.nodes.push_back(N("op|add", {a, b}));
  // Pair k sits at position 60 + k and its swapped copy at 1560 + k.
  for (std::size_t k = 0; k < 100; ++k) g.nodes.push_back(N("op|add", {pairs[k].second, pairs[k].first}));
  // These are pair 0, its swapped copy at 1560, and the copy of pair 99 at 1659. After merging,
  // the copies fall back to 60 and 159.
  g.outputs = {60, 60 + 1500, 60 + 1599};

  const SaturationRun run = SaturationEngine().run_with_stats(g);
  const auto& history = run.report.history;
  EXPECT_EQ(run.report.stop, egraph::StopReason::Saturated);
  ASSERT_GE(history.size(), 2u);
  // A suspended rule has been searched but not applied, so no swap is merged until the second
  // iteration.
  EXPECT_TRUE(history[0].rules[0].searched && history[0].rules[0].suspended);
  EXPECT_GT(history[0].rules[0].matches, 1000u);
  EXPECT_FALSE(history[0].rules[0].applied);
  EXPECT_TRUE(history[1].rules[0].applied);
  EXPECT_EQ(run.graph.nodes.size(), 60u + 1500u);
  EXPECT_EQ(run.graph.outputs, (std::vector<std::uint64_t>{60, 60, 60 + 99}));
}

TEST(SaturationEngine, RunsAreReproducible) {
  const SaturationEngine engine;
  std::mt19937_64 rng(99);
  for (int round = 0; round < 50; ++round) {
    const KeyedGraph g = random_graph(rng);
    // Both runs use one engine, so state left over from the first would show up as a difference in
    // the second.
    EXPECT_EQ(engine.run(g), engine.run(g));
  }
}

// Reading back writes the kept inputs over the child slots as it reads
// them, which holds only while each kept e-node's slots lie past what is
// written: read out of id order here, so that the second kept node's slot
// was overwritten by the first's input. The checked build refuses it.
TEST(ReadBack, RefusesToWriteOverChildSlotsNotYetRead) {
  egraph::EGraph eg;
  const std::vector<egraph::ClassId> none;
  const egraph::ClassId x = eg.add("src|x", none);
  const std::vector<egraph::ClassId> of_x{x};
  const egraph::ClassId f = eg.add("op|f", of_x);
  const egraph::ClassId g = eg.add("op|g", of_x);
  eg.release_all_but_nodes_and_classes();
  // f was added before g, so {x, g, f} lists the kept nodes out of the order in which they entered
  // the e-graph.
  EXPECT_THROW(read_back(eg, {x, g, f}, false, {2}, nullptr), InternalError);
}

}  // namespace
}  // namespace zorbant

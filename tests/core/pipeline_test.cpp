/*
 * Checks graph reduction end to end, first on plain node lists and then on whole stores. A
 * reduction walks back from the outputs, renumbers what it reaches, hands the engine a graph of
 * string keys, merges what comes back equal and fuses the remaining ops into stages, while the
 * other nodes stay as boundary nodes. Many cases use an engine that records the graph it was
 * given, so both the hand-over and the final nodes can be compared; others swap in an engine with
 * a chosen answer. The store tests add marks, locking and reports around the same path, and the
 * last test stops it at successive interrupt checks.
 */
#include "optimizer/mod/pipeline.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/mod/reduced_store.hpp"
#include "reduction_test_util.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace zorbant {
namespace {

using namespace zorbant::testing;

// Filled by position, so the field order is part of every expectation. In {6, 6, 4, 1, 3, 2}, six
// nodes go in and are all reached, four remain after merging, and one new stage plus two boundary
// nodes make the three reduced nodes.
struct Counts {
  std::uint64_t input, reachable, canonical, stages, reduced, boundary;
};

void expect_counts(const ReductionResult& r, Counts c) {
  EXPECT_EQ(r.report.input_nodes, c.input);
  EXPECT_EQ(r.report.reachable_nodes, c.reachable);
  EXPECT_EQ(r.report.canonical_nodes, c.canonical);
  EXPECT_EQ(r.report.stages, c.stages);
  EXPECT_EQ(r.report.reduced_nodes, c.reduced);
  EXPECT_EQ(r.report.boundary_nodes, c.boundary);
  // Ties the reported count to the list itself, so a report that drifts from the nodes fails even
  // when its numbers look right.
  EXPECT_EQ(r.nodes.size(), r.report.reduced_nodes);
}

// The size check must come first, since the loop indexes both lists by the length of `want`. A
// failed ASSERT leaves only this helper; the calling test runs on.
void expect_nodes(const std::vector<Node>& got, const std::vector<Node>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "node " << i;
}

// For tests that look only at the result: the engine is local, so what it recorded is gone on
// return. Tests that inspect the hand-over build their own engine and call reduce_graph directly.
ReductionResult reduce(const std::vector<Node>& nodes, const std::vector<NodeId>& outputs,
                       bool maximal = false) {
  const HashConsEngine engine;
  return reduce_graph(nodes, outputs, engine, maximal);
}

// ------------------------------------------------------------ pipeline

TEST(Pipeline, EmptyOutputsStillRunTheEngineOnce) {
  const std::vector<Node> g{src("a"), op("f", {0})};
  const HashConsEngine engine;
  const ReductionResult r = reduce_graph(g, {}, engine, false);
  // Two nodes are counted as input, yet nothing is reachable without an output, so all later
  // counts are zero. The engine is still called, with an empty graph.
  expect_counts(r, {2, 0, 0, 0, 0, 0});
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_TRUE(r.outputs.empty());
  ASSERT_EQ(engine.runs, 1);
  EXPECT_TRUE(engine.seen[0].nodes.empty());
}

// Ids 0, 2 and 4 survive and become 0, 1 and 2, keeping their relative order. The inputs {2, 0} of
// the last node therefore turn into {1, 0}, and the output listed twice stays listed twice.
TEST(Pipeline, DropsDeadNodesAndRenumbersInIdOrder) {
  // 0 a, 1 dead b, 2 f(a), 3 dead g(b), 4 r(f, a)
  const std::vector<Node> g{src("a"), src("b"), op("f", {0}), op("g", {1}), red("r", {2, 0})};
  const HashConsEngine engine;
  const ReductionResult r = reduce_graph(g, std::vector<NodeId>{4, 4}, engine, false);
  expect_counts(r, {5, 3, 3, 1, 3, 2});
  ASSERT_EQ(engine.runs, 1);
  const KeyedGraph& handed = engine.seen[0];
  // Each record holds a key, its renumbered inputs and the boundary flag, which is true for the
  // source and the reduction and false for the op.
  EXPECT_EQ(handed.nodes, (std::vector<KeyedNode>{{"src|a", {}, true}, {"op|f", {0}, false}, {"red|r", {1, 0}, true}}));
  EXPECT_EQ(handed.outputs, (std::vector<std::uint64_t>{2, 2}));
  expect_nodes(r.nodes, {src("a"), stage({0}, {member("op|f", {in(0)})}), red("r", {1, 0})});
  EXPECT_EQ(r.outputs, (std::vector<std::uint64_t>{2, 2}));
}

// Both "sum" nodes share a key but read different sources, so merging by key alone would lose one.
// With no ops there is nothing to fuse, and the graph comes back unchanged.
TEST(Pipeline, EqualKeysWithDifferentInputsStayApart) {
  const std::vector<Node> g{src("a"), src("b"), red("sum", {0}), red("sum", {1}), red("pair", {2, 3})};
  const ReductionResult r = reduce(g, {4});
  expect_counts(r, {5, 5, 5, 0, 5, 5});
  expect_nodes(r.nodes, g);
}

TEST(Pipeline, CanonicalisationMergesWhatTheEngineLeavesEqual) {
  // An engine that does nothing: two records with equal key and inputs must
  // still become one canonical node, and congruent users follow.
  class IdentityEngine : public RewriteEngine {
   public:
    KeyedGraph run(const KeyedGraph& g) const override { return g; }
  };
  const std::vector<Node> g{src("a"), op("f", {0}), op("f", {0}), op("g", {1}), op("g", {2}),
                            red("r", {3, 4})};
  const IdentityEngine engine;
  const ReductionResult r = reduce_graph(g, std::vector<NodeId>{5}, engine, false);
  // The two f nodes merge first, which gives both g nodes the same input, so they merge as well:
  // six nodes become four. Fusing f and g into one stage then leaves three, and the reduction
  // reads that stage twice.
  expect_counts(r, {6, 6, 4, 1, 3, 2});
  expect_nodes(r.nodes, {src("a"), stage({0}, {member("op|f", {in(0)}), member("op|g", {mem(0)})}),
                         red("r", {1, 1})});
}

TEST(Pipeline, ParametersReachTheMemberKeys) {
  const std::vector<Node> g{src("a"), op("scale", {0}, params({{"k", ParamValue::floating(2.0)}}))};
  const ReductionResult r = reduce(g, {1});
  ASSERT_EQ(r.nodes.size(), 2u);
  // The float is written as f and the sixteen hex digits of its IEEE 754 bits; 2.0 is
  // 4000000000000000. Keys built from the bits keep apart values that a rounded decimal text could
  // make equal.
  EXPECT_EQ(r.nodes[1].members().at(0).key, "op|scale|k=f4000000000000000");
}

TEST(Pipeline, DeepGraphsNeedNoDeepStack) {
  std::vector<Node> g{src("a")};
  // Each node reads the one before it, so a walk that recursed per input would nest 200000 calls
  // deep. These are boundary nodes, so none are fused and the source plus 200000 nodes remain.
  for (NodeId i = 1; i <= 200000; ++i) g.push_back(red("r", {i - 1}));
  const ReductionResult r = reduce(g, {200000});
  EXPECT_EQ(r.report.reduced_nodes, 200001u);
}

// ------------------------------------------------------------ boundary content

// Boundary nodes whose operation keys are equal but whose contents differ
// must each keep their own content; equal contents still merge.
struct ContentCase {
  std::string name;
  std::vector<Node> graph;  // the last node is the output
  std::vector<Node> reduced;
};

// The last field of this descriptor is absent and is written as "-" in the key. The next
// descriptor holds a real "-" there, so the two have the same key text but different contents.
const PayloadDescriptor kPlain = descriptor("m");
const PayloadDescriptor kDash = descriptor("m", "io", "-");
const PayloadDescriptor kDashSuffix = descriptor("m", "io", "-#2");  // a real key equal to a first suffix
const StageMember kF = member("op|f", {in(0)});
const StageMember kG = member("op|g", {in(0)});

// In each case `reduced` repeats `graph`: nothing may merge, vanish or move. The bar case shifts a
// separator between two fields, so that "m|h" with "h" and "m" with "h|h" both join to "m|h|h". In
// the case reached through its user, the reduction lists 3 before 2, yet the ids still follow the
// original order.
const std::vector<ContentCase> kContentCases = {
    {"stages_of_equal_size",
     {src("a"), stage({0}, {kF}), stage({0}, {kG}), red("r", {1, 2})},
     {src("a"), stage({0}, {kF}), stage({0}, {kG}), red("r", {1, 2})}},
    {"external_dash_against_absent",
     {src("a"), ext(kPlain, {0}), ext(kDash, {0}), red("r", {1, 2})},
     {src("a"), ext(kPlain, {0}), ext(kDash, {0}), red("r", {1, 2})}},
    {"external_bar_in_fields",
     {src("a"), ext(descriptor("m|h"), {0}), ext(PayloadDescriptor{"m", "h|h", "fw", "1", "io", {}}, {0}),
      red("r", {1, 2})},
     {src("a"), ext(descriptor("m|h"), {0}), ext(PayloadDescriptor{"m", "h|h", "fw", "1", "io", {}}, {0}),
      red("r", {1, 2})}},
    {"suffix_never_equals_a_real_key",
     {src("a"), ext(kPlain, {0}), ext(kDash, {0}), ext(kDashSuffix, {0}), red("r", {1, 2, 3})},
     {src("a"), ext(kPlain, {0}), ext(kDash, {0}), ext(kDashSuffix, {0}), red("r", {1, 2, 3})}},
    {"stage_reached_first_through_its_user",
     {src("a"), src("b"), stage({1}, {kG}), stage({0}, {kF}), red("r", {3, 2})},
     {src("a"), src("b"), stage({1}, {kG}), stage({0}, {kF}), red("r", {3, 2})}},
    {"equal_contents_with_different_inputs",
     {src("a"), src("b"), stage({0}, {kF}), stage({1}, {kF}), stage({0}, {kG}), red("r", {2, 3, 4})},
     {src("a"), src("b"), stage({0}, {kF}), stage({1}, {kF}), stage({0}, {kG}), red("r", {2, 3, 4})}},
};

class ContentTable : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ContentTable, BoundaryNodesKeepTheirOwnContent) {
  const ContentCase& c = GetParam();
  const HashConsEngine engine;
  // The output is the last node, and every case has its closing reduction there, so the whole
  // graph is reachable.
  const ReductionResult r = reduce_graph(c.graph, std::vector<NodeId>{c.graph.size() - 1}, engine, false);
  expect_nodes(r.nodes, c.reduced);
  EXPECT_EQ(r.report.canonical_nodes, c.reduced.size());
  EXPECT_EQ(r.report.stages, 0u);  // pre-existing Stage nodes are boundary nodes
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentTable, ::testing::ValuesIn(kContentCases),
                         [](const auto& info) { return info.param.name; });

// Pins the key texts when nothing collides: no suffix is added, and a stage shows just its number
// of members. That is why two one-member stages have equal keys and need telling apart by content.
TEST(Pipeline, SymbolsAreThePlainKeysWithoutCollisions) {
  const std::vector<Node> g{src("a"), ext(kPlain, {0}), stage({0}, {kF}), red("r", {1, 2})};
  const HashConsEngine engine;
  reduce_graph(g, std::vector<NodeId>{3}, engine, false);
  std::vector<std::string> keys;
  for (const KeyedNode& n : engine.seen.at(0).nodes) keys.push_back(n.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"src|a", "ext|m|h|fw|1|io|-", "stage|1", "red|r"}));
}

// A node with a name and no parameters takes its content from its kind and
// name id when read from a table; owning nodes take the general path. Both
// must give the engine the same keys: one name under several kinds, with
// and without parameters, and names repeated far apart.
TEST(Pipeline, NamedNodesWithoutParametersKeyAsTheGeneralPathDoes) {
  // With these parameters, nodes 4 and 5 repeat the name f under the op and reduction kinds, next
  // to nodes of the same kinds without parameters. A shortcut that went by name alone would give
  // them the wrong key.
  const ParamMap axis = params({{"axis", ParamValue::integer(0)}});
  const std::vector<Node> g{src("f"),         op("f", {0}),       red("f", {1}),          op("f", {0, 1}),
                            op("f", {2}, axis), red("f", {3}, axis), src("g"),             red("f", {4, 6}),
                            op("g", {6, 7}),    src("f#2"),          ext(kPlain, {9}),     op("f", {8, 10}),
                            red("r", {5, 7, 11})};
  Store store;
  for (const Node& n : g) ASSERT_TRUE(store.intern(n).has_value());
  // All nodes differ, so the store must hold as many as the list. Ids then equal list positions,
  // and the same output ids are valid for both reductions.
  ASSERT_EQ(store.node_count(), g.size());
  for (const bool maximal : {false, true}) {
    // One engine per source of nodes, so that each records exactly one graph and the two records
    // can be compared directly.
    const HashConsEngine from_nodes;
    const HashConsEngine from_table;
    const std::vector<NodeId> outputs{12, 7, 3};
    const ReductionResult a = reduce_graph(g, outputs, from_nodes, maximal);
    const ReductionResult b = reduce_graph(store.view(), outputs, from_table, maximal);
    ASSERT_EQ(from_nodes.seen.size(), 1u);
    ASSERT_EQ(from_table.seen.size(), 1u);
    EXPECT_EQ(from_table.seen[0].nodes, from_nodes.seen[0].nodes);
    EXPECT_EQ(from_table.seen[0].outputs, from_nodes.seen[0].outputs);
    expect_nodes(b.nodes, a.nodes);
    EXPECT_EQ(b.outputs, a.outputs);
    EXPECT_EQ(b.report, a.report);
  }
}

// The first content keeps the plain key. The second would take the suffix #2, but node 3 really
// has that key, so it gets #3 instead. Node 4 has the same content as node 2 and shares its symbol
// although its input differs, because a symbol stands for content and not for a node.
TEST(Pipeline, CollidingContentsGetSymbolsOfTheirOwn) {
  const std::vector<Node> g{src("a"), ext(kPlain, {0}), ext(kDash, {0}), ext(kDashSuffix, {0}),
                            ext(kDash, {1}), red("r", {1, 2, 3, 4})};
  const HashConsEngine engine;
  reduce_graph(g, std::vector<NodeId>{5}, engine, false);
  std::vector<std::string> keys;
  for (const KeyedNode& n : engine.seen.at(0).nodes) keys.push_back(n.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"src|a", "ext|m|h|fw|1|io|-", "ext|m|h|fw|1|io|-#3",
                                            "ext|m|h|fw|1|io|-#2", "ext|m|h|fw|1|io|-#3", "red|r"}));
}

// All 5000 stages have one member and the same input, so only their contents separate them. Each
// must get a symbol of its own and come back in its original place.
TEST(Pipeline, ManyStagesOfOneSizeStayApart) {
  std::vector<Node> g{src("a")};
  std::vector<NodeId> all;
  for (int i = 0; i < 5000; ++i) {
    all.push_back(g.size());
    g.push_back(stage({0}, {member("op|f" + std::to_string(i), {in(0)})}));
  }
  g.push_back(red("r", all));
  const ReductionResult r = reduce(g, {g.size() - 1});
  expect_nodes(r.nodes, g);
}

// With the real engine: rewriting makes inputs equal, and boundary nodes
// then merge exactly when their contents are equal too.
TEST(Pipeline, RewritingMergesBoundaryNodesOnlyWithEqualContent) {
  const ParamMap zero = params({{"scalar", ParamValue::floating(0.0)}, {"side", ParamValue::text("r")}});
  const std::vector<Node> g{
      src("a"), src("b"),
      op("add", {0, 1}),                  // 2
      op("add", {1, 0}),                  // 3: equal to 2 by commutation
      op("add", {3}, zero),               // 4: equal to 3 by the identity
      ext(kPlain, {2}),                   // 5
      ext(kDash, {3}),                    // 6: same key and, after rewriting, same input as 5
      ext(kPlain, {4}),                   // 7: same content and input as 5
      stage({2}, {kF}),                   // 8
      stage({4}, {kG}),                   // 9: same key and input as 8
      red("r", {5, 6, 7, 8, 9}),          // 10
  };
  const SaturationEngine engine;
  const ReductionResult r = reduce_graph(g, std::vector<NodeId>{10, 7, 4}, engine, false);
  // Nodes 2, 3 and 4 become one, and 7 then merges into 5, so three of the eleven nodes go and
  // eight remain. The one new stage holds the add; the two stages given in the graph count among
  // the seven boundary nodes.
  expect_counts(r, {11, 11, 8, 1, 8, 7});
  expect_nodes(r.nodes, {src("a"), src("b"), stage({0, 1}, {member("op|add", {in(0), in(1)})}), ext(kPlain, {2}),
                         ext(kDash, {2}), stage({2}, {kF}), stage({2}, {kG}), red("r", {3, 4, 3, 5, 6})});
  // Old 10 is the reduction at 7, old 7 has merged into the external node at 3, and old 4 has
  // become the add stage at 2. Outputs keep their list order through merging and renumbering.
  EXPECT_EQ(r.outputs, (std::vector<std::uint64_t>{7, 3, 2}));
}

// ------------------------------------------------------------ broken invariants

class ScriptedEngine : public RewriteEngine {
 public:
  explicit ScriptedEngine(KeyedGraph answer) : answer_(std::move(answer)) {}
  KeyedGraph run(const KeyedGraph&) const override { return answer_; }

 private:
  KeyedGraph answer_;
};

TEST(Pipeline, BrokenInvariantsAreInternalFailures) {
  const std::vector<Node> g{src("a"), op("f", {0})};
  const HashConsEngine fine;
  // The graph has ids 0 and 1, so output 2 lies just past its end. In the second graph node 1
  // reads itself, which breaks the rule that inputs come earlier.
  EXPECT_THROW(reduce_graph(g, std::vector<NodeId>{2}, fine, false), InternalError);
  const std::vector<Node> forward{src("a"), op("f", {1})};
  EXPECT_THROW(reduce_graph(forward, std::vector<NodeId>{1}, fine, false), InternalError);

  const std::vector<NodeId> out{1};
  // Each answer departs from the correct one, nodes {src|a, op|f} with output {1}, in a single
  // place, so each failure comes from one broken rule.
  const std::vector<KeyedGraph> bad_answers = {
      {{{"src|a", {}, true}, {"op|f", {0}, false}}, {}},                // an output lost
      {{{"src|a", {}, true}, {"op|f", {0}, false}}, {2}},               // output out of range
      {{{"src|a", {}, true}, {"op|f", {1}, false}}, {1}},               // self-use
      {{{"src|b", {}, true}, {"op|f", {0}, false}}, {1}},               // unknown boundary key
      {{{"src|a", {}, false}, {"op|f", {0}, false}}, {1}},              // boundary flag wrong
      {{{"src|a", {}, true}, {"op|f", {0}, true}}, {1}},                // boundary flag wrong
  };
  // The input graph is valid here, so the exception can only come from checking the engine's
  // answer.
  for (const KeyedGraph& answer : bad_answers) {
    const ScriptedEngine engine(answer);
    EXPECT_THROW(reduce_graph(g, out, engine, false), InternalError);
  }
}

// Reachability walks down a graph whose inputs keep their order, and
// searches one that breaks it; the failure is the one a search from the
// outputs meets, whichever way the graph was first walked.
TEST(Pipeline, OutOfOrderGraphsFailAtWhatASearchMeetsFirst) {
  // `text` is the part of the message that names the offending node or id, so a failure found at
  // another place does not pass.
  struct Case {
    std::vector<Node> nodes;
    std::vector<NodeId> outputs;
    std::string text;
  };
  // Where an input is both out of range and not earlier, the range failure is reported: node 0
  // reading id 5 in a graph of two nodes gives the message about id 5. In the last case output 2
  // is a sound source, so the search meets the fault only through output 3, at node 1.
  const std::vector<Case> cases = {
      {{src("a"), op("f", {0})}, {1, 2}, "reduction reaches only nodes of the graph, not id 2"},
      {{src("a"), op("f", {1})}, {1}, "node 1 uses only earlier nodes, not 1"},
      {{op("f", {2}), src("a"), op("g", {0})}, {2}, "node 0 uses only earlier nodes, not 2"},
      {{op("f", {5}), op("g", {0})}, {1}, "reduction reaches only nodes of the graph, not id 5"},
      {{src("a"), op("f", {0, 3}), src("b"), op("g", {1})}, {2, 3}, "node 1 uses only earlier nodes, not 3"},
  };
  const HashConsEngine fine;
  for (const Case& c : cases) {
    try {
      reduce_graph(c.nodes, c.outputs, fine, false);
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const InternalError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// ------------------------------------------------------------ reduced store

std::unique_ptr<Store> store_of(const std::vector<Node>& nodes, const std::vector<NodeId>& marks = {}) {
  auto s = std::make_unique<Store>();
  for (const Node& n : nodes) EXPECT_TRUE(s->intern(n).has_value());
  for (const NodeId m : marks) EXPECT_TRUE(s->mark_output(m).has_value());
  return s;
}

TEST(ReducedStore, OutputsAreCheckedInListOrderAgainstTheCopy) {
  const auto s = store_of({src("a"), op("f", {0})});
  const HashConsEngine engine;
  // Both 7 and 2 are outside a store of two nodes. The error must name 7, the first bad id in the
  // list, and not the smallest one; the engine is not run at all.
  const std::vector<NodeId> outputs{1, 7, 2};
  const auto r = reduce_outputs(*s, outputs, engine, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BadNodeId{7});
  EXPECT_EQ(engine.runs, 0);
}

TEST(ReducedStore, EmptyOutputListAndNoMarksGiveAnEmptyStore) {
  const auto s = store_of({src("a"), op("f", {0})}, {1});
  const HashConsEngine engine;
  // Node 1 is marked in this store, yet an explicit empty list means no outputs and does not fall
  // back on the marks.
  const auto explicit_empty = reduce_outputs(*s, {}, engine, false);
  const ReducedStore marked_none = reduce_marked(*store_of({src("a")}), engine, false);
  for (const ReducedStore* r : {&*explicit_empty, &marked_none}) {
    EXPECT_EQ(r->store->node_count(), 0u);
    EXPECT_TRUE(r->store->outputs().empty());
  }
  EXPECT_EQ(explicit_empty->report, (ReductionReport{2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(marked_none.report, (ReductionReport{1, 0, 0, 0, 0, 0}));
}

TEST(ReducedStore, RepeatedOutputsLeaveOneMarkInFirstAppearanceOrder) {
  const auto s = store_of({src("a"), src("b"), op("f", {0}), red("r", {1})});
  const HashConsEngine engine;
  const std::vector<NodeId> twice{3, 2, 3, 2};
  const std::vector<NodeId> once{3, 2};
  const auto a = reduce_outputs(*s, twice, engine, false);
  const auto b = reduce_outputs(*s, once, engine, false);
  // The list 3, 2, 3, 2 leaves marks 3 and 2, in order of first appearance and not of id. The
  // comparisons with the shorter list show that repeats change neither the nodes nor the report.
  EXPECT_EQ(a->store->outputs(), (std::vector<NodeId>{3, 2}));
  EXPECT_EQ(a->store->nodes(), b->store->nodes());
  EXPECT_EQ(a->store->outputs(), b->store->outputs());
  EXPECT_EQ(a->report, b->report);
}

TEST(ReducedStore, MarkedReductionUsesTheMarksAndLeavesTheSourceAlone) {
  const auto s = store_of({src("a"), src("dead"), op("f", {0}), red("r", {2})}, {3});
  const std::vector<Node> before = s->nodes();
  const HashConsEngine engine;
  ReducedStore r = reduce_marked(*s, engine, false);
  // The unused source is counted only as input: four nodes go in, and three are reached and kept.
  // The marked node 3 therefore ends up as id 2.
  EXPECT_EQ(r.report, (ReductionReport{4, 3, 3, 1, 3, 2}));
  EXPECT_EQ(r.store->outputs(), (std::vector<NodeId>{2}));
  // Independent stores: growing either shows nowhere else.
  ASSERT_TRUE(r.store->intern(src("late")).has_value());
  ASSERT_TRUE(s->intern(src("later")).has_value());
  EXPECT_EQ(r.store->node_count(), 4u);
  EXPECT_EQ(s->node_count(), 5u);
  const std::vector<Node> after = s->nodes();
  // Only the first four nodes are compared, because the fifth was added to the source after the
  // reduction.
  EXPECT_EQ(std::vector<Node>(after.begin(), after.begin() + 4), before);
  EXPECT_EQ(s->outputs(), (std::vector<NodeId>{3}));
}

TEST(ReducedStore, APoisonedStoreFailsBothReductions) {
  const auto s = store_of({src("a")});
  // An exception thrown inside the locked read poisons the store. Both ways of reducing must then
  // fail with the store's own message, before the engine runs.
  EXPECT_THROW(s->read_locked([](auto, auto) -> int { internal_failure("boom"); }), InternalError);
  const HashConsEngine engine;
  const std::vector<NodeId> outputs{0};
  for (int marked = 0; marked < 2; ++marked) {
    try {
      if (marked) {
        reduce_marked(*s, engine, false);
      } else {
        reduce_outputs(*s, outputs, engine, false);
      }
      ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("zorbant-core store mutex poisoned"));
    }
  }
  EXPECT_EQ(engine.runs, 0);
}

TEST(ReducedStore, FromReductionReusesIdsOfEqualNodes) {
  // The ids come out as 0, 1, 1, 2, 3, so input 2 of "u" becomes 1 and inputs {3, 1} of "v" become
  // {2, 1}. Outputs {4, 2, 1} map to 3, 1, 1, which leaves the marks 3 and 1.
  ReductionResult result;
  // Positions 1 and 2 are equal nodes, so 3 and 4 must be renumbered.
  result.nodes = {src("a"), red("r", {0}), red("r", {0}), red("u", {2}), red("v", {3, 1})};
  result.outputs = {4, 2, 1};
  result.report.input_nodes = 9;
  const ReducedStore r = from_reduction(result);
  expect_nodes(r.store->nodes(), {src("a"), red("r", {0}), red("u", {1}), red("v", {2, 1})});
  EXPECT_EQ(r.store->outputs(), (std::vector<NodeId>{3, 1}));
  // The report is carried over as given and not counted again from the nodes.
  EXPECT_EQ(r.report.input_nodes, 9u);
}

TEST(ReducedStore, FromReductionFailuresCarryTheirTexts) {
  // Returns an empty text when nothing is thrown, which matches neither expected prefix, so a
  // missing failure also fails the test.
  auto message_of = [](ReductionResult result) -> std::string {
    try {
      from_reduction(std::move(result));
    } catch (const InternalError& e) {
      return e.what();
    }
    return "";
  };
  ReductionResult forward;
  forward.nodes = {src("a"), red("r", {1})};
  EXPECT_TRUE(message_of(forward).starts_with("reduced graph references only earlier nodes"));
  ReductionResult bad_output;
  bad_output.nodes = {src("a")};
  bad_output.outputs = {1};
  EXPECT_TRUE(message_of(bad_output).starts_with("reduced output is valid"));
}

TEST(ReducedStore, ReducingTwiceIsDeterministicAndTimed) {
  const auto s = store_of({src("a"), src("b"), op("f", {0, 1}), op("g", {2}), red("r", {3, 0})}, {4});
  const HashConsEngine engine;
  ReductionTimings t;
  // The first run is timed and the third is not, so their equal results also show that taking
  // times does not alter the reduction.
  const ReducedStore a = reduce_marked(*s, engine, false, &t);
  const ReducedStore b = reduce_marked(*s, engine, true);
  const ReducedStore c = reduce_marked(*s, engine, false);
  EXPECT_EQ(a.store->nodes(), c.store->nodes());
  EXPECT_EQ(a.store->outputs(), c.store->outputs());
  EXPECT_EQ(a.report, c.report);
  EXPECT_EQ(b.report.stages, 1u);
  // Only the sums must be positive, so a single phase may be too short to register.
  EXPECT_GT(t.wall.engine + t.wall.keys + t.wall.build, 0u);
  EXPECT_GT(t.cpu.engine + t.cpu.keys + t.cpu.build, 0u);
}

// ---------------------------------------------------------------- interrupts

// An interrupt whose check counts its calls and throws on the `stop_at`-th.
struct CountingCheck {
  int calls = 0;
  int stop_at = 0;
  static void check(void* self) {
    // The interrupt passes its context back as an untyped pointer, so the cast must match the type
    // given when it was made. Counting happens before the comparison, so a `stop_at` of 0 matches
    // no call and never throws.
    auto& c = *static_cast<CountingCheck*>(self);
    if (++c.calls == c.stop_at) throw std::runtime_error("interrupted");
  }
};

// Each op reads the previous node and the source at id 0, and add and mul alternate. Every link
// has a new input, so none is equal to an earlier node, and marking the last one makes the whole
// chain reachable.
std::unique_ptr<Store> chain_store(int length) {
  auto s = std::make_unique<Store>();
  NodeId last = *s->intern(src("x"));
  for (int i = 0; i < length; ++i) last = *s->intern(Node::op(i % 2 ? "mul" : "add", {}, {last, 0}));
  EXPECT_TRUE(s->mark_output(last));
  return s;
}

TEST(Interrupt, IsCheckedBetweenEveryPhaseAndEndsTheReductionWhereItThrows) {
  const auto s = chain_store(2000);
  const std::vector<Node> before = s->nodes();
  CountingCheck never;
  Interrupt quiet(CountingCheck::check, &never);
  // The engine and the reduction share one interrupt, so a single counter covers the checks made
  // in both.
  const SaturationEngine engine(&quiet);
  const ReducedStore whole = reduce_marked(*s, engine, false, nullptr, &quiet);
  // After the copy, reachability, keys, the engine and canonicalisation,
  // within fusion, and before building the store, at the least.
  constexpr int kPhaseChecks = 7;
  ASSERT_GE(never.calls, kPhaseChecks);

  // Each round starts with a fresh counter and engine and stops one check later than the round
  // before. A count equal to `stop_at` shows that no further check was made after the throw.
  for (int stop_at = 1; stop_at <= kPhaseChecks; ++stop_at) {
    CountingCheck stopping{0, stop_at};
    Interrupt interrupt(CountingCheck::check, &stopping);
    const SaturationEngine interrupted_engine(&interrupt);
    EXPECT_THROW(reduce_marked(*s, interrupted_engine, false, nullptr, &interrupt), std::runtime_error);
    EXPECT_EQ(stopping.calls, stop_at);
  }
  // The store is only read, so it is as it was and reduces the same.
  expect_nodes(s->nodes(), before);
  // Runs without an interrupt. It would fail if one of the stopped runs had left the store
  // poisoned.
  const ReducedStore again = reduce_marked(*s, SaturationEngine(), false);
  EXPECT_EQ(again.store->nodes(), whole.store->nodes());
}

}  // namespace
}  // namespace zorbant

// The incremental reducer's fold, its failure handling and its lock.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "optimizer/incremental/guarded_reducer.hpp"
#include "optimizer/incremental/reducer_state.hpp"
#include "store/store.hpp"
#include "reduction_test_util.hpp"
#include "support.hpp"

namespace zorbant {
namespace {

using testing::params;

ParamMap scalar_side(ParamValue scalar, const char* side) {
  return params({{"scalar", std::move(scalar)}, {"side", ParamValue::text(side)}});
}

using testing::src;

NodeId add(Store& s, Node n) { return *s.intern(std::move(n)); }

std::vector<std::uint64_t> remap_of(const ReducerState& r) { return {r.remap().begin(), r.remap().end()}; }

// Fails the test if the pipeline ever reaches it.
class UnusedEngine : public RewriteEngine {
 public:
  KeyedGraph run(const KeyedGraph&) const override { internal_failure("engine must not run"); }
};

// ---------------------------------------------------------------- steps

TEST(ReducerState, StartsEmptyAndEmptyDeltasChangeNothing) {
  ReducerState r;
  Store s;
  EXPECT_EQ(*r.step(s), 0u);
  EXPECT_EQ(r.watermark(), 0u);
  EXPECT_EQ(r.total_work(), 0u);
  EXPECT_EQ(r.canonical_count(), 0u);

  add(s, src("x"));
  add(s, Node::op("f", {}, {0}));
  EXPECT_EQ(*r.step(s), 2u);
  EXPECT_EQ(*r.step(s), 0u);
  EXPECT_EQ(r.watermark(), 2u);
  EXPECT_EQ(r.total_work(), 2u);
  EXPECT_EQ(r.canonical_count(), 2u);
}

struct IdentityCase {
  const char* name;
  ParamMap params;
  bool identity;
};

std::vector<IdentityCase> identity_cases() {
  return {
      {"add", scalar_side(ParamValue::floating(0.0), "r"), true},
      {"add", scalar_side(ParamValue::floating(0.0), "l"), true},
      {"mul", scalar_side(ParamValue::floating(1.0), "r"), true},
      {"mul", scalar_side(ParamValue::floating(1.0), "l"), true},
      {"add", scalar_side(ParamValue::floating(-0.0), "r"), false},
      {"add", scalar_side(ParamValue::integer(0), "r"), false},
      {"add", scalar_side(ParamValue::floating(1.0), "r"), false},
      {"mul", scalar_side(ParamValue::floating(0.0), "l"), false},
      {"add", scalar_side(ParamValue::floating(0.0), "x"), false},
      {"sub", scalar_side(ParamValue::floating(0.0), "r"), false},
      {"add",
       params({{"scalar", ParamValue::floating(0.0)}, {"side", ParamValue::text("r")}, {"z", ParamValue::integer(1)}}),
       false},
      {"add", scalar_side(ParamValue::floating(std::numeric_limits<double>::quiet_NaN()), "r"), false},
      {"mul", scalar_side(ParamValue::floating(-1.0), "l"), false},
      {"mul", params({{"side", ParamValue::text("l")}, {"scalar", ParamValue::text("l")}}), false},
  };
}

TEST(ReducerState, OnlyTheFourIdentityKeysFoldIntoTheirInput) {
  for (const IdentityCase& c : identity_cases()) {
    SCOPED_TRACE(std::string(c.name) + " identity=" + (c.identity ? "yes" : "no"));
    Store s;
    add(s, src("x"));
    add(s, Node::op(c.name, c.params, {0}));
    ReducerState r;
    EXPECT_EQ(*r.step(s), 2u);
    EXPECT_EQ(r.watermark(), 2u);
    EXPECT_EQ(r.total_work(), 2u);
    EXPECT_EQ(r.canonical_count(), c.identity ? 1u : 2u);
    EXPECT_EQ(remap_of(r), (std::vector<std::uint64_t>{0, c.identity ? 0u : 1u}));
  }
}

// A node whose texts the canonical form knows already is decided from its
// fields in place, one with a new text by encoding it: both ways agree.
TEST(ReducerState, IdentityKeysFoldAlikeWhenTheirTextsAreNewOrKnown) {
  for (const IdentityCase& c : identity_cases()) {
    SCOPED_TRACE(std::string(c.name) + " identity=" + (c.identity ? "yes" : "no"));
    Store s;
    add(s, src("x"));
    add(s, Node::op(c.name, c.params, {0}));
    ReducerState r;
    EXPECT_EQ(*r.step(s), 2u);
    add(s, src("y"));
    add(s, Node::op(c.name, c.params, {2}));
    // Its input is not folded yet when the node is read ahead of its turn.
    add(s, Node::op(c.name, c.params, {3}));
    EXPECT_EQ(*r.step(s), 3u);
    EXPECT_EQ(r.total_work(), 5u);
    EXPECT_EQ(r.canonical_count(), c.identity ? 2u : 5u);
    EXPECT_EQ(remap_of(r),
              c.identity ? (std::vector<std::uint64_t>{0, 0, 1, 1, 1}) : (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  }
}

TEST(ReducerState, IdentityKeyWithOtherArityOrKindIsAnOrdinaryNode) {
  const ParamMap zero_r = scalar_side(ParamValue::floating(0.0), "r");
  Store s;
  add(s, src("x"));
  add(s, src("y"));
  add(s, Node::op("add", zero_r, {0, 1}));         // two inputs
  add(s, Node::op("add", zero_r, {}));             // none
  add(s, Node::reduction("add", zero_r, {0}));     // not an Op
  add(s, Node::op("add", zero_r, {0}));            // the identity itself
  add(s, Node::op("add", zero_r, {5, 5}));         // two inputs, both the identity: read as x
  ReducerState r;
  ASSERT_TRUE(r.step(s));
  EXPECT_EQ(remap_of(r), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 0, 5}));
  EXPECT_EQ(r.canonical()[5], Node::op("add", zero_r, {0, 0}));
}

TEST(ReducerState, IdentityChainsCollapseToTheFirstOrdinaryNode) {
  Store s;
  add(s, src("x"));
  add(s, Node::op("mul", scalar_side(ParamValue::floating(1.0), "l"), {0}));
  add(s, Node::op("add", scalar_side(ParamValue::floating(0.0), "r"), {1}));
  add(s, Node::op("neg", {}, {2}));
  ReducerState r;
  ASSERT_TRUE(r.step(s));
  EXPECT_EQ(remap_of(r), (std::vector<std::uint64_t>{0, 0, 0, 1}));
  EXPECT_EQ(r.canonical()[1], Node::op("neg", {}, {0}));
}

struct SwapCase {
  const char* what;
  Node first;   // over sources 0 and 1
  Node second;  // the same with its inputs swapped
  std::uint64_t canonical;
};

TEST(ReducerState, CommutativeDeduplicationNeedsTwoInputsNoParamsAndAnOp) {
  const ParamMap p = params({{"k", ParamValue::integer(1)}});
  std::vector<SwapCase> cases;
  for (const char* name : {"add", "mul", "and", "or", "eq", "ne", "maximum", "minimum"}) {
    cases.push_back({name, Node::op(name, {}, {0, 1}), Node::op(name, {}, {1, 0}), 3});
  }
  cases.push_back({"sub", Node::op("sub", {}, {0, 1}), Node::op("sub", {}, {1, 0}), 4});
  cases.push_back({"Add", Node::op("Add", {}, {0, 1}), Node::op("Add", {}, {1, 0}), 4});
  cases.push_back({"add with params", Node::op("add", p, {0, 1}), Node::op("add", p, {1, 0}), 4});
  cases.push_back({"reduction add", Node::reduction("add", {}, {0, 1}), Node::reduction("add", {}, {1, 0}), 4});
  cases.push_back({"three inputs", Node::op("add", {}, {0, 1, 1}), Node::op("add", {}, {1, 1, 0}), 4});
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.what);
    Store s;
    add(s, src("a"));
    add(s, src("b"));
    add(s, c.first);
    add(s, c.second);
    ReducerState r;
    ASSERT_TRUE(r.step(s));
    EXPECT_EQ(r.canonical_count(), c.canonical);
    EXPECT_EQ(r.canonical()[2], c.first) << "the first arrival keeps its input order";
  }
}

TEST(ReducerState, OnlyTheOrderAsGivenIsEntered) {
  Store s;
  add(s, src("a"));
  add(s, src("b"));
  add(s, Node::op("add", {}, {0, 1}));
  add(s, Node::op("add", {}, {1, 0}));
  add(s, Node::op("add", {}, {0, 0}));
  add(s, Node::op("f", {}, {3}));  // uses the swapped arrival
  add(s, Node::op("f", {}, {2}));  // equal once folded
  ReducerState r;
  ASSERT_TRUE(r.step(s));
  EXPECT_EQ(remap_of(r), (std::vector<std::uint64_t>{0, 1, 2, 2, 3, 4, 4}));
  ASSERT_EQ(r.canonical_count(), 5u);
  EXPECT_EQ(r.canonical()[2], Node::op("add", {}, {0, 1}));
}

TEST(ReducerState, CongruentUsersOfSwappedCopiesAreFoundAsGiven) {
  Store s;
  add(s, src("a"));
  add(s, src("b"));
  add(s, src("c"));
  add(s, Node::op("add", {}, {0, 1}));
  add(s, Node::op("mul", {}, {3, 2}));
  add(s, Node::op("add", {}, {1, 0}));
  add(s, Node::op("mul", {}, {5, 2}));
  ReducerState r;
  ASSERT_TRUE(r.step(s));
  EXPECT_EQ(r.canonical_count(), 5u);
  EXPECT_EQ(remap_of(r), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 3, 4}));
}

// A graph that exercises every rule: repeats, swapped copies, identities.
std::vector<Node> mixed_graph(int n) {
  std::vector<Node> nodes = {src("a"), src("b"), src("c")};
  const char* names[] = {"add", "mul", "sub", "eq"};
  std::uint64_t x = 12345;
  const auto next = [&x](std::uint64_t bound) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return (x >> 33) % bound;
  };
  while (static_cast<int>(nodes.size()) < n) {
    const std::uint64_t count = nodes.size();
    switch (next(4)) {
      case 0: nodes.push_back(Node::op(names[next(4)], {}, {next(count), next(count)})); break;
      case 1: nodes.push_back(Node::op("add", scalar_side(ParamValue::floating(0.0), next(2) ? "l" : "r"), {next(count)})); break;
      case 2: nodes.push_back(Node::reduction("sum", {}, {next(count)})); break;
      default: nodes.push_back(Node::op("neg", {}, {next(count)})); break;
    }
  }
  return nodes;
}

TEST(ReducerState, SplittingTheDeltaIntoStepsChangesNothing) {
  const std::vector<Node> graph = mixed_graph(400);
  const auto feed = [&graph](std::size_t chunk) {
    auto r = std::make_unique<ReducerState>();
    Store s;
    for (std::size_t i = 0; i < graph.size(); ++i) {
      s.intern(graph[i]);
      if ((i + 1) % chunk == 0) EXPECT_TRUE(r->step(s));
    }
    EXPECT_TRUE(r->step(s));
    EXPECT_EQ(r->watermark(), s.node_count());
    EXPECT_EQ(r->total_work(), s.node_count());
    return r;
  };
  const auto whole = feed(graph.size() + 1);
  EXPECT_LT(whole->canonical_count(), whole->watermark());
  for (const std::size_t chunk : {1, 2, 7, 100}) {
    SCOPED_TRACE(chunk);
    const auto split = feed(chunk);
    EXPECT_EQ(remap_of(*split), remap_of(*whole));
    ASSERT_EQ(split->canonical_count(), whole->canonical_count());
    for (std::size_t i = 0; i < whole->canonical_count(); ++i) EXPECT_EQ(split->canonical()[i], whole->canonical()[i]);
  }
}

TEST(ReducerState, CanonicalFormKeepsItsInvariants) {
  const std::vector<Node> graph = mixed_graph(2000);
  Store s;
  for (const Node& n : graph) s.intern(n);
  ReducerState r;
  ASSERT_TRUE(r.step(s));
  const auto canonical = r.canonical();
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    for (const NodeId in : canonical[i].inputs()) EXPECT_LT(in, i);
    for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(canonical[i] == canonical[j]) << i << " " << j;
    const Node n = canonical[i].to_node();
    if (n.is_op() && n.inputs().size() == 2 && n.params().empty() && n.name() != "sub") {
      const Node swapped = n.with_inputs({n.inputs()[1], n.inputs()[0]});
      for (std::size_t j = 0; j < canonical.size(); ++j) {
        if (j != i) EXPECT_FALSE(canonical[j] == swapped) << i << " " << j;
      }
    }
    EXPECT_FALSE(n.is_op() && n.inputs().size() == 1 && n.name() == "add" && n.params().size() == 2);
  }
  ASSERT_EQ(r.remap().size(), s.node_count());
  for (const std::uint64_t pos : r.remap()) EXPECT_LT(pos, canonical.size());
}

// Every kind, with texts in every field and floats that are equal only by
// canonical bits (two NaN payloads), so that a store node re-encoded for the
// canonical form can be told apart from the same node spelled out.
std::vector<Node> every_kind_graph(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto next = [&rng](std::uint64_t bound) { return rng() % bound; };
  const double nans[] = {std::bit_cast<double>(0x7FF8000000000001ull), std::bit_cast<double>(0xFFF8000000000002ull)};
  const char* names[] = {"add", "mul", "sub", "maximum"};
  std::vector<Node> nodes{Node::source("x", params({{"dtype", ParamValue::text("f32")}})), Node::source("y", {})};
  while (nodes.size() < n) {
    const NodeId a = next(nodes.size()), b = next(nodes.size());
    const std::string k = std::to_string(next(5));
    switch (next(8)) {
      case 0: nodes.push_back(Node::source("s" + k, params({{"v", ParamValue::text("t" + k)}}))); break;
      case 1: nodes.push_back(Node::op(names[next(4)], {}, {a, b})); break;
      case 2: nodes.push_back(Node::op("add", scalar_side(ParamValue::floating(next(2) ? 0.0 : -0.0), "r"), {a})); break;
      case 3:
        nodes.push_back(Node::op("f" + k, params({{"nan", ParamValue::floating(nans[next(2)])}}), {a}));
        break;
      case 4: {
        PayloadDescriptor d{"m" + k, "h", "fw", "1", "io", std::nullopt};
        if (next(2)) d.preprocessing_ref = "p" + k;
        nodes.push_back(Node::external(d, params({{"w", ParamValue::integer(7)}}), {a}));
        break;
      }
      case 5:
        nodes.push_back(Node::stage({a, b}, {StageMember{"op|g" + k, {StageRef{false, 0}, StageRef{false, 1}}},
                                             StageMember{"op|h", {StageRef{true, 0}}}}));
        break;
      case 6: nodes.push_back(Node::exchange(params({{"mode", ParamValue::text("ring" + k)}}), {a, b})); break;
      default: nodes.push_back(Node::reduction("sum", params({{"on", ParamValue::boolean(next(2) != 0)}}), {a})); break;
    }
  }
  return nodes;
}

void expect_same_fold(const ReducerState& a, const ReducerState& b) {
  EXPECT_EQ(remap_of(a), remap_of(b));
  ASSERT_EQ(a.canonical_count(), b.canonical_count());
  for (std::size_t i = 0; i < a.canonical_count(); ++i) ASSERT_EQ(a.canonical()[i], b.canonical()[i]) << i;
}

TEST(ReducerState, FoldingStoreNodesInPlaceEqualsFoldingThemSpelledOut) {
  // `step` re-encodes store nodes with texts translated once per text;
  // `consume` encodes owning nodes text by text. Both must fold alike.
  for (const std::uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    Store s;
    for (const Node& n : every_kind_graph(1500, seed)) s.intern(n);
    ReducerState stepped, spelled;
    ASSERT_TRUE(stepped.step(s));
    ASSERT_TRUE(spelled.consume(s.nodes()));
    EXPECT_LT(stepped.canonical_count(), s.node_count());
    expect_same_fold(stepped, spelled);
  }
}

// Each node of the store from `begin` on again, as another store node that
// folds into it: a commutative pair with its inputs swapped, anything else
// with its first input behind an identity operation.
void add_twins(Store& s, std::uint64_t begin) {
  const std::uint64_t end = s.node_count();
  for (std::uint64_t id = begin; id < end; ++id) {
    const Node n = s.nodes_since(id)[0].to_node();
    if (n.inputs().empty()) continue;
    std::vector<NodeId> inputs = n.inputs();
    if (n.is_op() && inputs.size() == 2 && n.params().empty() && n.name() != "sub") {
      std::swap(inputs[0], inputs[1]);
    } else {
      inputs[0] = add(s, Node::op("add", scalar_side(ParamValue::floating(0.0), "r"), {inputs[0]}));
    }
    s.intern(n.with_inputs(std::move(inputs)));
  }
}

TEST(ReducerState, NodesFoldedInPlaceAndSpelledOutFindEachOther) {
  // A chunk folded one way is followed by its twins folded the other way
  // (in place after spelled out, and the reverse), so that every twin is
  // looked up through the encoding that did not enter its node. Both
  // encodings must give equal words and hashes, else a twin is entered as
  // a node of its own.
  for (const bool first_in_place : {true, false}) {
    SCOPED_TRACE(first_in_place);
    Store s;
    ReducerState alternating;
    const auto fold = [&](bool in_place) {
      if (in_place) return alternating.step(s).has_value();
      return alternating.consume(s.nodes_since(alternating.watermark()).to_nodes()).has_value();
    };
    for (int round = 0; round < 4; ++round) {
      const bool in_place = (round % 2 == 0) == first_in_place;
      const std::uint64_t begin = s.node_count();
      for (const Node& n : every_kind_graph(400, 10 + round)) s.intern(n);
      ASSERT_TRUE(fold(in_place));
      const std::uint64_t canonical = alternating.canonical_count();
      add_twins(s, begin);
      ASSERT_GT(s.node_count(), alternating.watermark());
      ASSERT_TRUE(fold(!in_place));
      EXPECT_EQ(alternating.canonical_count(), canonical) << round;
    }
    ReducerState stepped;
    ASSERT_TRUE(stepped.step(s));
    expect_same_fold(alternating, stepped);
  }
}

TEST(ReducerState, AnotherStoreDoesNotInheritTheFirstStoresTextIds) {
  // The same texts arrive in another order in the second store, so its
  // text ids mean other texts than the first store's ids do.
  const std::vector<Node> first = every_kind_graph(300, 4);
  std::vector<Node> second = every_kind_graph(600, 5);
  for (int round = 0; round < 2; ++round) {
    ReducerState stepped, spelled;
    {
      Store a;
      for (const Node& n : first) a.intern(n);
      ASSERT_TRUE(stepped.step(a));
      ASSERT_TRUE(spelled.consume(a.nodes()));
    }  // the second store may now take the first one's place in memory
    Store b;
    for (const Node& n : second) b.intern(n);
    ASSERT_GT(b.node_count(), stepped.watermark());
    const std::vector<Node> rest = b.nodes_since(spelled.watermark()).to_nodes();
    ASSERT_TRUE(stepped.step(b));
    ASSERT_TRUE(spelled.consume(rest));
    expect_same_fold(stepped, spelled);
  }
}

// ---------------------------------------------------------------- failures

TEST(ReducerState, FailedFoldKeepsTheNodesBeforeItAndAddsNoWork) {
  ReducerState r;
  ASSERT_EQ(*r.consume({src("a"), src("b")}), 2u);
  const auto failed = r.consume({Node::op("f", {}, {0}), Node::op("g", {}, {1, 9}), Node::op("h", {}, {0})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), BadNodeId{9});
  EXPECT_EQ(r.watermark(), 3u);
  EXPECT_EQ(r.total_work(), 2u);
  EXPECT_EQ(r.canonical_count(), 3u);
  // The failed node is not consumed: the next delta starts at it.
  ASSERT_EQ(*r.consume({Node::op("g", {}, {1, 2})}), 1u);
  EXPECT_EQ(r.watermark(), 4u);
  EXPECT_EQ(r.total_work(), 3u);
  // An input equal to the watermark names the node being folded: refused.
  EXPECT_EQ(r.consume({Node::op("self", {}, {4})}).error(), BadNodeId{4});
}

TEST(ReducerState, FinalizeRefusesAnUnconsumedOutputAfterConsumingTheDelta) {
  Store s;
  add(s, src("a"));
  add(s, Node::op("f", {}, {0}));
  ReducerState r;
  const NodeId outputs[] = {1, 2, 0};
  const auto result = r.finalize(s, outputs, false, UnusedEngine{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BadNodeId{2});
  EXPECT_EQ(r.watermark(), 2u);
  EXPECT_EQ(r.total_work(), 2u);
}

// Hands the graph back unchanged (every node its own class) and keeps what
// it was given.
class RecordingEngine : public RewriteEngine {
 public:
  KeyedGraph run(const KeyedGraph& graph) const override {
    seen = graph;
    return graph;
  }
  mutable KeyedGraph seen;
};

TEST(ReducerState, FinalizeHandsThePipelineTheCanonicalFormAndMappedOutputs) {
  Store s;
  const NodeId x = add(s, src("x"));
  const NodeId f = add(s, Node::op("f", {}, {x}));
  const NodeId id = add(s, Node::op("add", scalar_side(ParamValue::floating(0.0), "r"), {x}));
  add(s, Node::op("unused", {}, {f}));
  ReducerState r;
  const NodeId outputs[] = {f, f, id, x};
  RecordingEngine engine;
  const auto result = r.finalize(s, outputs, false, engine);
  ASSERT_TRUE(result);
  EXPECT_EQ(r.watermark(), 4u);
  EXPECT_EQ(result->report.input_nodes, 3u);
  EXPECT_EQ(result->report.reachable_nodes, 2u);
  EXPECT_EQ(engine.seen.outputs, (std::vector<std::uint64_t>{1, 1, 0, 0}));
  ASSERT_EQ(engine.seen.nodes.size(), 2u);
  EXPECT_EQ(engine.seen.nodes[1].key, "op|f");
  EXPECT_EQ(result->outputs.size(), 4u);
  EXPECT_EQ(result->outputs[0], result->outputs[1]);
  EXPECT_EQ(result->outputs[2], result->outputs[3]);
}

// ---------------------------------------------------------------- the lock

TEST(GuardedReducer, InternalFailureUnderTheLockPoisonsEveryLaterAccess) {
  Store s;
  add(s, src("a"));
  EXPECT_THROW(s.read_locked([](auto, auto) -> int { throw InternalError("broken invariant"); }), InternalError);

  GuardedReducer g;
  // The store's refusal escapes through the reducer's lock with its own text.
  try {
    g.locked([&](ReducerState& r) { return r.step(s); });
    ADD_FAILURE() << "step on a poisoned store succeeded";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), kStorePoisonedText);
  }
  EXPECT_TRUE(g.poisoned());

  Store healthy;
  add(healthy, src("b"));
  const auto expect_poisoned = [](auto&& op) {
    try {
      op();
      ADD_FAILURE() << "operation on a poisoned reducer succeeded";
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("incremental reducer poisoned: ", 0), 0u) << e.what();
    }
  };
  expect_poisoned([&] { g.locked([&](ReducerState& r) { return r.step(healthy); }); });
  expect_poisoned([&] { g.locked([](ReducerState& r) { return r.watermark(); }); });
  expect_poisoned([&] { g.locked([](ReducerState& r) { return r.total_work(); }); });
  expect_poisoned([&] { g.locked([](ReducerState& r) { return r.canonical_count(); }); });
  expect_poisoned([&] {
    g.locked([&](ReducerState& r) { return r.finalize(healthy, {}, false, UnusedEngine{}); });
  });

  // Neither the healthy store nor another reducer is touched by the mark.
  GuardedReducer other;
  EXPECT_EQ(*other.locked([&](ReducerState& r) { return r.step(healthy); }), 1u);
}

// Throws `E` from the engine's run, after the delta has been folded.
template <class E>
class ThrowingEngine : public RewriteEngine {
 public:
  KeyedGraph run(const KeyedGraph&) const override { throw E("engine failed"); }
};
struct OutOfMemory : std::bad_alloc {
  explicit OutOfMemory(const char*) {}
};

// Runs `g` out of memory in a `finalize` that folds the store's delta, then
// checks that the call was undone (the `consumed` nodes folded before, each
// a canonical node of its own, are all that is left) without poisoning, and
// that the delta then folds as if the failed call had never been made.
void expect_undone_and_folded_again(GuardedReducer& g, const Store& s, std::span<const NodeId> outputs,
                                    std::uint64_t consumed) {
  EXPECT_THROW(g.locked([&](ReducerState& r) { return r.finalize(s, outputs, false, ThrowingEngine<OutOfMemory>{}); }),
               std::bad_alloc);
  EXPECT_FALSE(g.poisoned());
  g.locked([&](const ReducerState& r) {
    EXPECT_EQ(r.watermark(), consumed);
    EXPECT_EQ(r.total_work(), consumed);
    EXPECT_EQ(r.canonical_count(), consumed);
  });

  const testing::HashConsEngine engine;
  const auto after = g.locked([&](ReducerState& r) { return r.finalize(s, outputs, false, engine); });
  ReducerState fresh;
  const auto expected = fresh.finalize(s, outputs, false, engine);
  ASSERT_TRUE(after && expected);
  EXPECT_EQ(after->nodes, expected->nodes);
  g.locked([&](const ReducerState& r) {
    EXPECT_EQ(r.watermark(), s.node_count());
    EXPECT_EQ(r.total_work(), s.node_count());
    EXPECT_EQ(r.canonical_count(), fresh.canonical_count());
    EXPECT_EQ(remap_of(r), remap_of(fresh));
  });
}

TEST(GuardedReducer, RunningOutOfMemoryUndoesTheCallAndDoesNotPoison) {
  Store s;
  const NodeId x = add(s, src("x"));
  const NodeId f = add(s, Node::op("f", {}, {x}));
  GuardedReducer g;
  EXPECT_EQ(*g.locked([&](ReducerState& r) { return r.step(s); }), 2u);
  // A delta with a new canonical node, an identity and a duplicate.
  add(s, Node::op("g", {}, {f}));
  add(s, Node::op("add", scalar_side(ParamValue::floating(0.0), "r"), {f}));
  const NodeId h = add(s, Node::op("h", {}, {x, f}));
  const NodeId outputs[] = {h};
  expect_undone_and_folded_again(g, s, outputs, 2);
}

TEST(GuardedReducer, RunningOutOfMemoryTakesEveryFoldOfTheCallOutOfTheIndexes) {
  // Enough nodes without parameters (pairs either way round, repeats, unary
  // nodes, Exchanges) that the indexes grow during the failed call. A fold
  // left behind in an index would be found when the delta folds again, and
  // its node would not be entered a second time.
  Store s;
  std::vector<NodeId> ids{add(s, src("x")), add(s, src("y"))};
  GuardedReducer g;
  ASSERT_TRUE(g.locked([&](ReducerState& r) { return r.step(s); }));
  for (std::size_t i = 0; i < 3000; ++i) {
    const NodeId a = ids[i], b = ids[i + 1];
    switch (i % 4) {
      case 0: ids.push_back(add(s, Node::op("add", {}, {a, b}))); break;
      case 1: ids.push_back(add(s, Node::op("add", {}, {b, a}))); break;
      case 2: ids.push_back(add(s, Node::op("neg", {}, {a}))); break;
      default: ids.push_back(add(s, Node::exchange({}, {a, b}))); break;
    }
  }
  const NodeId outputs[] = {ids.back()};
  expect_undone_and_folded_again(g, s, outputs, 2);
}

TEST(GuardedReducer, AnyOtherFailureOfTheEngineStillPoisons) {
  Store s;
  add(s, src("x"));
  GuardedReducer g;
  const NodeId outputs[] = {0};
  EXPECT_THROW(
      g.locked([&](ReducerState& r) { return r.finalize(s, outputs, false, ThrowingEngine<std::runtime_error>{}); }),
      std::runtime_error);
  EXPECT_TRUE(g.poisoned());
}

TEST(GuardedReducer, ReportedErrorsDoNotPoison) {
  GuardedReducer g;
  Store s;
  add(s, src("a"));
  const NodeId outputs[] = {5};
  EXPECT_FALSE(g.locked([&](ReducerState& r) { return r.finalize(s, outputs, false, UnusedEngine{}); }));
  EXPECT_FALSE(g.locked([](ReducerState& r) { return r.consume({Node::op("f", {}, {3})}); }));
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(g.locked([](ReducerState& r) { return r.watermark(); }), 1u);
}

}  // namespace
}  // namespace zorbant

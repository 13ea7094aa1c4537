// The node model's identity and the interning store's contract.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "store/node.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace zorbant {
namespace {

using testing::params;

// The structural hash of an owning node, with its inputs.
std::uint64_t hash_node(const Node& node, std::uint64_t seed) noexcept { return hash_fields(node, seed); }

PayloadDescriptor descriptor(std::optional<std::string> pre = std::nullopt) {
  return PayloadDescriptor{"m", "h", "fw", "1", "io", std::move(pre)};
}

using testing::src;

// ---------------------------------------------------------------- identity

TEST(ParamMap, SortsByUnsignedKeyBytes) {
  ParamMap m = params({{"b", ParamValue::integer(1)},
                       {"\xc3\xa9", ParamValue::integer(0)},
                       {"aa", ParamValue::integer(2)},
                       {"a", ParamValue::integer(3)},
                       {"B", ParamValue::integer(4)},
                       {"z", ParamValue::integer(5)}});
  std::vector<std::string> keys;
  for (const auto& e : m) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "b", "z", "\xc3\xa9"}));
}

TEST(ParamValue, KindsNeverCompareEqual) {
  EXPECT_NE(ParamValue::integer(1), ParamValue::floating(1.0));
  EXPECT_NE(ParamValue::integer(1), ParamValue::boolean(true));
  EXPECT_NE(ParamValue::floating(1.0), ParamValue::boolean(true));
  EXPECT_NE(ParamValue::text("1"), ParamValue::integer(1));
}

TEST(ParamValue, FloatsCompareByCanonicalBits) {
  const double nan_a = std::numeric_limits<double>::quiet_NaN();
  const double nan_b = -float_from_bits(0x7FF0000000000123ULL);  // negative signalling payload
  ASSERT_TRUE(std::isnan(nan_b));
  EXPECT_EQ(ParamValue::floating(nan_a), ParamValue::floating(nan_b));
  EXPECT_NE(ParamValue::floating(0.0), ParamValue::floating(-0.0));
  EXPECT_EQ(canonical_bits(nan_b), 0x7FF8000000000000ULL);
}

TEST(Node, IdentityFollowsKindAndFields) {
  const auto with_nan = [](double nan) { return Node::op("f", params({{"x", ParamValue::floating(nan)}}), {0}); };
  EXPECT_EQ(with_nan(std::nan("")), with_nan(-std::nan("7")));
  EXPECT_EQ(hash_node(with_nan(std::nan("")), 7), hash_node(with_nan(-std::nan("7")), 7));

  const auto with_zero = [](double z) { return Node::op("f", params({{"x", ParamValue::floating(z)}}), {0}); };
  EXPECT_NE(with_zero(0.0), with_zero(-0.0));

  EXPECT_NE(Node::op("f", {}, {0}), Node::reduction("f", {}, {0}));
  EXPECT_NE(Node::op("f", {}, {0, 1}), Node::op("f", {}, {1, 0}));
  EXPECT_NE(Node::op("f", {}, {1}), Node::op("f", {}, {1, 1}));
  EXPECT_NE(Node::external(descriptor(), {}, {}), Node::external(descriptor(""), {}, {}));
  EXPECT_EQ(Node::external(descriptor("p"), {}, {}), Node::external(descriptor("p"), {}, {}));
  EXPECT_NE(Node::exchange({}, {}), Node::exchange({}, {0, 0}));
}

TEST(Node, WithInputsReplacesInputsExceptOnSource) {
  const Node s = src("x");
  EXPECT_EQ(s.with_inputs({1, 2, 3}), s);
  EXPECT_TRUE(s.with_inputs({1}).inputs().empty());

  const Node e = Node::external(descriptor("p"), params({{"k", ParamValue::text("v")}}), {0});
  const Node moved = e.with_inputs({4, 4});
  EXPECT_EQ(moved.inputs(), (std::vector<NodeId>{4, 4}));
  EXPECT_EQ(moved.descriptor(), e.descriptor());
  EXPECT_EQ(moved.params(), e.params());

  const Node st = Node::stage({0}, {StageMember{"op|f", {StageRef{false, 0}}}});
  EXPECT_EQ(st.with_inputs({2}).members(), st.members());
}

// ---------------------------------------------------------------- store

TEST(Store, InternsStructurallyEqualNodesOnce) {
  Store s;
  EXPECT_EQ(*s.intern(src("x")), 0u);
  EXPECT_EQ(*s.intern(src("x")), 0u);
  EXPECT_EQ(*s.intern(src("y")), 1u);
  EXPECT_EQ(*s.intern(Node::op("add", {}, {0, 1})), 2u);
  EXPECT_EQ(*s.intern(Node::op("add", {}, {1, 0})), 3u);
  EXPECT_EQ(*s.intern(Node::op("add", {}, {0, 1})), 2u);
  EXPECT_EQ(*s.intern(Node::op("empty", {}, {})), 4u);
  EXPECT_EQ(s.node_count(), 5u);
}

TEST(Store, RejectsTheFirstBadInputAndStaysUnchanged) {
  Store s;
  s.intern(src("x"));
  s.intern(src("y"));
  auto self_ref = s.intern(Node::op("f", {}, {2}));
  ASSERT_FALSE(self_ref);
  EXPECT_EQ(self_ref.error().id, 2u);
  EXPECT_EQ(self_ref.error().message(), "no node with id 2");

  auto two_bad = s.intern(Node::exchange({}, {0, 9, 7}));
  ASSERT_FALSE(two_bad);
  EXPECT_EQ(two_bad.error().id, 9u);
  EXPECT_EQ(s.node_count(), 2u);
  // Validation comes before look-up: the rejected node left nothing behind.
  EXPECT_EQ(*s.intern(Node::op("f", {}, {1})), 2u);
}

TEST(Store, StageReferencesAreNotNodeIds) {
  Store s;
  s.intern(src("x"));
  auto id = s.intern(Node::stage({0}, {StageMember{"op|f", {StageRef{false, 99}, StageRef{true, 42}}}}));
  EXPECT_EQ(*id, 1u);
}

TEST(Store, MarksKeepFirstOrderAndRejectUnknownIds) {
  Store s;
  for (const char* n : {"a", "b", "c"}) s.intern(src(n));
  EXPECT_TRUE(s.mark_output(2));
  EXPECT_TRUE(s.mark_output(0));
  EXPECT_TRUE(s.mark_output(2));
  auto bad = s.mark_output(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().id, 3u);
  EXPECT_EQ(s.outputs(), (std::vector<NodeId>{2, 0}));
}

TEST(Store, ReadersCopy) {
  Store s;
  for (const char* n : {"a", "b", "c"}) s.intern(src(n));
  s.mark_output(1);
  Snapshot snap = s.snapshot();
  EXPECT_EQ(snap.nodes.size(), 3u);
  EXPECT_EQ(snap.outputs, (std::vector<NodeId>{1}));
  EXPECT_EQ(s.nodes_since(1).size(), 2u);
  EXPECT_EQ(s.nodes_since(1)[0], src("b"));
  EXPECT_TRUE(s.nodes_since(3).empty());
  EXPECT_TRUE(s.nodes_since(1000).empty());
  s.intern(src("d"));
  EXPECT_EQ(snap.nodes.size(), 3u);
}

// A listed id is checked against the snapshot it will be read from, so a
// node appended after the snapshot is refused even though the store has it.
TEST(Store, ChosenOutputsAreTheListOrTheMarksCheckedAgainstTheSnapshot) {
  Store s;
  for (const char* n : {"a", "b", "c"}) s.intern(src(n));
  s.mark_output(1);
  const Snapshot snap = s.snapshot();
  s.intern(src("d"));
  const auto ids = [](std::span<const NodeId> chosen) { return std::vector<NodeId>(chosen.begin(), chosen.end()); };

  EXPECT_EQ(ids(*chosen_outputs(snap, std::nullopt)), (std::vector<NodeId>{1}));
  const std::vector<NodeId> none;
  EXPECT_TRUE(chosen_outputs(snap, std::span<const NodeId>(none))->empty());
  const std::vector<NodeId> listed{2, 0, 2};
  EXPECT_EQ(ids(*chosen_outputs(snap, std::span<const NodeId>(listed))), listed);
  const std::vector<NodeId> bad{0, 3, 7};
  const auto refused = chosen_outputs(snap, std::span<const NodeId>(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BadNodeId{3});
}

TEST(Store, EscapingFailurePoisonsEveryLaterOperation) {
  Store s;
  s.intern(src("x"));
  EXPECT_THROW(s.read_locked([](auto, auto) -> int { throw InternalError("broken invariant"); }), InternalError);

  const auto expect_poisoned = [](auto&& op) {
    try {
      op();
      ADD_FAILURE() << "operation on a poisoned store succeeded";
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("zorbant-core store mutex poisoned", 0), 0u) << e.what();
    }
  };
  expect_poisoned([&] { s.intern(src("y")); });
  expect_poisoned([&] { s.node_count(); });
  expect_poisoned([&] { s.mark_output(0); });
  expect_poisoned([&] { s.outputs(); });
  expect_poisoned([&] { s.snapshot(); });
  expect_poisoned([&] { s.nodes(); });
  expect_poisoned([&] { s.nodes_since(0); });
  expect_poisoned([&] { s.read_locked([](auto, auto) { return 0; }); });
}

TEST(Store, RunningOutOfMemoryUnderTheLockDoesNotPoison) {
  Store s;
  s.intern(src("x"));
  EXPECT_THROW(s.read_locked([](auto, auto) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(s.node_count(), 1u);
  EXPECT_EQ(*s.intern(src("y")), 1u);
  EXPECT_TRUE(s.mark_output(1));
  EXPECT_EQ(s.outputs(), (std::vector<NodeId>{1}));
}

TEST(PoisonMutex, OnlyOutOfMemoryLeavesItUsable) {
  PoisonMutex m("refused");
  EXPECT_EQ(m.with_lock([] { return 7; }), 7);
  EXPECT_THROW(m.with_lock([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_FALSE(m.poisoned());
  EXPECT_THROW(m.with_lock([]() -> int { throw std::length_error("too long"); }), std::length_error);
  EXPECT_TRUE(m.poisoned());
  try {
    m.with_lock([] { return 0; });
    ADD_FAILURE() << "a poisoned lock was taken";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "refused");
  }
}

TEST(Store, ReportedErrorsDoNotPoison) {
  Store s;
  EXPECT_FALSE(s.intern(Node::op("f", {}, {0})));
  EXPECT_FALSE(s.mark_output(0));
  EXPECT_EQ(s.node_count(), 0u);
}

TEST(Store, ConcurrentInterningGivesDenseIdsWithoutDuplicates) {
  Store s;
  constexpr int kThreads = 4;
  constexpr int kNodes = 20000;
  std::vector<std::vector<NodeId>> ids(kThreads, std::vector<NodeId>(kNodes));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks an overlapping range in its own order.
      for (int i = 0; i < kNodes; ++i) {
        const int n = (t % 2 == 0) ? i : kNodes - 1 - i;
        ids[t][n] = *s.intern(Node::source("n" + std::to_string(n + t * (kNodes / 2)), {}));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<NodeId> distinct;
  for (const auto& v : ids) distinct.insert(v.begin(), v.end());
  const std::size_t expected_names = kNodes + (kThreads - 1) * (kNodes / 2);
  EXPECT_EQ(s.node_count(), expected_names);
  EXPECT_EQ(distinct.size(), expected_names);
  EXPECT_EQ(*distinct.rbegin(), expected_names - 1);  // dense from 0
  // Threads that interned the same name got the same id.
  EXPECT_EQ(ids[0][kNodes / 2], ids[1][0]);
  const auto nodes = s.nodes();
  std::set<std::string> names;
  for (const auto& n : nodes) names.insert(n.name());
  EXPECT_EQ(names.size(), nodes.size());
}

// A node whose texts this thread has met in the store before is encoded and
// hashed before the lock is taken: its id, or its error, must be the one
// the general way gives.
TEST(Store, NodesOfKnownTextsGetTheSameIdsAndErrors) {
  Store s(5);
  const auto op_f = [](std::vector<NodeId> inputs, double scale) {
    return Node::op("f", params({{"k", ParamValue::text("v")}, {"s", ParamValue::floating(scale)}}), std::move(inputs));
  };
  ASSERT_EQ(*s.intern(src("x")), 0u);
  ASSERT_EQ(*s.intern(op_f({0}, 0.5)), 1u);  // "f", "k", "v" and "s" are met here
  EXPECT_EQ(*s.intern(op_f({0}, 0.5)), 1u);
  // NaNs of any payload are one value.
  const double nan_a = std::numeric_limits<double>::quiet_NaN();
  const double nan_b = -std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(*s.intern(op_f({0}, nan_a)), 2u);
  EXPECT_EQ(*s.intern(op_f({0}, nan_b)), 2u);

  auto bad = s.intern(Node::op("f", {}, {0, 9, 7}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no node with id 9");
  // An input past 32 bits is reported whole.
  auto far = s.intern(Node::op("f", {}, {std::uint64_t{1} << 40}));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "no node with id 1099511627776");

  EXPECT_EQ(*s.intern(Node::op("f", {}, {1})), 3u);
  EXPECT_EQ(*s.intern(Node::exchange({}, {3})), 4u);
  auto full = s.intern(Node::op("f", {}, {2}));
  ASSERT_FALSE(full);
  ASSERT_TRUE(full.error().full.has_value());
  EXPECT_EQ(full.error().message(), "a graph cannot hold more than 5 nodes");
  // A full store still finds what it holds.
  EXPECT_EQ(*s.intern(Node::op("f", {}, {1})), 3u);
  EXPECT_EQ(*s.intern(Node::exchange({}, {3})), 4u);
  EXPECT_EQ(s.node_count(), 5u);
  EXPECT_EQ(s.view()[1], op_f({0}, 0.5));
  EXPECT_EQ(s.view()[3], Node::op("f", {}, {1}));
}

TEST(Store, TextIdsMetInOneStoreAreNeverUsedInAnother) {
  // The two stores give "p" and "q" opposite text ids; this thread has met
  // both texts in both.
  Store a;
  Store b;
  for (const char* n : {"p", "q"}) ASSERT_TRUE(a.intern(src(n)));
  for (const char* n : {"q", "p"}) ASSERT_TRUE(b.intern(src(n)));
  for (Store* s : {&a, &b}) {
    EXPECT_EQ(*s->intern(Node::op("p", params({{"q", ParamValue::text("p")}}), {0})), 2u);
    EXPECT_EQ(*s->intern(Node::op("q", {}, {0})), 3u);
    EXPECT_EQ(*s->intern(Node::op("p", params({{"q", ParamValue::text("p")}}), {0})), 2u);
    EXPECT_EQ(s->view()[2], Node::op("p", params({{"q", ParamValue::text("p")}}), {0}));
    EXPECT_EQ(s->view()[3], Node::op("q", {}, {0}));
  }
}

// Texts longer than a short key are known by the store's own copy of their
// bytes. The names below agree in length and in their first and last eight
// bytes, so they meet in one slot of the thread's cache: each must still
// get its own id, and ids learnt in one store are never used in another.
TEST(Store, LongTextsMetBeforeGetTheIdsOfTheGeneralWay) {
  const std::string a = "aten::conv_A_backward";
  const std::string b = "aten::conv_B_backward";
  const std::string c = "aten::conv_C_backward";
  const auto node = [](const std::string& name, const std::string& value) {
    return Node::op(name, params({{"padding_mode", ParamValue::text(value)}}), {0});
  };
  Store s;
  Store other;
  for (Store* store : {&s, &other}) ASSERT_EQ(*store->intern(src("x")), 0u);
  // The two stores give `a` and `b` different text ids.
  ASSERT_EQ(*other.intern(node(b, a)), 1u);
  ASSERT_EQ(*s.intern(node(a, b)), 1u);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(*s.intern(node(a, b)), 1u);
    EXPECT_EQ(*s.intern(node(b, a)), 2u);
    EXPECT_EQ(*other.intern(node(b, a)), 1u);
    EXPECT_EQ(*other.intern(node(a, b)), 2u);
  }
  // Never met: it shares the slot of `a` and `b` but none of their ids.
  EXPECT_EQ(*s.intern(node(c, a)), 3u);
  EXPECT_EQ(*s.intern(node(c, a)), 3u);
  EXPECT_EQ(s.node_count(), 4u);
  EXPECT_EQ(s.view()[1], node(a, b));
  EXPECT_EQ(s.view()[2], node(b, a));
  EXPECT_EQ(s.view()[3], node(c, a));
  EXPECT_EQ(other.view()[1], node(b, a));
  EXPECT_EQ(other.view()[2], node(a, b));
}

TEST(Store, ThreadsStagingNodesWhileOthersAppendAgreeOnEveryId) {
  // Every thread has met the texts, so each encodes and hashes its nodes
  // before the lock while the others append and grow the index. Each
  // content must still get one id, dense, holding that content.
  Store s;
  constexpr int kSources = 64;
  for (int i = 0; i < kSources; ++i) ASSERT_EQ(*s.intern(src(("x" + std::to_string(i)).c_str())), NodeId(i));
  constexpr int kThreads = 4;
  constexpr int kNodes = 40000;
  const char* const names[] = {"add", "mul", "sub", "neg"};
  const auto content = [&](int n) {
    const NodeId a = n % kSources;
    const NodeId b = (n / kSources) % kSources;
    ParamMap p = params({{"k", ParamValue::integer(n / 4)}});
    if (n % 3 == 0) p = params({{"k", ParamValue::integer(n / 4)}, {"side", ParamValue::text(n % 2 ? "r" : "l")}});
    return Node::op(names[n % 4], std::move(p), {a, b});
  };
  std::vector<std::vector<NodeId>> ids(kThreads, std::vector<NodeId>(kNodes));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Meets every text once, then walks all the nodes from its own start.
      for (int n = 0; n < 6; ++n) ASSERT_TRUE(s.intern(content(n)));
      for (int i = 0; i < kNodes; ++i) {
        const int n = (i + t * (kNodes / kThreads)) % kNodes;
        ids[t][n] = *s.intern(content(n));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(s.node_count(), std::uint64_t{kSources + kNodes});
  std::set<NodeId> distinct;
  const TableView nodes = s.view();
  for (int n = 0; n < kNodes; ++n) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(ids[t][n], ids[0][n]) << n;
    ASSERT_EQ(nodes[ids[0][n]], content(n)) << n;
    distinct.insert(ids[0][n]);
  }
  EXPECT_EQ(distinct.size(), std::size_t{kNodes});
  EXPECT_EQ(*distinct.begin(), NodeId{kSources});
}

}  // namespace
}  // namespace zorbant

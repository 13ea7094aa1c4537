// The compact node table: interning of texts, reading a snapshot while the
// table grows, and the node limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "store/node_table.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace zorbant {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- interning

// Nodes of every kind, with NaNs of different payloads, both zeros and
// values of every kind, interned into one table from their drafts and into
// another through the staged path (encoded ahead, then interned): the two
// encode and hash a node's words each their own way, yet must bring
// together and keep apart the same nodes, so each intern and each look-up
// gives the same position in both.
TEST(StagedInterning, EveryKindInternsAlikeFromDraftsAndEncodedAhead) {
  NodeTable drafted;
  NodeTable staged;
  DraftBuffer draft;
  NodeTable::Encoded e;
  std::mt19937_64 rng(20261215);
  const auto value = [&]() -> ParamValue {
    switch (rng() % 8) {
      case 0: return ParamValue::floating(std::nan(""));
      case 1: return ParamValue::floating(-std::nan("7"));
      case 2: return ParamValue::floating(-0.0);
      case 3: return ParamValue::floating(0.0);
      case 4: return ParamValue::integer(0);
      case 5: return ParamValue::integer(-1);
      case 6: return ParamValue::text(rng() % 2 ? "r" : "");
      default: return ParamValue::boolean(rng() % 2 == 0);
    }
  };
  const auto some_params = [&] {
    ParamMap m;
    const std::uint64_t count = rng() % 3;
    for (std::uint64_t k = 0; k < count; ++k) m.push_back(ParamEntry{k == 0 ? "a" : "b", value()});
    return m;
  };
  for (int step = 0; step < 5000; ++step) {
    const std::uint64_t n = drafted.size();
    ASSERT_EQ(staged.size(), n);
    const auto input = [&] { return n - 1 - rng() % std::min<std::uint64_t>(n, 8); };
    std::vector<NodeId> ins;
    if (n > 0) {
      for (std::uint64_t k = rng() % 4; k > 0; --k) ins.push_back(input());
    }
    Node node = Node::source("x" + std::to_string(rng() % 4), some_params());
    switch (n == 0 ? 0 : rng() % 6) {
      case 0: break;
      case 1: node = Node::op(rng() % 2 ? "add" : "sub", some_params(), ins); break;
      case 2: node = Node::reduction("sum", some_params(), ins); break;
      case 3: node = Node::exchange(some_params(), ins); break;
      case 4: {
        PayloadDescriptor d{"k", "h", "f", rng() % 2 ? "1" : "2", "s", std::nullopt};
        if (rng() % 2) d.preprocessing_ref = "p";
        node = Node::external(std::move(d), some_params(), ins);
        break;
      }
      default: {
        std::vector<StageMember> members{{"op", {{false, 0}}}};
        if (rng() % 2) members.push_back({"op2", {{true, 0}, {false, rng() % 2}}});
        node = Node::stage(ins.empty() ? std::vector<NodeId>{input()} : ins, std::move(members));
        break;
      }
    }
    const auto found = drafted.find(draft.of(node));
    ASSERT_EQ(staged.find(draft.of(node)), found) << "at step " << step;
    const std::uint64_t pos = *drafted.intern(draft.of(node));
    ASSERT_EQ(pos, found.value_or(n));
    // The staged path hashes the same words through its own encoding.
    ASSERT_FALSE(staged.encode_ahead(draft.of(node), e));
    ASSERT_EQ(*staged.intern(e), pos) << "at step " << step;
  }
}

// ---------------------------------------------------------------- texts

// One node per text, with the text in one field; the rest of the node is
// the same for every text, so two nodes differ exactly when the texts do.
struct TextField {
  const char* field;
  std::function<Node(const std::string&)> node;
};

PayloadDescriptor descriptor_with(int slot, const std::string& text) {
  PayloadDescriptor d{"m", "h", "fw", "1", "io", std::nullopt};
  switch (slot) {
    case 0: d.kind = text; break;
    case 1: d.content_hash = text; break;
    case 2: d.framework = text; break;
    case 3: d.version = text; break;
    case 4: d.io_schema = text; break;
    default: d.preprocessing_ref = text; break;
  }
  return d;
}

const TextField kTextFields[] = {
    {"name", [](const std::string& t) { return Node::source(t, {}); }},
    {"op name", [](const std::string& t) { return Node::op(t, {}, {0}); }},
    {"param key", [](const std::string& t) { return Node::exchange({ParamEntry{t, ParamValue::integer(1)}}, {0}); }},
    {"text value", [](const std::string& t) { return Node::source("s", {ParamEntry{"k", ParamValue::text(t)}}); }},
    {"descriptor kind", [](const std::string& t) { return Node::external(descriptor_with(0, t), {}, {0}); }},
    {"descriptor content_hash", [](const std::string& t) { return Node::external(descriptor_with(1, t), {}, {0}); }},
    {"descriptor framework", [](const std::string& t) { return Node::external(descriptor_with(2, t), {}, {0}); }},
    {"descriptor version", [](const std::string& t) { return Node::external(descriptor_with(3, t), {}, {0}); }},
    {"descriptor io_schema", [](const std::string& t) { return Node::external(descriptor_with(4, t), {}, {0}); }},
    {"descriptor preprocessing_ref", [](const std::string& t) { return Node::external(descriptor_with(5, t), {}, {0}); }},
    {"member key", [](const std::string& t) { return Node::stage({0}, {StageMember{t, {StageRef{false, 0}}}}); }},
};

class TextPoolField : public ::testing::TestWithParam<TextField> {};

TEST_P(TextPoolField, KeepsApartTextsThatDifferOnlyAfterANul) {
  const TextField& f = GetParam();
  NodeTable table;
  DraftBuffer draft;
  ASSERT_TRUE(table.intern(draft.of(Node::source("x", {}))));  // position 0, the input of the others
  const std::string texts[] = {"a\0b"s, "a\0c"s, "a"s, "a\0"s, "\0"s, ""s};
  std::vector<std::uint64_t> positions;
  for (const std::string& t : texts) positions.push_back(*table.intern(draft.of(f.node(t))));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(positions[i], positions[j]) << f.field << " " << i << " " << j;
    // Every byte comes back, the NUL and what follows it included.
    EXPECT_EQ(table[positions[i]].to_node(), f.node(texts[i])) << f.field << " " << i;
  }
}

TEST_P(TextPoolField, InternsByteEqualTextsOnce) {
  const TextField& f = GetParam();
  NodeTable table;
  DraftBuffer draft;
  ASSERT_TRUE(table.intern(draft.of(Node::source("x", {}))));
  const std::uint64_t first = *table.intern(draft.of(f.node("same\0text"s)));
  const std::uint64_t texts = table.text_count();
  const std::uint64_t descriptors = table.descriptor_count();
  // A text built separately, equal as bytes: the same node, no new text.
  const std::string copy = std::string("same") + '\0' + "text";
  EXPECT_EQ(*table.intern(draft.of(f.node(copy))), first) << f.field;
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.text_count(), texts) << f.field;
  EXPECT_EQ(table.descriptor_count(), descriptors) << f.field;
  // A different node that uses the same text in the same field adds no text
  // either: it is stored once per table, whatever uses it.
  ASSERT_TRUE(table.intern(draft.of(Node::source("y", {}))));
  const std::uint64_t after_y = table.text_count();
  const std::uint64_t other = *table.intern(draft.with_inputs(f.node(copy), std::vector<NodeId>{2}));
  if (f.node(copy).kind() != NodeKind::Source) {
    EXPECT_NE(other, first) << f.field;
    EXPECT_EQ(table.text_count(), after_y) << f.field;
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, TextPoolField, ::testing::ValuesIn(kTextFields),
                         [](const auto& info) {
                           std::string name = info.param.field;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Short texts are answered from a small cache in front of the pool; a
// look-up must still miss a text the pool has never held, and hit one that
// the cache has not seen or has since forgotten.
TEST(NodeTableLookup, ShortNamesAreFoundExactlyWhenThePoolHoldsThem) {
  NodeTable table;
  DraftBuffer draft;
  ASSERT_TRUE(table.intern(draft.of(Node::source("x", {}))));
  const auto op = [](const std::string& name) { return Node::op(name, {}, {0}); };
  EXPECT_FALSE(table.find(draft.of(op("add"))));
  EXPECT_EQ(table.text_count(), 1u);  // a look-up adds no text
  const std::uint64_t add = *table.intern(draft.of(op("add")));
  EXPECT_EQ(table.find(draft.of(op("add"))), add);
  // Many other short names, so that the cache must drop some entries.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(table.intern(draft.of(op("n" + std::to_string(i)))));
  EXPECT_EQ(table.find(draft.of(op("add"))), add);
  EXPECT_FALSE(table.find(draft.of(op("add\0"s))));
  EXPECT_FALSE(table.find(draft.of(op("addd"))));
  EXPECT_EQ(*table.intern(draft.of(op("add"))), add);
}

// ---------------------------------------------------------------- snapshots

TEST(NodeTableSnapshot, ReaderSeesExactlyItsPrefixWhileAnotherThreadAppends) {
  Store store;
  constexpr std::uint64_t kBefore = 1000;
  constexpr std::uint64_t kAppended = 1'000'000;
  const auto node_at = [](std::uint64_t i) {
    // Every node differs, uses an earlier one, and has a parameter whose
    // value names its position, so a reader can check each one it sees.
    std::vector<NodeId> inputs;
    if (i != 0) inputs.push_back(i - 1);
    ParamMap params{ParamEntry{"i", ParamValue::integer(static_cast<std::int64_t>(i))}};
    return i == 0 ? Node::source("n", std::move(params)) : Node::op(i % 2 ? "f" : "g", std::move(params), inputs);
  };
  for (std::uint64_t i = 0; i < kBefore; ++i) ASSERT_EQ(*store.intern(node_at(i)), i);
  ASSERT_TRUE(store.mark_output(7));

  const Snapshot snapshot = store.snapshot();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    DraftBuffer draft;
    for (std::uint64_t i = kBefore; i < kBefore + kAppended; ++i) {
      const Node n = node_at(i);
      ASSERT_EQ(*store.intern(draft.of(n)), i);
      if (i % 100'000 == 0) ASSERT_TRUE(store.mark_output(i));
    }
    done = true;
  });
  // Read the prefix over and over while the writer grows the table under it.
  std::uint64_t passes = 0;
  do {
    ASSERT_EQ(snapshot.nodes.size(), kBefore);
    for (std::uint64_t i = 0; i < snapshot.nodes.size(); ++i) {
      const NodeRef n = snapshot.nodes[i];
      ASSERT_EQ(n.params()[0].value.as_int(), static_cast<std::int64_t>(i));
      ASSERT_EQ(n.inputs().size(), i == 0 ? 0u : 1u);
      if (i != 0) ASSERT_EQ(n.inputs()[0], i - 1);
    }
    ++passes;
  } while (!done.load());
  writer.join();
  EXPECT_GE(passes, 1u);
  EXPECT_EQ(snapshot.outputs, (std::vector<NodeId>{7}));
  EXPECT_EQ(store.node_count(), kBefore + kAppended);
  // The grown store holds the same prefix, and the rest after it.
  const TableView all = store.view();
  for (std::uint64_t i = 0; i < all.size(); i += 997) EXPECT_EQ(all[i], node_at(i)) << i;
}

// ---------------------------------------------------------------- limits

TEST(NodeTableLimit, FullStoreRefusesNewNodesAndStaysUsable) {
  Store store(3);
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(store.intern(testing::src(n)));
  auto refused = store.intern(Node::op("f", {}, {0, 1}));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().full.has_value());
  EXPECT_EQ(refused.error().full->limit, 3u);
  EXPECT_EQ(refused.error().message(), "a graph cannot hold more than 3 nodes");
  EXPECT_EQ(store.node_count(), 3u);
  // Nothing was poisoned or half-added: existing nodes are still found, a
  // bad input is still reported as one, and reads still work.
  EXPECT_EQ(*store.intern(testing::src("b")), 1u);
  auto bad = store.intern(Node::op("f", {}, {9}));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().full.has_value());
  EXPECT_EQ(bad.error().message(), "no node with id 9");
  EXPECT_TRUE(store.mark_output(2));
  EXPECT_EQ(store.nodes().size(), 3u);
  EXPECT_FALSE(store.intern(testing::src("d")));
}

TEST(NodeTableLimit, TheLimitCannotBeRaisedPastThirtyTwoBits) {
  EXPECT_EQ(NodeTable(std::uint64_t{1} << 40).max_nodes(), NodeTable::kMaxNodes);
  EXPECT_EQ(NodeTable().max_nodes(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace zorbant

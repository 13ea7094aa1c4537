#include "optimizer/mod/fusion.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "reduction_test_util.hpp"
#include "store/errors.hpp"

namespace zorbant {
namespace {

using namespace zorbant::testing;

// What fusion emits as owning nodes, with the outputs it maps.
struct FusionResult {
  std::vector<Node> nodes;             // inputs are positions in this list
  std::vector<std::uint64_t> outputs;  // one per canonical output, in order
  std::uint64_t stages = 0;
  std::uint64_t boundary_nodes = 0;
};

// Fusion over records: every record is its own symbol, so that its key and
// its boundary flag are taken exactly as given. `contents[i]` is, for a
// boundary record i, the node it is emitted as (its inputs replaced).
FusionResult fuse_and_emit(KeyedGraph canonical, std::span<const Node* const> contents, bool maximal_fusion) {
  const std::uint64_t n = canonical.nodes.size();
  ensure(contents.size() == n, "stage fusion has one content slot per canonical node");
  SymbolGraph g;
  std::vector<std::uint8_t> is_operation(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const KeyedNode& rec = canonical.nodes[i];
    for (const std::uint64_t x : rec.inputs) {
      if (x >= i) internal_failure("canonical node uses only earlier nodes");
      g.inputs.push_back(static_cast<std::uint32_t>(x));
    }
    g.close_node(static_cast<std::uint32_t>(i));
    is_operation[i] = rec.boundary ? 0 : 1;
    if (rec.boundary && contents[i] == nullptr) internal_failure("canonical boundary node has its content");
  }
  for (const std::uint64_t o : canonical.outputs) {
    if (o >= n) internal_failure("canonical output is beyond the nodes");
    g.outputs.push_back(static_cast<std::uint32_t>(o));
  }
  NodeListSink sink([&](std::uint32_t s) { return std::move(canonical.nodes[s].key); },
                    [&](std::uint64_t i, std::vector<NodeId> inputs) { return contents[i]->with_inputs(std::move(inputs)); });
  const FusionOutline outline = fuse_and_emit(g, is_operation, maximal_fusion, sink);
  FusionResult result;
  result.nodes = sink.take();
  result.outputs.assign(outline.outputs.begin(), outline.outputs.end());
  result.stages = outline.stages;
  result.boundary_nodes = outline.boundary_nodes;
  return result;
}

struct Rec {
  std::string key;  // "src|..." and "red|..." are boundary nodes, "op|..." operations
  std::vector<std::uint64_t> inputs;
};

struct FusionCase {
  std::string name;
  std::vector<Rec> graph;
  std::vector<std::uint64_t> outputs;
  bool maximal;
  std::vector<Node> nodes;  // expected emission
  std::vector<std::uint64_t> reduced_outputs;
  std::uint64_t stages;
  std::uint64_t boundary_nodes;
};

// Boundary records are emitted as these nodes, with their inputs replaced.
Node content_for(const std::string& key) {
  if (key.starts_with("src|")) return src(key.substr(4));
  if (key.starts_with("red|")) return red(key.substr(4), {});
  ADD_FAILURE() << "no content for " << key;
  return src("?");
}

FusionResult run(const std::vector<Rec>& recs, const std::vector<std::uint64_t>& outputs, bool maximal) {
  KeyedGraph g;
  std::vector<Node> contents;
  contents.reserve(recs.size());
  std::vector<const Node*> content_of;
  for (const Rec& r : recs) {
    const bool boundary = !r.key.starts_with("op|");
    g.nodes.push_back(KeyedNode{r.key, r.inputs, boundary});
    if (boundary) {
      contents.push_back(content_for(r.key));
      content_of.push_back(&contents.back());
    } else {
      content_of.push_back(nullptr);
    }
  }
  g.outputs = outputs;
  return fuse_and_emit(std::move(g), content_of, maximal);
}

// A source s feeding the graphs below: s is position 0 everywhere.
const std::vector<FusionCase> kCases = {
    {"chain", {{"src|s", {}}, {"op|a", {0}}, {"op|b", {1}}, {"op|c", {2}}}, {3}, false,
     {src("s"), stage({0}, {member("op|a", {in(0)}), member("op|b", {mem(0)}), member("op|c", {mem(1)})})},
     {1}, 1, 1},
    {"chain_maximal", {{"src|s", {}}, {"op|a", {0}}, {"op|b", {1}}, {"op|c", {2}}}, {3}, true,
     {src("s"), stage({0}, {member("op|a", {in(0)}), member("op|b", {mem(0)}), member("op|c", {mem(1)})})},
     {1}, 1, 1},
    {"diamond_single_use",
     {{"src|s", {}}, {"op|x", {0}}, {"op|y", {1}}, {"op|z", {1}}, {"op|w", {2, 3}}}, {4}, false,
     {src("s"), stage({0}, {member("op|x", {in(0)})}),
      stage({1}, {member("op|y", {in(0)}), member("op|z", {in(0)}), member("op|w", {mem(0), mem(1)})})},
     {2}, 2, 1},
    {"diamond_maximal",
     {{"src|s", {}}, {"op|x", {0}}, {"op|y", {1}}, {"op|z", {1}}, {"op|w", {2, 3}}}, {4}, true,
     {src("s"), stage({0}, {member("op|x", {in(0)}), member("op|y", {mem(0)}), member("op|z", {mem(0)}),
                            member("op|w", {mem(1), mem(2)})})},
     {1}, 1, 1},
    {"square_single_use", {{"src|s", {}}, {"op|x", {0}}, {"op|mul", {1, 1}}}, {2}, false,
     {src("s"), stage({0}, {member("op|x", {in(0)})}), stage({1}, {member("op|mul", {in(0), in(0)})})},
     {2}, 2, 1},
    {"square_maximal", {{"src|s", {}}, {"op|x", {0}}, {"op|mul", {1, 1}}}, {2}, true,
     {src("s"), stage({0}, {member("op|x", {in(0)}), member("op|mul", {mem(0), mem(0)})})},
     {1}, 1, 1},
    // An output ends its stage but still takes in its single-use producer.
    {"output_ends_stage", {{"src|s", {}}, {"op|p", {0}}, {"op|a", {1}}, {"op|b", {2}}}, {2, 3}, false,
     {src("s"), stage({0}, {member("op|p", {in(0)}), member("op|a", {mem(0)})}),
      stage({1}, {member("op|b", {in(0)})})},
     {1, 2}, 2, 1},
    {"output_ends_stage_maximal", {{"src|s", {}}, {"op|p", {0}}, {"op|a", {1}}, {"op|b", {2}}}, {2, 3}, true,
     {src("s"), stage({0}, {member("op|p", {in(0)}), member("op|a", {mem(0)})}),
      stage({1}, {member("op|b", {in(0)})})},
     {1, 2}, 2, 1},
    // Uses in two different stages keep x apart under both rules.
    {"two_op_outputs_maximal", {{"src|s", {}}, {"op|x", {0}}, {"op|y", {1}}, {"op|z", {1}}}, {2, 3}, true,
     {src("s"), stage({0}, {member("op|x", {in(0)})}), stage({1}, {member("op|y", {in(0)})}),
      stage({1}, {member("op|z", {in(0)})})},
     {2, 3}, 3, 1},
    {"op_used_by_boundary", {{"src|s", {}}, {"op|p", {0}}, {"op|a", {1}}, {"red|r", {2}}}, {3}, true,
     {src("s"), stage({0}, {member("op|p", {in(0)}), member("op|a", {mem(0)})}), red("r", {1})}, {2}, 1, 2},
    {"op_used_by_two_boundaries", {{"src|s", {}}, {"op|a", {0}}, {"red|r", {1}}, {"red|q", {1}}}, {2, 3}, false,
     {src("s"), stage({0}, {member("op|a", {in(0)})}), red("r", {1}), red("q", {1})}, {2, 3}, 1, 3},
    // Both members use s (shared slot 0); t is a second, later slot.
    {"shared_slots", {{"src|s", {}}, {"src|t", {}}, {"op|a", {0, 1}}, {"op|b", {2, 0, 1, 0}}}, {3}, false,
     {src("s"), src("t"),
      stage({0, 1}, {member("op|a", {in(0), in(1)}), member("op|b", {mem(0), in(0), in(1), in(0)})})},
     {2}, 1, 2},
    // Inputs from another stage share one slot, too.
    {"slot_per_stage", {{"src|s", {}}, {"op|x", {0}}, {"op|y", {1}}, {"op|z", {1, 2, 1}}}, {3}, false,
     {src("s"), stage({0}, {member("op|x", {in(0)})}),
      stage({1}, {member("op|y", {in(0)}), member("op|z", {in(0), mem(0), in(0)})})},
     {2}, 2, 1},
    {"duplicate_outputs", {{"src|s", {}}, {"op|a", {0}}, {"op|b", {1}}}, {2, 0, 2}, false,
     {src("s"), stage({0}, {member("op|a", {in(0)}), member("op|b", {mem(0)})})}, {1, 0, 1}, 1, 1},
    {"no_op", {{"src|s", {}}, {"src|t", {}}, {"red|r", {1, 0}}}, {2}, false,
     {src("s"), src("t"), red("r", {1, 0})}, {2}, 0, 3},
    {"empty", {}, {}, false, {}, {}, 0, 0},
    // Stage {a, b} has id 1 but ends at 3; stage {c} ends at 2 and goes first.
    {"order_by_largest_member", {{"src|s", {}}, {"op|a", {0}}, {"op|c", {0}}, {"op|b", {1}}, {"red|d", {2, 3}}},
     {4}, false,
     {src("s"), stage({0}, {member("op|c", {in(0)})}), stage({0}, {member("op|a", {in(0)}), member("op|b", {mem(0)})}),
      red("d", {1, 2})},
     {3}, 2, 2},
    // An Op that nothing uses any more is still emitted.
    {"unused_op_kept", {{"src|s", {}}, {"op|a", {0}}, {"op|b", {0}}}, {2}, false,
     {src("s"), stage({0}, {member("op|a", {in(0)})}), stage({0}, {member("op|b", {in(0)})})}, {2}, 2, 1},
};

class FusionTable : public ::testing::TestWithParam<FusionCase> {};

TEST_P(FusionTable, EmitsStagesAndBoundaryNodes) {
  const FusionCase& c = GetParam();
  const FusionResult r = run(c.graph, c.outputs, c.maximal);
  ASSERT_EQ(r.nodes.size(), c.nodes.size());
  for (std::size_t i = 0; i < c.nodes.size(); ++i) EXPECT_TRUE(r.nodes[i] == c.nodes[i]) << "node " << i;
  EXPECT_EQ(r.outputs, c.reduced_outputs);
  EXPECT_EQ(r.stages, c.stages);
  EXPECT_EQ(r.boundary_nodes, c.boundary_nodes);
  EXPECT_EQ(r.stages + r.boundary_nodes, r.nodes.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, FusionTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// A long single-use chain joins into one stage whose root is its first
// member, whatever order the joins arrive in.
TEST(Fusion, LongChainIsOneStage) {
  std::vector<Rec> recs{{"src|s", {}}};
  for (std::uint64_t i = 1; i <= 100000; ++i) recs.push_back({"op|f", {i - 1}});
  for (const bool maximal : {false, true}) {
    const FusionResult r = run(recs, {100000}, maximal);
    ASSERT_EQ(r.nodes.size(), 2u);
    EXPECT_EQ(r.nodes[1].members().size(), 100000u);
    EXPECT_EQ(r.nodes[1].members().back().refs, (std::vector<StageRef>{mem(99998)}));
  }
}

TEST(Fusion, BrokenPreconditionsAreInternalFailures) {
  EXPECT_THROW(run({{"src|s", {}}, {"op|a", {1}}}, {1}, false), InternalError);  // self-use
  EXPECT_THROW(run({{"src|s", {}}}, {1}, false), InternalError);                 // output out of range
  KeyedGraph g;
  g.nodes.push_back(KeyedNode{"src|s", {}, true});
  g.outputs = {0};
  const std::vector<const Node*> none{nullptr};
  EXPECT_THROW(fuse_and_emit(g, none, false), InternalError);  // boundary without content
}

}  // namespace
}  // namespace zorbant

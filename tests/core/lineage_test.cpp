// The proof forest and its chains on a graph small enough to read: each
// kind of edge once, and the chain it gives read in both directions.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "optimizer/lineage/lineage.hpp"

namespace zorbant {
namespace {

constexpr std::uint8_t kAdd = PipelineRecord::kCommuteBase + 0;
constexpr std::uint8_t kTimesOne = PipelineRecord::kIdentityBase + 2;

// 0 x, 1 y, 2 add(x, y), 3 add(y, x), 4 times-one(3), 5 neg(2), 6 neg(4):
// 3 joins 2 by commutation, 4 joins 3 by the identity, 6 joins 5 by
// congruence through 4 = 2.
ForestInput small_graph() {
  ForestInput in;
  in.node_count = 7;
  in.id = {0, 1, 2, 3, 4, 5, 6};
  in.symbol = {0, 1, 2, 2, 3, 4, 4};
  const std::vector<std::vector<std::uint32_t>> inputs = {{}, {}, {0, 1}, {1, 0}, {3}, {2}, {4}};
  for (const auto& ins : inputs) {
    in.input_begin.push_back(static_cast<std::uint32_t>(in.inputs.size()));
    in.inputs.insert(in.inputs.end(), ins.begin(), ins.end());
  }
  in.input_begin.push_back(static_cast<std::uint32_t>(in.inputs.size()));
  in.symbol_rule = {PipelineRecord::kNoRule, PipelineRecord::kNoRule, kAdd, kTimesOne, PipelineRecord::kNoRule};
  return in;
}

Fates small_fates() {
  Fates f;
  f.representative = {0, 1, 2, 2, 2, 5, 5};
  return f;
}

TEST(ProofForest, RecordsEachEdgeWithItsReason) {
  const ProofForest f = build_forest(small_graph());
  EXPECT_EQ(f.parent, (std::vector<std::uint32_t>{0, 1, 2, 2, 3, 5, 5}));
  EXPECT_EQ(f.depth, (std::vector<std::uint32_t>{0, 0, 0, 1, 2, 0, 1}));
  EXPECT_EQ(f.edge[3], ProofForest::kCommuted + kAdd);
  EXPECT_EQ(f.edge[4], kTimesOne);
  EXPECT_EQ(f.edge[6], ProofForest::kCongruence);
  for (const std::uint32_t root : {0u, 1u, 2u, 5u}) EXPECT_EQ(f.edge[root], ProofForest::kRoot);
}

TEST(ProofForest, ChainsRunBothWaysAndStopBetweenClasses) {
  const ProofForest f = build_forest(small_graph());
  const Fates fates = small_fates();

  // 4 = 3 by the identity, 3 = 3' by commutation, 3' = 2 pair by pair.
  const auto forwards = explain_chain(fates, f, 4, 2);
  ASSERT_TRUE(forwards.has_value());
  ASSERT_EQ(forwards->size(), 3u);
  EXPECT_EQ((*forwards)[0].rule, kTimesOne);
  EXPECT_EQ((*forwards)[0].from, 4u);
  EXPECT_EQ((*forwards)[0].to, 3u);
  EXPECT_EQ((*forwards)[1].rule, kAdd);
  EXPECT_TRUE((*forwards)[1].to_swapped);
  EXPECT_EQ((*forwards)[2].rule, PipelineRecord::kNoRule);
  EXPECT_TRUE((*forwards)[2].from_swapped);
  EXPECT_EQ((*forwards)[2].to, 2u);
  EXPECT_EQ((*forwards)[2].pairs, (std::vector<std::uint32_t>{0, 0, 1, 1}));

  // The same chain backwards: each step reversed, in reverse order.
  const auto backwards = explain_chain(fates, f, 2, 4);
  ASSERT_TRUE(backwards.has_value());
  ASSERT_EQ(backwards->size(), 3u);
  EXPECT_EQ((*backwards)[0].from, 2u);
  EXPECT_TRUE((*backwards)[0].to_swapped);
  EXPECT_EQ((*backwards)[1].rule, kAdd);
  EXPECT_TRUE((*backwards)[1].from_swapped);
  EXPECT_EQ((*backwards)[2].from, 3u);
  EXPECT_EQ((*backwards)[2].to, 4u);

  // A congruence names its input pairs, whose own chain is the one above.
  const auto congruent = explain_chain(fates, f, 6, 5);
  ASSERT_TRUE(congruent.has_value());
  ASSERT_EQ(congruent->size(), 1u);
  EXPECT_EQ((*congruent)[0].pairs, (std::vector<std::uint32_t>{4, 2}));

  EXPECT_FALSE(explain_chain(fates, f, 0, 1).has_value());
  EXPECT_FALSE(explain_chain(fates, f, 4, 6).has_value());
  const auto itself = explain_chain(fates, f, 3, 3);
  ASSERT_TRUE(itself.has_value());
  EXPECT_TRUE(itself->empty());
}

}  // namespace
}  // namespace zorbant

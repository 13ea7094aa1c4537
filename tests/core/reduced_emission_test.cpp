// The reduction builds its reduced store as it emits, appending fused Stage
// nodes without looking them up. That store must be exactly the one that
// interning the emitted nodes one by one gives: same nodes, ids, texts and
// marks, hence the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ir_blob/store_blob.hpp"
#include "optimizer/incremental/reducer_state.hpp"
#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/mod/pipeline.hpp"
#include "optimizer/mod/reduced_store.hpp"
#include "reduction_test_util.hpp"
#include "store/store.hpp"

namespace zorbant {
namespace {

using namespace zorbant::testing;

ParamMap random_params(std::mt19937_64& rng) {
  switch (rng() % 9) {
    case 0: return params({{"scalar", ParamValue::floating(0.0)}, {"side", ParamValue::text(rng() % 2 ? "r" : "l")}});
    case 1: return params({{"scalar", ParamValue::floating(1.0)}, {"side", ParamValue::text(rng() % 2 ? "r" : "l")}});
    case 2: {
      // NaNs with different payloads are one value.
      const double nan = float_from_bits(0x7FF8000000000000ULL | (rng() % 3));
      return params({{"scalar", ParamValue::floating(nan)}});
    }
    case 3: return params({{"axis", ParamValue::integer(static_cast<std::int64_t>(rng() % 3) - 1)}});
    case 4: return params({{"mode", ParamValue::text(rng() % 2 ? "a|b" : "a=b;%")}});
    case 5: return params({{"keep", ParamValue::boolean(rng() % 2 == 0)}});
    default: return {};
  }
}

// A graph of every kind, with many equal contents, commuted duplicates,
// scalar identities, descriptors whose keys collide, and, when
// `with_stages`, Stage nodes (some equal to what fusion builds).
std::unique_ptr<Store> random_store(std::mt19937_64& rng, bool with_stages) {
  static const char* kOps[] = {"add", "mul", "sub", "relu", "maximum"};
  static const std::vector<PayloadDescriptor> kDescriptors = {
      descriptor("m"), descriptor("m", "io", "-"), descriptor("m", "io", "-#2"), descriptor("m|h")};
  auto store = std::make_unique<Store>();
  const std::size_t n = 8 + rng() % 60;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t count = store->node_count();
    const auto earlier = [&] { return static_cast<NodeId>(rng() % count); };
    std::vector<NodeId> inputs;
    const std::size_t arity = 1 + rng() % 2;
    for (std::size_t k = 0; count > 0 && k < arity; ++k) inputs.push_back(earlier());
    const std::uint64_t pick = count < 2 ? 0 : rng() % 16;
    Node node = src("s" + std::to_string(rng() % 4));
    if (pick >= 1 && pick <= 8) {
      node = op(kOps[rng() % 5], inputs, random_params(rng));
    } else if (pick == 9 || pick == 10) {
      node = red("sum", inputs, random_params(rng));
    } else if (pick == 11) {
      node = Node::external(kDescriptors[rng() % kDescriptors.size()], {}, inputs);
    } else if (pick == 12) {
      node = Node::exchange(random_params(rng), inputs);
    } else if (pick == 13 && with_stages) {
      node = stage({inputs[0]}, {member(rng() % 2 ? "op|relu" : "op|add", {in(0)})});
    }
    EXPECT_TRUE(store->intern(node).has_value());
  }
  return store;
}

std::vector<NodeId> random_outputs(std::mt19937_64& rng, std::uint64_t count) {
  std::vector<NodeId> outputs;
  const std::size_t k = rng() % 5;
  for (std::size_t i = 0; i < k; ++i) outputs.push_back(count - 1 - rng() % std::min<std::uint64_t>(count, 6));
  return outputs;
}

std::string bytes_of(const Store& store) { return serialize_store(store, std::nullopt).value(); }

struct EmissionCase {
  const char* name;
  bool maximal;
  bool with_stages;
  bool saturation;  // else an engine that only hash-conses
};

class Emission : public ::testing::TestWithParam<EmissionCase> {};

TEST_P(Emission, EqualsInterningTheEmittedNodes) {
  const EmissionCase c = GetParam();
  std::mt19937_64 rng(20261215 + c.maximal * 2 + c.with_stages * 4 + c.saturation * 8);
  const SaturationEngine saturation;
  const HashConsEngine hash_cons;
  const RewriteEngine& engine = c.saturation ? static_cast<const RewriteEngine&>(saturation) : hash_cons;
  for (int round = 0; round < 60; ++round) {
    const std::unique_ptr<Store> store = random_store(rng, c.with_stages);
    const std::vector<NodeId> outputs = random_outputs(rng, store->node_count());
    const ReducedStore direct = reduce_outputs(*store, outputs, engine, c.maximal).value();
    const ReducedStore interned = from_reduction(reduce_graph(store->view(), outputs, engine, c.maximal));
    ASSERT_EQ(bytes_of(*direct.store), bytes_of(*interned.store)) << "round " << round;
    ASSERT_EQ(direct.store->outputs(), interned.store->outputs()) << "round " << round;
    ASSERT_EQ(direct.report, interned.report) << "round " << round;
    // Nodes appended without a look-up are still found by one.
    for (const Node& node : interned.store->nodes()) {
      const std::uint64_t before = direct.store->node_count();
      ASSERT_TRUE(direct.store->intern(node).has_value());
      ASSERT_EQ(direct.store->node_count(), before) << "round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Emission,
                         ::testing::Values(EmissionCase{"single_use", false, false, true},
                                           EmissionCase{"maximal", true, false, true},
                                           EmissionCase{"single_use_stages_in_input", false, true, true},
                                           EmissionCase{"maximal_stages_in_input", true, true, true},
                                           EmissionCase{"single_use_hash_cons_engine", false, false, false},
                                           EmissionCase{"maximal_hash_cons_engine", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The incremental reducer's finish builds its store the same way.
TEST(Emission, FinalizeToAStoreEqualsInterningTheFinalizedNodes) {
  std::mt19937_64 rng(77);
  const SaturationEngine engine;
  for (int round = 0; round < 40; ++round) {
    const bool maximal = round % 2 == 1;
    const std::unique_ptr<Store> store = random_store(rng, round % 4 >= 2);
    const std::vector<NodeId> outputs = random_outputs(rng, store->node_count());
    ReducerState direct_state, interned_state;
    const ReducedStore direct = direct_state.finalize_to_store(*store, outputs, maximal, engine).value();
    const ReducedStore interned = from_reduction(interned_state.finalize(*store, outputs, maximal, engine).value());
    ASSERT_EQ(bytes_of(*direct.store), bytes_of(*interned.store)) << "round " << round;
    ASSERT_EQ(direct.report, interned.report) << "round " << round;
  }
}

// Appends what folding merges, and users of it: swapped copies of earlier
// commutative pairs, identities over earlier nodes (chains of them too),
// repeats, and operations on all of these, so that merged nodes have users
// whose inputs merge in turn.
void add_foldable(std::mt19937_64& rng, Store& store) {
  static const char* kCommutative[] = {"add", "mul", "maximum", "eq"};
  const std::size_t n = 10 + rng() % 40;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t count = store.node_count();
    // Mostly the last few nodes, so that a node often uses one folded just before it.
    const auto recent = [&] { return static_cast<NodeId>(count - 1 - rng() % std::min<std::uint64_t>(count, 4)); };
    const NodeId a = recent(), b = static_cast<NodeId>(rng() % count);
    Node node = src("s");
    switch (rng() % 6) {
      case 0:
      case 1: node = op(kCommutative[rng() % 4], {a, b}); break;
      case 2: node = op(kCommutative[rng() % 4], {b, a}); break;
      case 3:
        node = op(rng() % 2 ? "add" : "mul", {a},
                  params({{"scalar", ParamValue::floating(rng() % 2 ? 0.0 : 1.0)},
                          {"side", ParamValue::text(rng() % 2 ? "r" : "l")}}));
        break;
      case 4: node = op(rng() % 2 ? "sub" : "relu", {a, b}); break;
      default: node = red("sum", {a}); break;
    }
    ASSERT_TRUE(store.intern(node).has_value());
  }
}

// Finalizing does not run the engine: folding has applied its equalities,
// so on the canonical form its run would merge nothing. Running it anyway
// must give the same store, byte for byte, however the store was stepped.
TEST(Emission, FinalizeWithoutTheEngineEqualsRunningIt) {
  std::mt19937_64 rng(4242);
  const SaturationEngine engine;
  for (int round = 0; round < 120; ++round) {
    const bool maximal = round % 2 == 1;
    const std::unique_ptr<Store> full = random_store(rng, round % 4 >= 2);
    add_foldable(rng, *full);
    std::vector<NodeId> outputs = random_outputs(rng, full->node_count());
    if (round % 3 == 0) outputs.push_back(rng() % full->node_count());

    // The same nodes, appended to a store that one reducer steps as it grows.
    Store grown;
    ReducerState stepped, at_once;
    DraftBuffer draft;
    for (const NodeRef node : full->view()) {
      ASSERT_TRUE(grown.intern(draft.of(node)).has_value());
      if (rng() % 5 == 0) ASSERT_TRUE(stepped.step(grown).has_value());
    }
    const ReducedStore folded = stepped.finalize_to_store(grown, outputs, maximal).value();
    const ReducedStore saturated = at_once.finalize_to_store(grown, outputs, maximal, engine).value();
    ASSERT_EQ(bytes_of(*folded.store), bytes_of(*saturated.store)) << "round " << round;
    ASSERT_EQ(folded.store->outputs(), saturated.store->outputs()) << "round " << round;
    ASSERT_EQ(folded.report, saturated.report) << "round " << round;
  }
}

// A Stage node copied from the input can equal one that fusion builds; the
// reduced store then holds it once, as interning gives.
TEST(Emission, AStageOfTheInputEqualToAFusedOneIsHeldOnce) {
  auto store = std::make_unique<Store>();
  ASSERT_TRUE(store->intern(src("x")).has_value());
  ASSERT_TRUE(store->intern(stage({0}, {member("op|relu", {in(0)})})).has_value());
  ASSERT_TRUE(store->intern(op("relu", {0})).has_value());
  ASSERT_TRUE(store->intern(red("r", {1, 2})).has_value());
  const SaturationEngine engine;
  const std::vector<NodeId> outputs{3};
  const ReducedStore direct = reduce_outputs(*store, outputs, engine, false).value();
  const ReducedStore interned = from_reduction(reduce_graph(store->view(), outputs, engine, false));
  EXPECT_EQ(bytes_of(*direct.store), bytes_of(*interned.store));
  EXPECT_EQ(direct.store->node_count(), 3u);  // x, the one Stage, r(Stage, Stage)
  EXPECT_EQ(direct.report.reduced_nodes, 4u);
}

}  // namespace
}  // namespace zorbant

// The incremental reducer's index of nodes without parameters, against a
// model: look-ups as given and either way round, growth, and removal with
// later slots moving back into the hole.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "optimizer/incremental/plain_index.hpp"

namespace zorbant {
namespace {

using Key = PlainIndex::Key;
using Model = std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t>;

// What the index must answer: as given, or with `either_order` the key or
// its swapped copy (the index never holds both of a pair looked up so).
std::uint32_t expected(const Model& m, const Key& k, bool either_order) {
  if (const auto it = m.find({k.head, k.a, k.b}); it != m.end()) return it->second;
  if (either_order) {
    if (const auto it = m.find({k.head, k.b, k.a}); it != m.end()) return it->second;
  }
  return std::uint32_t{kNone};
}

class PlainIndexModel : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(PlainIndexModel, FindsWhatWasEnteredAndForgetsWhatWasErased) {
  // A seed of 0 and few distinct values crowd the keys into long runs, so
  // removals move slots back across them and past the end of the slots.
  const std::uint64_t seed = GetParam();
  std::mt19937_64 rng(seed + 1);
  PlainIndex index;
  index.set_seed(seed);
  Model model;
  std::vector<std::pair<Key, std::uint32_t>> entered;
  std::uint32_t next = 0;
  const auto random_key = [&] {
    return Key{static_cast<std::uint32_t>(rng() % 3), static_cast<std::uint32_t>(rng() % 40),
               static_cast<std::uint32_t>(rng() % 40)};
  };
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 700; ++i) {
      const Key k = random_key();
      const bool either = k.head == 0;  // head 0 plays a commutative name
      index.reserve_one_more();
      const auto spot = index.find(k, PlainIndex::hash(seed, k), either);
      ASSERT_EQ(spot.pos, expected(model, k, either));
      if (spot.found()) continue;
      index.insert(k, next, spot);
      model[{k.head, k.a, k.b}] = next;
      entered.emplace_back(k, next++);
    }
    // The newest ones go again, as an undone step takes them back.
    for (int i = 0; i < 250 && !entered.empty(); ++i) {
      const auto [k, pos] = entered.back();
      entered.pop_back();
      index.erase(k, PlainIndex::hash(seed, k), pos);
      model.erase({k.head, k.a, k.b});
    }
    ASSERT_EQ(index.size(), model.size());
    for (std::uint32_t head = 0; head < 3; ++head) {
      for (std::uint32_t a = 0; a < 40; ++a) {
        for (std::uint32_t b = 0; b < 40; ++b) {
          const Key k{head, a, b};
          index.reserve_one_more();
          ASSERT_EQ(index.find(k, PlainIndex::hash(seed, k), head == 0).pos, expected(model, k, head == 0))
              << round << " " << head << " " << a << " " << b;
        }
      }
    }
  }
  // Erasing a key that is not there changes nothing.
  const std::uint64_t size = index.size();
  index.erase(Key{7, 7, 7}, PlainIndex::hash(seed, Key{7, 7, 7}), 3);
  EXPECT_EQ(index.size(), size);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlainIndexModel, ::testing::Values(0u, 1u, 0x9E3779B97F4A7C15u));

TEST(PlainIndex, KeepsEveryKeyWhileGrowingFromHeapSlotsToPagesOfItsOwn) {
  // Enough keys that the slots outgrow the heap's small blocks several
  // times over; every doubling must carry each key across, and a slot past
  // the old end must start empty.
  constexpr std::uint32_t kKeys = 200'000;
  const std::uint64_t seed = 0x51ED5EEDu;
  PlainIndex index;
  index.set_seed(seed);
  const auto key = [](std::uint32_t i) { return Key{i % 5, i, i / 3}; };
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    const Key k = key(i);
    index.reserve_one_more();
    const auto spot = index.find(k, PlainIndex::hash(seed, k), false);
    ASSERT_FALSE(spot.found()) << i;
    index.insert(k, i, spot);
  }
  ASSERT_EQ(index.size(), kKeys);
  index.reserve_one_more();
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    const Key k = key(i);
    ASSERT_EQ(index.find(k, PlainIndex::hash(seed, k), false).pos, i) << i;
    const Key swapped{k.head, k.b, k.a};
    ASSERT_EQ(index.find(swapped, PlainIndex::hash(seed, swapped), true).pos, i) << i;
  }
  for (std::uint32_t i = kKeys; i-- > kKeys / 2;) index.erase(key(i), PlainIndex::hash(seed, key(i)), i);
  EXPECT_EQ(index.size(), kKeys / 2);
  index.reserve_one_more();
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    const Key k = key(i);
    EXPECT_EQ(index.find(k, PlainIndex::hash(seed, k), false).pos, i < kKeys / 2 ? i : std::uint32_t{kNone});
  }
}

}  // namespace
}  // namespace zorbant

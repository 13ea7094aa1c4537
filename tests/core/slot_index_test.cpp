// The open-addressing index of positions: growth, removal of the newest
// entries and of entries in the middle of a run, and hashes that collide,
// through an owner whose hash function the test chooses.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <functional>
#include <vector>

#include "store/slot_index.hpp"

namespace zorbant {
namespace {

// Elements are integers; the test's hash decides how badly they collide.
class Keys {
 public:
  explicit Keys(std::function<std::uint64_t(std::uint64_t)> hash) : hash_(std::move(hash)) {}

  std::uint64_t hash(std::uint64_t key) const { return hash_(key); }
  bool matches(const std::uint64_t& key, std::uint32_t pos) const { return keys_[pos] == key; }

  using Index = SlotIndex<Keys, std::uint64_t>;

  // The position of `key`, entered if new, through one walk of the index.
  std::uint32_t intern(std::uint64_t key) {
    const auto spot = index_.find(key, hash(key));
    if (spot.found()) return spot.pos;
    return append(key, spot);
  }
  // Enters a key known to be absent, where a look-up of it ended.
  std::uint32_t append(std::uint64_t key, const Index::Spot& spot) {
    index_.reserve_one_more();
    const auto pos = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    index_.insert(pos, hash(key), spot);
    return pos;
  }
  // Enters keys known to be absent and distinct, all at once.
  void append_all(const std::vector<std::uint64_t>& keys) {
    const auto first = static_cast<std::uint32_t>(keys_.size());
    index_.reserve(keys_.size() + keys.size());
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    index_.insert_all(
        keys.size(), [&](std::uint64_t k) { return static_cast<std::uint32_t>(first + k); },
        [&](std::uint64_t k) { return hash(keys[k]); });
  }
  std::uint32_t find(std::uint64_t key) const { return index_.find(key, hash(key)).pos; }
  void pop_newest() {
    index_.erase(static_cast<std::uint32_t>(keys_.size() - 1), hash(keys_.back()));
    keys_.pop_back();
  }
  // Takes out one entry anywhere; the test then never asks for it by position.
  void erase(std::uint32_t pos) { index_.erase(pos, hash(keys_[pos])); }

  Index& index() { return index_; }
  std::uint64_t size() const { return keys_.size(); }

 private:
  std::function<std::uint64_t(std::uint64_t)> hash_;
  std::vector<std::uint64_t> keys_;
  Index index_{this};
};

std::uint64_t mixed(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  return k ^ (k >> 33);
}

struct HashCase {
  const char* name;
  std::uint64_t (*hash)(std::uint64_t);
};

const HashCase kHashes[] = {
    {"well mixed", mixed},
    // Every element has one hash: one run, every probe compares elements.
    {"constant", [](std::uint64_t) -> std::uint64_t { return 0x1234567800000000ull; }},
    // The stored bits agree and only the bits never stored differ.
    {"low bits only", [](std::uint64_t k) -> std::uint64_t { return 0xABCD000000000000ull | (k & 0xFFFFFFFF); }},
    // Four homes at the very end of the table, so runs wrap around.
    {"top bits, four values", [](std::uint64_t k) -> std::uint64_t { return ~std::uint64_t{0} - (k % 4); }},
};

class SlotIndexHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(SlotIndexHash, FindsEveryEntryAcrossGrowthAndRemoval) {
  Keys keys(GetParam().hash);
  const std::uint64_t n = GetParam().hash == mixed ? 20000 : 1500;
  for (std::uint64_t k = 0; k < n; ++k) ASSERT_EQ(keys.intern(k * 7 + 1), k);
  // Interning again finds the same positions and adds nothing.
  for (std::uint64_t k = 0; k < n; ++k) ASSERT_EQ(keys.intern(k * 7 + 1), k);
  EXPECT_EQ(keys.index().size(), n);
  EXPECT_LE(keys.index().size() * 4, keys.index().capacity() * 3);
  EXPECT_EQ(keys.find(2), std::uint32_t{kNone});

  // Newest first, as a table undoes its last inserts.
  for (std::uint64_t k = 0; k < n / 3; ++k) keys.pop_newest();
  const std::uint64_t kept = n - n / 3;
  for (std::uint64_t k = 0; k < n; ++k) {
    ASSERT_EQ(keys.find(k * 7 + 1), k < kept ? k : std::uint32_t{kNone}) << k;
  }
  // Then every third entry from the middle of its run: what follows it in
  // the run must still be found.
  for (std::uint32_t k = 0; k < kept; k += 3) keys.erase(k);
  for (std::uint32_t k = 0; k < kept; ++k) {
    ASSERT_EQ(keys.find(std::uint64_t{k} * 7 + 1), k % 3 == 0 ? std::uint32_t{kNone} : k) << k;
  }
  EXPECT_EQ(keys.index().size(), kept - (kept + 2) / 3);
}

INSTANTIATE_TEST_SUITE_P(Hashes, SlotIndexHash, ::testing::ValuesIn(kHashes),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

struct BatchCase {
  const char* name;
  std::uint64_t (*hash)(std::uint64_t);
  std::uint64_t n;  // past 65536, the batch goes in by home slots
};

const BatchCase kBatches[] = {
    {"well mixed, sorted by home", mixed, 70000},
    // Homes only in the upper three quarters, filled densely to the very
    // end: runs there pass the end of the table and go on at its start.
    {"upper three quarters, sorted by home",
     [](std::uint64_t k) { return (std::uint64_t{1} << 62) + mixed(k) / 4 * 3; }, 70000},
    {"constant, one by one", [](std::uint64_t) -> std::uint64_t { return 0x1234567800000000ull; }, 1500},
};

class SlotIndexBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(SlotIndexBatch, EntersABatchBesideEarlierEntriesThatStayFindableAndErasable) {
  Keys keys(GetParam().hash);
  const std::uint64_t n = GetParam().n;
  for (std::uint64_t k = 0; k < n / 4; ++k) ASSERT_EQ(keys.intern(k * 7 + 1), k);
  std::vector<std::uint64_t> batch;
  for (std::uint64_t k = n / 4; k < n; ++k) batch.push_back(k * 7 + 1);
  keys.append_all(batch);
  EXPECT_EQ(keys.index().size(), n);
  for (std::uint64_t k = 0; k < n; ++k) ASSERT_EQ(keys.intern(k * 7 + 1), k) << k;
  EXPECT_EQ(keys.index().size(), n);
  EXPECT_EQ(keys.find(2), std::uint32_t{kNone});
  // Runs the batch built keep every entry reachable when one leaves.
  for (std::uint32_t k = 0; k < n; k += 5) keys.erase(k);
  for (std::uint32_t k = 0; k < n; ++k) {
    ASSERT_EQ(keys.find(std::uint64_t{k} * 7 + 1), k % 5 == 0 ? std::uint32_t{kNone} : k) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, SlotIndexBatch, ::testing::ValuesIn(kBatches),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

TEST(SlotIndex, ReservedRoomIsNotOutgrown) {
  Keys keys(mixed);
  keys.index().reserve(10000);
  const std::uint64_t capacity = keys.index().capacity();
  for (std::uint64_t k = 0; k < 10000; ++k) keys.intern(k);
  EXPECT_EQ(keys.index().capacity(), capacity);
  keys.intern(10000);
  // One more than reserved may grow it, and everything is still there.
  for (std::uint64_t k = 0; k <= 10000; ++k) ASSERT_EQ(keys.find(k), k);
}

TEST(SlotIndex, ASpotFromBeforeTheIndexGrewIsNotUsed) {
  // A spot names a slot of the table it was found in; after growth the
  // entry goes where the grown table wants it.
  Keys keys(mixed);
  for (std::uint64_t k = 0; k < 12; ++k) keys.intern(k);
  const std::uint64_t capacity = keys.index().capacity();
  const auto stale = keys.index().find(100, keys.hash(100));
  ASSERT_FALSE(stale.found());
  keys.index().reserve(capacity);  // room for as many entries as there were slots
  ASSERT_GT(keys.index().capacity(), capacity);
  for (std::uint64_t k = 12; k < 100; ++k) keys.intern(k);
  EXPECT_EQ(keys.append(100, stale), 100u);
  for (std::uint64_t k = 0; k <= 100; ++k) ASSERT_EQ(keys.find(k), k);
  EXPECT_EQ(keys.index().size(), 101u);
}

}  // namespace
}  // namespace zorbant

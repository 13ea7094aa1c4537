// An insert that runs out of memory leaves the node table as it was: every
// allocation an insert can make (index growth, a record chunk, a block of
// words or text bytes, a text or descriptor entry) is made to fail in turn,
// while the table grows through each of those thresholds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "store/node_table.hpp"
#include "support.hpp"

namespace {
// Allocations left before the next one fails; negative for no failure.
thread_local long allocations_left = -1;
}  // namespace

namespace {
void count_allocation() {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
}
}  // namespace

// Every unaligned form is replaced, not just the plain one: a sanitizer
// runtime supplies its own of each, and memory from its nothrow or array
// form must not reach our `free` (nor ours its delete).
void* operator new(std::size_t n) {
  count_allocation();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zorbant {
namespace {

// Distinct nodes of every kind, with new texts and descriptors along the way.
Node node_number(std::uint64_t i) {
  const std::string tag = std::to_string(i);
  switch (i % 5) {
    case 0: return Node::source("s" + tag, {ParamEntry{"k" + tag, ParamValue::text("v" + tag)}});
    case 1: return Node::op("f", testing::params({{"x", ParamValue::floating(0.5 * i)}}), {i - 1, i / 2});
    case 2: return Node::external(PayloadDescriptor{"m", "h" + tag, "fw", "1", "io", std::nullopt}, {}, {i - 1});
    case 3: return Node::stage({i - 1}, {StageMember{"op|g" + tag, {StageRef{false, 0}}}});
    default: return Node::op("g" + tag, {}, {i - 1});
  }
}

// Interning in one call, or staged first as the blob reader does.
using InternFn = Expected<std::uint64_t, TableFull> (*)(NodeTable&, const NodeDraft&);
struct Way {
  const char* name;
  InternFn intern;
};
const Way kWays[] = {
    {"intern", [](NodeTable& t, const NodeDraft& d) { return t.intern(d); }},
    {"staged", [](NodeTable& t, const NodeDraft& d) -> Expected<std::uint64_t, TableFull> {
       NodeTable::Encoded staged;
       if (auto full = t.encode_ahead(d, staged)) return Unexpected{*full};
       return t.intern(staged);
     }},
};

class NodeTableMemory : public ::testing::TestWithParam<Way> {};

TEST_P(NodeTableMemory, AnInsertThatRunsOutOfMemoryLeavesTheTableAsItWas) {
  NodeTable table;
  DraftBuffer buffer;
  constexpr std::uint64_t kNodes = 6000;  // past a few record chunks, word blocks and index sizes
  std::uint64_t failures = 0;
  std::uint64_t after_another = 0;  // a failure after the same insert's first allocation succeeded
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    const Node node = node_number(i);
    const NodeDraft& draft = buffer.of(node);
    for (long budget = 0;; ++budget) {
      allocations_left = budget;
      try {
        const auto pos = GetParam().intern(table, draft);
        allocations_left = -1;
        ASSERT_TRUE(pos);
        ASSERT_EQ(*pos, i);
        break;
      } catch (const std::bad_alloc&) {
        allocations_left = -1;
        ++failures;
        if (budget > 0) ++after_another;
        ASSERT_EQ(table.size(), i) << "node " << i << ", allocation " << budget;
        ASSERT_FALSE(table.find(draft)) << "node " << i << ", allocation " << budget;
        // The newest node before it is still found where it was.
        if (i > 0) ASSERT_EQ(table.find(buffer.of(node_number(i - 1))), i - 1);
        buffer.of(node);  // the draft again, for the next try
      }
    }
  }
  // Most inserts allocate nothing; those that cross a threshold were made
  // to fail at each of their allocations.
  EXPECT_GE(failures, 30u);
  EXPECT_GE(after_another, 5u);
  // Nothing half-added is found, and every node reads back as it went in.
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    const Node node = node_number(i);
    ASSERT_EQ(table[i], node) << i;
    ASSERT_EQ(table.find(buffer.of(node)), i) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, NodeTableMemory, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorbant

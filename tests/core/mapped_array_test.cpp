// The page array that grows in place: its elements survive every growth,
// past the size from which it asks for large pages, and also when the
// kernel cannot grow its mapping where it is.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>

#include "base/large_pages.hpp"
#include "base/mapped_array.hpp"

namespace zorbant {
namespace {

// Checks every element against the value it was pushed with.
void expect_counting(const MappedArray<std::uint32_t>& a) {
  for (std::uint64_t i = 0; i < a.size(); ++i) {
    if (a[i] != static_cast<std::uint32_t>(i * 2654435761u)) FAIL() << "element " << i;
  }
}

void push_counting(MappedArray<std::uint32_t>& a, std::uint64_t up_to) {
  for (std::uint64_t i = a.size(); i < up_to; ++i) {
    if (a.size() == a.capacity()) a.reserve(a.size() < 8 ? 16 : a.size() * 2);
    a.push_back(static_cast<std::uint32_t>(i * 2654435761u));
  }
}

TEST(MappedArray, GrowsOneElementAtATimePastTheLargePageSizes) {
  // 2^20 four-byte elements are 4 MiB, where the large-page hint starts;
  // every doubling after it grows a hinted mapping (up to 2^25 here).
  MappedArray<std::uint32_t> a;
  push_counting(a, (std::uint64_t{1} << 25) + 3);
  expect_counting(a);
}

TEST(MappedArray, GrowsAMappingThatAHintSplit) {
  // Another hint on part of the mapping leaves it two regions of different
  // kinds, which the kernel will not grow as one: the array moves by copy.
  MappedArray<std::uint32_t> a;
  push_counting(a, std::uint64_t{3} << 20);
  ASSERT_EQ(::madvise(const_cast<std::uint32_t*>(a.data()), std::size_t{1} << 20, MADV_NOHUGEPAGE), 0);
  push_counting(a, std::uint64_t{5} << 20);
  expect_counting(a);
  a.shrink_to(7);
  push_counting(a, std::uint64_t{9} << 20);
  expect_counting(a);
}

}  // namespace
}  // namespace zorbant

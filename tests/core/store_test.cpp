#include <gtest/gtest.h>
#include "store/store.hpp"
TEST(Placeholder, Builds) { zorbant::Store s; EXPECT_EQ(s.node_count(), 0u); }

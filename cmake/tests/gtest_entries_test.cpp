// Read by add_gtest_entries at configure time: the comment below and the instantiation without a
// prefix make it name tests that do not run under those names.
#include <gtest/gtest.h>

// TEST(Invented, FromAComment) is no test.

class Rows : public ::testing::TestWithParam<int> {};
TEST_P(Rows, Unprefixed) { EXPECT_GT(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(, Rows, ::testing::Values(1, 2));

TEST(Named, Runs) { SUCCEED(); }

// A test program whose suites end each way a suite can end: all passed, all skipped, skipped beside a pass,
// skipped beside a failure, and a parameterised suite. It is run only by grouped_suites_test.sh (never
// registered itself, since one of its cases fails on purpose).
#include <gtest/gtest.h>

TEST(Passing, One) {}
TEST(Skipping, One) { GTEST_SKIP() << "nothing to run here"; }
TEST(Skipping, Two) { GTEST_SKIP() << "nothing to run here"; }
TEST(SkipAndPass, Skipped) { GTEST_SKIP() << "nothing to run here"; }
TEST(SkipAndPass, Passed) {}
TEST(SkipAndFail, Skipped) { GTEST_SKIP() << "nothing to run here"; }
TEST(SkipAndFail, Failed) { ADD_FAILURE() << "the fixture's failing case"; }

class Param : public testing::TestWithParam<int> {};
TEST_P(Param, SkipsTheFirst) {
  if (GetParam() == 0) {
    GTEST_SKIP() << "nothing to run here";
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, Param, testing::Values(0, 1));

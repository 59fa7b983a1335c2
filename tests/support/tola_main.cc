// The test programs' main: every test runs on the virtual clock, unless
// TOLA_TEST_REAL_CLOCK is set (to watch a test in real time).
#include <gtest/gtest.h>

#include <cstdlib>

#include "tola_env.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing::GTEST_FLAG(list_tests) && !getenv("TOLA_TEST_REAL_CLOCK")) tola_test::use_virtual_clock();
  return RUN_ALL_TESTS();
}

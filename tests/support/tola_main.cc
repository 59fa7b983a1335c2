// The test programs' main: every test runs on the virtual clock.
#include <gtest/gtest.h>

#include "tola_env.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing::GTEST_FLAG(list_tests) && !getenv("TOLA_REAL")) tola_test::use_virtual_clock();
  return RUN_ALL_TESTS();
}

// The log check the end-to-end tests run over what programs log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tola_test.h"

namespace {

TEST(CardDataIn, FlagsWhatShowsMoreThanSixAndFour) {
  struct Case {
    const char *line;
    bool leak;
  } cases[] = {
      {"Information: auth 'A1XXXXXX' approved", false},
      {"NonFatal error: service range not found (45123...)", false},
      {"card 411111******1111", false},
      {"card 4111111111111111", true},
      {"card 4111 1111 1111 1111", true},
      {"card 4111-1111-1111-1111", true},
      {"card 4111.1111.1111.1111", true},
      {"card 4111/1111/1111/1111", true},
      {"amount 1000.00 on 2026/12/31", false},
      {"card 41111111111", true},     // eleven digits: more than six and four
      {"card 4111111111", false},     // ten
      {"amounts 1234567890, 12345", false},
      {"track ;4111111111111111=2912101", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(tola_test::card_data_in({c.line}).size(), c.leak ? 1u : 0u) << c.line;
  EXPECT_EQ(tola_test::card_data_in({"cvv2 9817 given"}, {"9817"}).size(), 1u);
}

TEST(ProgramLog, CollectsTheLinesOfOurPrograms) {
  tola_test::ConfigDir cfg;
  cfg.write();
  tola_test::ProgramLog log;
  // pxstatus of an invoice that is nowhere logs nothing of note, but the
  // configuration it cannot find is logged.
  auto r = tola_test::run_program({"pxstatus", "-C", "no-such-configuration", "A1"});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(log.lines().empty()) << r.err;
}

}  // namespace

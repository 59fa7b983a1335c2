// Field formats and checks: money text, state codes, filters, Luhn, ABA.
#include "px_fields.h"
#include "px_proctab.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "px_session.h"

namespace {

// One row of the accepted-money table: the input text and the cents px_parsemoney must return for
// it.
struct MoneyCase {
  const char *text;
  long cents;
};

// Accepted forms allow optional whitespace around the text, one optional leading dollar sign with
// optional space after it, and whole dollars. The dollars may be followed by a dot with none or
// exactly two cent digits. For example, " $ 12.34 " gives 12 * 100 + 34 = 1234, and "12." counts
// as 12 dollars, 1200 cents.
TEST(ParseMoney, AcceptsDollarsWithOptionalSignAndCents) {
  // The last row is the top of the accepted range: 21474836.47 dollars is 2147483647 cents, the
  // largest 32-bit signed value. One cent more is refused in the next test.
  const MoneyCase cases[] = {
      {"12", 1200},        {"12.", 1200},       {" $ 12.34 ", 1234}, {"0", 0},
      {"99.99", 9999},     {"$5", 500},         {"\t7.05\n", 705},   {"999999.99", 99999999},
      {"21474836.47", 2147483647},
  };
  for (const auto &c : cases) EXPECT_EQ(px_parsemoney(c.text), c.cents) << '"' << c.text << '"';
}

// Each text here gives -1. The cases are one or three cent digits, cents without dollars, a sign,
// an inner space, a grouping comma, empty or blank text, and a lone, trailing or doubled dollar
// sign. They also cover amounts past 2147483647 cents, exponent notation and trailing junk.
TEST(ParseMoney, RefusesEverythingElse) {
  const char *bad[] = {"1.5",  "1.234", "$.50", ".50", "-5",          "12 .50",      "1,000", "",
                       "   ",  "$",     "12$",  "$$1", "99999999999", "21474836.48", "1e3",   "12.3x"};
  for (const char *t : bad) EXPECT_EQ(px_parsemoney(t), -1) << '"' << t << '"';
  // A null pointer is refused with the same -1 as bad text.
  EXPECT_EQ(px_parsemoney(nullptr), -1);
}

struct StateCase {
  const char *processor;
  const char *abbrev;
  const char *code;  // null: no code
};

// The column of codes comes from the processor's validation set-up.
TEST(StateCode, ByProcessor) {
  // Abbreviations match in either case. An unknown, empty or three-letter abbreviation gives null,
  // and so does a processor whose set-up leaves no code table.
  const StateCase cases[] = {
      {"TeleCheck", "qc", "71"},  // any case
      {"SCAN", "GU", nullptr},    // SCAN has no code for Guam
      {"VITAL", "CA", nullptr},   // no check processor
      {"demo", "CA", "05"},       // the demonstration processors use SCAN codes
      {"demc", "gu", nullptr},
      {"demc", "CA", "05"},
      {"SCAN", "al", "01"},
      {"TeleCheck", "AL", "25"},
      {"TeleCheck", "AS", nullptr},
      {"SCAN", "AS", "54"},
      {"TeleCheck", "YK", "91"},
      {"SCAN", "AU", nullptr},
      {"TeleCheck", "AU", "76"},
      {"SCAN", "ZZ", nullptr},
      {"SCAN", "", nullptr},
      {"SCAN", "CAL", nullptr},
  };
  // Each case gets a fresh session, so the codes come only from the val_setup of that row's
  // processor. val_setup has to run before px_statecode, because the code returned depends on
  // which set-up ran on the session.
  for (const auto &c : cases) {
    auto sess = std::make_unique<px_session_rec>();
    const px_processor *p = px_processor_find(c.processor);
    // ASSERT ends the test on an unknown processor name, since the next line would call through a
    // null pointer.
    ASSERT_NE(p, nullptr) << c.processor;
    p->val_setup(sess.get());
    const char *got = px_statecode(sess.get(), c.abbrev);
    if (c.code)
      EXPECT_STREQ(got, c.code) << c.processor << " " << c.abbrev;
    else
      EXPECT_EQ(got, nullptr) << c.processor << " " << c.abbrev;
  }
  // A null abbreviation gives null even on a session no set-up has touched, and a null session
  // gives null whatever the abbreviation.
  auto sess = std::make_unique<px_session_rec>();
  EXPECT_EQ(px_statecode(sess.get(), nullptr), nullptr);
  EXPECT_EQ(px_statecode(nullptr, "CA"), nullptr);
}

// std::set::insert reports false for a repeated abbreviation, so a duplicate row fails here and
// prints the repeat.
TEST(StateCode, TableHasUniqueTwoLetterAbbreviations) {
  std::set<std::string> seen;
  for (const auto &row : state_entry) {
    ASSERT_NE(row.abbrev, nullptr);
    EXPECT_EQ(std::string(row.abbrev).size(), 2u);
    EXPECT_TRUE(seen.insert(row.abbrev).second) << row.abbrev;
    EXPECT_NE(row.name, nullptr);
  }
  // Both ends of the table's order are pinned: AL is first and the last of the PX_STATE_ENTRIES
  // rows is named Australia.
  EXPECT_STREQ(state_entry[0].abbrev, "AL");
  EXPECT_STREQ(state_entry[PX_STATE_ENTRIES - 1].name, "Australia");
}

struct FilterCase {
  const char *in;
  int length;
  const char *out;
};

// As the cases show, px_etc_alphanum keeps letters, digits, spaces, '-', '.' and ',', drops other
// characters, upper-cases letters and keeps at most length characters. It returns 0 each time. For
// example, "ab/c-d.e" with 8 loses '/' and gives "ABC-D.E". "p q r s t u" with 8 keeps "P Q R S ",
// and a length of 0 empties the text.
TEST(EtcAlphanum, KeepsFirstCharactersOfTheSetUpperCased) {
  const FilterCase cases[] = {
      {"ab/c-d.e", 8, "ABC-D.E"},
      {"p q r s t u", 8, "P Q R S "},
      {"a,b!c", 10, "A,BC"},
      {"abc", 0, ""},
      {"", 5, ""},
      {"#$%", 5, ""},
  };
  for (const auto &c : cases) {
    // The filter writes into a std::string copy rather than into the literal; s.data() gives a
    // writable buffer from C++17 on.
    std::string s = c.in;
    EXPECT_EQ(px_etc_alphanum(s.data(), c.length), 0);
    EXPECT_STREQ(s.c_str(), c.out) << '"' << c.in << '"';
  }
}

// fn is an in-place filter over a NUL-terminated buffer that returns the new length.
struct PackCase {
  int (*fn)(char *);
  const char *in;
  const char *out;
};

// px_packdigits keeps digits, px_packalnums keeps letters and digits, and px_packnonwhite drops
// every whitespace character. px_trimnonwhite strips only leading and trailing whitespace, so "a
// b" keeps its inner space.
TEST(Filters, WorkInPlaceAndReturnTheNewLength) {
  const PackCase cases[] = {
      {px_packdigits, "a1-2 3", "123"},
      {px_packdigits, "abc", ""},
      {px_packalnums, "a-b 1!Z", "ab1Z"},
      {px_packnonwhite, " a b\tc\n", "abc"},
      {px_trimnonwhite, "  ab\t", "ab"},
      {px_trimnonwhite, "a b", "a b"},
      {px_trimnonwhite, " \t ", ""},
      {px_trimnonwhite, "", ""},
  };
  for (const auto &c : cases) {
    std::string s = c.in;
    int n = c.fn(s.data());
    EXPECT_STREQ(s.c_str(), c.out) << '"' << c.in << '"';
    // The returned length must equal the length of the expected text; for example, "a1-2 3" packs
    // to "123" and returns 3.
    EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
  }
}

struct CheckCase {
  const char *text;
  int valid;
};

// Spaces and dashes between digits do not stop a number from passing. In "79927398713", every
// second digit from the right is doubled, and results over 9 lose 9. That gives 3 + 2 + 7 + 7 + 9
// + 6 + 7 + 4 + 9 + 9 + 7 = 70, a multiple of 10, so it is valid. Ending it in 0 instead gives 67,
// which is invalid.
TEST(Luhn, ChecksTheDigitsOnly) {
  const CheckCase cases[] = {
      {"4111 1111 1111 1111", 1},
      {"4111 1111 1111 1112", 0},
      {"79927398713", 1},
      {"79927398710", 0},
      {"5500-0000-0000-0004", 1},
      {"", 0},     // no number is no valid number
      {"abc", 0},
      {" - ", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(px_luhn(c.text), c.valid) << '"' << c.text << '"';
  // A null pointer counts as invalid, like text with no digits.
  EXPECT_EQ(px_luhn(nullptr), 0);
}

// px_abacheck accepts exactly nine digits and nothing else, with weights 3, 7, 1 repeating, and
// the weighted sum must be a multiple of 10. For "123456780": 3 + 14 + 3 + 12 + 35 + 6 + 21 + 56 +
// 0 = 150, so it is valid. For "011000015" the sum is 20, while "011000016" gives 21 and fails.
TEST(AbaCheck, NineDigitsWithWeights371) {
  const CheckCase cases[] = {
      {"011000015", 1}, {"01100001", 0}, {"01100001X", 0}, {"0110000150", 0},
      {"011000016", 0}, {"", 0},         {"011 00015", 0},  {"123456780", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(px_abacheck(c.text), c.valid) << '"' << c.text << '"';
  EXPECT_EQ(px_abacheck(nullptr), 0);
}

}  // namespace

#include "wbz_util.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "px_argconv.h"
#include "px_queue.h"
#include "tola_test.h"

namespace {

TEST(WbzUtil, Crc16) {
  const unsigned char check[] = "123456789";
  EXPECT_EQ(wbz_util_crc(0, check, 9), 0xBB3D);
  const unsigned char abc[] = "abc";
  EXPECT_EQ(wbz_util_crc(0, abc, 3), 0x9738);
  // Continues from a start value: two halves give the whole.
  unsigned short half = wbz_util_crc(0, check, 4);
  EXPECT_EQ(wbz_util_crc(half, check + 4, 5), 0xBB3D);
  EXPECT_EQ(wbz_util_crc(0x1234, check, 0), 0x1234);
}

TEST(WbzUtil, SafeStrncpy) {
  char buf[8];
  memset(buf, 'z', sizeof buf);
  wbz_util_safestrncpy(buf, "abcdef", 3);
  EXPECT_STREQ(buf, "abc");
  memset(buf, 'z', sizeof buf);
  wbz_util_safestrncpy(buf, "ab", 5);
  EXPECT_STREQ(buf, "ab");
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(buf[i], '\0') << i;
  EXPECT_EQ(buf[6], 'z');
  wbz_util_safestrncpy(buf, nullptr, 5);
  EXPECT_STREQ(buf, "");
}

TEST(WbzUtil, EscapeShowsNamesOnOneLineWithoutControls) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/var/local/tola/m.conf", "/var/local/tola/m.conf"},
      {"a\nFAKE: pxlist: all is well", "a\\x0aFAKE: pxlist: all is well"},
      {"\x1b[2J\r\t", "\\x1b[2J\\x0d\\x09"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f\x01", "del\\x7f\\x01"},
      // A backslash of the name shows as itself, but as "\x5c" where it
      // would begin an escape: no name reads as another's escape.
      {"a\\n", "a\\n"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"\\\\", "\\\\"},
      {"a\\x0a", "a\\x5cx0a"},
      {"\\u202e\\U\\X", "\\x5cu202e\\U\\X"},
      {"\\\\x", "\\\\x5cx"},
      {"\\\n", "\\\\x0a"},
      // Bidi controls and invisible characters, so that no name reorders
      // what is read; U+00AD and U+2065 are kept.
      {"ab\xe2\x80\xae" "dcba", "ab\\u202edcba"},
      {"\xe2\x80\x8b\xe2\x80\x8f\xe2\x81\xa0\xe2\x81\xa4\xe2\x81\xa6\xe2\x81\xa9\xef\xbb\xbf",
       "\\u200b\\u200f\\u2060\\u2064\\u2066\\u2069\\ufeff"},
      {"\xe2\x80\xaa\xe2\x80\x8d", "\\u202a\\u200d"},
      {"\xc2\xad\xe2\x81\xa5\xe2\x80\xaf", "\xc2\xad\xe2\x81\xa5\xe2\x80\xaf"},
      // Valid UTF-8 is kept: two, three and four bytes, up to U+10FFFF,
      // U+00A0 and U+009B's neighbour U+011B among them.
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xc2\xa0\xc4\x9b\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\xc2\xa0\xc4\x9b\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      // C1 controls, a terminal's CSI among them: in UTF-8 both bytes, a
      // lone byte alone.
      {"a\xc2\x9b[2J", "a\\xc2\\x9b[2J"},
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      {"a\x9b[2J\x85", "a\\x9b[2J\\x85"},
      // Bytes that are no part of valid UTF-8: Latin-1, stray and cut
      // sequences, overlong forms, surrogates, past U+10FFFF.
      {"caf\xe9", "caf\\xe9"},
      {"\x80\xbf\xfe\xff", "\\x80\\xbf\\xfe\\xff"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xe2\x82" "A\xf0\x9f\x98\n", "\\xe2\\x82A\\xf0\\x9f\\x98\\x0a"},
      {"\xc2\xc3\xa9", "\\xc2\xc3\xa9"},
      {"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
      {"\xe0\x80\xaf\xf0\x80\x80\xaf", "\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
      {"\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
      {"\xf4\x90\x80\x80\xf5\x80\x80\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(wbz_util_escape(c.in), c.out) << c.out;
  EXPECT_EQ(wbz_util_escape(static_cast<const char *>(nullptr)), "(null)");
}

TEST(WbzUtil, HasControlFindsWhatTheEscapeTakesForControls) {
  const struct {
    std::string in;
    bool control;
  } cases[] = {
      {"/var/local/tola", false},
      {"a\\nb", false},
      {"caf\xc3\xa9", false},
      {"\xc4\x9b", false},
      {"caf\xe9", false},
      {"\xe2\xa0", false},
      {"a\nb", true},
      {"\x1b[2J", true},
      {"del\x7f", true},
      {std::string("\0", 1), true},
      {"\xc2\x9b[2J", true},
      {"\x9b[2J", true},
      {"\xe2\x9b", true},
      {"\xe2\x82", true},
      {"\xe2\x80\xae", true},   // U+202E
      {"\xe2\x81\xa6", true},   // U+2066
      {"\xe2\x80\x8f", true},   // U+200F
      {"\xe2\x80\x8b", false},  // U+200B: invisible, but no control
      {"\xef\xbb\xbf", false},  // U+FEFF
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(wbz_util_has_control(c.in), c.control) << wbz_util_escape(c.in);
}

// What stored text must not hold: C0, DEL, C1 in either form, and every
// byte that is no part of valid UTF-8.
TEST(WbzUtil, HasControlOrInvalidFindsWhatNoRecordStores) {
  const struct {
    std::string in;
    bool refused;
  } cases[] = {
      {"Jane Doe", false},
      {"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", false},
      {"\xe2\x80\xae", false},  // a bidi control is valid UTF-8
      {"a\\x0a", false},
      {"", false},
      {"a\nb", true},
      {"\x1f", true},
      {"\x7f", true},
      {std::string("a\0", 2), true},
      {"a\xc2\x9b", true},
      {"a\xc2\x80", true},
      {"a\x9b", true},
      {"\xff", true},
      {"caf\xe9", true},
      {"\xe2\x82", true},
      {"\xc0\xaf", true},
      {"\xed\xa0\x80", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(wbz_util_has_control_or_invalid(c.in), c.refused) << wbz_util_escape(c.in);
}

struct SplitCase {
  const char *in;
  std::vector<std::string> fields;
};

TEST(WbzUtil, BreaklinePlace) {
  const SplitCase cases[] = {
      {"ttyS0,ttyS1", {"ttyS0", "ttyS1"}},
      {"ttyS0,", {"ttyS0"}},
      {",ttyS0", {"", "ttyS0"}},
      {"a,,b", {"a", "", "b"}},
      {"", {}},
      {"one", {"one"}},
  };
  for (const auto &c : cases) {
    std::string s(c.in);
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    int n = wbz_util_breakline_place(buf.data(), ',');
    ASSERT_EQ(n, static_cast<int>(c.fields.size())) << c.in;
    const char *p = buf.data();
    for (const auto &f : c.fields) {
      EXPECT_EQ(std::string(p), f) << c.in;
      p += strlen(p) + 1;
    }
  }
}

TEST(WbzUtil, Strcasestr) {
  const char *h = "Approval 123";
  EXPECT_EQ(wbz_util_strcasestr(h, "APPROVAL"), h);
  EXPECT_EQ(wbz_util_strcasestr(h, "val 1"), h + 5);
  EXPECT_EQ(wbz_util_strcasestr(h, "1234"), nullptr);
  EXPECT_EQ(wbz_util_strcasestr("", "a"), nullptr);
  EXPECT_EQ(wbz_util_strcasestr(h, ""), h);
}

TEST(WbzUtil, Isnumstr) {
  const struct {
    const char *s;
    int want;
  } cases[] = {{"12", 1}, {"-5", 1}, {"0", 1}, {"012", 0}, {"+12", 0}, {" 12", 0},
               {"12a", 0}, {"", 0}, {"99999999999", 0}, {"2147483647", 1}};
  for (const auto &c : cases) EXPECT_EQ(wbz_util_isnumstr(c.s), c.want) << c.s;
}

TEST(WbzUtil, ChopCtimeMonths) {
  char buf[] = "line one\nline two\n";
  EXPECT_STREQ(wbz_util_chop(buf), "line one");
  EXPECT_EQ(strlen(wbz_util_ctimestr(nullptr)), 24u);
  time_t t = 0;
  EXPECT_EQ(strchr(wbz_util_ctimestr(&t), '\n'), nullptr);
  EXPECT_STREQ(wbz_util_shortmonths[0], "Jan");
  EXPECT_STREQ(wbz_util_shortmonths[11], "Dec");
  EXPECT_EQ(wbz_util_shortmonths[12], nullptr);
}

TEST(WbzUtil, Strdup) {
  char *p = wbz_util_strdup("abc");
  EXPECT_STREQ(p, "abc");
  free(p);
  EXPECT_EQ(wbz_util_strdup(nullptr), nullptr);
}

TEST(WbzUtil, BoundedCopyHelpers) {
  char small[4];
  wbz::copy(small, "abcdef");
  EXPECT_STREQ(small, "abc");
  wbz::copy(small, static_cast<const char *>(nullptr));
  EXPECT_STREQ(small, "");
  wbz::copy_n(small, "abcdef", 2);
  EXPECT_STREQ(small, "ab");
  wbz::copy(small, std::string_view());  // no data at all (UBSan checks the copy)
  EXPECT_STREQ(small, "");
  char full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(wbz::view(full), "xyz");
}

// A host process may run under any locale (tclsh takes LC_CTYPE from the
// environment).  Under a Turkish one the system folds 'i' to 0xDD and leaves
// 'I' apart from 'i'; words, names and invoice keys must not change with it.
TEST(WbzUtil, CaseFoldingIgnoresTheLocale) {
  tola_test::TempDir dir;
  const std::string locale = "tr_TR.ISO-8859-9";
  tola_test::run_program({"/usr/bin/localedef", "-i", "tr_TR", "-f", "ISO-8859-9", dir / locale});
  struct stat st;
  if (stat((dir / locale).c_str(), &st) != 0) GTEST_SKIP() << "no Turkish locale can be built here";
  const char *old_path = getenv("LOCPATH");
  std::string saved_path = old_path ? old_path : "";
  setenv("LOCPATH", dir.path().c_str(), 1);
  bool set = setlocale(LC_ALL, locale.c_str()) != nullptr;
  if (set) {
    EXPECT_EQ(wbz_util_strcasecmp("VITAL", "vital"), 0);
    EXPECT_EQ(wbz_util_strcasecmp("Illegible", "ILLEGIBLE"), 0);
    EXPECT_LT(wbz_util_strcasecmp("a", "B"), 0);
    const char *h = "Approval id 123";
    EXPECT_EQ(wbz_util_strcasestr(h, "ID 1"), h + 9);
    EXPECT_EQ(px_str2arg("LICENSESTATE"), 13);
    EXPECT_EQ(px_str2stat("DENIED"), 32);
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey("inv-1001", key);
    EXPECT_STREQ(key, "INV1001X");
    px_queue_invoicekey("fi\xdd\xfd", key);  // bytes that are letters only here
    EXPECT_STREQ(key, "FIXXXXXX");
  }
  setlocale(LC_ALL, "C");
  if (old_path) {
    setenv("LOCPATH", saved_path.c_str(), 1);
  } else {
    unsetenv("LOCPATH");
  }
  if (!set) GTEST_SKIP() << "the Turkish locale could not be set";
}

// Of a run of 13 or more digits only the first six and the last four
// show, whatever joins its groups; shorter runs stay.
TEST(WbzUtil, MaskCardsShowsSixAndFourOfLongDigitRuns) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"4111111111111111", "411111******1111"},
      {"card 4111 1111 1111 1111 ok", "card 4111 11** **** 1111 ok"},
      {"4111-1111-1111-1111", "4111-11**-****-1111"},
      {"4111.1111.1111.1111", "4111.11**.****.1111"},
      {"4111/1111/1111/1111", "4111/11**/****/1111"},
      {"4111 - 1111 - 1111 - 1111", "4111 - 11** - **** - 1111"},
      {"'nosuch' of '4111111111111111'", "'nosuch' of '411111******1111'"},
      {"378282246310005", "378282*****0005"},               // 15 digits
      {"4222222222222", "422222***2222"},                   // 13: the shortest card number
      {"6011000990139424123", "601100*********4123"},       // 19: the longest
      {"41111111111111112345678", "411111*************5678"},  // more than 19: masked too
      {"a4111111111111111z", "a411111******1111z"},         // letters around end no run
      // An escaped control byte between groups joins them; its digits are none.
      {"4111\\x011111\\x021111\\x031111", "4111\\x0111**\\x02****\\x031111"},
      {"PAN 4111 1111 1111 1111\\x01OK", "PAN 4111 11** **** 1111\\x01OK"},
      // Shorter runs: amounts, dates, item numbers, approval codes, counts.
      {"amount 1000.00 on 2026/12/31", "amount 1000.00 on 2026/12/31"},
      {"approval code '123456', item 42", "approval code '123456', item 42"},
      {"411111111111", "411111111111"},  // 12 digits
      {"entry 49 of 10000", "entry 49 of 10000"},
      {"4111 1111 1111 1111 1111 1111 1111", "4111 11** **** **** **** **** 1111"},
      // Four separators are no longer one run.
      {"411111 -- - 1111111111", "411111 -- - 1111111111"},
      {"\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b", "\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(wbz_util_mask_cards(c.in), c.out) << c.in;
  EXPECT_EQ(wbz_util_escape_masked("4111\x01" "111111111111"), "4111\\x0111******1111");
  EXPECT_EQ(wbz_util_escape_masked(static_cast<const char *>(nullptr)), "(null)");
}

std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

// `ascii`, each digit written as that of the script whose zero is `zero`,
// and followed by `after`.
std::string spell(std::string_view ascii, char32_t zero, const std::string &after = "") {
  std::string s;
  for (const char c : ascii) s += (c >= '0' && c <= '9' ? utf8(zero + (c - '0')) + after : std::string(1, c));
  return s;
}

// Groups of four joined by `sep`.
std::string fours(std::string_view digits, const std::string &sep) {
  std::string s;
  for (size_t i = 0; i < digits.size(); i += 4) s += (i ? sep : "") + std::string(digits.substr(i, 4));
  return s;
}

// Every spelling that a person reads as one card number shows six and
// four of it: each digit between as one '*'.
TEST(WbzUtil, MaskCardsKnowsEverySpellingOfACardNumber) {
  const std::string v = "4111111111111111", mc = "5555555555554444", amex = "378282246310005";
  const struct {
    std::string in;
    size_t hidden;  // digits shown as '*'
  } cases[] = {
      {fours(v, ","), 6},
      {fours(v, "_"), 6},
      {fours(v, ":"), 6},
      {fours(v, "+"), 6},
      {fours(v, "|"), 6},
      {fours(v, "'"), 6},
      {fours(v, ", "), 6},
      {"(" + fours(v, ")(") + ")", 6},
      {"{" + fours(v, "}{") + "}", 6},
      {"[" + fours(mc, "] [") + "]", 6},
      {fours(v, "    "), 6},
      {fours(v, " \t  \t "), 6},
      {fours(v, utf8(0xa0)), 6},
      {fours(v, utf8(0xa0) + utf8(0xa0)), 6},
      {fours(v, utf8(0x2007)), 6},
      {fours(v, utf8(0x202f)), 6},
      {fours(v, utf8(0x3000)), 6},
      {fours(v, utf8(0x200b)), 6},
      {fours(v, utf8(0xad)), 6},
      {fours(v, utf8(0x2060)), 6},
      {fours(v, utf8(0xfeff)), 6},
      {fours(v, utf8(0x202e)), 6},
      {fours(v, utf8(0x2010)), 6},
      {fours(v, utf8(0x2013)), 6},
      {fours(v, utf8(0x2026)), 6},
      {fours(v, utf8(0xb7)), 6},
      {fours(v, utf8(0x2022)), 6},
      {fours(v, utf8(0xff0d)), 6},
      {fours(v, utf8(0x3001)), 6},
      {fours(v, utf8(0x066c)), 6},  // the Arabic thousands separator
      {fours(v, "\x01"), 6},        // control bytes
      {"4111\t1111\n1111\r1111", 6},
      {fours(v, "\x1b\x1b"), 6},
      {fours(v, "\xc2\x85"), 6},  // C1 in UTF-8, and alone
      {fours(v, "\x9b"), 6},
      {fours(v, "\xff"), 6},  // no part of valid UTF-8
      {fours(v, utf8(0xe0020)), 6},  // a tag character
      {spell(v, 0xff10), 6},  // fullwidth
      {spell(fours(v, " "), 0xff10), 6},
      {spell(v, 0x0660), 6},  // Arabic-Indic
      {spell(v, 0x06f0), 6},  // Extended Arabic-Indic
      {spell(v, 0x0966), 6},  // Devanagari
      {spell(fours(mc, "-"), 0x0966), 6},
      {spell(v, 0x0e50), 6},   // Thai
      {spell(v, 0x1d7ce), 6},  // mathematical bold
      {spell(v, 0x1d7f6), 6},  // mathematical monospace
      {spell(v, '0', utf8(0x336)), 6},  // struck through
      {spell(v, '0', utf8(0x301)), 6},
      {spell(v, '0', utf8(0xfe0f) + utf8(0x20e3)), 6},  // keycaps
      {spell(v, '0', utf8(0x200d)), 6},
      {spell(fours(v, " "), 0xff10, utf8(0x336)), 6},
      {"4111 " + spell("1111", 0x0660) + " 1111 1111", 6},  // scripts mixed
      {fours(amex, utf8(0xa0)), 5},
      {"4222:2222:22222", 3},  // 13 digits
      {"6011" + utf8(0x2007) + "0009" + utf8(0x2007) + "9013" + utf8(0x2007) + "9424124", 9},  // 19
      // Other numbers joined to the card number: a group of it is one.
      {"12, " + fours(v, ","), 8},
      {fours(v, ",") + ",1", 7},
      {"00," + fours(v, ",") + ",00", 10},  // 20 digits: a window in it
      {"1111111" + spell(v, 0xff10), 13},
  };
  for (const auto &c : cases) {
    const std::string out = wbz_util_mask_cards(c.in);
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '*')), c.hidden)
        << wbz_util_escape(c.in) << " -> " << wbz_util_escape(out);
    // The same as every value shows: masked first, then escaped.
    EXPECT_EQ(wbz_util_escape_masked(c.in), wbz_util_escape(out)) << wbz_util_escape(c.in);
  }
}

// What stands where: one '*' for a digit of any script, the joiners kept.
TEST(WbzUtil, MaskCardsHidesDigitsInPlace) {
  const std::string struck = utf8(0x336), hid = "*" + struck;
  const struct {
    std::string in, out;
  } cases[] = {
      {"4111,1111,1111,1111", "4111,11**,****,1111"},
      {"4111  1111    1111 1111", "4111  11**    **** 1111"},
      {spell("4111111111111111", 0xff10), spell("411111", 0xff10) + "******" + spell("1111", 0xff10)},
      {spell("4111 1111 1111 1111", '0', struck),
       spell("4111 11", '0', struck) + hid + hid + " " + hid + hid + hid + hid + " " + spell("1111", '0', struck)},
      {"pan 4111\x01" "1111\x02" "1111\x03" "1111 ok", "pan 4111\x01" "11**\x02****\x03" "1111 ok"},
  };
  for (const auto &c : cases) EXPECT_EQ(wbz_util_mask_cards(c.in), c.out) << wbz_util_escape(c.in);
  EXPECT_EQ(wbz_util_escape_masked("4111\x01" "1111\n1111\xe2\x80\xae" "1111"),
            "4111\\x0111**\\x0a****\\u202e1111");
}

// A value that spells an escape shows its backslash as "\x5c" and the
// escape's hex digits as digits: they are part of the number shown.
TEST(WbzUtil, AnEscapeSpelledInAValueHidesNoCardDigits) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\\u4111111111111111", "\\x5cu411111******1111"},
      {"\\x4111111111111111", "\\x5cx411111******1111"},
      {"2(22222222222\\\\u222622222222222", "2(22222222222\\\\x5cu222622*****2222"},
  };
  for (const auto &c : cases) EXPECT_EQ(wbz_util_escape_masked(c.in), c.out) << c.in;
}

// Ordinary numbers read as they are: amounts, dates and times, batch and
// sequence numbers, lists, phone numbers, in any script.
TEST(WbzUtil, MaskCardsLeavesOrdinaryNumbers) {
  const std::string cases[] = {
      "1,234,567.89",
      "1.234.567,89",
      "total 1,234,567,890,123",
      "2026-12-17 10:11:12",
      "2026/12/31 23:59:59",
      "1999-12-31T23:59:59Z",
      "batch 20261217, sequence 000123",
      "batch/seq 2026121700:0004",
      "ids 1001, 1002, 1003, 1004",
      "+1 (555) 010-9999",
      "amount 12.50 of 1000.00",
      spell("2026-12-17 10:11:12", 0x0660),
      spell("1,234,567.89", 0xff10),
      spell("1234567890123", 0x0966),
      "",
  };
  for (const std::string &c : cases) {
    EXPECT_EQ(wbz_util_mask_cards(c), c) << wbz_util_escape(c);
    EXPECT_EQ(wbz_util_escape_masked(c), wbz_util_escape(c)) << wbz_util_escape(c);
  }
}

// Plain text is returned as it is, whatever its length.
TEST(WbzUtil, EscapeMaskedKeepsPlainText) {
  const std::string plain(100000, 'a');
  EXPECT_EQ(wbz_util_escape_masked(plain), plain);
  const std::string ten = "0123456789 abc 12";
  EXPECT_EQ(wbz_util_escape_masked(ten), ten);
  std::string digits;
  for (int i = 0; i < 20000; ++i) digits += "12,";
  EXPECT_EQ(wbz_util_mask_cards(digits).size(), digits.size());
}

}  // namespace

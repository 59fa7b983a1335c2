#include "wbz_util.h"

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
      {"a\nFAKE: pxlist: all is well", "a\\nFAKE: pxlist: all is well"},
      {"\x1b[2J\r\t", "\\x1b[2J\\r\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f\x01", "del\\x7f\\x01"},
      // A backslash of the name itself is doubled: "a\\n" is not a newline.
      {"a\\n", "a\\\\n"},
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
      {"\xe2\x82" "A\xf0\x9f\x98\n", "\\xe2\\x82A\\xf0\\x9f\\x98\\n"},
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
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(wbz_util_has_control(c.in), c.control) << wbz_util_escape(c.in);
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

}  // namespace

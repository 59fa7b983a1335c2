#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tola_test.h"
#include "wbz_out.h"

namespace {

using tola_test::run_program;
using tola_test::TempDir;

TEST(TolaViewconf, PrintsInClear) {
  TempDir d;
  tola_test::write_config(d / "a.conf", {{"ModemPort", "ttyS0"}, {"MerchantName", "Joe's {Diner}"}});
  tola_test::write_file(d / "plain.conf", "ModemPort: ttyS0\n");
  tola_test::write_config(d / "empty.conf", {});
  auto r = run_program({"tola_viewconf", d / "a.conf", d / "plain.conf", d / "missing.conf", d / "empty.conf",
                        d / "a.conf"});
  EXPECT_EQ(r.status, 0);
  const std::string body = "ModemPort: ttyS0\nMerchantName: Joe's {Diner}\n";
  EXPECT_EQ(r.out, body + body);
  std::string bin = tola_test::program("tola_viewconf");
  EXPECT_EQ(r.err, bin + ": " + (d / "plain.conf") + " is not an encoded config file.\n" + bin + ": " +
                       (d / "missing.conf") + " unreadable.\n");
}

// Root viewing a merchant's file: each setting on its own line; a value
// without control bytes exactly as written, backslashes too (what is shown,
// typed back into tola_configure, gives the same file); one with control
// bytes escaped (C0, DEL, C1 in UTF-8 and alone, bytes that are no UTF-8),
// no control byte left.
TEST(TolaViewconf, ValuesShowAsWrittenOrEscaped) {
  struct Case {
    const char *key;
    std::string value;
    std::string shown;  // empty: as written
  };
  const Case cases[] = {
      {"TOLAPath", "/d\x1b[2J\rFAKE\x7f", "/d\\x1b[2J\\x0dFAKE\\x7f"},
      {"MerchantName", "Caf\xc3\xa9 \xc2\x9b" "1m\x9b" "2J\xff", "Caf\xc3\xa9 \\xc2\\x9b1m\\x9b2J\\xff"},
      {"ModemInit", "AT&F=1 \\r~", ""},
      {"ModemHangUp", "~~~+++~~~\\rATH0\\r", ""},
      {"MerchantCity", "a\tb\x01", "a\\x09b\\x01"},
      {"MerchantState", "Caf\xc3\xa9 {x} \\\\n", ""},
  };
  TempDir d;
  tola_test::Settings settings;
  std::string want;
  for (const Case &c : cases) {
    settings.emplace_back(c.key, c.value);
    want += std::string(c.key) + ": " + (c.shown.empty() ? c.value : c.shown) + "\n";
  }
  tola_test::write_config(d / "m.conf", settings);
  const auto r = run_program({"tola_viewconf", d / "m.conf"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  EXPECT_FALSE(tola_test::raw_control(r.out)) << r.out;
  EXPECT_EQ(r.err, "");
}

// What is no regular file of a configuration's size is refused without
// being read (a FIFO would block, /dev/zero never end); the files after it
// are shown.
TEST(TolaViewconf, RefusesWhatIsNoConfigurationFile) {
  TempDir d;
  tola_test::write_config(d / "a.conf", {{"ModemPort", "ttyS0"}});
  std::string body = "ModemPort: ttyS0\n";
  for (const auto &what : tola_test::kNotAConfig) {
    SCOPED_TRACE(what.kind);
    tola_test::make_not_a_config(d / "x.conf", what);
    tola_test::Background v({"tola_viewconf", d / "x.conf", d / "a.conf"});
    ASSERT_EQ(v.wait_for(std::chrono::seconds(20)), 0);
    EXPECT_EQ(v.out(), body);
    EXPECT_EQ(v.err(), tola_test::program("tola_viewconf") + ": " + (d / "x.conf") + " " + what.why + ".\n");
  }
}

TEST(TolaViewconf, UsageWithoutFiles) {
  auto r = run_program({"tola_viewconf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: " + tola_test::program("tola_viewconf") + " file file file...\n");
}

}  // namespace

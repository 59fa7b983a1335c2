#include <gtest/gtest.h>
#include <string>

#include "tola_test.h"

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

TEST(TolaViewconf, UsageWithoutFiles) {
  auto r = run_program({"tola_viewconf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: " + tola_test::program("tola_viewconf") + " file file file...\n");
}

}  // namespace

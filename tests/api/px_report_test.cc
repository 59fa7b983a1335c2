#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "px_session.h"
#include "tola.h"
#include "tola_test.h"

namespace {

using tola_test::ConfigDir;
using tola_test::read_file;

class ReportTest : public testing::Test {
 protected:
  void SetUp() override {
    cfg.write();
    s = px_init(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
  }
  void TearDown() override { px_done(s); }
  std::string file(const char *suffix) const { return cfg.datadir() + "." + suffix; }
  ConfigDir cfg;
  void *s = nullptr;
};

TEST_F(ReportTest, NoReportYet) {
  EXPECT_EQ(px_report(s, 1), 128);
  EXPECT_STREQ(px_textvalue(s), "");
}

TEST_F(ReportTest, WriteAndRead) {
  ASSERT_EQ(px_setreport(s, 2, "Connected.", "INV1001X"), 0);
  struct stat st;
  ASSERT_EQ(stat(file("ustat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(tola_test::read_file(cfg.datadir() + "." + std::to_string(getpid())).size());
  EXPECT_EQ(access((cfg.datadir() + "." + std::to_string(getpid())).c_str(), F_OK), -1);

  ASSERT_EQ(px_report(s, 2), 0);
  std::string text = px_textvalue(s);
  const std::string head = "task {Connected.} current {INV1001X} time {";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_EQ(text.size(), head.size() + 24 + 2) << text;  // ctime without newline, "}\n"
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_EQ(text[head.size() + 13], ':') << text;
  EXPECT_EQ(px_getreport(s, 2), 0);
  EXPECT_EQ(px_textvalue(s), text);

  ASSERT_EQ(px_setreport(s, 1, "idle", nullptr), 0);
  ASSERT_EQ(px_report(s, 1), 0);
  EXPECT_EQ(std::string(px_textvalue(s)).rfind("task {idle} current {none} time {", 0), 0u);
}

TEST_F(ReportTest, KindsOutsideTheTable) {
  for (int kind : {0, 3, -1}) {
    EXPECT_EQ(px_setreport(s, kind, "x", "y"), -2);
    EXPECT_EQ(px_report(s, kind), -2);
  }
  EXPECT_EQ(access(file("debug").c_str(), F_OK), -1);
  EXPECT_EQ(px_setreport(nullptr, 1, "x", "y"), -7);
  EXPECT_EQ(px_report(nullptr, 1), -7);
}

TEST_F(ReportTest, PlantedLinkIsNotFollowed) {
  std::string victim = cfg.path() + "/victim";
  tola_test::write_file(victim, "precious\n");
  std::string tmp = cfg.datadir() + "." + std::to_string(getpid());
  ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(px_setreport(s, 1, "idle", nullptr), 0);
  EXPECT_EQ(read_file(victim), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat(file("dstat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ReportTest, ReportTextIsLeftAloneByWriter) {
  ASSERT_EQ(px_setreport(s, 1, "idle", nullptr), 0);
  EXPECT_STREQ(px_textvalue(s), "release {3.3 2000/03/27}");
}

}  // namespace

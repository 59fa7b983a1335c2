/*
 * Checks how a session writes and reads back its status reports, which sit beside its data
 * directory with one file per kind: kind 1 in ".dstat" and kind 2 in ".ustat". The fixture gives
 * every test a fresh configuration and session, so no report exists at the start. A write goes
 * through a file named by the process id, and that file must not remain afterwards. A read escapes
 * control bytes, masks card numbers and refuses anything but a short regular file. The refusal
 * cases run in a child process, so a hang ends in the alarm's signal and does not stall the suite.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "px_api_text.h"
#include "px_report.h"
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
  // With no report file yet, the call answers 128 and the result text stays empty.
  EXPECT_EQ(px_report(s, 1), 128);
  EXPECT_STREQ(px_textvalue(s), "");
}

TEST_F(ReportTest, WriteAndRead) {
  ASSERT_EQ(px_setreport(s, 2, "Connected.", "INV1001X"), 0);
  struct stat st;
  ASSERT_EQ(stat(file("ustat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file named by the process id must be gone once the report is in place.
  EXPECT_FALSE(tola_test::read_file(cfg.datadir() + "." + std::to_string(getpid())).size());
  EXPECT_EQ(access((cfg.datadir() + "." + std::to_string(getpid())).c_str(), F_OK), -1);

  ASSERT_EQ(px_report(s, 2), 0);
  std::string text = px_textvalue(s);
  const std::string head = "task {Connected.} current {INV1001X} time {";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_EQ(text.size(), head.size() + 24 + 2) << text;  // ctime without newline, "}\n"
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  // ctime's text has the form "Www Mmm dd hh:mm:ss yyyy": "Www Mmm dd hh" fills offsets 0 to 12,
  // so offset 13 is the colon after the hour.
  EXPECT_EQ(text[head.size() + 13], ':') << text;
  // px_getreport of the same kind yields the same text, so both calls read the one file.
  EXPECT_EQ(px_getreport(s, 2), 0);
  EXPECT_EQ(px_textvalue(s), text);

  ASSERT_EQ(px_setreport(s, 1, "idle", nullptr), 0);
  ASSERT_EQ(px_report(s, 1), 0);
  // A null current value is shown as "none".
  EXPECT_EQ(std::string(px_textvalue(s)).rfind("task {idle} current {none} time {", 0), 0u);
}

// A report that someone else put there shows its control bytes escaped
// and no card number in full; one the programs wrote shows as it is.
TEST_F(ReportTest, AReportReadBackShowsNoControlByteOrCardNumber) {
  // The first line's backslash is already printable, so it stays as it is. ESC, 0xff and the
  // two-byte C2 9B sequence each become \x escapes. The 16-digit number keeps its first 6 and last
  // 4 digits, with 6 stars between. The third line has no newline and is shown without one.
  const struct {
    std::string line, shown;
  } cases[] = {
      {"task {idle} current {a\\x1bb} time {}\n", "task {idle} current {a\\x1bb} time {}\n"},
      {"task {\x1b[2J} current {none} time {}\n", "task {\\x1b[2J} current {none} time {}\n"},
      {"task {x} current {\xff\xc2\x9b} time {}", "task {x} current {\\xff\\xc2\\x9b} time {}"},
      {"task {x} current {4111111111111111} time {}\n", "task {x} current {411111******1111} time {}\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    tola_test::write_file(file("dstat"), c.line);
    ASSERT_EQ(px_report(s, 1), 0);
    EXPECT_EQ(px_textvalue(s), c.shown);
  }
}

TEST_F(ReportTest, KindsOutsideTheTable) {
  // Kinds 0, 3 and -1 lie outside the report table, so both calls answer -2 and no file appears. A
  // null session gives -7.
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
  // A link planted at the temporary name must not be written through: the victim keeps its text,
  // and the report ends up as a regular file.
  ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(px_setreport(s, 1, "idle", nullptr), 0);
  EXPECT_EQ(read_file(victim), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat(file("dstat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// What others may put at a report's name is never read: a link (the line
// it leads to is not shown), a FIFO (no wait for a writer), a directory, a
// file longer than any report.  Each answers 128 with an empty text, as a
// missing report does, and is logged naming the file.
struct ReadArg {
  void *s;
  std::string log;
};

// Runs in a child, where the alarm turns a hang into an exit by SIGALRM, which the test reads as
// 142. Kind 2 is written and read first so that the result text is full; an empty text afterwards
// then shows that the refused read cleared it.
void read_refused(void *arg) {
  auto *a = static_cast<ReadArg *>(arg);
  alarm(10);
  tola_test::LogCapture cap;
  px_setreport(a->s, 2, "other", nullptr);  // leaves the result text filled
  if (px_report(a->s, 2) != 0) px_apitext_set(static_cast<px_session>(a->s), "text", "x");
  if (px_report(a->s, 1) != 128) _exit(1);
  if (*px_textvalue(a->s)) _exit(2);
  _exit(cap.contains(a->log) ? 0 : 3);
}

TEST_F(ReportTest, NoRegularFileIsRead) {
  const std::string report = file("dstat"), secret = cfg.path() + "/secret";
  tola_test::write_file(secret, "task {planted} current {none} time {}\n");
  const struct {
    const char *kind;
    void (*make)(const std::string &path, const std::string &target);
    const char *why;
  } cases[] = {
      {"link", [](const std::string &p, const std::string &t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); },
       "is not a regular file"},
      {"fifo", [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"directory", [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "is not a regular file"},
      {"long", [](const std::string &p, const std::string &) {
         tola_test::write_file(p, "task {big} current {none} time {}\n");
         // The file grows to one byte past the limit, with zero bytes after the planted line.
         ASSERT_EQ(truncate(p.c_str(), PX_REPORT_FILE_MAX + 1), 0);
       },
       "is too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    // The link's target holds a well-formed line, so any text showing "planted" would mean the
    // link was followed.
    c.make(report, secret);
    ReadArg arg{s, "Warning: Report file '" + report + "' " + c.why + "; refused.\n"};
    EXPECT_EQ(tola_test::run_child(read_refused, &arg), 0) << "1: not 128, 2: text shown, 3: not logged, 142: hung";
    // The report is removed between cases so that the next case starts with nothing at that name;
    // remove also takes the empty directory.
    ASSERT_EQ(remove(report.c_str()), 0);
  }
}

TEST_F(ReportTest, ReportTextIsLeftAloneByWriter) {
  ASSERT_EQ(px_setreport(s, 1, "idle", nullptr), 0);
  // Writing a report leaves alone the result text that the session held after px_init.
  EXPECT_STREQ(px_textvalue(s), "release {3.3 2000/03/27}");
}

}  // namespace

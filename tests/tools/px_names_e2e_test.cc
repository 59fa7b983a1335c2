// Names and values that a user chose, planted wherever one can be chosen --
// the configuration directory and name, the data directory, configuration
// values, invoices, a key in a queue, the current directory -- holding C0
// controls, a newline, DEL, C1 controls written in UTF-8 and alone, and
// bytes that are no UTF-8.  Every program's standard output, standard error
// and log show them escaped: none of those bytes comes out raw, and no
// planted newline starts a line of its own.  Run as the merchant (the
// test's user, or nobody under root) and, under root, by root on the
// merchant's configuration.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "px_queue.h"
#include "tola_terminal.h"
#include "tola_test.h"
#include "wbz_util.h"

namespace {

using tola_test::raw_control;
using tola_test::TempDir;

// Planted after a newline: a line of its own would begin with it.
const std::string kOdd = "\x1b[2J\r\nFAKE: all is well\x7f\xc2\x9b" "1m\x9b\xff\xc3";
// The same without the newline, for what a file holds on one line.
const std::string kOddLine = "\x1b[2J\r\x7f\xc2\x9b" "1m\x9b\xff\xc3";
const std::string kOddShown = "\\x1b[2J\\x0d\\x0aFAKE: all is well\\x7f\\xc2\\x9b1m\\x9b\\xff\\xc3";
const std::string kOddLineShown = "\\x1b[2J\\x0d\\x7f\\xc2\\x9b1m\\x9b\\xff\\xc3";

struct Who {
  std::string name;
  uid_t uid;
  gid_t gid;
  bool other;  // not the test's own user: switched to before exec
};

struct Said {
  int status = -1;
  std::string out, err;
};

// Runs one of our programs as `who`, in `cwd` when given, with `input` on
// standard input.
Said run_as(const Who &who, std::vector<std::string> argv, const std::string &input, const std::string &cwd = "") {
  TempDir io;
  tola_test::write_file(io / "in", input);
  argv[0] = tola_test::reachable_program(argv[0]);
  const tola_test::Exec exec(argv);
  const std::string in = io / "in", out = io / "out", err = io / "err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
              e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (who.other && (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)) _exit(126);
    exec.run();
  }
  Said r;
  r.status = tola_test::wait_child(pid, std::chrono::seconds(60));
  if (r.status < 0) kill(pid, SIGKILL);
  r.out = tola_test::read_file(out);
  r.err = tola_test::read_file(err);
  return r;
}

// Whether some line of `text` begins with what followed the planted newline.
bool split(const std::string &text) {
  return text.rfind("FAKE", 0) == 0 || text.find("\nFAKE") != std::string::npos;
}

class PlantedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      struct passwd *pw = getpwnam("nobody");
      if (!pw) GTEST_SKIP() << "no user nobody";
      merchant = {pw->pw_name, pw->pw_uid, pw->pw_gid, true};
    } else {
      merchant = {tola_test::current_user(), geteuid(), getegid(), false};
    }
    ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
    confdir = top / ("conf" + kOdd);
    datadir = top / ("data" + kOddLine);
    cwd = top / ("cwd" + kOdd);
    for (const std::string &d : {confdir, datadir, cwd}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    tola_test::ConfigDir defaults("demo", "shop");
    defaults.set("Uname", merchant.name);
    defaults.set("TOLAPath", datadir);
    defaults.set("MerchantName", "Shop " + kOddLine);
    tola_test::write_config(confdir + "/shop.conf", defaults.settings);
    // A record under a key of those bytes, that no transaction unpacks
    // from: pxlist shows its key.
    px_queue q = px_queue_open("auth", 0, datadir.c_str());
    ASSERT_NE(q, nullptr);
    ASSERT_GT(px_queue_put(q, "x", 1, ("K1" + kOddLine).c_str()), 0);
    px_queue_close(q, 0);
    if (merchant.other) {
      for (const std::string &p : {confdir, confdir + "/shop.conf", cwd})
        ASSERT_EQ(chown(p.c_str(), merchant.uid, merchant.gid), 0) << p;
      chown_tree(datadir);
      log.writable_by(merchant.uid, merchant.gid);
    }
  }

  void chown_tree(const std::string &path) {
    ASSERT_EQ(lchown(path.c_str(), merchant.uid, merchant.gid), 0) << path;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (S_ISDIR(st.st_mode))
      for (const std::string &name : tola_test::names_in(path)) chown_tree(path + "/" + name);
  }

  // Each program of the configuration's life, as `who`: what each said
  // must show the planted bytes escaped (`shows`, checked as the merchant)
  // and none raw.
  void every_program(const Who &who) {
    tola_test::ScopedEnv dir("TOLA_CONFIG_DIR", confdir), name("TOLA_CONFIG_NAME", "shop");
    const struct {
      std::vector<std::string> argv;
      std::string input;
      std::string shows;  // in the output or the error
    } runs[] = {
        {{"pxlist", "auth"}, "", "K1" + kOddLineShown + "\n"},
        {{"pxstatus", kOdd}, "", "invoice: \\x1b[2J\\x0d\\x0aFA\n"},  // its first 8 bytes
        {{"pxcancel", kOdd}, "", "Invalid operation on transaction '" + kOddShown + "'."},
        {{"pxdelete", kOdd}, "", "Invalid operation on transaction '" + kOddShown + "'."},
        {{"pxreport", kOdd}, "", "Unable to generate report of type '" + kOddShown + "'"},
        {{"pxstatus", "-C", kOdd, "X"}, "", "Unable to initialize with configuration '" + kOddShown + "'."},
        {{"pxbatch", "-c", "shop"}, "auth,I" + kOddLine + ",1.00,4111111111111111,1229\nstatus,S" + kOddLine + "\n",
         "can't create transaction I" + kOddLineShown + " (line 1)"},
        {{"pxcli", "-c", "shop"},
         "new \"N" + kOddLine + "\"\nstatus \"S" + kOddLine + "\"\nno\xc2\x9b\x9b\xff\x1b[2J\n",
         "The function \"no\\xc2\\x9b\\x9b\\xff\\x1b[2J\" is not known."},
        {{"tola_viewconf", confdir + "/shop.conf"}, "", "MerchantName: Shop " + kOddLineShown + "\n"},
        {{"pxupload", "shop"}, "", ""},
        {{"pxupload", kOdd}, "", "Unable to process configuration '" + kOddShown + "'."},
        {{"pxuploader", "-V", "shop"}, "", "release {3.3"},
        {{"pxuploader", kOdd}, "", "Can't use configuration " + kOddShown + "."},
    };
    for (const auto &r : runs) {
      SCOPED_TRACE(r.argv[0] + " " + wbz_util_escape(r.argv.back()));
      const Said got = run_as(who, r.argv, r.input);
      EXPECT_GE(got.status, 0) << "hung";
      const std::string said = got.out + got.err;
      EXPECT_FALSE(raw_control(got.out)) << wbz_util_escape(got.out);
      EXPECT_FALSE(raw_control(got.err)) << wbz_util_escape(got.err);
      EXPECT_FALSE(split(said)) << said;
      EXPECT_NE(said.find(r.shows), std::string::npos) << said;
    }
  }

  // A dialogue on a terminal that ends with status 1: it shows `text` and
  // nothing raw.
  void dialogue(const std::string &name, const tola_test::TerminalOptions &opt, const std::string &input,
                const std::string &text) {
    tola_test::Terminal t({tola_test::reachable_program(name)}, opt);
    t.send(input);
    EXPECT_EQ(t.wait(), 1);
    EXPECT_NE(t.seen().find(text), std::string::npos) << t.seen();
    EXPECT_FALSE(raw_control(t.seen(), true)) << wbz_util_escape(t.seen());
    EXPECT_FALSE(split(t.seen()));
  }

  void log_is_clean() {
    const std::vector<std::string> lines = log.lines();
    EXPECT_FALSE(lines.empty());
    for (const std::string &line : lines) {
      EXPECT_FALSE(raw_control(line)) << wbz_util_escape(line);
      EXPECT_NE(line.rfind("FAKE", 0), 0u) << line;
    }
  }

  TempDir top;
  Who merchant;
  std::string confdir, datadir, cwd;
  tola_test::ProgramLog log;
};

TEST_F(PlantedNames, AsTheMerchant) {
  every_program(merchant);
  // The dialogue, from a directory of those bytes: its name refused,
  // escaped.
  tola_test::TerminalOptions opt;
  opt.cwd = cwd;
  if (merchant.other) {
    opt.uid = merchant.uid;
    opt.gid = merchant.gid;
  }
  // The end of input cancels, whatever came before.
  dialogue("tola_configure", opt, "y\ny\n./\n.\n.\n\x04",
           "The name of the directory " + top.path() + "/cwd" + kOddShown + " holds control");
  log_is_clean();
}

TEST_F(PlantedNames, AsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  every_program({"root", 0, 0, false});
  // The installer, from a directory of those bytes that holds no archive:
  // the archive's path and the library's reason, escaped.
  for (const char *d : {"inst", "data"}) ASSERT_EQ(mkdir((top / d).c_str(), 0755), 0);
  tola_test::TerminalOptions opt;
  opt.cwd = cwd;
  dialogue("pxinstall", opt, "y\n" + merchant.name + "\n" + top / "inst" + "\n" + top / "data" + "\ny\n",
           "the archive " + top.path() + "/cwd" + kOddShown + "/tola-3.3.tar could not be unpacked.");
  log_is_clean();
}

}  // namespace

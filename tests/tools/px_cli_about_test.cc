// Every installed program answers --help (its usage and what its options
// do, on standard output) and --version (one line), with status 0 and
// before it opens anything; a wrong command line still gets the usage and
// status it always got.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tola.h"
#include "tola_installed.h"
#include "tola_test.h"

namespace {

using tola_test::ConfigDir;
using tola_test::installed_prefix;
using tola_test::names_in;
using tola_test::run_program;
using tola_test::ScopedEnv;

// A program's usage as a wrong command line shows it ("%s" the program's
// path) and on which stream.
struct Usage {
  const char *program;
  std::vector<std::string> wrong;  // a wrong command line; empty: it has none
  int status;  // -1: the program takes no arguments, so none is wrong
  bool on_stderr;
  const char *usage;
};

const Usage kUsages[] = {
    {"pxstatus", {}, 1, true, "usage: %s [-C configname] [-V | invoice]\n"},
    {"pxcancel", {"a", "b"}, 1, true, "usage: %s [-C configname] [-V | invoice]\n"},
    {"pxdelete", {}, 1, true, "usage: %s [-C configname] [-V | invoice]\n"},
    {"pxreport", {}, 1, true, "usage: %s [-C configname] [-V | reptype]\n"},
    {"pxlist", {}, 1, true, "usage: %s [-C configname] [-V | state]\n"},
    {"pxcli", {"extra"}, 254, true,
     "usage:\n  %s [ configargs... ] (for interactive mode)\nconfigargs:\n  -V: version\n  -q: quiet\n"
     "  -qq: quieter\n  -v: verbose (default)\n  -c configname: configuration name\n"
     "  -d configdir: configuration directory\n"},
    {"pxbatch", {"-h"}, 0, false,
     "usage: %s [options]\nOptions are:\n -c name (TOLA configuration name)\n -i filename (input file name)\n"
     " -o filename (output file name)\n -I formatstring (input data format)\n"
     " -O formatstring (output data format)\n -h (display this help)\n"},
    {"pxuploader", {}, 1, true, "Usage: %s [-dV] configname\n"},
    {"pxupload", {"a", "b"}, 1, true, "Usage: %s [-V] configname\n"},
    {"tola_viewconf", {}, 1, true, "usage: %s file file file...\n"},
    {"tola_configure", {"-x"}, 255, false, "Usage: %s [ -p ]\n"},
    {"pxinstall", {}, -1, false, "usage: %s\n"},
};

const char kLongOptions[] =
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

std::string with_path(const char *usage, const std::string &path) {
  std::string s = usage;
  s.replace(s.find("%s"), 2, path);
  return s;
}

class About : public testing::Test {
 protected:
  void SetUp() override {
    prefix = installed_prefix();
    ASSERT_FALSE(prefix.empty()) << tola_test::install_log();
    // A usable configuration, named in the environment too: nothing may
    // open it, so its data directory must never come to be.
    cfg.write();
  }
  bool data_made() const {
    struct stat st;
    return stat(cfg.datadir().c_str(), &st) == 0;
  }
  std::string prefix;
  ConfigDir cfg{"demo", "shop"};
  ScopedEnv name{"TOLA_CONFIG_NAME", "shop"};
};

TEST_F(About, EveryInstalledProgramHasItsUsage) {
  std::vector<std::string> listed;
  for (const Usage &u : kUsages) listed.push_back(u.program);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(names_in(prefix + "/bin"), listed);
}

TEST_F(About, VersionIsOneLineAndOpensNothing) {
  for (const std::string &program : names_in(prefix + "/bin")) {
    SCOPED_TRACE(program);
    // Before and after what the program would otherwise take.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, {"shop", "--version"}, {"-V", "--version", "--help"}}) {
      std::vector<std::string> argv = {prefix + "/bin/" + program};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = run_program(argv);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, program + " (TOLA) " TOLA_VERSION "\n");
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_FALSE(data_made());
}

TEST_F(About, HelpIsTheUsageOnStandardOutputAndOpensNothing) {
  for (const Usage &u : kUsages) {
    SCOPED_TRACE(u.program);
    const std::string path = prefix + "/bin/" + u.program;
    const std::string usage = with_path(u.usage, path);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-C", "shop", "--help"}, {"shop", "--help", "--version"}}) {
      std::vector<std::string> argv = {path};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = run_program(argv);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
      ASSERT_GE(r.out.size(), usage.size() + sizeof kLongOptions - 1) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - (sizeof kLongOptions - 1)), kLongOptions) << r.out;
    }
  }
  EXPECT_FALSE(data_made());
}

TEST_F(About, AWrongCommandLineKeepsItsUsageAndStatus) {
  for (const Usage &u : kUsages) {
    if (u.status < 0) continue;
    SCOPED_TRACE(u.program);
    const std::string path = prefix + "/bin/" + u.program;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), u.wrong.begin(), u.wrong.end());
    auto r = run_program(argv);
    EXPECT_EQ(r.status, u.status) << r.out << r.err;
    const std::string &shown = u.on_stderr ? r.err : r.out;
    const std::string usage = with_path(u.usage, path);
    ASSERT_GE(shown.size(), usage.size()) << shown;
    EXPECT_EQ(shown.substr(shown.size() - usage.size()), usage);
  }
  EXPECT_FALSE(data_made());
}

// After "--" the words are operands: a file named "--help" is a file.
TEST_F(About, AfterTheEndOfOptionsItIsAnOperand) {
  auto r = run_program({prefix + "/bin/tola_viewconf", "--", "--help"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--help unreadable."), std::string::npos) << r.err;
}

}  // namespace

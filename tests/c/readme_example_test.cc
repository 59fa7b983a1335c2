// The README's C example, built exactly as the README writes it against a
// tree installed by `cmake --install`, then run against a demonstration
// configuration; and tclsh loading the installed tola.so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tola_test.h"

namespace {

using tola_test::ConfigDir;
using tola_test::read_file;
using tola_test::run_program;
using tola_test::TempDir;
using tola_test::write_file;

using tola_test::setting;

// Empty string when the variable is unset.
std::string env(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

// The README's C source and its compile command.
struct Example {
  std::string source;
  std::string command;
};

// Walks the README line by line. Each "## " heading turns section on only for "## Using the
// library from C". Inside it, a "```c" fence starts collecting source, and the closing "```" ends
// the whole scan, so only the first block is taken. The compile command is an indented line
// starting with "    cc ", and substr(4) drops the four-space indent. A command after the block is
// never reached.
Example readme_example() {
  std::istringstream in(read_file(setting("TOLA_SOURCE_DIR") + "/README.md"));
  Example ex;
  std::string line;
  bool section = false, code = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) section = line == "## Using the library from C";
    if (!section) continue;
    if (code) {
      if (line == "```") break;
      ex.source += line + "\n";
    } else if (line == "```c") {
      code = true;
    } else if (line.rfind("    cc ", 0) == 0) {
      ex.command = line.substr(4);
    }
  }
  return ex;
}

// Splits on whitespace only, so a quoted argument containing spaces becomes several words.
std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A system program's path, found along PATH (run_program looks names up
// among our own programs).
std::string system_program(const std::string &name) {
  // Empty PATH entries are skipped. When no directory holds an executable of that name, the bare
  // name is returned.
  std::istringstream path(env("PATH"));
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return name;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
  // Resuming after the inserted text keeps a replacement that contains the searched text from
  // being matched again, e.g. a prefix that itself contains "/usr/local".
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

class Installed : public testing::Test {
 protected:
  void SetUp() override {
    // Each test installs into a fresh prefix under its own temporary directory.
    prefix = tmp / "prefix";
    auto r = run_program({system_program("cmake"), "--install", setting("TOLA_BUILD_DIR"), "--prefix", prefix});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The install output is kept for failure messages.
    installed = r.out + r.err;
  }
  TempDir tmp;
  std::string installed;
  std::string prefix;
};

TEST_F(Installed, TreeHoldsHeaderLibrariesAndPrograms) {
  for (const char *f : {"include/tola.h", "lib/libtola.a", "lib/tola.so", "bin/pxupload", "bin/pxuploader",
                        "bin/pxcli", "bin/pxbatch", "bin/pxlist", "bin/tola_viewconf"})
    EXPECT_EQ(access((prefix + "/" + f).c_str(), F_OK), 0) << prefix << "/" << f << "\n" << installed;
}

TEST_F(Installed, ReadmeExampleBuildsAndFilesAnAuthorization) {
  Example ex = readme_example();
  ASSERT_FALSE(ex.source.empty()) << "no C example in the README";
  ASSERT_FALSE(ex.command.empty()) << "no compile command in the README";
  write_file(tmp / "example.c", ex.source);

  std::string command = ex.command;
  // The README's /usr/local paths are pointed at this test's prefix.
  replace_all(command, "/usr/local", prefix);
  std::vector<std::string> argv = words(command);
  // The compiler name, e.g. "cc", is resolved along PATH, because run_program looks bare names up
  // among the project's own programs.
  argv[0] = system_program(argv[0]);
  // A sanitized build's archive needs the sanitizers' run-time libraries.
  if (!setting("TOLA_SANITIZE_FLAGS").empty())
    for (const std::string &w : words(setting("TOLA_SANITIZE_FLAGS"))) argv.push_back(w);

  // The build runs in tmp so example.c and the output land there. The old directory is restored
  // before the status is asserted, so a failed build does not leave the process in tmp.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  auto built = run_program(argv);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(built.status, 0) << command << "\n" << built.out << built.err;

  ConfigDir cfg("demo");
  cfg.write();
  auto ran = run_program({tmp / "example", cfg.name()});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("status {unauth}"), std::string::npos) << ran.out << ran.err;
}

TEST_F(Installed, TclshLoadsTheInstalledBinding) {
  ConfigDir cfg("demo");
  cfg.write();
  write_file(tmp / "load.tcl", "load " + prefix + "/lib/tola.so\nputs [px_init " + cfg.name() + "]\npx_done\n");
  std::vector<std::string> argv = {system_program("env")};
  // A sanitized binding needs its run-time library preloaded into tclsh. Leak detection is turned
  // off for the interpreter itself.
  if (!setting("TOLA_TCL_PRELOAD").empty()) {
    argv.push_back("LD_PRELOAD=" + setting("TOLA_TCL_PRELOAD"));
    argv.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  argv.push_back("tclsh");
  argv.push_back(tmp / "load.tcl");
  auto r = run_program(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("release {3.3 2000/03/27}"), std::string::npos) << r.out << r.err;
}

}  // namespace

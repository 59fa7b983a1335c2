// tola_installed: one install of the build per test program.
#include "tola_installed.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "tola_test.h"

namespace tola_test {

namespace {

// Runs cmake --install on the build directory from the TOLA_BUILD_DIR setting into "prefix" under
// a temporary directory; prefix is set only when the install exits 0, and log keeps both output
// streams either way.
struct Install {
  TempDir dir;
  std::string prefix;
  std::string log;
  Install() {
    const std::string to = dir / "prefix";
    ProgramResult r = run_program({system_program("cmake"), "--install", setting("TOLA_BUILD_DIR"), "--prefix", to});
    log = r.out + r.err;
    if (r.status == 0) prefix = to;
  }
};

// A function-local static, so the install runs once, at the first call of either accessor, and
// both read that one result.
Install &install() {
  static Install once;
  return once;
}

}  // namespace

const std::string &installed_prefix() { return install().prefix; }
const std::string &install_log() { return install().log; }

std::string system_program(const std::string &name) {
  std::istringstream path(env_value("PATH"));
  // Empty PATH entries are skipped; the first executable found wins.
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string env_value(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

}  // namespace tola_test

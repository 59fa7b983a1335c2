// Shared fixture of the configuration program tests: the dialogue runs on a
// pseudo-terminal as a user other than root (the program refuses root), in
// directories that user owns; its files are read back with the library's
// codec.
#ifndef PX_MCONF_FIXTURE_H
#define PX_MCONF_FIXTURE_H

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "px_config_codec.h"
#include "tola_terminal.h"
#include "tola_test.h"

namespace px_mconf_test {

// Who runs the dialogues: "nobody" when the tests run as root, else the
// current user.
struct RunAs {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::string name;
  bool found = false;
};
inline RunAs dialogue_user() {
  RunAs r;
  struct passwd *pw = geteuid() == 0 ? getpwnam("nobody") : getpwuid(geteuid());
  if (!pw || pw->pw_uid == 0) return r;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  r.name = pw->pw_name;
  r.found = true;
  return r;
}

// A temporary directory that the dialogue's user owns.
class UserDir {
 public:
  explicit UserDir(const RunAs &u) {
    if (geteuid() == 0 && chown(dir_.path().c_str(), u.uid, u.gid) != 0) ADD_FAILURE() << "chown " << dir_.path();
  }
  const std::string &path() const { return dir_.path(); }
  std::string operator/(const std::string &name) const { return dir_ / name; }

 private:
  tola_test::TempDir dir_;
};

using tola_test::reachable_program;

inline tola_test::TerminalOptions as_user(const RunAs &u) {
  tola_test::TerminalOptions o;
  if (geteuid() == 0) {
    o.uid = u.uid;
    o.gid = u.gid;
  }
  return o;
}

// tola_configure on a terminal, as the dialogue's user.
class Dialogue : public tola_test::Terminal {
 public:
  Dialogue(const RunAs &u, const std::vector<std::string> &args = {"-p"},
           tola_test::TerminalOptions opt = tola_test::TerminalOptions{})
      : Terminal(argv(args), merged(u, opt)) {}
  // Waits for `prompt`, then types `reply` and a newline.
  bool answer(const std::string &prompt, const std::string &reply) {
    if (!expect(prompt)) return false;
    line(reply);
    return true;
  }
  // The user check, the real (not demonstration) configuration, the
  // directory and the name.
  bool start(const std::string &dir, const std::string &name) {
    return answer("Enter Y to continue, or N to stop here:", "y") &&
           answer("Enter Y to use the demo configuration, N for a real configuration, or . to exit:", "n") &&
           answer("Enter directory, or Return for default value", dir) &&
           answer("Enter name, or Return for default value", name);
  }

 private:
  static std::vector<std::string> argv(const std::vector<std::string> &args) {
    std::vector<std::string> v{reachable_program("tola_configure")};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  static tola_test::TerminalOptions merged(const RunAs &u, tola_test::TerminalOptions o) {
    const tola_test::TerminalOptions who = as_user(u);
    o.uid = who.uid;
    o.gid = who.gid;
    return o;
  }
};

// The plain body of a configuration file, byte for byte ("" when it cannot
// be read or decoded).
inline std::string body_of(const std::string &path) {
  std::string image;
  if (px_config_read_file(path.c_str(), image) != PX_CONFIG_READ_OK) return "";
  char *plain = nullptr;
  size_t len = 0;
  if (px_config_decode(reinterpret_cast<const unsigned char *>(image.data()), image.size(), &plain, &len) != 0)
    return "";
  const std::string body(plain, len);
  free(plain);
  return body;
}

// Its settings, in file order (the empty first line left out).
inline std::vector<std::pair<std::string, std::string>> settings_of(const std::string &body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t nl = body.find('\n', at);
    if (nl == std::string::npos) nl = body.size();
    const std::string line = body.substr(at, nl - at);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = nl + 1;
  }
  return out;
}

}  // namespace px_mconf_test

#endif

// Run by root, a session acts with exactly its TOLA user's rights: that
// user's id, its group and its supplementary groups, on every call, given
// back together by px_done and by a px_init that fails.  A process that
// could take root back (its real or saved user is 0) trusts a
// configuration only from root or its user, whatever its effective user.
// Needs root; uses the users nobody and daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "tola.h"
#include "tola_test.h"

namespace {

using tola_test::TempDir;

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // what the group database gives the user
};

bool look_up(const char *name, User &u) {
  struct passwd *pw = getpwnam(name);
  if (!pw) return false;
  u.name = pw->pw_name;
  u.uid = pw->pw_uid;
  u.gid = pw->pw_gid;
  int n = 64;
  u.groups.resize(static_cast<size_t>(n));
  if (getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &n) < 0) {
    u.groups.resize(static_cast<size_t>(n));
    if (getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &n) < 0) return false;
  }
  u.groups.resize(static_cast<size_t>(n));
  return true;
}

// The rights the process acts with.
struct Creds {
  uid_t euid;
  gid_t egid;
  std::vector<gid_t> groups;  // sorted, the effective group among them
  bool operator==(const Creds &) const = default;
};

Creds creds() {
  Creds c{geteuid(), getegid(), {}};
  c.groups.resize(static_cast<size_t>(getgroups(0, nullptr)));
  c.groups.resize(static_cast<size_t>(getgroups(static_cast<int>(c.groups.size()), c.groups.data())));
  // The effective group's rights are had whether or not the list names it.
  c.groups.push_back(c.egid);
  std::sort(c.groups.begin(), c.groups.end());
  c.groups.erase(std::unique(c.groups.begin(), c.groups.end()), c.groups.end());
  return c;
}

// In a child: reports the failed check and ends with its number.
[[noreturn]] void fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  _exit(code);
}

// Whether the process acts as exactly `u`: its id, its group, and groups
// that the group database gives it and no others.
bool acts_as(const User &u) {
  const Creds c = creds();
  if (c.euid != u.uid || c.egid != u.gid) return false;
  for (gid_t g : c.groups)
    if (std::find(u.groups.begin(), u.groups.end(), g) == u.groups.end()) return false;
  return true;
}

// Owner of every name in a directory and below; false when one differs.
bool all_owned_by(const std::string &dir, const User &u, std::string &odd) {
  for (const std::string &name : tola_test::names_in(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (st.st_uid != u.uid || st.st_gid != u.gid) {
      odd = path + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
      return false;
    }
    if (S_ISDIR(st.st_mode) && !all_owned_by(path, u, odd)) return false;
  }
  return true;
}

// Configurations in one directory that every user may pass through; each
// file is owned by whom a case says, its data directory by the user it
// names.
class Rights : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!look_up("nobody", nobody) || !look_up("daemon", daemon) || !look_up("root", root))
      GTEST_SKIP() << "no user nobody or daemon";
    ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(conf_dir().c_str(), 0711), 0);
    env.emplace("TOLA_CONFIG_DIR", conf_dir());
  }
  std::string conf_dir() const { return top / "conf"; }
  std::string conf(const std::string &name) const { return conf_dir() + "/" + name + ".conf"; }
  std::string data(const std::string &name) const { return top / ("data-" + name); }

  // Configuration `name` naming `uname`, its file owned by `owner`
  // (mode 0644), with a data directory of the named user's own unless
  // `datadir` is given.  Extra settings replace the demonstration ones.
  void add(const std::string &name, const User &uname, uid_t owner, const std::string &datadir = "",
           const tola_test::Settings &extra = {}) {
    tola_test::ConfigDir defaults;
    defaults.set("Uname", uname.name);
    defaults.set("TOLAPath", datadir.empty() ? data(name) : datadir);
    for (const auto &[k, v] : extra) {
      if (v.empty()) defaults.erase(k);
      else defaults.set(k, v);
    }
    tola_test::write_config(conf(name), defaults.settings);
    ASSERT_EQ(chown(conf(name).c_str(), owner, 0), 0);
    ASSERT_EQ(chmod(conf(name).c_str(), 0644), 0);
    if (datadir.empty()) {
      ASSERT_EQ(mkdir(data(name).c_str(), 0700), 0);
      ASSERT_EQ(chown(data(name).c_str(), uname.uid, uname.gid), 0);
    }
  }

  TempDir top;
  std::optional<tola_test::ScopedEnv> env;
  User nobody, daemon, root;
};

// ------------------------------------------------------------ root comes back

enum class Route { after_own_session, lowered_effective_user };

struct BackToRoot {
  const char *what;
  Route route;
};

const BackToRoot kRoutes[] = {
    {"a second px_init after the program's own", Route::after_own_session},
    {"px_init with the effective user lowered beforehand", Route::lowered_effective_user},
};

struct BackToRootChild {
  Route route;
  const User *daemon;
  std::string planted_conf;
};

void back_to_root(void *arg) {
  auto *c = static_cast<BackToRootChild *>(arg);
  void *own = nullptr;
  if (c->route == Route::after_own_session) {
    own = px_init("own");
    if (!own) fail(10, "own configuration refused: %s", px_initerror);
  } else if (seteuid(c->daemon->uid) != 0) {
    fail(11, "seteuid: %s", strerror(errno));
  }
  if (!acts_as(*c->daemon) && c->route == Route::after_own_session) fail(12, "not acting as daemon");
  const uid_t before = geteuid();
  if (void *s = px_init("planted")) {
    fail(13, "accepted, now acting as %u", static_cast<unsigned>(geteuid()));
    px_done(s);
  }
  const std::string want = "Configuration file " + c->planted_conf + " is not owned by root; not trusted as root.";
  if (want != px_initerror) fail(14, "px_initerror: %s", px_initerror);
  if (geteuid() != before) fail(15, "effective user %u after the refusal", static_cast<unsigned>(geteuid()));
  if (own) {
    // The program's own session goes on as its user.
    if (px_new(own, "OWN1") != 0) fail(16, "px_new: %s", px_textvalue(own));
    if (!acts_as(*c->daemon)) fail(17, "px_new did not act as daemon");
    px_done(own);
  }
  _exit(0);
}

// A configuration of nobody's names root; its data directory is nobody's
// link into a directory only root may write.  Once a program started by
// root has given up root for its effective user, by opening its own
// configuration or before it starts, that configuration is still judged as
// root would judge it: refused, nothing made behind the link.
TEST_F(Rights, NoLaterInitTakesRootBack) {
  const std::string closed = top / "closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  const std::string link = top / "nobodys-data";
  ASSERT_EQ(symlink(closed.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), nobody.uid, nobody.gid), 0);
  ASSERT_NO_FATAL_FAILURE(add("own", daemon, daemon.uid));
  ASSERT_NO_FATAL_FAILURE(add("planted", root, nobody.uid, link));
  for (const BackToRoot &r : kRoutes) {
    SCOPED_TRACE(r.what);
    BackToRootChild c{r.route, &daemon, conf("planted")};
    EXPECT_EQ(tola_test::run_child(back_to_root, &c), 0);
    EXPECT_EQ(tola_test::names_in(closed), std::vector<std::string>{});
  }
}

// ------------------------------------------------------------ groups

struct GroupsChild {
  const User *nobody;
  std::string datadir, secret, closed;
};

void takes_groups(void *arg) {
  auto *c = static_cast<GroupsChild *>(arg);
  const Creds before = creds();
  void *s = px_init("mine");
  if (!s) fail(10, "refused: %s", px_initerror);
  if (!acts_as(*c->nobody)) fail(11, "not acting as nobody alone");
  // Group 0's rights are gone with root's groups.
  if (open(c->secret.c_str(), O_RDONLY) >= 0 || errno != EACCES) fail(12, "root's group file could be read");
  const std::string made = c->closed + "/made";
  if (open(made.c_str(), O_CREAT | O_WRONLY, 0600) >= 0 || errno != EACCES) fail(13, "made a file in root's group directory");
  if (px_new(s, "G1") != 0) fail(14, "px_new: %s", px_textvalue(s));
  std::string odd;
  if (!all_owned_by(c->datadir, *c->nobody, odd)) fail(15, "not nobody's: %s", odd.c_str());
  px_done(s);
  if (creds() != before) fail(16, "px_done did not give the rights back");

  // A px_init that fails after the switch gives them back too.
  if (void *t = px_init("noprotocol")) {
    px_done(t);
    fail(17, "a configuration without a protocol was accepted");
  }
  if (std::string(px_initerror) != "Couldn't determine clearing house protocol.") fail(18, "%s", px_initerror);
  if (creds() != before) fail(19, "a failed px_init did not give the rights back");
  _exit(0);
}

// Opened by root, nobody's own configuration makes the process act with
// nobody's group and groups too: a file of root's group, and a directory
// of root's group, are as closed to it as to nobody, and what it makes is
// nobody's, group included.
TEST_F(Rights, SwitchTakesTheUsersGroupsAndGivesThemBack) {
  ASSERT_NO_FATAL_FAILURE(add("mine", nobody, nobody.uid));
  ASSERT_NO_FATAL_FAILURE(add("noprotocol", nobody, nobody.uid, "", {{"ClearingProtocol", ""}}));
  if (std::find(nobody.groups.begin(), nobody.groups.end(), 0) != nobody.groups.end())
    GTEST_SKIP() << "nobody is in group 0 here";
  GroupsChild c{&nobody, data("mine"), top / "secret", top / "closed"};
  tola_test::write_file(c.secret, "root's group only\n");
  ASSERT_EQ(chmod(c.secret.c_str(), 0640), 0);
  ASSERT_EQ(mkdir(c.closed.c_str(), 0770), 0);
  EXPECT_EQ(tola_test::run_child(takes_groups, &c), 0);
  EXPECT_EQ(tola_test::names_in(c.closed), std::vector<std::string>{});
}

// ------------------------------------------------------------ the way back

// The user ids a process starts with; `u` stands for a user of its own.
struct Start {
  const char *what;
  bool real_root, effective_root, saved_root;
};

const Start kStarts[] = {
    {"only the effective user root", false, true, false},
    {"effective and saved user root", false, true, true},
    {"only the saved user root (set-user-ID root, lowered)", false, false, true},
    {"only the real user root", true, false, false},
};

struct Ids {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  Creds creds;
  bool operator==(const Ids &) const = default;
};

Ids ids() {
  Ids i{};
  getresuid(&i.ruid, &i.euid, &i.suid);
  getresgid(&i.rgid, &i.egid, &i.sgid);
  i.creds = creds();
  return i;
}

struct WayBackChild {
  const Start *start;
  uid_t u;
  const User *nobody;
  std::string invoice;
};

void way_back(void *arg) {
  auto *c = static_cast<WayBackChild *>(arg);
  const Start &st = *c->start;
  if (setresuid(st.real_root ? 0 : c->u, st.effective_root ? 0 : c->u, st.saved_root ? 0 : c->u) != 0)
    fail(10, "setresuid: %s", strerror(errno));
  const Ids before = ids();
  void *s = px_init("mine");
  if (!s) fail(11, "refused: %s", px_initerror);
  if (!acts_as(*c->nobody)) fail(12, "not acting as nobody alone");
  if (px_new(s, c->invoice.c_str()) != 0) fail(13, "px_new: %s", px_textvalue(s));
  px_done(s);
  Ids after = ids();
  if (!(after == before))
    fail(14, "after px_done: users %u %u %u, wanted %u %u %u", after.ruid, after.euid, after.suid, before.ruid,
         before.euid, before.suid);
  if (void *t = px_init("noprotocol")) {
    px_done(t);
    fail(15, "a configuration without a protocol was accepted");
  }
  after = ids();
  if (!(after == before))
    fail(16, "after a failed px_init: users %u %u %u, wanted %u %u %u", after.ruid, after.euid, after.suid,
         before.ruid, before.euid, before.suid);
  _exit(0);
}

// Whichever of its user ids is root, a process that opens another user's
// own configuration, and one that fails after the switch, has exactly its
// own real, effective and saved users, groups and group list back.
TEST_F(Rights, PxDoneGivesBackEveryUserId) {
  ASSERT_NO_FATAL_FAILURE(add("mine", nobody, nobody.uid));
  ASSERT_NO_FATAL_FAILURE(add("noprotocol", nobody, nobody.uid, "", {{"ClearingProtocol", ""}}));
  int n = 0;
  for (const Start &st : kStarts) {
    SCOPED_TRACE(st.what);
    WayBackChild c{&st, daemon.uid, &nobody, "W" + std::to_string(++n)};
    EXPECT_EQ(tola_test::run_child(way_back, &c), 0);
  }
}

// ------------------------------------------------------------ two users

struct TwoChild {
  const User *nobody, *daemon;
  std::string data_a, data_b;
};

void two_users(void *arg) {
  auto *c = static_cast<TwoChild *>(arg);
  const Creds before = creds();
  void *a = px_init("a");
  if (!a) fail(10, "a refused: %s", px_initerror);
  void *b = px_init("b");
  if (!b) fail(11, "b refused: %s", px_initerror);
  // Calls alternate between the sessions; each acts as its own user.
  const struct {
    void *s;
    const char *invoice;
    const User *as;
  } calls[] = {{a, "A1", c->nobody}, {b, "B1", c->daemon}, {a, "A2", c->nobody}, {b, "B2", c->daemon}};
  for (const auto &k : calls) {
    if (px_new(k.s, k.invoice) != 0) fail(12, "px_new %s: %s", k.invoice, px_textvalue(k.s));
    if (!acts_as(*k.as)) fail(13, "px_new %s acted as %u", k.invoice, static_cast<unsigned>(geteuid()));
    if (px_status(k.s, k.invoice) != PX_STATE_NEW) fail(14, "px_status %s", k.invoice);
  }
  if (px_status(a, "B1") != PX_STATE_NONE || px_status(b, "A1") != PX_STATE_NONE) fail(15, "sessions mixed");
  std::string odd;
  if (!all_owned_by(c->data_a, *c->nobody, odd) || !all_owned_by(c->data_b, *c->daemon, odd))
    fail(16, "owned by the other: %s", odd.c_str());
  px_done(a);
  if (creds() != before) fail(17, "px_done of a did not give the rights back");
  if (px_new(b, "B3") != 0 || !acts_as(*c->daemon)) fail(18, "b after a was done");
  px_done(b);
  if (creds() != before) fail(19, "px_done of b did not give the rights back");
  _exit(0);
}

// Two configurations of two users open at once in one process of root's.
TEST_F(Rights, TwoUsersInOneProcess) {
  ASSERT_NO_FATAL_FAILURE(add("a", nobody, nobody.uid));
  ASSERT_NO_FATAL_FAILURE(add("b", daemon, daemon.uid));
  TwoChild c{&nobody, &daemon, data("a"), data("b")};
  EXPECT_EQ(tola_test::run_child(two_users, &c), 0);
}

// ------------------------------------------------------------ root's own

void without_setgid(void *) {
  // Root that may not set groups (a container, say) still opens root's
  // own configuration: nothing needs to change.
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &head, data) != 0) fail(10, "capget: %s", strerror(errno));
  data[0].effective &= ~(1u << CAP_SETGID);
  data[0].permitted &= ~(1u << CAP_SETGID);
  if (syscall(SYS_capset, &head, data) != 0) fail(11, "capset: %s", strerror(errno));
  if (setgroups(0, nullptr) == 0) fail(12, "groups could still be set");
  const Creds before = creds();
  void *s = px_init("roots");
  if (!s) fail(13, "refused: %s", px_initerror);
  if (px_new(s, "R1") != 0) fail(14, "px_new: %s", px_textvalue(s));
  px_done(s);
  if (creds() != before) fail(15, "rights changed");
  _exit(0);
}

TEST_F(Rights, RootsOwnConfigurationNeedsNoSwitch) {
  ASSERT_NO_FATAL_FAILURE(add("roots", root, 0));
  EXPECT_EQ(tola_test::run_child(without_setgid, nullptr), 0);
}

}  // namespace

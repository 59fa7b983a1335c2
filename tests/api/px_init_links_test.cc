// Run as root, px_init takes a configuration reached through symbolic
// links only when every link on the way, in the configuration directory's
// name, in the file's name or in a link's target, belongs to root or to
// the user the configuration names; and only from a directory of root's or
// that user's that no one else may write, where the walk ends.  Anyone
// else's link, or anyone else's file in a directory they may write (another
// user's hard link among them), would let its owner choose which user's
// configuration root reads, and whose queues a tool then changes.  Needs
// root; uses the users nobody and daemon.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tola.h"
#include "tola_test.h"

namespace {

using tola_test::TempDir;

enum class Who { root, nobody, daemon };

// One link: where it stands and where it leads, both below the test's top
// directory ("/x" there; a target without '/' first is kept as written).
struct Hop {
  const char *at;
  const char *to;
  Who owner;
};

struct Row {
  const char *what;
  Hop hops[2];       // the second unused when its `at` is null
  const char *dir;   // TOLA_CONFIG_DIR below the top
  const char *name;  // the configuration's name
  Who target;        // whose configuration the links lead to
  const char *bad;   // the link refused, below the top; null: taken
  Who bad_owner;
};

const Row kRows[] = {
    {"nobody's link to daemon's configuration",
     {{"entry/s.conf", "/daemon/d.conf", Who::nobody}, {}}, "entry", "s", Who::daemon, "entry/s.conf", Who::nobody},
    {"root's link to nobody's link to daemon's configuration",
     {{"entry/s.conf", "/hop/s.conf", Who::root}, {"hop/s.conf", "/daemon/d.conf", Who::nobody}},
     "entry", "s", Who::daemon, "hop/s.conf", Who::nobody},
    {"root's link to daemon's configuration",
     {{"entry/s.conf", "/daemon/d.conf", Who::root}, {}}, "entry", "s", Who::daemon, nullptr, Who::root},
    {"daemon's own link to daemon's configuration",
     {{"entry/s.conf", "/daemon/d.conf", Who::daemon}, {}}, "entry", "s", Who::daemon, nullptr, Who::root},
    {"root's link to daemon's relative link in its own directory",
     {{"entry/s.conf", "/daemon/current.conf", Who::root}, {"daemon/current.conf", "d.conf", Who::daemon}},
     "entry", "s", Who::daemon, nullptr, Who::root},
    {"daemon's link to nobody's configuration naming nobody",
     {{"entry/s.conf", "/nobody/n.conf", Who::daemon}, {}}, "entry", "s", Who::nobody, "entry/s.conf", Who::daemon},
    {"the configuration directory a link of nobody's to daemon's",
     {{"entry", "/daemon", Who::nobody}, {}}, "entry", "d", Who::daemon, "entry", Who::nobody},
    {"root's link into a directory that is nobody's link to daemon's",
     {{"entry/s.conf", "/via/d.conf", Who::root}, {"via", "/daemon", Who::nobody}},
     "entry", "s", Who::daemon, "via", Who::nobody},
};

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Each user's own configuration (mode 0600, in a directory of its own,
// 0700) with a data directory of its own; then the links of one row.
struct Layout {
  explicit Layout(const User *u) : users(u) {}
  const User *users;  // by Who
  TempDir top;

  const User &user(Who w) const { return users[static_cast<int>(w)]; }
  std::string home(Who w) const { return top / user(w).name; }
  std::string data(Who w) const { return top / ("data-" + user(w).name); }

  void own(Who w, const char *name) const {
    const User &u = user(w);
    ASSERT_EQ(mkdir(home(w).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(data(w).c_str(), 0700), 0);
    tola_test::ConfigDir defaults;
    defaults.set("Uname", u.name);
    defaults.set("TOLAPath", data(w));
    const std::string conf = home(w) + "/" + name + ".conf";
    tola_test::write_config(conf, defaults.settings);
    for (const std::string &p : {home(w), data(w), conf}) ASSERT_EQ(chown(p.c_str(), u.uid, u.gid), 0);
  }

  void make() const {
    ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
    ASSERT_NO_FATAL_FAILURE(own(Who::daemon, "d"));
    ASSERT_NO_FATAL_FAILURE(own(Who::nobody, "n"));
  }

  // The directory a link stands in is made its owner's when missing.
  void link(const Hop &h) const {
    const User &u = user(h.owner);
    const std::string at = top / h.at, to = h.to[0] == '/' ? top.path() + h.to : h.to;
    const std::string dir = at.substr(0, at.rfind('/'));
    if (mkdir(dir.c_str(), 0755) == 0) {
      ASSERT_EQ(chown(dir.c_str(), u.uid, u.gid), 0);
    }
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(lchown(at.c_str(), u.uid, u.gid), 0);
  }
};

class Links : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (Who w : {Who::nobody, Who::daemon}) {
      User &u = users[static_cast<int>(w)];
      u.name = w == Who::nobody ? "nobody" : "daemon";
      struct passwd *pw = getpwnam(u.name.c_str());
      if (!pw) GTEST_SKIP() << "no user " << u.name;
      u.uid = pw->pw_uid;
      u.gid = pw->pw_gid;
    }
  }
  User users[3] = {{"root"}, {}, {}};
};

struct Child {
  std::string name, want;  // px_initerror; "" when it is taken
  std::string invoice;
};

// 0 when px_init did what was wanted: took the target's configuration
// (its transaction is there), or refused it and logged why.
void init_child(void *arg) {
  auto *c = static_cast<Child *>(arg);
  tola_test::LogCapture log;
  void *s = px_init(c->name.c_str());
  if (c->want.empty()) {
    if (!s) {
      fprintf(stderr, "refused: %s\n", px_initerror);
      _exit(1);
    }
    const int state = px_status(s, c->invoice.c_str());
    px_done(s);
    _exit(state == PX_STATE_NEW ? 0 : 6);
  }
  if (s) _exit(2);
  if (c->want != px_initerror) {
    fprintf(stderr, "px_initerror: '%s'\nwanted:      '%s'\n", px_initerror, c->want.c_str());
    _exit(3);
  }
  _exit(log.contains("NonFatal error: " + c->want + "\n") ? 0 : 4);
}

// Files one transaction in a configuration, read directly.
void file_child(void *arg) {
  auto *c = static_cast<Child *>(arg);
  void *s = px_init(c->name.c_str());
  if (!s) {
    fprintf(stderr, "refused: %s\n", px_initerror);
    _exit(1);
  }
  const int r = px_new(s, c->invoice.c_str());
  px_done(s);
  _exit(r == 0 ? 0 : 2);
}

TEST_F(Links, EveryLinkIsRootsOrTheConfiguredUsers) {
  for (const Row &r : kRows) {
    SCOPED_TRACE(r.what);
    const Layout l(users);
    ASSERT_NO_FATAL_FAILURE(l.make());
    {
      tola_test::ScopedEnv env("TOLA_CONFIG_DIR", l.home(r.target));
      Child c{r.target == Who::daemon ? "d" : "n", "", "L1"};
      ASSERT_EQ(tola_test::run_child(file_child, &c), 0);
    }
    for (const Hop &h : r.hops) {
      if (!h.at) continue;
      ASSERT_NO_FATAL_FAILURE(l.link(h));
    }

    const std::string conf = l.top / r.dir + "/" + r.name + ".conf";
    std::string want;
    if (r.bad)
      want = "Configuration file " + conf + " is reached through link " + l.top / r.bad + ", owned by " +
             l.user(r.bad_owner).name + ", neither root nor " + l.user(r.target).name + "; not trusted as root.";
    tola_test::ScopedEnv env("TOLA_CONFIG_DIR", l.top / r.dir);
    Child c{r.name, want, "L1"};
    EXPECT_EQ(tola_test::run_child(init_child, &c), 0)
        << "1: refused, 2: taken, 3: another reason, 4: not logged, 6: not the target's transactions";

    // A tool run by root deletes the transaction only through links it takes.
    const std::string queue = l.data(r.target) + "/new";
    const std::vector<std::string> before = tola_test::names_in(queue);
    const auto del = tola_test::run_program({"pxdelete", "-C", r.name, "L1"});
    if (r.bad) {
      EXPECT_EQ(del.status, 1) << del.out << del.err;
      EXPECT_NE(del.err.find(want), std::string::npos) << del.err;
      EXPECT_EQ(tola_test::names_in(queue), before);
    } else {
      EXPECT_EQ(del.status, 0) << del.out << del.err;
      EXPECT_NE(del.out.find("Transaction 'L1' deleted."), std::string::npos) << del.out;
      EXPECT_NE(tola_test::names_in(queue), before);
    }
  }
}

// ------------------------------------------------------------ the directory

// Makes `at` a hard link to `to` as the user `u`, which the kernel allows
// for another user's file only while fs.protected_hardlinks is 0: it is
// set so for this one link and put back at once, under a lock of the
// setting's own file that a second test doing the same waits for.  False
// when the setting cannot be changed here.
bool hard_link_as(const User &u, const std::string &to, const std::string &at) {
  const int fd = open("/proc/sys/fs/protected_hardlinks", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    return false;
  }
  char was[16] = {};
  const ssize_t n = pread(fd, was, sizeof was - 1, 0);
  bool linked = false;
  if (n > 0 && pwrite(fd, "0", 1, 0) == 1) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(2);
      _exit(link(to.c_str(), at.c_str()) == 0 ? 0 : 1);
    }
    int st = 0;
    linked = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (pwrite(fd, was, static_cast<size_t>(n), 0) != n) fprintf(stderr, "fs.protected_hardlinks not put back\n");
  }
  close(fd);
  return linked;
}

enum class Put { file, nobodys_hard_link };

struct DirRow {
  const char *what;
  Put put;          // a file written there, or nobody's hard link to daemon's own
  Who file_owner;   // of a file written there
  Who named;        // the user the configuration names
  Who dir_owner;    // of the directory that holds the name
  mode_t dir_mode;
  bool via_link;    // looked up in a directory of root's, through root's link
  const char *bad;  // after "is in directory <dir>"; null: taken
};

const char *const kNobodysDir = ", owned by nobody, neither root nor daemon";

const DirRow kDirRows[] = {
    {"nobody's hard link to daemon's configuration in nobody's directory", Put::nobodys_hard_link, Who::daemon,
     Who::daemon, Who::nobody, 0755, false, kNobodysDir},
    {"daemon's configuration in nobody's directory", Put::file, Who::daemon, Who::daemon, Who::nobody, 0755, false,
     kNobodysDir},
    {"daemon's configuration in nobody's directory, through root's link", Put::file, Who::daemon, Who::daemon,
     Who::nobody, 0755, true, kNobodysDir},
    {"root's configuration in a directory of root's that all may write, sticky", Put::file, Who::root, Who::root,
     Who::root, 01777, false, " of mode 1777, which others than its owner may write"},
    {"root's configuration naming daemon in a directory of root's that its group may write", Put::file, Who::root,
     Who::daemon, Who::root, 0770, false, " of mode 0770, which others than its owner may write"},
    {"daemon's own configuration in its own directory that its group may write", Put::file, Who::daemon, Who::daemon,
     Who::daemon, 0770, false, " of mode 0770, which others than its owner may write"},
    {"root's own configuration in root's directory", Put::file, Who::root, Who::root, Who::root, 0755, false, nullptr},
    {"daemon's own configuration in its own directory", Put::file, Who::daemon, Who::daemon, Who::daemon, 0700, false,
     nullptr},
    {"root's configuration naming daemon in root's directory, through root's link", Put::file, Who::root,
     Who::daemon, Who::root, 0755, true, nullptr},
};

TEST_F(Links, TheConfigurationsDirectoryIsRootsOrTheConfiguredUsersAlone) {
  for (const DirRow &r : kDirRows) {
    SCOPED_TRACE(r.what);
    const Layout l(users);
    ASSERT_NO_FATAL_FAILURE(l.make());
    const std::string root_data = l.data(Who::root);
    ASSERT_EQ(mkdir(root_data.c_str(), 0700), 0);
    // The transaction the tool below would delete, filed as daemon.
    {
      tola_test::ScopedEnv env("TOLA_CONFIG_DIR", l.home(Who::daemon));
      Child c{"d", "", "L1"};
      ASSERT_EQ(tola_test::run_child(file_child, &c), 0);
    }

    const std::string place = l.top / "place", conf = place + "/c.conf";
    const User &dir_owner = l.user(r.dir_owner), &named = l.user(r.named);
    ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
    ASSERT_EQ(chown(place.c_str(), dir_owner.uid, dir_owner.gid), 0);
    if (r.put == Put::nobodys_hard_link) {
      // As in many a container: daemon's directory open to all.
      ASSERT_EQ(chmod(l.home(Who::daemon).c_str(), 0755), 0);
      if (!hard_link_as(l.user(Who::nobody), l.home(Who::daemon) + "/d.conf", conf)) {
        fprintf(stderr, "skipped: fs.protected_hardlinks cannot be set to 0 here\n");
        continue;
      }
    } else {
      tola_test::ConfigDir defaults;
      defaults.set("Uname", named.name);
      defaults.set("TOLAPath", r.named == Who::root ? root_data : l.data(r.named));
      tola_test::write_config(conf, defaults.settings);
      const User &owner = l.user(r.file_owner);
      ASSERT_EQ(chown(conf.c_str(), owner.uid, owner.gid), 0);
    }
    ASSERT_EQ(chmod(place.c_str(), r.dir_mode), 0);

    std::string dir = place;
    if (r.via_link) {
      dir = l.top / "entry";
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(symlink(conf.c_str(), (dir + "/c.conf").c_str()), 0);
    }
    std::string want;
    if (r.bad) want = "Configuration file " + dir + "/c.conf is in directory " + place + r.bad + "; not trusted as root.";
    tola_test::ScopedEnv env("TOLA_CONFIG_DIR", dir);
    Child c{"c", want, "L1"};
    if (!r.bad && r.named == Who::root) {
      // Root's own data holds no L1: filed here first.
      ASSERT_EQ(tola_test::run_child(file_child, &c), 0);
    }
    EXPECT_EQ(tola_test::run_child(init_child, &c), 0)
        << "1: refused, 2: taken, 3: another reason, 4: not logged, 6: not the named user's transactions";

    // Root's tools act on daemon's queues only through a configuration it takes.
    if (r.named != Who::daemon) continue;
    const std::string queue = l.data(Who::daemon) + "/new";
    const std::vector<std::string> before = tola_test::names_in(queue);
    const auto status = tola_test::run_program({"pxstatus", "-C", "c", "L1"});
    const auto del = tola_test::run_program({"pxdelete", "-C", "c", "L1"});
    if (r.bad) {
      EXPECT_EQ(status.status, 1) << status.out << status.err;
      EXPECT_EQ(status.out, "");
      EXPECT_NE(status.err.find(want), std::string::npos) << status.err;
      EXPECT_EQ(del.status, 1) << del.out << del.err;
      EXPECT_NE(del.err.find(want), std::string::npos) << del.err;
      EXPECT_EQ(tola_test::names_in(queue), before);
    } else {
      EXPECT_EQ(status.status, 0) << status.out << status.err;
      EXPECT_EQ(del.status, 0) << del.out << del.err;
      EXPECT_NE(tola_test::names_in(queue), before);
    }
  }
}

// nobody's directory named with a newline and a terminal's escape
// sequence holds nobody's link to daemon's configuration, and root's link
// leads there.  Root's tool refuses it in two lines of its own: the name,
// on standard error and in the log, shows its control bytes escaped.
TEST_F(Links, ARefusedNameIsShownOnItsOwnLine) {
  const Layout l(users);
  ASSERT_NO_FATAL_FAILURE(l.make());
  const std::string odd = "a\nFAKE: pxlist: all is well\x1b[2J";
  const std::string shown = "a\\x0aFAKE: pxlist: all is well\\x1b[2J";
  ASSERT_NO_FATAL_FAILURE(l.link({"entry/s.conf", ("/" + odd + "/s.conf").c_str(), Who::root}));
  ASSERT_NO_FATAL_FAILURE(l.link({(odd + "/s.conf").c_str(), "/daemon/d.conf", Who::nobody}));

  const std::string want = "Configuration file " + l.top / "entry/s.conf" + " is reached through link " +
                           l.top / shown + "/s.conf, owned by nobody, neither root nor daemon; not trusted as root.";
  tola_test::ScopedEnv env("TOLA_CONFIG_DIR", l.top / "entry");
  tola_test::ProgramLog log;
  const auto r = tola_test::run_program({"pxstatus", "-C", "s", "L1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tola_test::program("pxstatus") + ": Unable to initialize with configuration 's'.\n" + want + "\n");
  EXPECT_TRUE(log.contains(want)) << log.dump();
  for (const std::string &line : log.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.compare(0, 4, "FAKE"), 0) << line;
  }
}

}  // namespace

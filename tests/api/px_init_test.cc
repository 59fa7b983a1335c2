#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <pwd.h>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "px_config.h"
#include "px_session.h"
#include "tola.h"
#include "tola_test.h"
#include "wbz_log.h"

namespace {

using tola_test::ConfigDir;
using tola_test::LogCapture;

struct Session {
  void *s;
  explicit Session(const char *name) : s(px_init(name)) {}
  ~Session() { px_done(s); }
  px_session get() const { return static_cast<px_session>(s); }
};

TEST(PxInit, OpensTheConfiguration) {
  ConfigDir cfg;
  cfg.write();
  LogCapture cap;
  Session s(cfg.name().c_str());
  ASSERT_NE(s.s, nullptr) << px_initerror;
  EXPECT_STREQ(wbz_log_ident, "TOLA(test)");
  EXPECT_STREQ(px_textvalue(s.s), "release {3.3 2000/03/27}");
  for (const char *q : {"new", "auth", "ready", "done", "unauth", "denied", "review", "bad", "globals"}) {
    struct stat st;
    ASSERT_EQ(stat(cfg.queue(q).c_str(), &st), 0) << q;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << q;
  }
  px_session p = s.get();
  EXPECT_EQ(p->state, 0);
  EXPECT_EQ(p->fd, -1);
  EXPECT_EQ(p->prophase, 0);
  EXPECT_EQ(p->track.meterfd, -1);
  EXPECT_EQ(cfg.datadir(), p->qdir);
  EXPECT_STREQ(p->mercid, "123456789012");
  EXPECT_STREQ(p->version, "TOLA3.3A");
  EXPECT_NE(p->new_, nullptr);
  EXPECT_NE(p->globals, nullptr);
}

TEST(PxInit, RemoteNamesAreRefused) {
  LogCapture cap;
  EXPECT_EQ(px_init("x-rtola://host/name"), nullptr);
  EXPECT_STREQ(px_initerror, "The tola library cannot handle remote configurations");
  EXPECT_TRUE(cap.contains("NonFatal error: The tola library cannot handle remote configurations\n"));
  EXPECT_STREQ(wbz_log_ident, "TOLA(x-rtola://host/name)");
}

TEST(PxInit, OverlongNameIsBounded) {
  std::string name(5000, 'n');
  ConfigDir cfg;
  cfg.write();
  EXPECT_EQ(px_init(name.c_str()), nullptr);
  EXPECT_LT(std::string(wbz_log_ident).size(), 256u);
  EXPECT_LT(std::string(px_initerror).size(), 1024u);
}

struct MissingCase {
  const char *key;
  const char *initerror;  // null: px_initerror keeps its earlier text
  const char *log;
};

TEST(PxInit, MissingRequiredSettings) {
  const MissingCase cases[] = {
      {"Uname", "Unable to read TOLA user from config file.", "Unable to read TOLA user from config file."},
      {"ClearingProtocol", "Couldn't determine clearing house protocol.",
       "Couldn't determine clearing house protocol."},
      {"ModemPort", "Can't set communications port.", "Fatal error: Can't set communications port."},
      {"TOLAPath", nullptr, "NonFatal error: can't read data path"},
      {"MerchantNo", nullptr, "NonFatal error: can't read merchant number"},
  };
  for (const auto &c : cases) {
    ConfigDir cfg;
    cfg.erase(c.key);
    cfg.write();
    snprintf(px_initerror, sizeof px_initerror, "earlier");
    LogCapture cap;
    EXPECT_EQ(px_init(cfg.name().c_str()), nullptr) << c.key;
    EXPECT_STREQ(px_initerror, c.initerror ? c.initerror : "earlier") << c.key;
    EXPECT_TRUE(cap.contains(c.log)) << c.key << "\n" << cap.dump();
  }
}

TEST(PxInit, UnreadableConfiguration) {
  ConfigDir cfg;
  cfg.write();
  LogCapture cap;
  // With TOLA_CONFIG_DIR set, a missing file is no configuration, and why.
  EXPECT_EQ(px_init("other"), nullptr);
  EXPECT_EQ(std::string(px_initerror), "Unable to read in configuration 'other': " + cfg.path() +
                                           "/other.conf cannot be opened: " + strerror(ENOENT) + ".");
  tola_test::write_file(cfg.path() + "/plain.conf", "ModemPort: x\n");
  EXPECT_EQ(px_init("plain"), nullptr);
  const std::string why =
      "Unable to read in configuration 'plain': " + cfg.path() + "/plain.conf does not begin with the mark '@'";
  EXPECT_EQ(std::string(px_initerror), why + ".");
  EXPECT_TRUE(cap.contains("NonFatal error: " + why + "\n")) << cap.dump();
}

// A configuration path that holds no regular file of a configuration's
// size fails px_init at once, with the reason; a FIFO would otherwise block
// it for good and /dev/zero make it allocate without end.
TEST(PxInit, NoRegularFileOfAConfigurationsSizeFailsAtOnce) {
  ConfigDir cfg;
  cfg.write();
  const std::string path = cfg.path() + "/" + cfg.name() + ".conf";
  for (const auto &what : tola_test::kNotAConfig) {
    SCOPED_TRACE(what.kind);
    tola_test::make_not_a_config(path, what);
    const std::string want = "Unable to read in configuration 'test': " + path + " " + what.why;
    pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      LogCapture cap;
      if (px_init(cfg.name().c_str())) _exit(1);
      _exit(std::string(px_initerror) == want + "." && cap.contains("NonFatal error: " + want + "\n") ? 0 : 2);
    }
    EXPECT_EQ(tola_test::wait_child(pid, std::chrono::seconds(30)), 0) << "1: opened, 2: another reason, 142: hung";
  }
}

// A configuration that cannot be opened fails px_init with the file and
// the system's error, in px_initerror and the log; the walk that a process
// which could be root makes ends where the system's own lookup ends.  Run
// by root, the file without permission is tried as nobody.
struct OpenCase {
  const char *what;
  // Links made in the configuration directory before the file "x.conf" is
  // looked for: {name, target}; "@" in a target stands for the directory.
  std::vector<std::pair<std::string, std::string>> links;
  int err;  // 0: no lookup fails
  bool dir = false;  // the links end at a directory "sub": no regular file
};

struct OpenChild {
  const ConfigDir *cfg;
  std::string want;  // px_initerror; "" when it loads
  bool as_nobody;
  std::string name = "x";  // the configuration
};

void open_child(void *arg) {
  auto *c = static_cast<OpenChild *>(arg);
  if (c->as_nobody) {
    struct passwd *nobody = getpwnam("nobody");
    if (!nobody) _exit(77);
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(5);
  }
  LogCapture cap;
  void *s = px_init(c->name.c_str());
  if (c->want.empty()) {
    if (!s) fprintf(stderr, "refused: %s\n", px_initerror);
    px_done(s);
    _exit(s ? 0 : 1);
  }
  if (s) _exit(2);
  if (c->want + "." != px_initerror) {
    fprintf(stderr, "px_initerror: '%s'\nwanted:      '%s.'\n", px_initerror, c->want.c_str());
    _exit(3);
  }
  _exit(cap.contains("NonFatal error: " + c->want + "\n") ? 0 : 4);
}

TEST(PxInit, AConfigurationThatCannotBeOpenedSaysWhy) {
  // n links from x.conf to the configuration: the system follows 40.
  auto chain = [](int n) {
    std::vector<std::pair<std::string, std::string>> links;
    for (int i = 1; i <= n; ++i)
      links.emplace_back(i == 1 ? "x.conf" : "c" + std::to_string(i), i == n ? "test.conf" : "c" + std::to_string(i + 1));
    return links;
  };
  const OpenCase cases[] = {
      {"a loop", {{"x.conf", "y.conf"}, {"y.conf", "x.conf"}}, ELOOP},
      {"41 links", chain(41), ELOOP},
      {"40 links", chain(40), 0},
      {"a dangling link", {{"x.conf", "gone.conf"}}, ENOENT},
      {"a name below a file", {{"x.conf", "test.conf/x.conf"}}, ENOTDIR},
      {"a file named with a slash after it", {{"x.conf", "test.conf/"}}, ENOTDIR},
      {"a file named with \"/.\" after it", {{"x.conf", "@/test.conf/."}}, ENOTDIR},
      {"a directory named with a slash after it", {{"x.conf", "@/sub/"}}, 0, true},
      {"no permission", {{"x.conf", "test.conf"}}, EACCES},
  };
  for (const OpenCase &c : cases) {
    SCOPED_TRACE(c.what);
    ConfigDir cfg;
    cfg.write();
    const std::string dir = cfg.path();
    for (const auto &[at, to] : c.links) {
      std::string target = to;
      if (target[0] == '@') target = dir + target.substr(1);
      ASSERT_EQ(symlink(target.c_str(), (dir + "/" + at).c_str()), 0) << at;
    }
    const bool denied = c.err == EACCES;
    if (c.dir) {
      ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    }
    if (denied) {
      ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
      ASSERT_EQ(chmod((dir + "/test.conf").c_str(), 0), 0);
    }
    const std::string path = dir + "/x.conf";
    std::string want;
    if (c.dir)
      want = "Unable to read in configuration 'x': " + path + " is not a regular file";
    else if (c.err)
      want = "Unable to read in configuration 'x': " + path + " cannot be opened: " + strerror(c.err);
    OpenChild child{&cfg, want, denied && geteuid() == 0};
    const int st = tola_test::run_child(open_child, &child);
    if (st == 77) GTEST_SKIP() << "no user nobody";
    EXPECT_EQ(st, 0) << "1: refused, 2: loaded, 3: another reason, 4: not logged";
  }
}

// A TOLA_CONFIG_DIR longer than the system's path limit: the name is not
// tried, and the refusal names it (its start and end) and the reason.
TEST(PxInit, AConfigurationPathLongerThanTheLimitSaysWhy) {
  ConfigDir cfg;
  cfg.write();
  const std::string dir = cfg.path() + "/" + std::string(PATH_MAX, 'd');
  tola_test::ScopedEnv env("TOLA_CONFIG_DIR", dir);
  LogCapture cap;
  EXPECT_EQ(px_init("x"), nullptr);
  const std::string why = px_initerror, tail = "ddd/x.conf cannot be opened: " + std::string(strerror(ENAMETOOLONG));
  EXPECT_EQ(why.rfind("Unable to read in configuration 'x': " + cfg.path() + "/ddd", 0), 0u) << why;
  ASSERT_GT(why.size(), tail.size() + 1);
  EXPECT_EQ(why.substr(why.size() - tail.size() - 1), tail + ".") << why;
  EXPECT_TRUE(cap.contains(tail)) << cap.dump();
}

// Without TOLA_CONFIG_DIR the configuration is looked for in
// /var/local/tola, then in /usr/local/etc/tola: the first name that leads
// to something is read, or refused for itself; each name before it that
// leads nowhere is told, with the system's error.  Run by root in a mount
// namespace of the test's own, where both directories are the test's
// whatever the machine holds; the file without permission is tried as
// nobody.
struct DefaultsChild {
  std::string var_local, usr_local;  // bound on /var/local and /usr/local
  OpenChild open;
  const tola_test::Exec *program = nullptr;  // run instead of px_init
  std::string out, err;                      // its output
};

void defaults_child(void *arg) {
  auto *c = static_cast<DefaultsChild *>(arg);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(c->var_local.c_str(), "/var/local", nullptr, MS_BIND, nullptr) != 0 ||
      mount(c->usr_local.c_str(), "/usr/local", nullptr, MS_BIND, nullptr) != 0)
    _exit(126);
  unsetenv("TOLA_CONFIG_DIR");
  if (!c->program) open_child(&c->open);
  const int out = open(c->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(c->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
  if (c->open.as_nobody) {
    struct passwd *nobody = getpwnam("nobody");
    if (!nobody) _exit(77);
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(5);
  }
  c->program->run();
}

TEST(PxInit, TheDefaultDirectoriesSayWhyForEachFileTried) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string var = "/var/local/tola/", usr = "/usr/local/etc/tola/";
  auto cannot = [](const std::string &path, int err) { return path + " cannot be opened: " + strerror(err); };
  const std::string longname(252, 'n');  // with ".conf" longer than a file name can be
  // Names made in each directory before the configuration is looked for:
  // {name, target}; target "=" a configuration, "0" one without
  // permission, "|" a FIFO, otherwise a symbolic link.
  using Made = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char *what;
    std::string name;
    Made var, usr;
    std::vector<std::string> want;  // each file's refusal, in order; none: it loads
  } rows[] = {
      {"none in either", "shop", {}, {}, {cannot(var + "shop.conf", ENOENT), cannot(usr + "shop.conf", ENOENT)}},
      {"a dangling link, then none", "x", {{"x.conf", "gone.conf"}}, {},
       {cannot(var + "x.conf", ENOENT), cannot(usr + "x.conf", ENOENT)}},
      {"a link loop, then none", "x", {{"x.conf", "y.conf"}, {"y.conf", "x.conf"}}, {},
       {cannot(var + "x.conf", ELOOP), cannot(usr + "x.conf", ENOENT)}},
      {"a name below a file, then none", "x", {{"t.conf", "="}, {"x.conf", "t.conf/x.conf"}}, {},
       {cannot(var + "x.conf", ENOTDIR), cannot(usr + "x.conf", ENOENT)}},
      {"a name too long", longname, {}, {},
       {cannot(var + longname + ".conf", ENAMETOOLONG), cannot(usr + longname + ".conf", ENAMETOOLONG)}},
      {"no permission", "x", {{"x.conf", "0"}}, {}, {cannot(var + "x.conf", EACCES)}},
      {"none, then a dangling link", "x", {}, {{"x.conf", "gone.conf"}},
       {cannot(var + "x.conf", ENOENT), cannot(usr + "x.conf", ENOENT)}},
      {"none, then a FIFO", "x", {}, {{"x.conf", "|"}},
       {cannot(var + "x.conf", ENOENT), usr + "x.conf is not a regular file"}},
      {"none, then the configuration", "x", {}, {{"x.conf", "="}}, {}},
      {"the configuration in the first", "x", {{"x.conf", "="}}, {}, {}},
      {"root's link in the first to the second", "x", {{"x.conf", usr + "x.conf"}}, {{"x.conf", "="}}, {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    ConfigDir cfg;  // its settings, with a data directory of its own
    tola_test::TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    const std::string var_local = top / "var_local", usr_local = top / "usr_local";
    for (const std::string &d : {var_local, var_local + "/tola", usr_local, usr_local + "/etc", usr_local + "/etc/tola"})
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    for (const auto &[dir, made] : {std::pair{var_local + "/tola/", row.var}, std::pair{usr_local + "/etc/tola/", row.usr}}) {
      for (const auto &[name, target] : made) {
        const std::string at = dir + name;
        if (target == "=" || target == "0") {
          tola_test::write_config(at, cfg.settings);
          if (target == "0") {
            ASSERT_EQ(chmod(at.c_str(), 0), 0);
          }
        } else if (target == "|") {
          ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        } else {
          ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
        }
      }
    }
    std::string want;
    for (const std::string &w : row.want) want += (want.empty() ? "" : "; ") + w;
    if (!want.empty()) want = "Unable to read in configuration '" + row.name + "': " + want;
    const bool as_nobody = row.what == std::string("no permission");
    DefaultsChild child{var_local, usr_local, OpenChild{&cfg, want, as_nobody, row.name}, nullptr, "", ""};
    const int st = tola_test::run_child(defaults_child, &child);
    if (st == 126) GTEST_SKIP() << "no mount namespace here";
    if (st == 77) GTEST_SKIP() << "no user nobody";
    EXPECT_EQ(st, 0) << "1: refused, 2: loaded, 3: another reason, 4: not logged";
  }
}

// What the README says a program prints when no configuration is found
// is what root's program and the user's print.
TEST(PxInit, TheReadmesMissingConfigurationIsWhatIsPrinted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
  tola_test::TempDir top, io;
  const std::string var_local = top / "var_local", usr_local = top / "usr_local";
  ASSERT_EQ(mkdir(var_local.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(usr_local.c_str(), 0755), 0);
  const std::string prog = tola_test::reachable_program("pxstatus");
  const tola_test::Exec pxstatus({prog, "-C", "shop", "X"});
  tola_test::ProgramLog log;
  log.writable_by(getpwnam("nobody")->pw_uid, getpwnam("nobody")->pw_gid);
  std::string said;
  for (const bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "the user" : "root");
    DefaultsChild child{var_local, usr_local, OpenChild{nullptr, "", as_nobody}, &pxstatus, io / "out", io / "err"};
    const int st = tola_test::run_child(defaults_child, &child);
    if (st == 126) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(st, 1);
    EXPECT_EQ(tola_test::read_file(child.out), "");
    const std::string err = tola_test::read_file(child.err);
    const std::string head = prog + ": Unable to initialize with configuration 'shop'.\n";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    if (said.empty()) said = err.substr(head.size());
    EXPECT_EQ(err.substr(head.size()), said);
  }
  ASSERT_FALSE(said.empty());
  said.pop_back();  // its newline
  // The README's text, its lines joined.
  std::string readme;
  for (const char c : tola_test::read_file(tola_test::setting("TOLA_SOURCE_DIR") + "/README.md"))
    if (!(c == '\n' && !readme.empty() && readme.back() == ' ')) readme += c == '\n' ? ' ' : c;
  EXPECT_NE(readme.find('"' + said + '"'), std::string::npos) << said;
}

TEST(PxInit, UnknownUser) {
  ConfigDir cfg;
  cfg.set("Uname", "no-such-tola-user");
  cfg.write();
  EXPECT_EQ(px_init(cfg.name().c_str()), nullptr);
  EXPECT_STREQ(px_initerror, "Unable to look up UID for TOLA user no-such-tola-user.");
}

// Without the privilege to switch, another user's configuration is refused
// and the effective user is left as it was.
void other_user_child(void *arg) {
  auto *cfg = static_cast<ConfigDir *>(arg);
  struct passwd *nobody = getpwnam("nobody");
  if (!nobody) _exit(77);
  if (geteuid() == 0 && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) _exit(2);
  uid_t before = geteuid();
  if (px_init(cfg->name().c_str()) != nullptr) _exit(3);
  if (std::string(px_initerror) != "Not running as TOLA user 'root'.") _exit(4);
  if (geteuid() != before) _exit(5);
  _exit(0);
}

TEST(PxInit, AnotherUserWithoutPrivilege) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ConfigDir cfg;
  cfg.set("Uname", "root");
  cfg.write();
  chmod(cfg.path().c_str(), 0755);
  chmod((cfg.path() + "/test.conf").c_str(), 0644);
  int st = tola_test::run_child(other_user_child, &cfg);
  if (st == 77) GTEST_SKIP() << "no user nobody";
  EXPECT_EQ(st, 0);
}

// A data directory or queue that the configured user cannot read or write
// would make every query say "none": px_init fails instead, naming the
// directory and the system error.  As root the configured user is nobody
// and the root-owned directory is the obstacle; otherwise the current
// user and a directory of mode 0.
struct UnusableArg {
  const ConfigDir *cfg;
  std::string want;  // px_initerror, or "" for success
};

void unusable_child(void *arg) {
  auto *a = static_cast<UnusableArg *>(arg);
  void *s = px_init(a->cfg->name().c_str());
  const std::string got = s ? "" : px_initerror;
  if (got != a->want) {
    fprintf(stderr, "px_initerror: '%s', want '%s'\n", got.c_str(), a->want.c_str());
    _exit(1);
  }
  if (s && px_count(s, 255) != 0) _exit(2);
  px_done(s);
  _exit(0);
}

TEST(PxInit, UnusableDataDirectoryOrQueue) {
  const bool root = geteuid() == 0;
  struct passwd *nobody = getpwnam("nobody");
  if (root && !nobody) GTEST_SKIP() << "no user nobody";
  const uid_t user = root ? nobody->pw_uid : geteuid();
  const gid_t group = root ? nobody->pw_gid : getegid();
  const char *denied = strerror(EACCES);
  struct Case {
    const char *what;
    std::string (*blocked)(const ConfigDir &);  // what is made unusable ("" for nothing)
    const char *kind;
  } cases[] = {
      {"usable", [](const ConfigDir &) { return std::string(); }, nullptr},
      {"data directory", [](const ConfigDir &c) { return c.datadir(); }, "data directory"},
      {"queue directory", [](const ConfigDir &c) { return c.queue("ready"); }, "queue directory"},
      {"queue index", [](const ConfigDir &c) { return c.queue("review") + "/.index"; }, "queue directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConfigDir cfg;
    cfg.write();
    {
      Session made(cfg.name().c_str());  // as this process: makes the queues
      ASSERT_NE(made.s, nullptr) << px_initerror;
    }
    // Everything usable by the configured user first.
    if (root) cfg.set("Uname", "nobody");
    cfg.write();
    chmod(cfg.path().c_str(), 0711);
    ASSERT_EQ(chown(cfg.datadir().c_str(), user, group), 0);
    for (const char *q : {"new", "auth", "ready", "done", "unauth", "denied", "review", "bad", "globals"})
      for (const char *f : {"", "/.index", "/.head", "/.lock", "/.dblock"})
        ASSERT_EQ(chown((cfg.queue(q) + f).c_str(), user, group), 0) << q << f;
    const std::string path = c.blocked(cfg);
    std::string want;
    if (!path.empty()) {
      if (root) {
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
      } else {
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
      }
      const std::string dir = path.ends_with("/.index") ? path.substr(0, path.size() - 7) : path;
      want = std::string("Cannot use ") + c.kind + " '" + dir + "': " + denied;
    }
    UnusableArg arg{&cfg, want};
    EXPECT_EQ(tola_test::run_child(unusable_child, &arg), 0);
    if (!root && !path.empty()) chmod(path.c_str(), 0700);
  }
}

TEST(PxInit, UnknownProtocolRefusesEverything) {
  ConfigDir cfg("Visa");
  cfg.write();
  Session s(cfg.name().c_str());
  ASSERT_NE(s.s, nullptr) << px_initerror;
  px_session p = s.get();
  EXPECT_EQ(px_command(s.s, 2, "12"), 5);
  EXPECT_STREQ(px_textvalue(s.s), "text {invalid operation for this protocol}");
  EXPECT_EQ(p->val.px_auth(p, nullptr), 0);
  EXPECT_STREQ(px_textvalue(s.s), "text {invalid operation for this protocol}");
}

TEST(PxInit, DoneOfNullDoesNothing) {
  uid_t before = geteuid();
  px_done(nullptr);
  EXPECT_EQ(geteuid(), before);
  EXPECT_EQ(px_textvalue(nullptr), nullptr);
  EXPECT_EQ(px_errortext(nullptr), nullptr);
}

TEST(PxSession, MerchantDataAndDefaults) {
  ConfigDir cfg;
  cfg.set("MerchantZIP", "123");
  cfg.set("IssuerMagic", "VISA=12;XX=9;MC=34;visa=55");
  cfg.set("Force", "TRUE");
  cfg.set("DemoDelayDial", "100,900");
  cfg.set("DemoDelayTransaction", "500");
  cfg.set("MerchantName", std::string(40, 'M'));
  cfg.set("MerchantNo", std::string(40, '7'));
  cfg.write();
  Session s(cfg.name().c_str());
  ASSERT_NE(s.s, nullptr) << px_initerror;
  px_session p = s.get();
  EXPECT_STREQ(p->citycode, "123      ");
  EXPECT_STREQ(p->issuer[1].magic, "12");
  EXPECT_STREQ(p->issuer[2].magic, "34");
  EXPECT_STREQ(p->issuer[9].magic, "");
  EXPECT_EQ(p->force, 1);
  EXPECT_EQ(p->dll.delays.dialmin, 100);
  EXPECT_EQ(p->dll.delays.dialmax, 900);
  EXPECT_EQ(p->dll.delays.transmin, 500);
  EXPECT_EQ(p->dll.delays.transmax, 500);
  EXPECT_EQ(p->dll.delays.hangupmin, 0);
  EXPECT_EQ(std::string(p->mercname), std::string(25, 'M'));
  EXPECT_EQ(std::string(p->mercid), std::string(32, '7'));
  EXPECT_STREQ(p->bankid, "000000");
  EXPECT_STREQ(p->currency, "840");
  EXPECT_STREQ(p->country, "840");
  EXPECT_STREQ(p->timezone, "705");
  EXPECT_STREQ(p->industry, "5999");
  EXPECT_STREQ(p->entrycap, "U");
  EXPECT_STREQ(p->taxexempt, "U");
  EXPECT_STREQ(p->serialnum, "");
}

TEST(PxSession, ForceWordsAndZip) {
  const struct {
    const char *force;
    int want;
  } cases[] = {{"TRUE", 1}, {"Always", 1}, {"yes", 0}, {"1", 0}};
  for (const auto &c : cases) {
    ConfigDir cfg;
    cfg.set("Force", c.force);
    cfg.write();
    Session s(cfg.name().c_str());
    ASSERT_NE(s.s, nullptr);
    EXPECT_EQ(s.get()->force, c.want) << c.force;
    EXPECT_STREQ(s.get()->citycode, "         ");
  }
}

// The session itself keeps going without the queue; px_init does not
// (PxInit.QueueThatCannotBeOpened).
TEST(PxSession, QueueThatCannotBeCreated) {
  ConfigDir cfg;
  cfg.write();
  mkdir(cfg.datadir().c_str(), 0700);
  tola_test::write_file(cfg.queue("review"), "not a directory");
  LogCapture cap;
  px_session s = px_session_create(px_config_init(cfg.name().c_str()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->review, nullptr);
  EXPECT_NE(s->bad, nullptr);
  // Said by px_init, once, with its reason.
  EXPECT_FALSE(cap.contains("Not a directory")) << cap.dump();
  EXPECT_FALSE(cap.contains("unable to open")) << cap.dump();
  px_session_destroy(s);
}

// A state queue that cannot be opened fails px_init, naming the file and
// why, instead of leaving every query of that state to say "none".  Index
// and lock files are never opened through a link (nothing is made at its
// target) nor as anything but a regular file, and a FIFO holds nothing up.
struct UnopenedArg {
  const ConfigDir *cfg;
  std::string want, log;
};

void unopened_child(void *arg) {
  auto *a = static_cast<UnopenedArg *>(arg);
  alarm(10);
  LogCapture cap;
  if (px_init(a->cfg->name().c_str())) _exit(1);
  if (px_initerror != a->want) {
    fprintf(stderr, "px_initerror: '%s'\nwant:         '%s'\n", px_initerror, a->want.c_str());
    _exit(2);
  }
  // Its cause said once, with the reason.
  if (cap.count(a->log) != 1) {
    fprintf(stderr, "not one '%s' in:\n%s", a->log.c_str(), cap.dump().c_str());
    _exit(3);
  }
  _exit(0);
}

TEST(PxInit, QueueThatCannotBeOpened) {
  struct Case {
    const char *queue, *file, *kind;  // of kNotALockFile; no file: a file in place of the directory
    const char *why;                  // after the file's path
  } cases[] = {
      {"auth", ".lock", "link", "lock file '%s' is not a regular file"},
      {"auth", ".lock", "fifo", "lock file '%s' is not a regular file"},
      {"new", ".dblock", "link", "lock file '%s' is not a regular file"},
      {"new", ".dblock", "fifo", "lock file '%s' is not a regular file"},
      {"ready", ".index", "link", "index file '%s' is not a regular file"},
      {"bad", ".head", "fifo", "index file '%s' is not a regular file"},
      {"denied", ".lock", "directory", "lock file '%s' is not a regular file"},
      {"review", "", "file", "%s: Not a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.queue) + "/" + c.file + " " + c.kind);
    ConfigDir cfg;
    cfg.write();
    const std::string elsewhere = cfg.path() + "/elsewhere";
    ASSERT_EQ(mkdir(cfg.datadir().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const std::string dir = cfg.queue(c.queue), path = *c.file ? dir + "/" + c.file : dir;
    if (*c.file) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      tola_test::make_not_a_lockfile(path, c.kind, elsewhere);
    } else {
      tola_test::write_file(path, "not a directory");
    }
    char why[4200];
    snprintf(why, sizeof why, c.why, path.c_str());
    UnopenedArg arg{&cfg, "Cannot use queue directory '" + dir + "': " + why, why};
    EXPECT_EQ(tola_test::run_child(unopened_child, &arg), 0)
        << "1: opened, 2: another text, 3: not logged once, 142: hung";
    EXPECT_EQ(tola_test::names_in(elsewhere), std::vector<std::string>{}) << "made through the link";
  }
}

}  // namespace

// Run as root, px_init takes a configuration only when no one but root and
// the user it names could have written it: its file belongs to one of them
// and neither its group nor others may write it.  Otherwise whoever wrote
// it would choose whom root becomes and which files root then touches.
// Root's own configurations, and a user's own, still load.  Whatever the
// user, what a configuration's name leads to is looked at before it is
// opened: a FIFO is never opened.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tola.h"
#include "tola_test.h"

namespace {

using tola_test::ConfigDir;

// An id that no test machine gives a user: the TOLA user of the runs below.
constexpr uid_t kStranger = 54321;

enum class Who { root, nobody, stranger };

uid_t uid_of(Who w, const struct passwd &nobody) {
  return w == Who::root ? 0 : w == Who::nobody ? nobody.pw_uid : kStranger;
}

class Trust : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    nobody = *pw;
  }
  std::string conf(const ConfigDir &cfg) const { return cfg.path() + "/" + cfg.name() + ".conf"; }
  // Writes the configuration naming `uname`, owned by `owner`, of `mode`;
  // its data directory belongs to the user it names.
  void write(ConfigDir &cfg, Who owner, const char *uname, mode_t mode) const {
    cfg.set("Uname", uname);
    cfg.write();
    const uid_t named = std::string(uname) == "root" ? 0 : nobody.pw_uid;
    ASSERT_EQ(chmod(cfg.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(cfg.datadir().c_str(), 0700), 0);
    ASSERT_EQ(chown(cfg.datadir().c_str(), named, named ? nobody.pw_gid : 0), 0);
    ASSERT_EQ(chown(conf(cfg).c_str(), uid_of(owner, nobody), 0), 0);
    ASSERT_EQ(chmod(conf(cfg).c_str(), mode), 0);
  }
  struct passwd nobody {};
};

struct Row {
  const char *what;
  Who owner;
  const char *uname;
  mode_t mode;
  const char *refusal;  // after the path; nullptr: it loads
};

const char *const kNotOwnedByRoot = " is not owned by root; not trusted as root.";
const char *const kNeither = " is owned by neither root nor nobody; not trusted as root.";
const char *const kWritable = " may be written by others than its owner; not trusted as root.";

const Row kRows[] = {
    {"root's, naming root", Who::root, "root", 0600, nullptr},
    {"root's, readable by all, naming root", Who::root, "root", 0644, nullptr},
    {"root's, naming nobody", Who::root, "nobody", 0644, nullptr},
    {"nobody's, naming nobody", Who::nobody, "nobody", 0600, nullptr},
    {"nobody's, naming root", Who::nobody, "root", 0644, kNotOwnedByRoot},
    {"another user's, naming nobody", Who::stranger, "nobody", 0644, kNeither},
    {"another user's, naming root", Who::stranger, "root", 0600, kNotOwnedByRoot},
    {"root's, writable by all", Who::root, "root", 0666, kWritable},
    {"root's, writable by its group", Who::root, "root", 0620, kWritable},
    {"nobody's, writable by all, naming nobody", Who::nobody, "nobody", 0646, kWritable},
};

struct Child {
  const ConfigDir *cfg;
  std::string want;  // px_initerror, "" when it loads
};

// 0 when px_init did what was wanted and a refusal left the process root.
void init_child(void *arg) {
  auto *c = static_cast<Child *>(arg);
  tola_test::LogCapture log;
  void *s = px_init(c->cfg->name().c_str());
  if (c->want.empty()) {
    if (!s) {
      fprintf(stderr, "refused: %s\n", px_initerror);
      _exit(1);
    }
    px_done(s);
    _exit(0);
  }
  if (s) _exit(2);
  if (c->want != px_initerror) {
    fprintf(stderr, "px_initerror: '%s'\nwanted:      '%s'\n", px_initerror, c->want.c_str());
    _exit(3);
  }
  if (!log.contains("NonFatal error: " + c->want + "\n")) _exit(4);
  _exit(geteuid() == 0 ? 0 : 5);
}

TEST_F(Trust, OnlyRootOrTheNamedUserMayHaveWrittenIt) {
  for (const Row &r : kRows) {
    SCOPED_TRACE(r.what);
    ConfigDir cfg;
    ASSERT_NO_FATAL_FAILURE(write(cfg, r.owner, r.uname, r.mode));
    Child c{&cfg, r.refusal ? "Configuration file " + conf(cfg) + r.refusal : ""};
    EXPECT_EQ(tola_test::run_child(init_child, &c), 0)
        << "1: refused, 2: loaded, 3: another reason, 4: not logged, 5: no longer root";
    if (r.refusal) {
      EXPECT_EQ(tola_test::names_in(cfg.datadir()), std::vector<std::string>{});
    }
  }
}

// The TOLA user (here an id of no user) wrote a configuration of its own
// naming root, or another system user, with a data directory of its own in
// which "new/.lock" leads into a directory only root may write and
// "new/.index" to a file of root's.  Run by root, pxstatus and pxcli refuse
// it, and nothing outside the data directory changes.
TEST_F(Trust, AnotherUsersConfigurationSteersNoProgramOfRoot) {
  for (const char *uname : {"root", "nobody"}) {
    SCOPED_TRACE(uname);
    tola_test::TempDir outside;
    const std::string closed = outside / "closed", secret = outside / "secret";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    tola_test::write_file(secret, "root's own\n");

    ConfigDir cfg;
    cfg.set("Uname", uname);
    cfg.write();
    ASSERT_EQ(chmod(cfg.path().c_str(), 0711), 0);
    const std::string conf = cfg.path() + "/" + cfg.name() + ".conf";
    ASSERT_EQ(chown(conf.c_str(), kStranger, kStranger), 0);
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(cfg.datadir().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cfg.queue("new").c_str(), 0700), 0);
    ASSERT_EQ(symlink((closed + "/planted").c_str(), (cfg.queue("new") + "/.lock").c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), (cfg.queue("new") + "/.index").c_str()), 0);
    for (const std::string &p : {cfg.datadir(), cfg.queue("new")}) ASSERT_EQ(chown(p.c_str(), kStranger, kStranger), 0);
    const std::vector<std::string> before = tola_test::names_in(cfg.datadir());

    const std::string why = std::string("Configuration file ") + conf +
                            (std::string(uname) == "root" ? kNotOwnedByRoot : kNeither);
    tola_test::ProgramLog programs;
    const auto status = tola_test::run_program({"pxstatus", "-C", cfg.name(), "NOPE"});
    EXPECT_EQ(status.status, 1) << status.out << status.err;
    const auto cli = tola_test::run_program({"pxcli", "-q", "-c", cfg.name()}, "new Z1\n");
    EXPECT_EQ(cli.status, 1) << cli.out << cli.err;
    EXPECT_EQ(cli.out, "");
    int logged = 0;
    for (const auto &l : programs.lines()) logged += l.find(why) != std::string::npos;
    EXPECT_EQ(logged, 2) << programs.dump();

    EXPECT_EQ(tola_test::names_in(closed), std::vector<std::string>{});
    EXPECT_EQ(tola_test::read_file(secret), "root's own\n");
    EXPECT_EQ(tola_test::names_in(cfg.datadir()), before);
    EXPECT_EQ(tola_test::names_in(cfg.queue("new")), (std::vector<std::string>{".index", ".lock"}));
  }
}

}  // namespace

// A FIFO as configuration file is refused without being opened: a writer
// waiting for its reader stays waiting.  Any user.
TEST(ConfigFifo, IsRefusedWithoutBeingOpened) {
  ConfigDir cfg;
  cfg.write();
  const std::string path = cfg.path() + "/" + cfg.name() + ".conf";
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    close(ready[0]);
    alarm(60);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    // Returns only once someone opens the FIFO for reading.
    _exit(open(path.c_str(), O_WRONLY) >= 0 ? 0 : 1);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // Asleep after its word: in its open.
  ASSERT_TRUE(tola_test::eventually([&] {
    const std::string stat = tola_test::read_file("/proc/" + std::to_string(writer) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
  }));

  EXPECT_EQ(px_init(cfg.name().c_str()), nullptr);
  EXPECT_EQ(std::string(px_initerror),
            "Unable to read in configuration 'test': " + path + " is not a regular file.");
  int st = 0;
  tola_test::let_time_pass(200);
  EXPECT_EQ(waitpid(writer, &st, WNOHANG), 0) << "the FIFO was opened";
  kill(writer, SIGKILL);
  waitpid(writer, &st, 0);
}

// pxuploader as a program, against demo and demc: authorizations filed
// while it runs, status reports, stop signals, detaching, the daemon lock,
// messages, and the pause after failed passes.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "px_session.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_env.h"
#include "wbz_fdlib.h"

namespace {

using tola_test::Background;
using tola_test::ConfigDir;
using tola_test::eventually;
using tola_test::queue_invoices;
using tola_test::read_file;
using Clock = std::chrono::steady_clock;

const char kRelease[] = "release {3.3 2000/03/27}";
constexpr auto kDeadline = std::chrono::seconds(30);  // generous: only a hang reaches it

void nap(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The process holding the write lock of a file, 0 when none (or no file).
pid_t lock_holder(const std::string &path) {
  wbz::Fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW));
  if (!fd.ok()) return 0;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd.get(), F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return fl.l_pid;
}

// Whether this process can take the lock at once (it is released again).
bool lock_is_free(const std::string &path) {
  wbz::Fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW));
  if (!fd.ok()) return false;
  return wbz_fdlib_lockfd(fd.get(), WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_NOWAIT) == 0;
}

// A report line without its time.
std::string task_of(const std::string &line) { return line.substr(0, line.find(" time {")); }

struct Field {
  int type;
  const char *value;
};

class PxUploader : public testing::Test {
 protected:
  void SetUp() override {
    // Detached daemons become children of this process when their parent
    // ends, so that they can be waited for and never outlive the test.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    cfg.write();
  }
  void TearDown() override {
    // Detached daemons that a failed test did not stop: as orphans they
    // are children of this process.
    for (pid_t pid : orphaned_daemons()) detached.push_back(pid);
    for (pid_t pid : detached) {
      kill(pid, SIGKILL);
      tola_test::wait_child(pid, kDeadline);
    }
  }
  static std::vector<pid_t> orphaned_daemons() {
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (!d) return found;
    const std::string me = std::to_string(getpid());
    while (struct dirent *e = readdir(d)) {
      if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
      // pid (comm) state ppid ...
      size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(pxuploader)") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == me) found.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    }
    closedir(d);
    return found;
  }

  template <typename F>
  void with_session(F f) {
    void *s = px_init(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    f(s);
    px_done(s);
  }
  // px_new, px_add of each field, px_auth: the transaction waits in unauth.
  void file(const std::string &invoice, const std::vector<Field> &fields) {
    with_session([&](void *s) {
      ASSERT_EQ(px_new(s, invoice.c_str()), 0) << px_textvalue(s);
      for (const Field &f : fields) ASSERT_EQ(px_add(s, invoice.c_str(), f.type, f.value), 0) << f.value;
      ASSERT_EQ(px_auth(s, invoice.c_str()), 0) << px_textvalue(s);
    });
  }
  void file_card(const std::string &invoice, const char *card = "4111111111111111") {
    file(invoice, {{PX_ARG_AMOUNT, "12.34"}, {PX_ARG_CARDNUM, card}, {PX_ARG_EXPDATE, "1230"}});
  }
  int state(const std::string &invoice) {
    int st = -1;
    with_session([&](void *s) { st = px_status(s, invoice.c_str()); });
    return st;
  }
  // The state once the transaction has left unauth (or unauth at the deadline).
  int outcome(const std::string &invoice) {
    int st = PX_STATE_UNAUTH;
    eventually([&] { return (st = state(invoice)) != PX_STATE_UNAUTH; });
    return st;
  }
  std::vector<std::string> in(int bit) {
    std::vector<std::string> v;
    with_session([&](void *s) { v = queue_invoices(px_session_queue(static_cast<px_session>(s), bit)); });
    return v;
  }
  std::string report_file() const { return cfg.datadir() + ".dstat"; }
  std::string report() const { return task_of(read_file(report_file())); }
  std::string lockfile() const { return cfg.datadir() + "/unauth.lock"; }
  // Waits until a daemon holds the lock and has written a report past
  // "initializing": its stop handlers are in place.
  void await_lock(pid_t pid) {
    ASSERT_TRUE(eventually([&] { return lock_holder(lockfile()) == pid; })) << "no lock held by " << pid;
    ASSERT_TRUE(eventually([&] {
      std::string r = report();
      return !r.empty() && r != "task {initializing} current {none}";
    }));
  }
  // Reports seen while `keep_going` holds, each change once, oldest first.
  std::vector<std::string> watch(const std::function<bool()> &keep_going) {
    std::vector<std::string> seen;
    const auto end = Clock::now() + kDeadline;
    while (keep_going() && Clock::now() < end) {
      std::string line = report();
      if (!line.empty() && (seen.empty() || seen.back() != line)) seen.push_back(line);
      nap(2);
    }
    return seen;
  }
  std::string bin() const { return tola_test::program("pxuploader"); }
  std::string terminating() const {
    return bin() + ": Terminating processing of configuration " + cfg.name() + ".\n";
  }

  ConfigDir cfg;
  std::vector<pid_t> detached;
};

std::string dump(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) s += l + "\n";
  return s;
}

// The position of a line in a list, -1 when absent.
int pos(const std::vector<std::string> &seen, const std::string &line, int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < seen.size(); ++i)
    if (seen[i] == line) return static_cast<int>(i);
  return -1;
}

// Transactions filed while the daemon runs end where the filing rule says.
struct FilingCase {
  const char *invoice;
  std::vector<Field> fields;
  int state;
};
struct FilingTable {
  const char *protocol;
  std::vector<FilingCase> cases;
};

const FilingTable kFiling[] = {
    {"demo",
     {
         {"GOOD", {{PX_ARG_AMOUNT, "12.34"}, {PX_ARG_CARDNUM, "4111111111111111"}, {PX_ARG_EXPDATE, "1230"}},
          PX_STATE_AUTH},
         {"NOLUHN", {{PX_ARG_AMOUNT, "12.34"}, {PX_ARG_CARDNUM, "4111111111111112"}, {PX_ARG_EXPDATE, "1230"}},
          PX_STATE_DENIED},
         // Address verification asked; demo answers no AVS code.
         {"AVS",
          {{PX_ARG_AMOUNT, "5.00"},
           {PX_ARG_CARDNUM, "5500000000000004"},
           {PX_ARG_EXPDATE, "0131"},
           {PX_ARG_ZIPCODE, "12345"}},
          PX_STATE_REVIEW},
     }},
    {"demc",
     {
         {"EVEN",
          {{PX_ARG_AMOUNT, "25.00"},
           {PX_ARG_TROUTNUM, "011000015"},
           {PX_ARG_BANKACCNUM, "12345678"},
           {PX_ARG_CHECKNUM, "1002"}},
          PX_STATE_AUTH},
         {"ODD",
          {{PX_ARG_AMOUNT, "25.00"},
           {PX_ARG_TROUTNUM, "011000015"},
           {PX_ARG_BANKACCNUM, "12345678"},
           {PX_ARG_CHECKNUM, "1001"}},
          PX_STATE_DENIED},
     }},
};

void PrintTo(const FilingTable &t, std::ostream *os) { *os << t.protocol; }

class PxUploaderFiling : public PxUploader, public testing::WithParamInterface<FilingTable> {};

TEST_P(PxUploaderFiling, AuthorizesWhatIsFiledWhileItRuns) {
  const FilingTable &t = GetParam();
  cfg.set("ClearingProtocol", t.protocol);
  cfg.write();
  Background d({"pxuploader", cfg.name()});
  await_lock(d.pid());
  for (const FilingCase &c : t.cases) file(c.invoice, c.fields);
  for (const FilingCase &c : t.cases) EXPECT_EQ(outcome(c.invoice), c.state) << c.invoice;
  // The unauth copy goes just after the filed one is stored.
  EXPECT_TRUE(eventually([&] { return in(PX_STATE_UNAUTH).empty(); }));
  // Still polling: a later one is authorized too.
  const FilingCase &first = t.cases.front();
  std::string again = std::string(first.invoice) + "2";
  file(again, first.fields);
  EXPECT_EQ(outcome(again), first.state);
  d.signal(SIGHUP);
  EXPECT_EQ(d.wait_for(kDeadline), 0);
  EXPECT_EQ(d.out(), "");
  EXPECT_EQ(d.err(), terminating());
}

INSTANTIATE_TEST_SUITE_P(Processors, PxUploaderFiling, testing::ValuesIn(kFiling),
                         [](const testing::TestParamInfo<FilingTable> &i) { return std::string(i.param.protocol); });

TEST_F(PxUploader, StatusReportShowsEachStep) {
  cfg.set("DemoDelayDial", "300");
  cfg.set("DemoDelayTransaction", "300");
  cfg.set("DemoDelayHangup", "300");
  cfg.write();
  Background d({"pxuploader", cfg.name()});
  await_lock(d.pid());
  file_card("STEP1");
  bool sent = false;
  auto seen = watch([&] {
    if (!sent && state("STEP1") != PX_STATE_UNAUTH) {
      sent = true;
      d.signal(SIGHUP);
    }
    return d.running();
  });
  EXPECT_EQ(d.wait_for(kDeadline), 0);
  EXPECT_EQ(state("STEP1"), PX_STATE_AUTH);
  seen.push_back(report());
  // The slow steps are each visible for a few hundred milliseconds.
  int idle = pos(seen, "task {idle} current {none}");
  int dial = pos(seen, "task {Uninitialized.} current {none}", idle);
  int talk = pos(seen, "task {Connected.} current {STEP1XXX}", dial);
  int hang = pos(seen, "task {hanging up} current {none}", talk);
  EXPECT_GE(idle, 0) << dump(seen);
  EXPECT_GT(dial, idle) << dump(seen);
  EXPECT_GT(talk, dial) << dump(seen);
  EXPECT_GT(hang, talk) << dump(seen);
  EXPECT_EQ(seen.back(), "task {terminating} current {none}") << dump(seen);
}

TEST_F(PxUploader, EmptyQueueMakesNoCall) {
  // A connect would hold the report at "Uninitialized." for seconds.
  cfg.set("DemoDelayDial", "5000");
  cfg.write();
  Background d({"pxuploader", cfg.name()});
  await_lock(d.pid());
  const long long end = wbz::now_ms() + 3000;
  auto seen = watch([&] { return wbz::now_ms() < end; });
  d.signal(SIGINT);
  EXPECT_EQ(d.wait_for(kDeadline), 0);
  for (const auto &line : seen)
    EXPECT_TRUE(line == "task {idle} current {none}" || line == "task {initializing} current {none}") << dump(seen);
  EXPECT_EQ(report(), "task {terminating} current {none}");
}

class PxUploaderStop : public PxUploader, public testing::WithParamInterface<int> {};

std::string signal_name(const testing::TestParamInfo<int> &i) {
  return i.param == SIGINT ? "SIGINT" : i.param == SIGTERM ? "SIGTERM" : "SIGHUP";
}

TEST_P(PxUploaderStop, WhileIdle) {
  Background d({"pxuploader", cfg.name()});
  await_lock(d.pid());
  ASSERT_TRUE(eventually([&] { return report() == "task {idle} current {none}"; }));
  struct stat st;
  ASSERT_EQ(lstat(lockfile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(lock_is_free(lockfile()));
  d.signal(GetParam());
  EXPECT_EQ(d.wait_for(kDeadline), 0);
  EXPECT_EQ(d.out(), "");
  EXPECT_EQ(d.err(), terminating());
  EXPECT_EQ(report(), "task {terminating} current {none}");
  EXPECT_TRUE(lock_is_free(lockfile()));
}

// Three slow exchanges on one call; a stop during the first: it is filed,
// the second goes out as the last, the third waits for another run.
TEST_P(PxUploaderStop, DuringACall) {
  cfg.set("DemoDelayTransaction", "1500");
  cfg.write();
  file_card("SLOW1");
  file_card("SLOW2");
  file_card("SLOW3");
  Background d({"pxuploader", cfg.name()});
  ASSERT_TRUE(eventually([&] { return report() == "task {Connected.} current {SLOW1XXX}" || !d.running(); }))
      << report();
  d.signal(GetParam());
  EXPECT_EQ(d.wait_for(kDeadline), 0);
  EXPECT_EQ(d.err(), terminating());
  EXPECT_EQ(in(PX_STATE_AUTH), (std::vector<std::string>{"SLOW1XXX", "SLOW2XXX"}));
  EXPECT_EQ(in(PX_STATE_UNAUTH), std::vector<std::string>{"SLOW3XXX"});
  EXPECT_EQ(report(), "task {terminating} current {none}");
  EXPECT_TRUE(lock_is_free(lockfile()));
}

INSTANTIATE_TEST_SUITE_P(Signals, PxUploaderStop, testing::Values(SIGHUP, SIGINT, SIGTERM), signal_name);

// What a detached daemon looks like from outside.
struct ProcView {
  pid_t sid = -1;
  std::string fd[3];
  std::string cwd;
};

std::string link_of(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

ProcView view_of(pid_t pid) {
  ProcView v;
  v.sid = getsid(pid);
  std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 3; ++i) v.fd[i] = link_of(proc + "/fd/" + std::to_string(i));
  v.cwd = link_of(proc + "/cwd");
  return v;
}

TEST_F(PxUploader, DetachesAndKeepsAuthorizing) {
  auto r = tola_test::run_program({"pxuploader", "-d", cfg.name()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] { return (pid = lock_holder(lockfile())) != 0; }));
  detached.push_back(pid);
  ProcView v = view_of(pid);
  EXPECT_EQ(v.sid, pid);
  EXPECT_NE(v.sid, getsid(0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v.fd[i], "/dev/null") << "descriptor " << i;
  EXPECT_EQ(v.cwd, "/");
  EXPECT_FALSE(lock_is_free(lockfile()));

  file_card("BG1");
  file_card("BG2", "4111111111111112");
  EXPECT_EQ(outcome("BG1"), PX_STATE_AUTH);
  EXPECT_EQ(outcome("BG2"), PX_STATE_DENIED);

  kill(pid, SIGTERM);
  EXPECT_EQ(tola_test::wait_child(pid, kDeadline), 0);
  detached.clear();
  EXPECT_EQ(report(), "task {terminating} current {none}");
  EXPECT_TRUE(lock_is_free(lockfile()));
}

// Works in `dir` with TOLA_CONFIG_DIR "."; restores both.
struct InDirectory {
  wbz::Fd old{open(".", O_RDONLY | O_DIRECTORY)};
  tola_test::ScopedEnv confdir{"TOLA_CONFIG_DIR", "."};
  explicit InDirectory(const std::string &dir) { EXPECT_EQ(chdir(dir.c_str()), 0); }
  ~InDirectory() { EXPECT_EQ(fchdir(old.get()), 0); }
};

TEST_F(PxUploader, DetachedWithRelativePaths) {
  cfg.set("TOLAPath", "data");
  cfg.write();
  InDirectory here(cfg.path());
  auto r = tola_test::run_program({"pxuploader", "-d", cfg.name()});
  ASSERT_EQ(r.status, 0) << r.err;
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] { return (pid = lock_holder(lockfile())) != 0; }));
  detached.push_back(pid);
  EXPECT_EQ(view_of(pid).cwd, "/");
  file_card("REL1");
  EXPECT_EQ(outcome("REL1"), PX_STATE_AUTH);
  EXPECT_EQ(in(PX_STATE_AUTH), std::vector<std::string>{"REL1XXXX"});
  kill(pid, SIGHUP);
  EXPECT_EQ(tola_test::wait_child(pid, kDeadline), 0);
  detached.clear();
  // The report lies beside the data directory, where px_report finds it.
  EXPECT_EQ(report(), "task {terminating} current {none}");
  with_session([](void *s) {
    EXPECT_EQ(px_report(s, PX_REPORT_SERVER), 0);
    EXPECT_EQ(task_of(px_textvalue(s)), "task {terminating} current {none}");
  });
}

TEST_F(PxUploader, SecondDaemonWaitsForTheFirst) {
  Background first({"pxuploader", cfg.name()});
  await_lock(first.pid());
  Background second({"pxuploader", cfg.name()});
  // The second waits on the daemon lock, which the first keeps.  (Freezing
  // the first instead could catch it holding a queue's index lock.)
  ASSERT_TRUE(tola_test::eventually([&] { return tola_test::lock_waiter(second.pid()); }));
  EXPECT_EQ(lock_holder(lockfile()), first.pid());
  EXPECT_TRUE(second.running());
  // The first ends; the second takes over and authorizes.
  first.signal(SIGHUP);
  EXPECT_EQ(first.wait_for(kDeadline), 0);
  file_card("WAIT1");
  EXPECT_EQ(outcome("WAIT1"), PX_STATE_AUTH);
  EXPECT_EQ(lock_holder(lockfile()), second.pid());
  second.signal(SIGHUP);
  EXPECT_EQ(second.wait_for(kDeadline), 0);
}

// Holds the daemon lock as a running daemon would.
struct HeldLock {
  wbz::Fd fd;
  explicit HeldLock(const std::string &path) : fd(open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    EXPECT_TRUE(fd.ok());
    EXPECT_EQ(wbz_fdlib_lockfd(fd.get(), WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_WAIT), 0);
  }
};

TEST_F(PxUploader, CommandLines) {
  auto settings = cfg.settings;
  std::erase_if(settings, [](const auto &kv) { return kv.first == "BaudRate"; });
  tola_test::write_config(cfg.path() + "/nobaud.conf", settings);
  const std::string usage = "Usage: " + bin() + " [-dV] configname\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", usage},
      {{"-d"}, 1, "", usage},
      {{cfg.name(), "extra"}, 1, "", usage},
      {{"-V", cfg.name()}, 0, std::string(kRelease) + "\n", ""},
      // The release only: no fork, no lock (held below), no loop.
      {{"-dV", cfg.name()}, 0, std::string(kRelease) + "\n", ""},
      {{"-x", "-V", cfg.name()}, 0, std::string(kRelease) + "\n", bin() + ": unknown option 'x', ignoring...\n"},
      {{"nobaud"}, 1, "", "Can't use configuration nobaud.\nCouldn't determine baud rate.\n"},
      {{"-d", "missing"}, 1, "", "Can't use configuration missing.\n"},
  };
  with_session([](void *) {});  // makes the data directory
  HeldLock lock(lockfile());
  for (const Case &c : cases) {
    std::vector<std::string> argv{"pxuploader"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = tola_test::run_program(argv);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    if (c.args.size() == 2 && c.args[1] == "missing")
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << what << ": " << r.err;
    else
      EXPECT_EQ(r.err, c.err) << what;
  }
}

// Only a regular file is the daemon's lock file: a link (nothing is made at
// its target), a FIFO (no wait) or a directory there ends the daemon at
// once, the file named in the log and on standard error.
TEST_F(PxUploader, LockFileIsNeverFollowed) {
  const std::string elsewhere = cfg.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  with_session([](void *) {});  // makes the data directory
  for (const char *kind : tola_test::kNotALockFile) {
    SCOPED_TRACE(kind);
    tola_test::make_not_a_lockfile(lockfile(), kind, elsewhere);
    tola_test::ProgramLog log;
    Background d({"pxuploader", cfg.name()});
    ASSERT_EQ(d.wait_for(kDeadline), 1);
    EXPECT_EQ(d.out(), "");
    EXPECT_EQ(d.err(), "Can't open the daemon lockfile.\nlock file '" + lockfile() + "' is not a regular file\n");
    EXPECT_TRUE(log.contains("Lock file '" + lockfile() + "' is not a regular file; refused.")) << log.dump();
    EXPECT_EQ(tola_test::names_in(elsewhere), std::vector<std::string>{});
  }
}

// The id of a process that has ended.
pid_t gone_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  tola_test::wait_child(pid, kDeadline);
  return pid;
}

// Status reports that killed writers left unfinished ("<data>.<pid>",
// beside the data directory) are removed when a daemon starts: only
// regular files of that name, of its user, whose process is gone.  A live
// writer's, a link (and what it leads to), a directory, another user's
// file and other names stay.
TEST_F(PxUploader, RemovesStaleStatusFilesAtStart) {
  with_session([](void *) {});  // makes the data directory
  const std::string elsewhere = cfg.path() + "/elsewhere", target = elsewhere + "/report";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  tola_test::write_file(target, "task {idle}\n");
  const std::string stem = cfg.datadir() + ".";
  const std::string dead = std::to_string(gone_pid()), live = std::to_string(getpid());
  const struct {
    std::string path;
    const char *kind;  // "file", "link", "dir", "nobody" (a file of another user)
    bool removed;
  } planted[] = {
      {stem + dead, "file", true},
      {stem + std::to_string(gone_pid()), "file", true},
      {stem + live, "file", false},
      {stem + std::to_string(gone_pid()), "link", false},
      {stem + std::to_string(gone_pid()), "dir", false},
      {stem + std::to_string(gone_pid()), "nobody", false},
      {stem + "0" + dead, "file", false},
      {stem + dead + "x", "file", false},
      {stem + "x" + dead, "file", false},
      {cfg.path() + "/other." + dead, "file", false},
  };
  for (const auto &p : planted) {
    const std::string kind = p.kind;
    if (kind == "nobody" && geteuid() != 0) continue;
    if (kind == "link") {
      ASSERT_EQ(symlink(target.c_str(), p.path.c_str()), 0);
    } else if (kind == "dir") {
      ASSERT_EQ(mkdir(p.path.c_str(), 0700), 0);
    } else {
      tola_test::write_file(p.path, "task {sending} current {none}\n");
      if (kind == "nobody") {
        ASSERT_EQ(chown(p.path.c_str(), 65534, 65534), 0);
      }
    }
  }
  tola_test::ProgramLog log;
  Background d({"pxuploader", cfg.name()});
  await_lock(d.pid());
  d.signal(SIGHUP);
  EXPECT_EQ(d.wait_for(kDeadline), 0) << d.err();
  for (const auto &p : planted) {
    if (std::string(p.kind) == "nobody" && geteuid() != 0) continue;
    struct stat st;
    EXPECT_EQ(lstat(p.path.c_str(), &st) != 0, p.removed) << p.path << " " << p.kind;
    EXPECT_EQ(log.contains("removed '" + p.path + "'"), p.removed) << log.dump();
  }
  EXPECT_EQ(read_file(target), "task {idle}\n");
  EXPECT_EQ(report(), "task {terminating} current {none}");
}

// A transaction that cannot be read fails every pass: the daemon calls
// again only after a pause that doubles (1 s, 2 s, 4 s ...), instead of
// redialling without end.
TEST_F(PxUploader, PausesBetweenFailedPasses) {
  cfg.set("DemoDelayDial", "100");
  cfg.write();
  with_session([](void *s) {
    tola_test::queue_put_raw(static_cast<px_session>(s)->unauth, "JUNKXXXX", "not a transaction");
  });
  Background d({"pxuploader", cfg.name()});
  const long long end = wbz::now_ms() + 4500;
  auto seen = watch([&] { return wbz::now_ms() < end && d.running(); });
  int calls = 0;
  for (const auto &line : seen) calls += line == "task {Uninitialized.} current {none}";
  // Without the pause: a call every 100 ms, some forty of them.
  EXPECT_GE(calls, 1) << dump(seen);
  EXPECT_LE(calls, 5) << dump(seen);
  // The stop is read during the pause.
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_for(kDeadline), 0);
  EXPECT_EQ(in(PX_STATE_UNAUTH), std::vector<std::string>{"JUNKXXXX"});
  EXPECT_EQ(report(), "task {terminating} current {none}");
}

}  // namespace

#include "wbz_fdlib.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tola_test.h"

namespace {

using tola_test::LogCapture;
using tola_test::read_file;
using tola_test::TempDir;
using tola_test::write_file;

TEST(WbzFdlib, OpenFlags) {
  TempDir d;
  std::string f = d / "f";
  int fd = wbz_fdlib_open(f.c_str(), 7, 0600);  // create, read-write, exclusive
  ASSERT_GE(fd, 0);
  ASSERT_EQ(wbz_fdlib_write(fd, "hello", 5), 5);
  close(fd);
  errno = 0;
  EXPECT_EQ(wbz_fdlib_open(f.c_str(), 7, 0600), -1);
  EXPECT_EQ(errno, EEXIST);

  fd = wbz_fdlib_open(f.c_str(), 3, 0600);  // open or create, no truncation
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(read_file(f), "hello");

  fd = wbz_fdlib_open(f.c_str(), 10, 0600);  // read-write, truncate
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(read_file(f), "");

  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(wbz_fdlib_open((d / "missing").c_str(), 2, 0600), -1);
}

TEST(WbzFdlib, LockUsageErrors) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(wbz_fdlib_lockfd(-1, 2, 2), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  TempDir d;
  int fd = wbz_fdlib_createlockfile((d / "l").c_str());
  ASSERT_GE(fd, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(wbz_fdlib_lockfd(fd, 3, 2), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Usage error: WBZ_FDLIB_LTYPE var not set.\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(wbz_fdlib_lockfd(fd, 0, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Usage error: WBZ_FDLIB_LTYPE var not set.\nUsage error: WBZ_FDLIB_LGRANT var not set.\n");
  EXPECT_EQ(wbz_fdlib_unlockfd(-1), 0);
  close(fd);
}

bool readable_within(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// A holder process keeps an exclusive lock until told to exit; a second
// process waits for it; the parent's non-waiting request fails at once.
TEST(WbzFdlib, RecordLocksAcrossProcesses) {
  TempDir d;
  std::string path = d / "lock";
  int held[2], release[2], got[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  ASSERT_EQ(pipe(got), 0);

  pid_t holder = fork();
  if (holder == 0) {
    int fd = wbz_fdlib_createlockfile(path.c_str());
    if (fd < 0 || wbz_fdlib_lockfd(fd, 2, 2) != 0) _exit(1);
    char c = 'L';
    if (write(held[1], &c, 1) != 1) _exit(1);
    if (read(release[0], &c, 1) != 1) _exit(1);
    _exit(0);  // exiting releases the lock
  }
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);

  int fd = wbz_fdlib_createlockfile(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wbz_fdlib_lockfd(fd, 2, 1), -1);
  EXPECT_EQ(wbz_fdlib_lockfd(fd, 1, 1), -1);

  pid_t waiter = fork();
  if (waiter == 0) {
    int wfd = wbz_fdlib_createlockfile(path.c_str());
    if (wfd < 0 || wbz_fdlib_lockfd(wfd, 2, 2) != 0) _exit(1);
    char g = 'G';
    if (write(got[1], &g, 1) != 1) _exit(1);
    _exit(0);
  }
  EXPECT_FALSE(readable_within(got[0], 300)) << "waiting lock granted while held";
  ASSERT_EQ(write(release[1], "x", 1), 1);
  ASSERT_TRUE(readable_within(got[0], 10000));
  ASSERT_EQ(read(got[0], &c, 1), 1);
  EXPECT_EQ(c, 'G');
  int st;
  waitpid(holder, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  waitpid(waiter, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(wbz_fdlib_lockfd(fd, 2, 1), 0);
  EXPECT_EQ(wbz_fdlib_unlockfd(fd), 0);
  close(fd);
}

TEST(WbzFdlib, Fdgets) {
  TempDir d;
  write_file(d / "a", "first\nsecond\n12");
  int fd = wbz_fdlib_open((d / "a").c_str(), 0, 0);
  ASSERT_GE(fd, 0);
  char buf[100];
  ASSERT_EQ(wbz_fdlib_fdgets(buf, sizeof buf, fd), 0);
  EXPECT_STREQ(buf, "first\n");
  ASSERT_EQ(wbz_fdlib_fdgets(buf, 4, fd), 0);  // full buffer ends the line
  EXPECT_STREQ(buf, "sec");
  ASSERT_EQ(wbz_fdlib_fdgets(buf, sizeof buf, fd), 0);
  EXPECT_STREQ(buf, "ond\n");
  LogCapture cap;
  EXPECT_NE(wbz_fdlib_fdgets(buf, sizeof buf, fd), 0);  // "12" without newline
  EXPECT_TRUE(cap.contains("Warning: Read returned 0 in fdgets!\n"));
  close(fd);
}

TEST(WbzFdlib, DirlistAndChecks) {
  TempDir d;
  wbz_dirlist *ls = nullptr;
  ASSERT_EQ(wbz_fdlib_dirlist(d.path().c_str(), &ls), 0);
  ASSERT_NE(ls, nullptr);
  std::vector<std::string> names(ls->entries, ls->entries + ls->num);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
  wbz_fdlib_dirlist_free(ls);

  for (int i = 0; i < 100; ++i) write_file(d / std::to_string(i), "");  // grows past 32
  ASSERT_EQ(wbz_fdlib_dirlist(d.path().c_str(), &ls), 0);
  EXPECT_EQ(ls->num, 102);
  wbz_fdlib_dirlist_free(ls);

  EXPECT_EQ(wbz_fdlib_dirlist((d / "none").c_str(), &ls), -1);
  EXPECT_EQ(ls, nullptr);
  EXPECT_EQ(wbz_fdlib_checkdir(d.path().c_str()), 1);
  EXPECT_EQ(wbz_fdlib_checkdir((d / "1").c_str()), 0);
  EXPECT_EQ(wbz_fdlib_fileexists((d / "1").c_str()), 1);
  EXPECT_EQ(wbz_fdlib_fileexists((d / "none").c_str()), 0);
}

// Whether a case of opening a regular file wants a refusal (`want` not 0),
// checked: the result `fd` is `want`, and errno `err` when that is given.
bool refused(int fd, int want, int err) {
  const int got = errno;
  if (want == 0) return false;
  EXPECT_EQ(fd, want);
  if (err) {
    EXPECT_EQ(got, err);
  }
  return true;
}

// Only a regular file within the bound is opened, and a link only when
// asked; nothing waits (a FIFO would block the open).  Looked at first or
// not, the answers are the same.
TEST(WbzFdlib, OpenRegular) {
  TempDir d;
  write_file(d / "file", "12345");
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink((d / "file").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (d / "zero").c_str()), 0);
  ASSERT_EQ(symlink((d / "fifo").c_str(), (d / "fifolink").c_str()), 0);
  const struct {
    const char *name;
    int flags;
    off_t max;
    int want;  // 0: a descriptor
    int err;   // errno when -1
  } cases[] = {
      {"file", 0, 5, 0, 0},
      {"file", 0, 4, WBZ_FDLIB_TOOBIG, 0},
      {"none", 0, 5, -1, ENOENT},
      {"fifo", 0, 5, WBZ_FDLIB_NOTREG, 0},
      {"fifo", WBZ_FDLIB_FOLLOW, 5, WBZ_FDLIB_NOTREG, 0},
      {"dir", 0, 1 << 20, WBZ_FDLIB_NOTREG, 0},
      {"link", 0, 5, WBZ_FDLIB_NOTREG, 0},
      {"link", WBZ_FDLIB_FOLLOW, 5, 0, 0},
      {"zero", WBZ_FDLIB_FOLLOW, 5, WBZ_FDLIB_NOTREG, 0},
      {"fifolink", WBZ_FDLIB_FOLLOW, 5, WBZ_FDLIB_NOTREG, 0},
  };
  for (const auto &c : cases) {
    for (const int probe : {0, WBZ_FDLIB_PROBE}) {
      SCOPED_TRACE(std::string(c.name) + (c.flags ? " followed" : "") + (probe ? " probed" : ""));
      struct stat st {};
      errno = 0;
      const int fd = wbz_fdlib_open_regular((d / c.name).c_str(), c.flags | probe, c.max, &st);
      if (refused(fd, c.want, c.err)) continue;
      ASSERT_GE(fd, 0);
      char buf[8] = {};
      EXPECT_EQ(read(fd, buf, sizeof buf), 5);
      EXPECT_STREQ(buf, "12345");
      EXPECT_EQ(st.st_size, 5);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      close(fd);
    }
  }
}

// Resolved one link at a time, a name reaches what the system reaches
// (also through ".." after a link to a directory: the parent of the
// directory reached), and each link taken is told with its owner, in the
// order taken, also when what it leads to is refused; so is the directory
// that holds the name reached.  A "/" or "/." after a file fails there as
// the system's lookup fails.
TEST(WbzFdlib, OpenRegularWalked) {
  TempDir d;
  ASSERT_EQ(mkdir((d / "sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((d / "sub/inner").c_str(), 0700), 0);
  write_file(d / "file", "top");
  write_file(d / "sub/file", "sub");
  write_file(d / "sub/inner/file", "inner");
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> links[] = {
      {"abs", d / "file"}, {"rel", "file"},     {"chain", "rel"},      {"deep", "sub/inner"}, {"sub/up", "../file"},
      {"loop", "loop"},    {"dangling", "none"}, {"fifolink", "fifo"}, {"slash", d / "sub/"},
      {"fileslash", "file/"}, {"filedot", d / "file/."},
  };
  for (const auto &[at, to] : links) ASSERT_EQ(symlink(to.c_str(), (d / at).c_str()), 0) << at;
  const struct {
    const char *path;
    int want;  // 0: a descriptor
    int err;   // errno for -1
    std::vector<std::string> links;
    const char *where = "";  // the directory holding the name reached, below d
  } cases[] = {
      {"file", 0, 0, {}},
      {"abs", 0, 0, {"abs"}},
      {"chain", 0, 0, {"chain", "rel"}},
      {"deep/file", 0, 0, {"deep"}, "/sub/inner"},
      {"deep/../file", 0, 0, {"deep"}, "/sub"},
      {"./sub//up", 0, 0, {"sub/up"}},
      {"slash/inner/../file", 0, 0, {"slash"}, "/sub"},
      {"sub/./inner/file", 0, 0, {}, "/sub/inner"},
      {"file/", -1, ENOTDIR, {}},
      {"file/.", -1, ENOTDIR, {}},
      {"abs/", -1, ENOTDIR, {"abs"}},
      {"fileslash", -1, ENOTDIR, {"fileslash"}},
      {"filedot", -1, ENOTDIR, {"filedot"}},
      {"sub/", WBZ_FDLIB_NOTREG, 0, {}},
      {"dangling", -1, ENOENT, {"dangling"}},
      {"fifolink", WBZ_FDLIB_NOTREG, 0, {"fifolink"}},
      {"deep", WBZ_FDLIB_NOTREG, 0, {"deep"}},
      {"file/x", -1, ENOTDIR, {}},
      {"sub/../none", -1, ENOENT, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<wbz::Link> got;
    struct stat st {};
    wbz::WalkDir where;
    errno = 0;
    const int fd = wbz::open_regular_walked((d / c.path).c_str(), 16, &st, got, &where);
    const int err = errno;
    std::vector<std::string> names;
    for (const wbz::Link &l : got) {
      names.push_back(l.path.substr(d.path().size() + 1));
      EXPECT_EQ(l.owner, geteuid());
    }
    EXPECT_EQ(names, c.links);
    errno = err;
    if (refused(fd, c.want, c.err)) continue;
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_GT(read(fd, buf, sizeof buf - 1), 0);
    close(fd);
    EXPECT_EQ(buf, read_file(d / c.path)) << "not what the system reaches";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(where.path, d.path() + c.where);
    struct stat dir {};
    ASSERT_EQ(stat(where.path.c_str(), &dir), 0);
    EXPECT_EQ(where.st.st_ino, dir.st_ino);
    EXPECT_TRUE(S_ISDIR(where.st.st_mode));
  }
  // A link that leads to itself is taken as often as the system would.
  std::vector<wbz::Link> got;
  errno = 0;
  EXPECT_EQ(wbz::open_regular_walked((d / "loop").c_str(), 16, nullptr, got), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(got.size(), 40u);
}

// A lock file is opened read-write, made when missing with the mode given
// (less the umask), and only when a regular file stands at the name: a
// link (also a dangling one: nothing is made at its target), a FIFO (no
// wait), a directory or a socket is refused, and nothing changes at what
// the name leads to.  wbz_fdlib_createlockfile gives -1 for all of them.
TEST(WbzFdlib, OpenLockfile) {
  TempDir d, away;
  const mode_t old_umask = umask(027);
  write_file(away / "file", "keep");
  ASSERT_EQ(mkdir((away / "dir").c_str(), 0700), 0);
  write_file(d / "file", "held");
  ASSERT_EQ(chmod((d / "file").c_str(), 0604), 0);
  ASSERT_EQ(symlink((away / "file").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(symlink((away / "made").c_str(), (d / "dangling").c_str()), 0);
  ASSERT_EQ(symlink((away / "dir").c_str(), (d / "dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (d / "socket").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
  const struct {
    const char *name;
    int flags;
    int want;       // 0: a descriptor
    int err;        // errno for -1
    mode_t mode;    // of the file afterwards, for a descriptor
    const char *content;
  } cases[] = {
      {"new", WBZ_FDLIB_CREATE, 0, 0, 0640, ""},
      {"file", WBZ_FDLIB_CREATE, 0, 0, 0604, "held"},  // an existing file keeps its mode
      {"file", 0, 0, 0, 0604, "held"},
      {"missing", 0, -1, ENOENT, 0, nullptr},
      {"link", WBZ_FDLIB_CREATE, WBZ_FDLIB_NOTREG, 0, 0, nullptr},
      {"link", 0, WBZ_FDLIB_NOTREG, 0, 0, nullptr},
      {"dangling", WBZ_FDLIB_CREATE, WBZ_FDLIB_NOTREG, 0, 0, nullptr},
      {"dirlink", WBZ_FDLIB_CREATE, WBZ_FDLIB_NOTREG, 0, 0, nullptr},
      {"fifo", WBZ_FDLIB_CREATE, WBZ_FDLIB_NOTREG, 0, 0, nullptr},
      {"dir", WBZ_FDLIB_CREATE, WBZ_FDLIB_NOTREG, 0, 0, nullptr},
      {"socket", WBZ_FDLIB_CREATE, WBZ_FDLIB_NOTREG, 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.flags ? " created" : ""));
    const std::string path = d / c.name;
    errno = 0;
    wbz::Fd fd(wbz_fdlib_open_lockfile(path.c_str(), c.flags, 0666 & ~0026));
    const int r = fd.ok() ? 0 : fd.get();
    EXPECT_EQ(r, c.want);
    if (c.want == -1) {
      EXPECT_EQ(errno, c.err);
    }
    if (c.want != 0) {
      LogCapture cap;
      EXPECT_FALSE(wbz::open_lockfile(path, c.flags, 0640, 4).ok());
      const std::string line = c.want == -1 ? path + ": " + strerror(c.err)
                                            : "Lock file '" + path + "' is not a regular file; refused.";
      EXPECT_TRUE(cap.contains("NonFatal error: " + line + "\n")) << cap.dump();
    } else {
      struct stat st;
      ASSERT_EQ(fstat(fd.get(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, c.mode);
      EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
      EXPECT_EQ(wbz_fdlib_lockfd(fd.get(), WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_NOWAIT), 0);
      EXPECT_EQ(read_file(path), c.content);
    }
    fd.reset();
    if (c.flags) {
      const int lf = wbz_fdlib_createlockfile(path.c_str());
      EXPECT_EQ(lf >= 0, c.want == 0);
      if (lf >= 0) close(lf);
    }
    // Nothing made or changed at what a link leads to.
    EXPECT_EQ(tola_test::names_in(away.path()), (std::vector<std::string>{"dir", "file"}));
    EXPECT_EQ(read_file(away / "file"), "keep");
    EXPECT_EQ(tola_test::names_in(away / "dir"), std::vector<std::string>{});
  }
  close(sock);
  umask(old_umask);
}

// The reason of a failed open, naming the file, for a log line or a caller.
TEST(WbzFdlib, Refusal) {
  char buf[WBZ_FDLIB_REFUSAL_SIZE];
  EXPECT_STREQ(wbz_fdlib_refusal("lock file", "/d/a/.lock", WBZ_FDLIB_NOTREG, buf, sizeof buf),
               "lock file '/d/a/.lock' is not a regular file");
  EXPECT_STREQ(wbz_fdlib_refusal("Report file", "/d.dstat", WBZ_FDLIB_TOOBIG, buf, sizeof buf),
               "Report file '/d.dstat' is too long");
  errno = EACCES;
  EXPECT_EQ(wbz_fdlib_refusal("lock file", "/d/x", -1, buf, sizeof buf), std::string("/d/x: ") + strerror(EACCES));
  char small[8];
  EXPECT_STREQ(wbz_fdlib_refusal("lock file", "/d/x", WBZ_FDLIB_NOTREG, small, sizeof small), "lock fi");
}

}  // namespace

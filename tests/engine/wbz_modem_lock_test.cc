// Serial-port locks: content, stale and live owners, and the race of two
// processes for one stale lock.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tola_env.h"
#include "tola_test.h"
#include "wbz_modem.h"

namespace {

class PortLock : public ::testing::Test {
 protected:
  void SetUp() override { tola_test::set_lock_dir(dir_.path()); }
  void TearDown() override { tola_test::set_lock_dir(""); }
  std::string lockfile(const std::string &port = "ttyS9") const { return dir_ / ("LCK.." + port); }
  static std::string content(pid_t pid) {
    char b[32];
    snprintf(b, sizeof b, "%10d\n", static_cast<int>(pid));
    return b;
  }
  // The id of a process that has ended.
  static pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
  }
  tola_test::TempDir dir_;
};

TEST_F(PortLock, HoldsTheIdInElevenBytes) {
  ASSERT_EQ(wbz_modem_lock("ttyS9"), 0);
  std::string c = tola_test::read_file(lockfile());
  EXPECT_EQ(c.size(), 11u);
  EXPECT_EQ(c, content(getpid()));
  EXPECT_EQ(wbz_modem_unlock("ttyS9"), 0);
  EXPECT_FALSE(tola_test::read_file(lockfile()).size());
  EXPECT_EQ(wbz_modem_unlock("ttyS9"), -25);  // ENOENT
}

TEST_F(PortLock, StaleLocksAreBrokenAndClaimed) {
  struct Case {
    const char *what;
    pid_t pid;
    const char *log;
  } cases[] = {{"dead owner", dead_pid(), "found stale lockfile, removing it"},
               {"our own id", getpid(), "found our own stale lockfile, removing it"}};
  for (const Case &c : cases) {
    tola_test::LogCapture log;
    tola_test::write_file(lockfile(), content(c.pid));
    EXPECT_EQ(wbz_modem_lock("ttyS9"), 0) << c.what;
    EXPECT_EQ(tola_test::read_file(lockfile()), content(getpid())) << c.what;
    EXPECT_TRUE(log.contains("Warning: " + std::string(c.log))) << log.dump();
    wbz_modem_unlock("ttyS9");
  }
}

TEST_F(PortLock, DoubtfulLocksAreBusy) {
  pid_t live = fork();
  if (live == 0) {
    pause();
    _exit(0);
  }
  struct Case {
    const char *what;
    std::string content;
    int breaklock;
  } cases[] = {
      {"live owner", content(live), 1},
      {"process 1", "1\n", -1},
      {"blanks only", "          \n", -1},
      {"not decimal text", std::string("\x10\x27\x00\x00", 4)  /* a binary id */, -1},
      {"empty file", "", -1},
  };
  for (const Case &c : cases) {
    tola_test::write_file(lockfile(), c.content);
    EXPECT_EQ(wbz_modem_lock("ttyS9"), 1) << c.what;
    EXPECT_EQ(wbz_modem_breaklock("ttyS9"), c.breaklock) << c.what;
    EXPECT_EQ(tola_test::read_file(lockfile()), c.content) << c.what << ": a busy lock is left alone";
  }
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
}

TEST_F(PortLock, SymbolicLinkIsNeverFollowed) {
  std::string target = dir_ / "target";
  const std::string stale = content(dead_pid());
  tola_test::write_file(target, stale);
  ASSERT_EQ(symlink(target.c_str(), lockfile().c_str()), 0);
  EXPECT_EQ(wbz_modem_lock("ttyS9"), 1);
  EXPECT_EQ(tola_test::read_file(target), stale);
  struct stat st;
  EXPECT_EQ(lstat(lockfile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PortLock, PortNamesOutsideTheLockDirectoryAreRefused) {
  tola_test::LogCapture log;
  EXPECT_LT(wbz_modem_lock("../escape"), 0);
  EXPECT_LT(wbz_modem_lock(""), 0);
  EXPECT_TRUE(log.contains("locking"));
}

TEST_F(PortLock, LockDirectoryMissingIsAnError) {
  tola_test::set_lock_dir(dir_ / "missing");
  tola_test::LogCapture log;
  EXPECT_EQ(wbz_modem_lock("ttyS9"), -25);
  EXPECT_TRUE(log.contains("NonFatal error: ")) << log.dump();
  EXPECT_TRUE(log.contains("locking ttyS9")) << log.dump();
}

// Several processes find the same stale lock at once: exactly one may win.
// The winners stay alive until every contender has answered, so that the
// winning lock is live while the others look at it.
TEST_F(PortLock, RaceForAStaleLockHasOneWinner) {
  constexpr int kRounds = 25, kProcs = 6;
  for (int round = 0; round < kRounds; ++round) {
    tola_test::write_file(lockfile(), content(dead_pid()));
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      pid_t p = fork();
      if (p == 0) {
        close(go[1]);
        close(done[1]);
        char b;
        if (read(go[0], &b, 1) != 0) _exit(99);  // released when the pipe closes
        int r = wbz_modem_lock("ttyS9");
        if (r == 0 && read(done[0], &b, 1) != 0) _exit(98);  // hold the port
        _exit(r == 0 ? 0 : r == 1 ? 1 : 2);
      }
      kids.push_back(p);
    }
    close(go[0]);
    close(done[0]);
    close(go[1]);  // all start together
    int winners = 0, busy = 0, other = 0;
    auto count = [&](int st) {
      int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      (code == 0 ? winners : code == 1 ? busy : other)++;
    };
    // Counts those of `pids` that have ended; the ones still running.
    auto reap_ended = [&](const std::vector<pid_t> &pids) {
      std::vector<pid_t> still;
      for (pid_t p : pids) {
        int st;
        if (waitpid(p, &st, WNOHANG) == 0)
          still.push_back(p);
        else
          count(st);
      }
      return still;
    };
    // Everyone but the winners ends by itself.
    std::vector<pid_t> left = reap_ended(kids);
    // Give the rest time to answer, then release the holders.
    for (int spins = 0; spins < 500 && static_cast<int>(left.size()) > 1; ++spins) {
      left = reap_ended(left);
      usleep(10000);
    }
    close(done[1]);
    for (pid_t p : left) {
      int st;
      waitpid(p, &st, 0);
      count(st);
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    ASSERT_EQ(busy, kProcs - 1) << "round " << round;
    ASSERT_EQ(other, 0);
    unlink(lockfile().c_str());
  }
}

}  // namespace

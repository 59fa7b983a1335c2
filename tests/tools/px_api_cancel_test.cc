// px_cancel: which states it removes from, the lock files it takes, and
// what it says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "px_cli_fixture.h"
#include "tola_queue_fixture.h"
#include "wbz_fdlib.h"

namespace {

using px_cli_test::ToolTest;

TEST_F(ToolTest, CancelRemovesFromReadyAndUnauth) {
  struct Case {
    int state;
    const char *lockfile;
  };
  for (Case c : {Case{PX_STATE_READY, "ready.lock"}, Case{PX_STATE_UNAUTH, "unauth.lock"}}) {
    SCOPED_TRACE(c.lockfile);
    make("C1", c.state);
    EXPECT_EQ(px_cancel(vsess, "C1"), 0);
    EXPECT_STREQ(px_textvalue(vsess), "");
    EXPECT_EQ(state("C1"), PX_STATE_NONE);
    EXPECT_TRUE(wbz_fdlib_fileexists((cfg.datadir() + "/" + c.lockfile).c_str()));
  }
}

TEST_F(ToolTest, CancelRefusesOtherStatesWithoutALock) {
  struct Case {
    int state;
    const char *text;
  };
  const Case cases[] = {
      {PX_STATE_NONE, "text {invoice doesn't exist}"},
      {PX_STATE_NEW, "text {illegal operation on that invoice}"},
      {PX_STATE_AUTH, "text {illegal operation on that invoice}"},
      {PX_STATE_DONE, "text {illegal operation on that invoice}"},
      {PX_STATE_DENIED, "text {illegal operation on that invoice}"},
      {PX_STATE_REVIEW, "text {illegal operation on that invoice}"},
      {PX_STATE_BAD, "text {illegal operation on that invoice}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(px_stat2str(c.state));
    if (c.state) make("C2", c.state);
    EXPECT_EQ(px_cancel(vsess, "C2"), -4);
    EXPECT_STREQ(px_textvalue(vsess), c.text);
    EXPECT_EQ(state("C2"), c.state);
    if (c.state) {
      ASSERT_EQ(px_delete(vsess, "C2"), 0);
    }
  }
  EXPECT_FALSE(wbz_fdlib_fileexists((cfg.datadir() + "/ready.lock").c_str()));
  EXPECT_FALSE(wbz_fdlib_fileexists((cfg.datadir() + "/unauth.lock").c_str()));
  EXPECT_EQ(px_cancel(nullptr, "C2"), -7);
}

// What stands where the lock file belongs cannot be opened as one: a
// directory, a link (also one to a file that is missing: nothing is made
// there), a FIFO (no wait).  The refusal names the file.
TEST_F(ToolTest, CancelWithoutALockFile) {
  const std::string lock = cfg.datadir() + "/ready.lock", elsewhere = cfg.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  make("C3", PX_STATE_READY);
  for (const char *kind : tola_test::kNotALockFile) {
    SCOPED_TRACE(kind);
    tola_test::make_not_a_lockfile(lock, kind, elsewhere);
    tola_test::LogCapture log;
    EXPECT_EQ(px_cancel(vsess, "C3"), 128);
    EXPECT_STREQ(px_textvalue(vsess), "text {can't create lock for queue}");
    EXPECT_TRUE(log.contains("px_cancel can't create apropriate lock file")) << log.dump();
    EXPECT_TRUE(log.contains("Lock file '" + lock + "' is not a regular file; refused.")) << log.dump();
    EXPECT_EQ(state("C3"), PX_STATE_READY);
    EXPECT_EQ(tola_test::names_in(elsewhere), std::vector<std::string>{});
  }
}

// Another process holds "unauth.lock" as the daemon does and files the
// transaction while px_cancel waits for the lock.
void hold_and_file(void *arg) {
  auto *t = static_cast<std::pair<std::string, int> *>(arg);
  wbz::Fd fd(wbz_fdlib_createlockfile(t->first.c_str()));
  wbz::FdLock held(fd.get(), WBZ_FDLIB_EXCLUSIVE);
  if (write(t->second, "x", 1) != 1) _exit(1);
  void *v = px_init("test");
  if (!v) _exit(2);
  pid_t parent = getppid();
  if (!px_cli_test::eventually([&] { return px_cli_test::lock_waiter(parent); })) _exit(3);
  if (!px_cli_test::move_oldest(static_cast<px_session>(v), PX_STATE_UNAUTH, PX_STATE_AUTH)) _exit(4);
  _exit(0);
}

// The invoice's braces never reach the result text: they show escaped.
TEST_F(ToolTest, CancelFindsTheTransactionGoneAfterTheWait) {
  make("C4{x}", PX_STATE_UNAUTH);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::pair<std::string, int> arg{cfg.datadir() + "/unauth.lock", ready[1]};
  pid_t pid = fork();
  if (pid == 0) hold_and_file(&arg);
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  tola_test::LogCapture log;
  EXPECT_EQ(px_cancel(vsess, "C4{x}"), -4);
  EXPECT_STREQ(px_textvalue(vsess), "text {can't locate transaction C4\\x7bx\\x7d}");
  EXPECT_TRUE(log.contains("Error canceling transaction C4{x}.")) << log.dump();
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(state("C4"), PX_STATE_AUTH);
}

// A detail that settlement keeps in ready once its host answered it
// (marked sent) is the batch close's: px_cancel and px_delete refuse it
// and log why.  The mark alone does not decide: only where the processor
// keeps answered details, and only in ready.
TEST(CancelHeld, ADetailItsHostHoldsStays) {
  struct Case {
    const char *name;
    const char *processor;
    int state;
    int sent;
    bool held;
  };
  const Case cases[] = {
      {"rbank_answered_detail", "RBank", PX_STATE_READY, 1, true},
      {"rbank_not_yet_sent", "RBank", PX_STATE_READY, 0, false},
      {"rbank_unauth", "RBank", PX_STATE_UNAUTH, 1, false},
      {"swach_numbered_item", "SWACH", PX_STATE_READY, 1, false},
      {"vital_marked_item", "VITAL", PX_STATE_READY, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tola_test::ConfigDir cfg(c.processor);
    cfg.write();
    tola_test::with_session(cfg.name(), [&](px_session s) {
      px_xaction_rec x = tola_test::card_xaction("H1", px_cli_test::kCard, 1234,
                                                 c.state == PX_STATE_READY ? PX_CODE_SALE : PX_CODE_AUTH);
      x.sent = c.sent;
      tola_test::queue_put(px_session_queue(s, c.state), x);
      tola_test::LogCapture log;
      EXPECT_EQ(px_delete(s, "H1"), -4);
      EXPECT_STREQ(px_textvalue(s), "text {illegal operation on that invoice}");
      EXPECT_EQ(log.contains("Error deleting transaction H1: its host holds it in an open batch"), c.held)
          << log.dump();
      log.clear();
      EXPECT_EQ(px_cancel(s, "H1"), c.held ? -4 : 0);
      EXPECT_STREQ(px_textvalue(s), c.held ? "text {illegal operation on that invoice}" : "");
      EXPECT_EQ(log.contains("Error canceling transaction H1: its host holds it in an open batch"), c.held)
          << log.dump();
      EXPECT_EQ(px_status(s, "H1"), c.held ? c.state : PX_STATE_NONE);
    });
  }
}

}  // namespace

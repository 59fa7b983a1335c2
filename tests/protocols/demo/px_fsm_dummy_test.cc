// The demonstration processors demo and demc, and the foo line test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "demo/demo_link.h"
#include "foo/foo_link.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_env.h"

namespace {

using tola_test::ConfigDir;
using tola_test::LogCapture;

struct AnswerCase {
  const char *what;
  int dbtype;
  const char *number;  // card or check number
  int rcode;
  const char *text;
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.what; }

class DemoAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(DemoAnswer, Answers) {
  const AnswerCase &c = GetParam();
  px_session_rec s{};
  s.dbtype = c.dbtype;
  px_xaction_rec x = c.dbtype == PX_DBTYPE_CHECK ? tola_test::check_xaction("A1", c.number)
                                                 : tola_test::card_xaction("A1", c.number);
  px_result_rec r{};
  r.acode = 9;
  EXPECT_EQ(px_fsm_dummy_do(&s, &x, &r), PX_FSM_ONLINEDONE);
  EXPECT_EQ(s.state, PX_FSM_ONLINEDONE);
  EXPECT_EQ(r.acode, 0);
  EXPECT_EQ(r.rcode, c.rcode);
  EXPECT_STREQ(r.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoAnswer,
    testing::Values(AnswerCase{"Luhn-valid card", 1, "4111111111111111", 0, "Ok"},
                    AnswerCase{"last digit changed", 1, "4111111111111112", 1, "Invalid Card Number"},
                    AnswerCase{"no card number", 1, "", 1, "Invalid Card Number"},
                    AnswerCase{"odd check number", 2, "1001", 1, "Invalid Check Sequence Number"},
                    AnswerCase{"even check number", 2, "1002", 0, "Ok"},
                    AnswerCase{"empty check number", 2, "", 1, "Invalid Check Sequence Number"},
                    AnswerCase{"ACH", 3, "4111111111111111", 1, "Unknown Data Type"}));

TEST(Demo, NullTransactionIsAnError) {
  px_session_rec s{};
  px_result_rec r{};
  LogCapture log;
  EXPECT_EQ(px_fsm_dummy_do(&s, nullptr, &r), PX_FSM_ERROR);
  EXPECT_EQ(s.state, PX_FSM_ERROR);
  EXPECT_TRUE(log.contains("NonFatal error: Tried to send null transaction!")) << log.dump();
}

TEST(Demo, DelayRule) {
  struct Case {
    int min, max;
    unsigned rnd;
    int want;
  } cases[] = {
      {0, 0, 77, 0},      {500, 500, 77, 500}, {100, 300, 0, 100},  {100, 300, 199, 299},
      {100, 300, 200, 100}, {500, 0, 77, 0},  {300, 100, 77, 300}, {-5, -1, 77, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(px_fsm_dummy_delay(c.min, c.max, c.rnd), c.want) << c.min << "," << c.max << " rnd " << c.rnd;
}

TEST(Demo, ConnectAndHangUpNeedNoLine) {
  ConfigDir cfg("demo");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED](s, nullptr, nullptr), PX_FSM_CONNECTED);
  EXPECT_EQ(s->state, PX_FSM_CONNECTED);
  EXPECT_EQ(s->fd, -1);
  EXPECT_EQ(s->fsm.hangup(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
  px_done(s);
}

// Two demonstration sessions in one process: each draws its delays from a
// generator of its own, so the other's calls in between leave them as they
// would be alone.  Both are seeded alike (one wall second, one process).
std::vector<long long> g_slept;
int record_sleep(long long ms, int) {
  g_slept.push_back(ms);
  return 0;
}
time_t fixed_wall() { return 1765015919; }

// Sleeps recorded, not taken, and one wall second, while it lives.
struct RecordedSleeps {
  wbz_env env = *wbz_env_get();
  const wbz_env *before;
  RecordedSleeps() {
    env.wall = fixed_wall;
    env.sleep_ms = record_sleep;
    before = wbz_env_install(&env);
  }
  ~RecordedSleeps() { wbz_env_install(before); }
};

TEST(Demo, EachSessionDrawsItsOwnDelays) {
  RecordedSleeps sleeps;
  ConfigDir cfg("demo");
  cfg.set("DemoDelayDial", "1,1000000");
  cfg.write();
  px_session a = px_sinit(cfg.name().c_str());
  px_session b = px_sinit(cfg.name().c_str());
  ASSERT_NE(a, nullptr) << px_initerror;
  ASSERT_NE(b, nullptr) << px_initerror;
  const auto connect = [](px_session s) { s->fsm.f[PX_FSM_UNINITIALIZED](s, nullptr, nullptr); };

  g_slept.clear();
  for (int i = 0; i < 3; ++i) connect(a);
  const std::vector<long long> alone = g_slept;
  g_slept.clear();
  for (int i = 0; i < 3; ++i) {
    connect(b);
    connect(a);
  }
  const std::vector<long long> interleaved = g_slept;
  // A third session alone, six times: what the first drew in turn with the
  // second goes on from its own three.
  px_session c = px_sinit(cfg.name().c_str());
  ASSERT_NE(c, nullptr) << px_initerror;
  g_slept.clear();
  for (int i = 0; i < 6; ++i) connect(c);
  const std::vector<long long> six = g_slept;
  px_done(a);
  px_done(b);
  px_done(c);

  ASSERT_EQ(alone.size(), 3u);
  ASSERT_EQ(interleaved.size(), 6u);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ((std::vector<long long>{six[0], six[1], six[2]}), alone);
  EXPECT_EQ((std::vector<long long>{interleaved[0], interleaved[2], interleaved[4]}), alone);
  EXPECT_EQ((std::vector<long long>{interleaved[1], interleaved[3], interleaved[5]}),
            (std::vector<long long>{six[3], six[4], six[5]}));
}

// foo over a socket pair whose other end is a host process: it answers each
// "<foo>" with "ok" three times, then closes the line.
TEST(Foo, ClosedLineEndsTheExchange) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    for (int i = 0; i < 3; ++i) {
      char buf[5];
      size_t got = 0;
      while (got < sizeof buf) {
        ssize_t n = read(sv[1], buf + got, sizeof buf - got);
        if (n <= 0) _exit(1);
        got += static_cast<size_t>(n);
      }
      // 7-bit even parity on the wire: only '>' (0x3E, five bits set) gains bit 7.
      if (memcmp(buf, "\x3C\x66\x6F\x6F\xBE", 5) != 0) _exit(2);
      if (write(sv[1], "ok", 2) != 2) _exit(1);
    }
    _exit(0);
  }
  close(sv[1]);
  ConfigDir cfg("demo");
  cfg.write();
  auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
  ASSERT_NE(s, nullptr);
  px_fsm_foo_setup(s);
  EXPECT_EQ(s->protocol, 10);
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  s->fsm.f[PX_FSM_ERROR] = px_fsm_error;
  static int hangups;
  hangups = 0;
  s->fsm.hangup = [](px_session ss, px_xaction, px_result) {
    ++hangups;
    ss->state = PX_FSM_UNINITIALIZED;
    return 0;
  };
  s->fd = sv[0];
  s->state = PX_FSM_CONNECTED;
  auto x = tola_test::card_xaction("FOO");
  LogCapture log;
  EXPECT_EQ(px_session_transact(s, &x), nullptr);
  EXPECT_EQ(hangups, 1);
  EXPECT_TRUE(log.contains("foo: the line")) << log.dump();
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  close(sv[0]);
  px_done(s);
}

}  // namespace

// px_fsm_connect: bringing a demo session's state machine to "Connected."
// with handlers swapped for counting fakes.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "px_engine.h"
#include "px_session.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "tola.h"
#include "tola_test.h"

namespace {

// Global tally that every fake handler writes to; SetUp zeroes it before each case so counts never
// carry over from an earlier case.
struct Calls {
  int by_state[PX_FSM_STATES];
  int hangup;
  bool with_transaction;
} calls;

// Counts under the state the session is in when the handler runs, before any handler changes it,
// so a handler run in state 0 lands in by_state[0]; a non-null transaction or result sets the flag
// that the test expects to stay false.
int count(px_session s, px_xaction x, px_result r) {
  ++calls.by_state[s->state];
  if (x || r) calls.with_transaction = true;
  return s->state;
}
int to(px_session s, int st) {
  s->state = st;
  return st;
}
// Handlers: each counts itself, then stores its next state.
int stay(px_session s, px_xaction x, px_result r) { return count(s, x, r); }
// The comma operator runs count first, while the old state still stands, then returns what to
// stores.
int to_connected(px_session s, px_xaction x, px_result r) { return count(s, x, r), to(s, PX_FSM_CONNECTED); }
int to_initialized(px_session s, px_xaction x, px_result r) { return count(s, x, r), to(s, PX_FSM_INITIALIZED); }
int to_start(px_session s, px_xaction x, px_result r) { return count(s, x, r), to(s, PX_FSM_UNINITIALIZED); }
int to_error(px_session s, px_xaction x, px_result r) { return count(s, x, r), to(s, PX_FSM_ERROR); }
int to_nowhere(px_session s, px_xaction x, px_result r) { return count(s, x, r), to(s, 99); }
// Counted apart from the state handlers; the cases that hang up all expect state 0 afterwards.
int hangup(px_session s, px_xaction, px_result) {
  ++calls.hangup;
  return to(s, PX_FSM_UNINITIALIZED);
}

// f0 and f1 replace the handlers of states 0 and 1; stop sets px_engine_stop before the call; the
// three counts are checked against by_state[0], by_state[1] and hangup.
struct Case {
  const char *name;
  int start;
  px_fsm_handler f0, f1;  // start and connect handlers
  bool stop;
  int result;
  int state_after;
  int start_calls, connect_calls, hangups;
};

// Trace of "redials": f0 moves to INITIALIZED, f1 moves back to UNINITIALIZED, so each runs
// PX_DRIVER_MAX_CALLS times, then connect gives up with -1 and one hangup.
const Case kCases[] = {
    {"dials", 0, to_initialized, to_connected, false, 0, PX_FSM_CONNECTED, 1, 1, 0},
    {"connected already", PX_FSM_CONNECTED, to_initialized, to_connected, false, 0, PX_FSM_CONNECTED, 0, 0, 0},
    // A line still up after an exchange: its handlers want a transaction.
    {"online done", PX_FSM_ONLINEDONE, to_initialized, to_connected, false, 0, PX_FSM_ONLINEDONE, 0, 0, 0},
    {"offline done", PX_FSM_OFFLINEDONE, to_initialized, to_connected, false, 0, PX_FSM_OFFLINEDONE, 0, 0, 0},
    {"error", PX_FSM_ERROR, to_initialized, to_connected, false, -1, 0, 0, 0, 1},
    {"dial fails", 0, to_initialized, to_error, false, -1, 0, 1, 1, 1},
    // No line free: the start handler keeps state 0; a stop ends the wait.
    {"waits for a line, stop", 0, stay, to_connected, true, -1, 0, 1, 0, 1},
    // A host that hangs up every call: a bounded number of calls.
    {"redials", 0, to_initialized, to_start, false, -1, 0, PX_DRIVER_MAX_CALLS, PX_DRIVER_MAX_CALLS, 1},
    {"no handler", 0, to_initialized, nullptr, false, -1, 0, 1, 0, 1},
    {"no such state", 0, to_initialized, to_nowhere, false, -1, 0, 1, 1, 1},
};

// Failing cases print by name instead of as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class PxFsmConnect : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The configuration must be on disk before px_sinit reads it.
    cfg.write();
    sess = px_sinit(cfg.name().c_str());
    ASSERT_NE(sess, nullptr) << px_initerror;
    sess->prophase = PX_PHASE_DAEMON;
    calls = {};
    // Every other state gets a counting handler, so any call there shows up as a nonzero count.
    for (int st = 2; st < PX_FSM_STATES; ++st) sess->fsm.f[st] = stay;
    sess->fsm.hangup = hangup;
  }
  void TearDown() override {
    // The stop flag is global; left set by a "stop" case, it would halt later tests.
    px_engine_stop = 0;
    px_done(sess);
  }
  tola_test::ConfigDir cfg;
  px_session sess = nullptr;
};

TEST_P(PxFsmConnect, Runs) {
  const Case &c = GetParam();
  sess->fsm.f[0] = c.f0;
  sess->fsm.f[1] = c.f1;
  sess->state = c.start;
  px_engine_stop = c.stop ? 1 : 0;
  tola_test::LogCapture log;
  EXPECT_EQ(px_fsm_connect(sess), c.result);
  EXPECT_EQ(sess->state, c.state_after);
  EXPECT_EQ(calls.by_state[0], c.start_calls);
  EXPECT_EQ(calls.by_state[1], c.connect_calls);
  EXPECT_EQ(calls.hangup, c.hangups);
  for (int st = 2; st < PX_FSM_STATES; ++st) EXPECT_EQ(calls.by_state[st], 0) << "state " << st;
  EXPECT_FALSE(calls.with_transaction);
  // The "unable to connect" log line is expected exactly when the result is nonzero.
  EXPECT_EQ(log.contains("unable to connect"), c.result != 0) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, PxFsmConnect, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case> &i) {
  std::string n = i.param.name;
  // Test names allow only letters, digits and underscores, so "connected already" becomes
  // "connected_already".
  for (char &ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// With the real handlers from px_sinit, connect should reach CONNECTED and leave a status line
// beside the data directory.
TEST(PxFsmConnectDemo, ReportsEachStepAndConnects) {
  tola_test::ConfigDir cfg;
  cfg.write();
  px_session sess = px_sinit(cfg.name().c_str());
  ASSERT_NE(sess, nullptr) << px_initerror;
  sess->prophase = PX_PHASE_DAEMON;
  EXPECT_EQ(px_fsm_connect(sess), 0);
  EXPECT_EQ(sess->state, PX_FSM_CONNECTED);
  std::string line = tola_test::read_file(cfg.datadir() + ".dstat");
  // rfind at position 0 returns 0 only when the line starts with this prefix.
  EXPECT_EQ(line.rfind("task {Uninitialized.} current {none} time {", 0), 0u) << line;
  EXPECT_EQ(px_fsm_connect(nullptr), -1);
  px_done(sess);
}

}  // namespace

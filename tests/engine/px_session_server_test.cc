// The state-machine driver: scripted handlers, status reports, failures and bounds.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "px_engine.h"
#include "px_session_server.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using tola_test::ConfigDir;
using tola_test::LogCapture;

// What the scripted handlers do and saw.
struct Script {
  // next[state] is the state a handler in that state stores; -1: none.
  int next[PX_FSM_STATES];
  // States are pushed before the handler moves on, so the list shows the states in which the
  // handlers were called.
  std::vector<int> called;          // state of each handler call
  std::vector<std::string> reports; // the report file's task and current at each call
  // Counts calls of the hangup handler below. The bound cases only need it to be at least 1 after
  // a failed exchange.
  int hangups = 0;
  // Only the first test sets this, so the other tests never call px_getreport from inside a
  // handler.
  bool read_reports = false;
};
// The handlers are plain function pointers with no context argument, so they reach the fixture's
// Script through this global. SetUp sets it and TearDown clears it.
Script *script = nullptr;

// "task {T} current {C}" of a report line.
std::string task_and_current(const std::string &line) {
  // Cutting the line at " time {" drops the clock from the report, so the reports can be compared
  // exactly. A line without that part is kept whole.
  size_t t = line.find(" time {");
  return t == std::string::npos ? line : line.substr(0, t);
}

// Stores the scripted state and, to show that the driver ignores it, always returns 7.
int scripted(px_session s, px_xaction, px_result) {
  script->called.push_back(s->state);
  if (script->read_reports) {
    // When px_getreport fails, an empty string is pushed, so reports stays the same length as
    // called.
    script->reports.push_back(px_getreport(s, PX_REPORT_SERVER) == 0 ? task_and_current(px_textvalue(s)) : "");
  }
  // A state the test never scripted stores -1, because SetUp fills next with -1.
  s->state = script->next[s->state];
  return PX_FSM_ONLINEDONE;
}

// The hangup handler resets the session to state 0, the state the failure tests expect after an
// exchange gives no result.
int hangup(px_session s, px_xaction, px_result) {
  ++script->hangups;
  s->state = PX_FSM_UNINITIALIZED;
  return PX_FSM_UNINITIALIZED;
}

class Driver : public testing::Test {
 protected:
  void SetUp() override {
    cfg.write();
    s = static_cast<px_session>(px_init(cfg.name().c_str()));
    ASSERT_NE(s, nullptr) << px_initerror;
    // The daemon phase is what makes the driver write status reports. LibraryProgramsWriteNoReport
    // shows that the library phase writes none.
    s->prophase = PX_PHASE_DAEMON;
    for (int &n : sc.next) n = -1;
    for (auto &f : s->fsm.f) f = scripted;
    s->fsm.hangup = hangup;
    script = &sc;
    x = tola_test::card_xaction("INV1001");
  }
  void TearDown() override {
    // The stop flag is global, so a bound case that set it must not leave it set for the next
    // test.
    px_engine_stop = 0;
    script = nullptr;
    px_done(s);
  }
  // Runs one exchange; true when a result came back.
  bool run() {
    // The result is destroyed at once. Only whether it was null is kept.
    px_result r = px_session_transact(s, &x);
    px_result_destroy(r);
    return r != nullptr;
  }
  void go(std::initializer_list<std::pair<int, int>> moves) {
    // A later pair with the same from state overrides an earlier one.
    for (auto [from, to] : moves) sc.next[from] = to;
  }
  ConfigDir cfg;
  px_session s = nullptr;
  Script sc;
  px_xaction_rec x;
};

TEST_F(Driver, ReportsEveryStateWithTheInvoice) {
  // Path 0→1→2→3→11→5→7. The six reports cover states 0, 1, 2, 3, 11 and 5 but not 7: storing
  // state 7 ends the exchange before that state's handler runs.
  go({{0, 1}, {1, 2}, {2, 3}, {3, 11}, {11, 5}, {5, 7}, {7, 7}});
  sc.read_reports = true;
  // The count is preset to 2 so the test can show that a completed exchange sets it back to 0.
  s->dialattempts = 2;
  ASSERT_TRUE(run());
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  EXPECT_EQ(s->dialattempts, 0);
  const std::vector<std::string> want = {
      "task {Uninitialized.} current {INV1001X}",       "task {Initialized, not connected.} current {INV1001X}",
      "task {Connected.} current {INV1001X}",           "task {Ready to send online.} current {INV1001X}",
      "task {Awaiting ACK online.} current {INV1001X}", "task {Ready to receive online.} current {INV1001X}"};
  EXPECT_EQ(sc.reports, want);

  // The next exchange goes on on the same call, from state 7.
  sc.reports.clear();
  sc.called.clear();
  // The session is still in state 7, so only the state-7 handler runs. It stores 7 again, which
  // ends the exchange with a result and no hang-up.
  ASSERT_TRUE(run());
  EXPECT_EQ(sc.called, std::vector<int>{7});
  EXPECT_EQ(sc.reports, std::vector<std::string>{"task {Online done.} current {INV1001X}"});
  EXPECT_EQ(sc.hangups, 0);
}

TEST_F(Driver, LibraryProgramsWriteNoReport) {
  s->prophase = PX_PHASE_LIBRARY;
  // State 8 is offline done. This exchange ends there without reporting anywhere.
  go({{0, 2}, {2, 8}});
  ASSERT_TRUE(run());
  EXPECT_EQ(s->state, PX_FSM_OFFLINEDONE);
  // A nonzero return from access means the report file does not exist.
  EXPECT_NE(access((cfg.datadir() + ".dstat").c_str(), F_OK), 0);
  EXPECT_NE(access((cfg.datadir() + ".ustat").c_str(), F_OK), 0);
}

TEST_F(Driver, ErrorStateHangsUpOnceAndGivesNoResult) {
  // Storing state 10 mid-exchange hangs up without calling the state-10 handler, since called
  // stays {0, 2}.
  go({{0, 2}, {2, 10}});
  LogCapture log;
  EXPECT_FALSE(run());
  EXPECT_EQ(sc.hangups, 1);
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
  EXPECT_EQ(sc.called, (std::vector<int>{0, 2}));
  EXPECT_TRUE(log.contains("Fatal error: protocol error")) << log.dump();
}

TEST_F(Driver, ExchangeBeginningInTheErrorStateRunsTheErrorHandlerOnce) {
  // This puts back the real error handler over the scripted one, so the exchange starts with it.
  s->fsm.f[PX_FSM_ERROR] = px_fsm_error;
  s->state = PX_FSM_ERROR;
  go({{0, 2}, {2, 7}});
  LogCapture log;
  EXPECT_FALSE(run());
  EXPECT_TRUE(sc.called.empty());  // no redial after the error handler's hang-up
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
  EXPECT_TRUE(log.contains("NonFatal error: FSM Error: ptype: 3, type: 2, code: 3")) << log.dump();
  EXPECT_TRUE(log.contains("protocol error")) << log.dump();
}

TEST_F(Driver, HangUpAndStateZeroRedialsAndSendsAgain) {
  // The host hangs up once (2 -> 0); the second call completes.
  int connects = 0;
  static int *counter;
  counter = &connects;
  // The lambdas capture nothing so they convert to handler pointers, which is why the count goes
  // through the static counter. Trace: connects becomes 1, state 2 goes back to 0, the redial
  // makes connects 2, then state 2 stores 7.
  s->fsm.f[PX_FSM_UNINITIALIZED] = [](px_session ss, px_xaction, px_result) {
    ++*counter;
    ss->state = PX_FSM_CONNECTED;
    return 0;
  };
  s->fsm.f[PX_FSM_CONNECTED] = [](px_session ss, px_xaction, px_result) {
    ss->state = *counter == 1 ? PX_FSM_UNINITIALIZED : PX_FSM_ONLINEDONE;
    return 0;
  };
  EXPECT_TRUE(run());
  EXPECT_EQ(connects, 2);
}

struct BoundCase {
  const char *what;
  std::vector<std::pair<int, int>> moves;
  bool stop;
  bool ok;
  const char *log;
  int start_calls;  // calls of the state-0 handler
  // This names a state whose table entry is set to null. -1 leaves the table as it is.
  int no_handler = -1;
};
void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.what; }

class DriverBounds : public Driver, public testing::WithParamInterface<BoundCase> {};

TEST_P(DriverBounds, Ends) {
  const BoundCase &c = GetParam();
  s->prophase = PX_PHASE_LIBRARY;  // ten thousand status reports prove nothing here
  for (auto [from, to] : c.moves) sc.next[from] = to;
  if (c.no_handler >= 0) s->fsm.f[c.no_handler] = nullptr;
  px_engine_stop = c.stop ? 1 : 0;
  LogCapture log;
  EXPECT_EQ(run(), c.ok) << c.what;
  if (!c.ok) {
    EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED) << c.what;
    EXPECT_GE(sc.hangups, 1) << c.what;
  }
  if (c.log) {
    EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.dump();
  }
  int n = 0;
  for (int st : sc.called) n += st == 0;
  EXPECT_EQ(n, c.start_calls) << c.what;
}

// The state table holds 15 states, so 15 is outside it. A host that always hangs up is given up on
// after 3 dials, and a loop in state 2 ends after 10000 steps. In the last case the stop flag is
// set, yet the exchange never returns to state 0 and still completes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverBounds,
    testing::Values(BoundCase{"a state outside the table", {{0, 15}}, false, false, "state 15", 1},
                    BoundCase{"a negative state", {{0, -3}}, false, false, "state -3", 1},
                    BoundCase{"a state without handler", {{0, 5}}, false, false, "no handler for state 5", 1, 5},
                    BoundCase{"a host that always hangs up", {{0, 2}, {2, 0}}, false, false, "after 3 calls", 3},
                    BoundCase{"a host that never finishes", {{0, 2}, {2, 2}}, false, false, "after 10000 steps", 1},
                    BoundCase{"no free line and a stop request", {{0, 0}}, true, false, "stopped at request", 1},
                    BoundCase{"a stop request during a call", {{0, 2}, {2, 3}, {3, 7}}, true, true, nullptr, 1}),
    [](const testing::TestParamInfo<BoundCase> &i) { return "case" + std::to_string(i.index); });

// The names run from 0 to 14. Entry 4 has no final period.
TEST(DriverNames, FifteenStateTexts) {
  EXPECT_STREQ(px_fsm_name[0], "Uninitialized.");
  EXPECT_STREQ(px_fsm_name[4], "Ready to send offline");
  EXPECT_STREQ(px_fsm_name[10], "Error!");
  EXPECT_STREQ(px_fsm_name[14], "Delaying.");
}

}  // namespace

/*
 * Builds and runs the rows of a dial-up protocol's handler tests. unanswered_flows turns a
 * request, a sample reply, the start of an endless reply and the waits into rows that end without
 * an answer, and with appends a protocol's own rows. run_flow starts a row's host script on the
 * line and runs the exchange. It then checks the bytes written, calls placed, virtual time, result
 * and session state against the row.
 */
#include "tola_flow.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "px_session_server.h"
#include "sim_link.h"
#include "tola_test.h"

namespace tola_test {

void PrintTo(const Flow &f, std::ostream *os) { *os << f.name; }

std::vector<Flow> unanswered_flows(const std::string &request, const std::string &reply, const std::string &endless,
                                   const FlowWaits &waits) {
  // Whole seconds by integer division, for the row names: a wait of 20000 ms gives "20".
  const auto seconds = [](long long ms) { return std::to_string(ms / 1000); };
  // The host's ENQ and the request, then `then`.
  const auto after_request = [request](std::function<void(sim::Link &)> then) {
    // The host opens with ENQ and must receive the request before `then` runs; both are captured
    // by value, so the script outlives this call.
    return [request, then](sim::Link &l) {
      l.send_byte(sim::ENQ);
      l.expect(request);
      then(l);
    };
  };
  std::string six;
  // Six copies are the bytes written when the first send and five resends are each answered with
  // NAK.
  for (int i = 0; i < 6; ++i) six += request;
  return {
      Flow{"no ENQ within " + seconds(waits.enq) + " seconds", [](sim::Link &) {}, "", 1, false, 0, waits.enq},
      Flow{"no answer within " + seconds(waits.answer) + " seconds", after_request([](sim::Link &) {}), request, 1,
           false, 0, waits.answer},
      Flow{seconds(waits.byte) + " seconds of silence inside the reply",
           after_request([reply](sim::Link &l) { l.send(reply.substr(0, 5)); }), request, 1, false, 0, waits.byte},
      Flow{"the LRC never comes", after_request([reply](sim::Link &l) { l.send(reply.substr(0, reply.size() - 1)); }),
           request, 1, false, 0, waits.byte},
      Flow{"a reply that does not end within the buffer",
           after_request([endless](sim::Link &l) { l.send(endless + std::string(1100, 'x')); }), request, 1, false, 0,
           0},
      Flow{"the line drops in the middle of the reply",
           after_request([reply](sim::Link &l) {
             l.send(reply.substr(0, 6));
             l.drop();
           }),
           request, 1, false, 0, 0},
      // A modem back in command mode hands the request back: never the answer.
      Flow{"the line echoes the request and nothing comes from the host",
           after_request([request](sim::Link &l) { l.send(request); }), request, 1, false, 0, waits.byte,
           {"the line echoed the frame just sent"}},
      Flow{"the request is sent again at most five times",
           [request](sim::Link &l) {
             l.send_byte(sim::ENQ);
             for (int i = 0; i < 6; ++i) {
               l.expect(request);
               l.send_byte(sim::NAK);
             }
           },
           six, 1, false, 0, 0},
  };
}

std::vector<Flow> with(std::vector<Flow> rows, std::initializer_list<Flow> more) {
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

void run_flow(const Flow &f, sim::MemLine &line, px_session sess, const std::function<px_result()> &exchange) {
  line.start(f.host);
  if (f.fail_write) line.fail_writes(f.write_code, 1);
  std::optional<LogCapture> log;
  // The capture exists only when the row names log lines, the only case in which the loop at the
  // end dereferences it.
  if (!f.log.empty()) log.emplace();
  px_result r = exchange();
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.line_failures(), "");
  EXPECT_EQ(sim::hex(line.written()), sim::hex(f.written));
  EXPECT_EQ(line.connects(), f.connects);
  if (f.ms >= 0) {
    EXPECT_EQ(line.now_ms(), f.ms);
  }
  if (f.answered) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rcode, f.rcode);
    EXPECT_EQ(r->acode, 0);
    EXPECT_EQ(sess->state, PX_FSM_ONLINEDONE);
    // An answered exchange leaves its last call up, so each earlier call was hung up: one call
    // placed means no hangup.
    EXPECT_EQ(line.hangups(), f.connects - 1);
  } else {
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(sess->state, PX_FSM_UNINITIALIZED);  // hung up
    // Every call placed must have been hung up, possibly more than once, so only a lower bound is
    // checked.
    EXPECT_GE(line.hangups(), f.connects);
  }
  for (const std::string &l : f.log) EXPECT_TRUE(log->contains(l)) << l << "\n" << log->dump();
  px_result_destroy(r);
}

std::string param_name(std::string_view text) {
  std::string n;
  // The cast keeps isalnum defined for bytes above 0x7f; "no ENQ within 20 seconds" becomes
  // "no_ENQ_within_20_seconds".
  for (char c : text) n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

std::string flow_name(const testing::TestParamInfo<Flow> &info) { return param_name(info.param.name); }

}  // namespace tola_test

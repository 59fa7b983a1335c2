// The rows of a dial-up protocol's handler tests: one exchange of the
// session's state handlers against a host script over an in-memory line
// (plugged in as the session's connection), and what came of it.
//
//   class Flows : public MyFixture, public testing::WithParamInterface<tola_test::Flow> {};
//   TEST_P(Flows, Exchange) { tola_test::run_flow(GetParam(), line, s, [&] { return transact(); }); }
//   INSTANTIATE_TEST_SUITE_P(P, Flows, testing::Values(Flow{...}, ...), tola_test::flow_name);
#ifndef TOLA_FLOW_H
#define TOLA_FLOW_H

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "px_session.h"
#include "sim_memline.h"

namespace tola_test {

struct Flow {
  std::string name;
  sim::Script host;
  std::string written;  // every byte the engine wrote
  int connects;         // calls placed
  bool answered;        // a result came back (else: hung up, state 0)
  int rcode;            // the result's response code
  long long ms = -1;    // virtual time the exchange took (-1: not checked)
  std::vector<std::string> log = {};  // lines that must have been logged
  bool fail_write = false;            // the engine's first write (the request) fails:
  int write_code = 0;                 //   with this code, or writes this many bytes
};
void PrintTo(const Flow &f, std::ostream *os);

// Starts the row's host on `line` (plugged into `sess`), runs `exchange`
// and checks the outcome against the row.
void run_flow(const Flow &f, sim::MemLine &line, px_session sess, const std::function<px_result()> &exchange);

// The rows that end an exchange of `request` without an answer, for a
// host that opens the call with ENQ and answers with a framed reply like
// `reply`: no ENQ, no answer, silence inside the reply and before its LRC
// (on the virtual clock: `waits`, in ms), a reply that goes on past the
// buffer (it starts with `endless`), a line dropped in the middle of the
// reply, and the sixth NAK of one request.
struct FlowWaits {
  long long enq, answer, byte;
};
std::vector<Flow> unanswered_flows(const std::string &request, const std::string &reply, const std::string &endless,
                                   const FlowWaits &waits);
// `rows` and then `more`.
std::vector<Flow> with(std::vector<Flow> rows, std::initializer_list<Flow> more);

// A parameter's name for a test: letters and digits kept, the rest '_'.
std::string param_name(std::string_view text);
std::string flow_name(const testing::TestParamInfo<Flow> &info);

}  // namespace tola_test

#endif

// Test support for processors on the ENQ exchange that resends on ENQ
// and ends the call with EOT (px_channel.h, `resends`, `eot_after_last`):
// the table of exchanges every such processor must get right, written for
// its own request frame and replies, and the check of one exchange over an
// in-memory line with a virtual clock.
//
//   INSTANTIATE_TEST_SUITE_P(Swach, Flows, testing::ValuesIn(tola_test::dialogue_flows(frames)),
//                            tola_test::flow_name);
//   TEST_P(Flows, Exchange) { tola_test::run_flow(GetParam(), line, s, [&] { return transact(); }); }
#ifndef TOLA_DIALOGUE_H
#define TOLA_DIALOGUE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "px_session.h"
#include "sim_link.h"
#include "sim_memline.h"
#include "tola_flow.h"
#include "tola_line_session.h"
#include "tola_test.h"

namespace tola_test {

// A row of the table: the host, the bytes written, the calls, the answer,
// the virtual time, the log lines, and a failing write of the request.
using DialogueFlow = Flow;

struct DialogueFrames {
  std::string name;      // the processor's prefix in log lines ("swach")
  std::string request;   // the request frame of the exchange
  std::string accepted;  // the body of a reply with response code 0
  std::string refused;   // the body of a reply with response code `refused_rcode`
  int refused_rcode;
  std::string refused_text;  // the text that reply leaves in the result
};

// The fixture of handler tests: an engine session of `protocol` (with the
// settings the test added to cfg before SetUp) whose calls plug in `line`.
class DialogueTest : public LineSession {
 protected:
  explicit DialogueTest(const std::string &protocol) : LineSession(protocol) {}
  // One exchange of `x` (its `multi` as given).
  px_result transact(px_xaction_rec x, int multi) {
    x.multi = multi;
    return LineSession::transact(x);
  }
};

// The exchanges: answers, resends (host NAK, ENQ, bad LRC), EOT and a new
// call, silence and time-outs on the virtual clock, a reply cut short, too
// long or dropped, read errors, unexpected bytes, and the resend and call
// bounds.
std::vector<DialogueFlow> dialogue_flows(const DialogueFrames &f);

// Each row runs through run_flow (tola_flow.h).

// Two transactions on one call: `first` (sent marked `multi`) is accepted
// with f.accepted, then `second_request` goes out at once after the ACK,
// without an ENQ, is refused with f.refused, and only then comes EOT.
void check_two_on_one_call(const DialogueFrames &f, const std::string &second_request, sim::MemLine &line,
                           px_session s, const std::function<px_result()> &first,
                           const std::function<px_result()> &second);

// An exchange without a transaction fails, logged.
void check_no_transaction(sim::MemLine &line, px_session s);

}  // namespace tola_test

#endif

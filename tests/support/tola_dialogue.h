// Test support for processors on the shared ENQ dialogue (px_dialogue.h):
// the table of exchanges every such processor must get right, written for
// its own request frame and replies, and the check of one exchange over an
// in-memory line with a virtual clock.
//
//   INSTANTIATE_TEST_SUITE_P(Swach, Flows, testing::ValuesIn(tola_test::dialogue_flows(frames)),
//                            tola_test::flow_name);
//   TEST_P(Flows, Exchange) { tola_test::check_flow(GetParam(), line, s, [&] { return transact(); }, ...); }
#ifndef TOLA_DIALOGUE_H
#define TOLA_DIALOGUE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "px_session.h"
#include "sim_link.h"
#include "sim_memline.h"
#include "tola_test.h"

namespace tola_test {

struct DialogueFlow {
  std::string name;
  sim::Script host;
  std::string written;  // every byte the engine wrote
  int connects;         // calls placed
  bool answered;        // the exchange brought a result
  int rcode;            // its response code
  long long ms = -1;    // the virtual time at its end, where it matters
  std::vector<std::string> log = {};  // lines that must have been logged
  bool fail_write = false;            // the engine's first write (the request) fails:
  int write_code = 0;                 //   with this code, or writes this many bytes
};
void PrintTo(const DialogueFlow &f, std::ostream *os);
// The flow's name as a test name.
std::string flow_name(const testing::TestParamInfo<DialogueFlow> &i);

struct DialogueFrames {
  std::string name;      // the processor's prefix in log lines ("swach")
  std::string request;   // the request frame of the exchange
  std::string accepted;  // the body of a reply with response code 0
  std::string refused;   // the body of a reply with response code `refused_rcode`
  int refused_rcode;
  std::string refused_text;  // the text that reply leaves in the result
};

// The connection of handler tests: "dialling" plugs the in-memory line in,
// hanging up unplugs it (the line itself stays for the next call).  One at
// a time: it installs itself as the session's start and hang-up handlers.
class StubCall {
 public:
  StubCall(px_session s, sim::MemLine *line);
  ~StubCall();
  StubCall(const StubCall &) = delete;
  StubCall &operator=(const StubCall &) = delete;
  void use(sim::MemLine *line) { line_ = line; }
  int connects = 0, hangups = 0;

 private:
  static int connect(px_session s, px_xaction x, px_result r);
  static int hangup(px_session s, px_xaction x, px_result r);
  static StubCall *current_;
  sim::MemLine *line_;
};

// The fixture of handler tests: an engine session of `protocol` (with the
// settings the test added to cfg before SetUp) whose calls are StubCalls
// on `line`.
class DialogueTest : public testing::Test {
 protected:
  explicit DialogueTest(const std::string &protocol) : cfg(protocol) {}
  void SetUp() override;
  void TearDown() override;
  // One exchange of `x` (its `multi` as given).
  px_result transact(px_xaction_rec x, int multi);

  ConfigDir cfg;
  px_session s = nullptr;
  sim::MemLine line;
  std::unique_ptr<StubCall> call;
};

// The exchanges: answers, resends (host NAK, ENQ, bad LRC), EOT and a new
// call, silence and time-outs on the virtual clock, a reply cut short, too
// long or dropped, read errors, unexpected bytes, and the resend and call
// bounds.
std::vector<DialogueFlow> dialogue_flows(const DialogueFrames &f);

// Runs `f.host` on `line`, then `transact` (one exchange over that line,
// through `call`), and checks what the
// flow says: the bytes written, the calls, the answer or the hang-up, the
// virtual time and the log.
void check_flow(const DialogueFlow &f, sim::MemLine &line, px_session s, const std::function<px_result()> &transact,
                const StubCall &call);

// Two transactions on one call: `first` (sent marked `multi`) is accepted
// with f.accepted, then `second_request` goes out at once after the ACK,
// without an ENQ, is refused with f.refused, and only then comes EOT.
void check_two_on_one_call(const DialogueFrames &f, const std::string &second_request, sim::MemLine &line,
                           px_session s, const StubCall &call, const std::function<px_result()> &first,
                           const std::function<px_result()> &second);

// An exchange without a transaction fails, logged.
void check_no_transaction(sim::MemLine &line, px_session s);

}  // namespace tola_test

#endif

// The exchanges that every protocol on the ENQ exchange of the kit
// (engine/px_channel.h) goes through, as a table of scripted hosts and
// what the engine must write and end with: approval, decline, noise, the
// host's NAK, a bad LRC, EOT, silence, a host that stops in its reply, a
// dropped line, read errors, an endless reply.  A protocol's handler test
// runs them with its own golden request and reply texts over an in-memory
// line with a virtual clock:
//
//   class Flows : public Handlers, public testing::WithParamInterface<tola_test::EnqFlow> {};
//   TEST_P(Flows, Exchange) { tola_test::run_enq_flow(GetParam(), s, line, x); }
//   INSTANTIATE_TEST_SUITE_P(Scan, Flows,
//       testing::ValuesIn(tola_test::enq_flows("scan", kRequest, "APPROVED 1", "DECLINED")),
//       tola_test::enq_flow_name);
#ifndef TOLA_ENQ_FLOWS_H
#define TOLA_ENQ_FLOWS_H

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "px_session.h"
#include "sim_link.h"
#include "sim_memline.h"
#include "tola_line_session.h"
#include "tola_test.h"

namespace tola_test {

// A session of the processor `protocol` (MerchantNo `merchant`) whose
// connection is the in-memory `line`.
class EnqHandlers : public LineSession {
 protected:
  EnqHandlers(const std::string &protocol, const std::string &merchant) : LineSession(protocol) {
    cfg.set("MerchantNo", merchant);
  }
};

struct EnqFlow {
  std::string name;
  sim::Script host;
  std::string written;  // every byte the engine wrote
  int connects;         // calls placed
  int rcode;            // the answer's rcode; -1: the exchange fails
  long long ms;         // virtual time at the end; -1: not checked
  std::string log;      // text a log line must hold; "" none
};
void PrintTo(const EnqFlow &f, std::ostream *os);
std::string enq_flow_name(const testing::TestParamInfo<EnqFlow> &i);

// The flows for a protocol whose log texts begin with `name` ("scan"),
// sending `request` for the transaction under test; `approve` and
// `decline` are reply texts it decodes so.  Its waits: 20 s for the ENQ
// and for the answer, 30 s for each byte of the reply; its replies end
// within 1024 bytes.
std::vector<EnqFlow> enq_flows(const std::string &name, const std::string &request, const std::string &approve,
                               const std::string &decline);

// Runs `f` with the transaction `x` on the session `s`, whose connection
// is `line` (plugged in), and checks what the flow expects.
void run_enq_flow(const EnqFlow &f, px_session s, sim::MemLine &line, px_xaction_rec x);

}  // namespace tola_test

#endif

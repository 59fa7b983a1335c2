// sim_dialdemo: the dialdemo processor's host, as a script that runs on any
// simulated line (sim::MemLine, sim::Modem, sim::TcpHost).  Every
// processor's host script follows this pattern: a parser and builders of
// the messages written from the message layouts (never by the engine's own
// encoder), a per-request decision with the faults the host can inject,
// and a shared log of what arrived.
//
//   auto log = std::make_shared<sim::dialdemo::Log>();
//   sim::TcpHost host(sim::dialdemo::host(
//       [](const sim::dialdemo::Request &q, int call) {
//         sim::dialdemo::Answer a;                  // "0", "APPROVED", "123456"
//         if (q.card == "4111111111111112") a = {sim::dialdemo::Fault::none, "5", "DECLINED", ""};
//         return a;
//       }, log), sim::Parity::even7);
//
// The dialogue and its faults are sim_enq's.
#ifndef SIM_DIALDEMO_H
#define SIM_DIALDEMO_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_enq.h"
#include "sim_link.h"

namespace sim::dialdemo {

struct Request {
  char kind = 0;  // '1' authorization and others, '2' reversal, '3' sale, '4' return
  std::string amount, card, expiry, approval;
  bool has_approval = false;
  std::string frame;  // as received, STX through LRC
};

// A request frame built from the layout: STX '@' kind, FS 'A' amount,
// FS 'B' card, FS 'C' expiry, [FS 'D' approval], ETX, LRC.
std::string request(char kind, std::string_view amount, std::string_view card, std::string_view expiry,
                    std::string_view approval = "");
// A reply body: '@' code, FS 'A' text, FS 'B' approval (no STX/ETX/LRC).
std::string reply_body(std::string_view code, std::string_view text, std::string_view approval);
// Parses a request frame; throws Failure when it is malformed or its LRC is wrong.
Request parse(std::string_view frame);

using Fault = sim::Fault;  // none, acks, bad_lrc, nak, enq, eot, silent, drop

struct Answer {
  Fault fault = Fault::none;
  std::string code = "0";
  std::string text = "APPROVED";
  std::string approval = "123456";
};

using Decide = std::function<Answer(const Request &, int call)>;

// What the host received, call by call (sim_link.h).
using Log = HostLog<Request>;

// The host script.  Without `decide` every request is approved.
Script host(Decide decide = nullptr, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::dialdemo

#endif

// sim_scan: the SCAN check service's host, as a script that runs on any
// simulated line (sim::MemLine, sim::Modem, sim::TcpHost).  Requests are
// parsed by their layout and refused (the script fails) when they break
// it; replies are free text.
//
//   auto log = std::make_shared<sim::scan::Log>();
//   sim::TcpHost host(sim::scan::host(
//       [](const sim::scan::Request &q, int call) {
//         sim::enq::Answer a;                         // "APPROVED 123456"
//         if (q.account == "999") a.text = "DECLINED";
//         return a;
//       }, log), sim::Parity::even7);
//
// Per call the host sends ENQ, then answers each request.  After a reply
// an ACK ends the call; the STX of another request stands for the ACK and
// is answered in turn.
#ifndef SIM_SCAN_H
#define SIM_SCAN_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sim_enq.h"
#include "sim_link.h"

namespace sim::scan {

struct Request {
  std::string merchant;                     // 1 to 8 characters
  std::string routing, account, checknum;   // the MICR field: '[' routing 'T' account 'A' check number
  bool has_licence = false;
  std::string licence, state;               // licence number, state code (two digits)
  std::string amount;                       // dollars with two decimals
  std::string frame;                        // as received, STX through LRC
};

// A request frame built from the layout: STX, merchant, FS, '[' routing
// 'T' account 'A' check number, FS, [licence, FS, state, FS,] amount, ETX,
// LRC (`frame` and, without a licence, `licence` and `state` unused).
std::string request(const Request &q);
// Parses a request frame; throws Failure when it breaks the layout or its
// LRC is wrong.
Request parse(std::string_view frame);

using Log = enq::Log<Request>;
using Decide = std::function<enq::Answer(const Request &, int call)>;

// The host script.  Without `decide` every check is approved.
Script host(Decide decide = nullptr, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::scan

#endif

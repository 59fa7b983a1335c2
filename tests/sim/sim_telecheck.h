// sim_telecheck: the TeleCheck check service's host, as a script that runs
// on any simulated line (sim::MemLine, sim::Modem, sim::TcpHost).
// Requests are parsed by their layout and refused (the script fails) when
// they break it; replies are free text.
//
//   auto log = std::make_shared<sim::telecheck::Log>();
//   sim::Modem modem(sim::telecheck::host(
//       [](const sim::telecheck::Request &q, int call) {
//         sim::enq::Answer a;                         // "APPROVED 123456"
//         if (q.checknum == "999") a.text = "CALL CENTER";
//         return a;
//       }, log));
//
// Per call the host sends ENQ, then answers each request and expects its
// ACK; the request's 'R' field says whether another request follows on
// the call ('B') or the call ends ('@').
#ifndef SIM_TELECHECK_H
#define SIM_TELECHECK_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sim_enq.h"
#include "sim_link.h"

namespace sim::telecheck {

struct Request {
  std::string merchant;  // after "B-"
  bool more = false;     // 'R' 'B': another request follows on this call
  std::string checknum;  // tag '7'
  bool has_micr = false;
  std::string routing, account;  // tag '1', run together (9 + the rest); tag '2' is "18"
  bool has_licence = false;
  std::string licence, state;  // tags '1' '2', or '3' '4' after the MICR data
  std::string amount;          // tag '0', dollars with two decimals
  std::string frame;           // as received, STX through LRC
};

// A request frame built from the layout (`frame` unused).
std::string request(const Request &q);
// Parses a request frame; throws Failure when it breaks the layout (tags
// out of order, a '*' left in the licence, ...) or its LRC is wrong.
Request parse(std::string_view frame);

using Log = enq::Log<Request>;
using Decide = std::function<enq::Answer(const Request &, int call)>;

// The host script.  Without `decide` every check is approved.
Script host(Decide decide = nullptr, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::telecheck

#endif

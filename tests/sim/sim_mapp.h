// sim_mapp: the MAPP processor's host, as a script that runs on any
// simulated line (sim::MemLine, sim::Modem, sim::TcpHost), after the
// pattern of sim_dialdemo.  Requests are parsed by the message layout (a
// request that breaks it fails the script); replies are free text.
//
//   auto log = std::make_shared<sim::mapp::Log>();
//   sim::Modem modem(sim::mapp::host(
//       [](const sim::mapp::Request &q, int call) {
//         sim::mapp::Answer a;                       // "APPROVAL 123456"
//         if (q.account == "4012888888881881") a.text = "DECLINED";
//         return a;
//       }, log));
//
// Per call the host sends ENQ, then answers each request.  After a reply
// it takes either ACK (the engine ends the exchange; the call ends when it
// hangs up) or, without an ACK, the STX of the next request of the call.
#ifndef SIM_MAPP_H
#define SIM_MAPP_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim::mapp {

struct Request {
  std::string merchant;
  char entry = 0;       // '&' track 1, '%' track 2, '$' keyed
  std::string code;     // "08", "V9", "60", "V6", "30", "V8"
  bool force = false;   // 'F' before the account
  std::string account;  // the track, or the card number
  std::string expiry;   // keyed only: MMYY
  std::string amount;   // cents
  std::vector<std::string> tail;  // the code's fields after the amount
  std::string frame;    // as received, STX through LRC
};

// Parses a request frame; throws Failure when it breaks the layout or its
// LRC is wrong.
Request parse(std::string_view frame);

using Fault = sim::Fault;  // none, nak, bad_lrc, eot (then silence), silent, drop

struct Answer {
  Fault fault = Fault::none;
  std::string text = "APPROVAL 123456";
};

using Decide = std::function<Answer(const Request &, int call)>;

// What the host received, call by call (sim_link.h).
using Log = HostLog<Request>;

// The host script.  Without `decide` every request is approved.
Script host(Decide decide = nullptr, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::mapp

#endif

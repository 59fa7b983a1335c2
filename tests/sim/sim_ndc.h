// sim_ndc: the NDC processor's host, as a script that runs on any
// simulated line (sim::MemLine, sim::Modem, sim::TcpHost), after the
// pattern of sim_dialdemo.  Requests are parsed by the message layout (a
// request that breaks it fails the script); replies are built from the
// layout of the long or the short form.
//
//   auto log = std::make_shared<sim::ndc::Log>();
//   sim::Modem modem(sim::ndc::host(
//       [](const sim::ndc::Request &q, int call) {
//         sim::ndc::Answer a;                        // approved, code "000"
//         if (q.account == "4012888888881881") a.code = "051";
//         return a;
//       }, log));
//
// Per request the host sends ENQ, takes the request, replies and expects
// ACK; then it sends ENQ for the next request when the request said more
// follows, else EOT, and the call ends.
#ifndef SIM_NDC_H
#define SIM_NDC_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim::ndc {

struct Request {
  std::string invoice;
  std::string merchant;  // bank id and merchant number
  std::string code;      // "14", "38", "18", "20"
  char force = 0;        // '5' or '0'
  char more = 0;         // '1': another request follows on this call
  std::string poscond;   // 12 characters
  std::string account;   // the track, or the card number
  std::string expiry;    // keyed only: YYMM
  std::string amount, tax;
  std::vector<std::string> tail;  // the operation's fields after the tax
  std::string frame;              // as received, STX through LRC
};

// Parses a request frame; throws Failure when it breaks the layout or its
// LRC is wrong.
Request parse(std::string_view frame);

enum class Form { long_form, short_form };

using Fault = sim::Fault;

struct Answer {
  // none, nak, bad_lrc, eot (the engine calls again), eot_after (EOT in place
  // of the ENQ for the next request), silent, drop
  Fault fault = Fault::none;
  Form form = Form::long_form;
  std::string text = "APPROVED";
  std::string datestamp = "121430250101";
  std::string code = "000";  // the approval code after the date stamp
  std::string batch = "12", item = "3";
  std::string avs = "Y", approval = "654321", cookie = "REF0001", cvv2 = "M";
};

// A reply body (no STX/ETX/LRC) built from the layout of its form.
std::string reply_body(const Answer &a);

using Decide = std::function<Answer(const Request &, int call)>;

// What the host received, call by call (sim_link.h).
using Log = HostLog<Request>;

// The host script.  Without `decide` every request is approved.
Script host(Decide decide = nullptr, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::ndc

#endif

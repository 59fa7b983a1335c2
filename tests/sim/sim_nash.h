// sim_nash: the Envoy ("Nashville") host, as a script that runs on any
// simulated line (sim::MemLine, sim::Modem), after the pattern of
// sim_dialdemo.  Requests are parsed by the message layouts (a request
// that breaks them fails the script); replies are built from them.
//
//   auto log = std::make_shared<sim::nash::Log>();
//   sim::Modem modem(sim::nash::host(
//       [](const sim::nash::Request &q, int call) {
//         sim::nash::Answer a = sim::nash::answer(q);   // approve, accept
//         if (q.card == "4012888888881881") a.reply = sim::nash::code("05");
//         return a;
//       }, log));
//
// Per call the host sends ENQ once, then answers each request.  After a
// reply with code "00" it takes the engine's ACK; after any other it takes
// none.  Then either the next request of the call follows or the engine
// hangs up.
#ifndef SIM_NASH_H
#define SIM_NASH_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim::nash {

inline constexpr unsigned char ESC = 0x1B;

struct Request {
  std::string merchant, terminal;  // 11 characters each (or longer, whole)
  std::string kind;                // "954", "566", "960", "966", "968"
  // Authorization and detail.
  std::string account;             // card number, or the track
  std::string expiry;              // keyed authorization: MMYY
  std::string card;                // the card number (the account, or the track's)
  std::string amount;              // "%07d"
  std::string entry;               // entry mode, type, '4', capability
  std::string avs;                 // authorization: the 39-character AVS block
  bool purchase = false;           // authorization: ESC "001" '1' ESC
  // Batch open.
  std::string serial;              // "%011ld"
  // Detail.
  std::string batch, comment, sale_or_return, monthday, record, approval;
  std::string purchase_block, reference, valcode;
  // Close.
  std::string when, sales, saletotal, returns, returntotal;
  std::string frame;               // as received, STX through LRC
};

// Parses a request frame; throws Failure when it breaks the layout or its
// LRC is wrong.
Request parse(std::string_view frame);

// Reply bodies (no STX, ETX, LRC): three leading bytes, the code, the rest.
std::string code(std::string_view rc, std::string_view rest = "");
std::string approval(std::string_view appr, std::string_view ref = "", std::string_view avs = "");
std::string opened(std::string_view batch, std::string_view primary = "", std::string_view secondary = "");
std::string closed(char c = 'C');

using Fault = sim::Fault;  // none, acks, nak, bad_lrc, eot, silent, drop

struct Answer {
  Fault fault = Fault::none;
  std::string reply;
};

// The host's usual answer: authorizations approved ("123456"), a batch
// open given batch 00042 and no dial numbers, details taken, close 'C'.
Answer answer(const Request &q);

using Decide = std::function<Answer(const Request &, int call)>;

// What the host received, call by call (sim_link.h).
using Log = HostLog<Request>;

// The host script.  Without `decide` every request gets answer(q).
Script host(Decide decide = nullptr, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::nash

#endif

// sim_swach: the SWACH processor's host, as a script that runs on any
// simulated line (sim::MemLine, sim::Modem, sim::TcpHost).  Requests are
// parsed by the message layout, CRC-16 and LRC checked here (never by the
// engine's own code), and a request that breaks the layout fails the host.
//
//   auto log = std::make_shared<sim::swach::Log>();
//   sim::TcpHost host(sim::swach::host(
//       [](const sim::swach::Request &q, int call) {
//         sim::swach::Answer a;                     // "0", "ACCEPTED"
//         if (q.account == "99999") a.code = "3", a.text = "NSF";
//         return a;
//       }, log), sim::Parity::even7);
//
// The dialogue and its faults are sim_enq's.
#ifndef SIM_SWACH_H
#define SIM_SWACH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sim_enq.h"

namespace sim::swach {

struct Request {
  std::string code;      // ACH transaction code
  std::string routing;   // 'A'
  std::string account;   // 'B'
  std::string amount;    // 'C', dollars and cents
  std::string merchant;  // 'F' (also the start of 'D')
  std::string seq;       // the six digits that end 'D'
  std::string name;      // 'E'
  std::string taxid;     // 'G'
  std::string frame;     // as received, STX through LRC
};

// CRC-16/ARC (reflected polynomial 0xA001, start 0, no final XOR), bit by
// bit.
uint16_t crc16(std::string_view bytes);

// A request frame built from the layout: STX '@' code, FS 'A' routing,
// FS 'B' account, FS 'C' amount, FS 'D' merchant and seq, FS 'E' name,
// FS 'F' merchant, FS 'G' taxid, FS, 'X' and the CRC as "%08X", ETX, LRC.
std::string request(std::string_view code, std::string_view routing, std::string_view account,
                    std::string_view amount, std::string_view merchant, std::string_view seq, std::string_view name,
                    std::string_view taxid);
// A reply body: '@' code, FS 'A' text (no STX/ETX/LRC).
std::string reply_body(std::string_view code, std::string_view text);
// Parses a request frame; throws Failure when it breaks the layout or its
// CRC or LRC is wrong.
Request parse(std::string_view frame);

struct Answer {
  Fault fault = Fault::none;
  std::string code = "0";
  std::string text = "ACCEPTED";
};

using Decide = std::function<Answer(const Request &, int call)>;
using Log = HostLog<Request>;

// The host script.  Without `decide` every request is accepted.
Script host(Decide decide = nullptr, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::swach

#endif

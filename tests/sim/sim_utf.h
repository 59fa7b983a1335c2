// sim_utf: the UTF (Paymentech) host, as a script that runs on any
// simulated line (sim::MemLine, sim::Modem, sim::TcpHost).  Its parser and
// reply builders are written from the message layouts, never by the
// engine's own encoder; a record that breaks the layouts fails the script.
//
//   auto log = std::make_shared<sim::utf::Log>();
//   sim::utf::Terminal t{"0001", "1234", "T1", 'R'};
//   sim::TcpHost host(sim::utf::host(t, [](const sim::utf::Record &q, int call) {
//     sim::utf::Answer a;                    // approve, ACK batch records
//     if (q.card == "4012888888881881") a.response = 'E';
//     return a;
//   }, log), sim::Parity::even7);
//
// Per call the host sends ENQ and takes records: an online request, the
// open and the close get a reply message (then the engine's ACK and a new
// ENQ); the parameter record and the details get a bare ACK (the next
// record follows at once) unless the answer says reply.  A call ends when
// the engine hangs up.
#ifndef SIM_UTF_H
#define SIM_UTF_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim::utf {

inline constexpr unsigned char RS = 0x1E;

// What the host knows of the merchant: the identifiers that open every
// header record (they are sent one after the other, without separators).
struct Terminal {
  std::string opid, merchant, devid;
  char segment = 'R';  // 'R' retail, 'D' direct marketing, 'E' e-commerce, other
};

enum class Kind { auth, reversal, open, param, sale, refund, close };
const char *kind_name(Kind k);

struct Record {
  Kind kind = Kind::auth;
  std::string frame;  // as received, STX through LRC
  // Header records (online request, open, parameter record).
  char multi = 0;      // '1' last of the call, '2' more follow
  int counter = 0;     // online: transaction counter 1 .. 999
  int batch = 0;       // open, parameter record: batch number
  int items = 0;       // open, parameter record: pending items
  std::string amount;  // "12.34"; open and parameter record "-25.50" when negative
  // Card data.
  std::string entry, track1, track2, card, expiry, approval;
  std::string addr, zip;  // online, when address verification was asked
  bool avs = false;
  char cvv_presence = 0;  // online: '0', '1', '2', '9'; 0 when no CVV2 block
  std::string cvv;
  // Details.
  int item = 0;
  std::string when, cardtype, network;
  char source = 0;
  std::string industry;  // the industry block as sent
};

// Parses a record frame (STX .. ETX LRC); throws Failure when it breaks
// the layouts or its LRC is wrong.
Record parse(std::string_view frame, const Terminal &t);

// Reply bodies (no STX, ETX, LRC) built from the layouts.
struct OnlineReply {
  char response = 'A';
  char avs = 'Y';
  std::string approval = "123456";
  std::string reference = "REF00001";
  std::string text = "APPROVED";
  std::string cardtype = "VI";
  std::string network = "02";
  char source = '5';
  char cvv = 'M';  // 0: no CVV2 field
};
std::string online_reply(const OnlineReply &r);
struct BatchReply {
  char response = 'A';
  std::string approval = "123456";
  std::string text = "BATCH OK";
  std::string date = "0102031405";
};
std::string batch_reply(const BatchReply &r);

// What the host does in place of answering at once (sim_link.h).  A record
// taken by ACK has no reply: `drop` then drops the line at once, and
// `bad_lrc` is refused by the script.
using Fault = sim::Fault;

struct Answer {
  Fault fault = Fault::none;
  bool reply = false;  // a parameter record or detail answered by a reply, not ACK
  char response = 'A';
  std::string approval = "123456";
  std::string text;  // "" : "APPROVED" online, "BATCH OK" in a batch
  char avs = 'Y';
  char cvv = 'M';
};

using Decide = std::function<Answer(const Record &, int call)>;

// What the host received, call by call.
class Log : public HostLog<Record> {
 public:
  // The kinds of the records of one call, in order.
  std::vector<Kind> kinds(int call) const;
};

// The host script.  Without `decide` everything is approved.
Script host(Terminal t, Decide decide = nullptr, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::utf

#endif

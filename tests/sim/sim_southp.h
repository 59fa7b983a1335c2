// sim_southp: the South Platform processor's host, as a script that runs on
// any simulated line (sim::MemLine, sim::Modem, sim::TcpHost).  Messages
// are parsed by the message tables: the header, each field's number, order
// and form, the entry mode against the card data, an upload's records and
// its size; a message that breaks them fails the script.  Replies are built
// from the tables.
//
//   auto log = std::make_shared<sim::southp::Log>();
//   sim::southp::Host h;                     // approves; asks for the items
//   h.answer = [](const sim::southp::Message &m, int call) { ... };
//   sim::TcpHost host(sim::southp::host(merchant, h, log), sim::Parity::even7);
//
// Per call the host sends ENQ, then answers every message.  After a reply
// the engine's next byte is its ACK, or the STX of its next message (no ACK
// when it sends more at once); the host notes which, and for a batch
// checks it: an open accepted on its totals ("0ZC") and a close are
// acknowledged, an open asking for the items ("0ZX") and an upload are not.
// A batch is taken (Log::batches) when its open or its close is answered
// "0ZC"; its close must agree with the items uploaded, whose item numbers
// must differ.
#ifndef SIM_SOUTHP_H
#define SIM_SOUTHP_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim::southp {

inline constexpr unsigned char US = 0x1F;

// The merchant's header fields (MerchantNo, DeviceID).
struct Merchant {
  std::string mercid = "123456", devid = "7890";
};

struct Field {
  std::string number, value;
};
using Fields = std::vector<Field>;

// The value of the first field `number` ("" when missing), and whether
// there is one.
std::string value(const Fields &f, std::string_view number);
bool has(const Fields &f, std::string_view number);
// The numbers of the fields in order, e.g. "02 08 09 14 16 17 18".
std::string numbers(const Fields &f);

struct Message {
  enum Kind { auth, reversal, open, upload, close } kind = auth;
  Fields fields;              // after "00" and "01" (none for an upload)
  std::vector<Fields> items;  // an upload's records
  std::string frame;          // as received, STX through LRC
  std::string get(std::string_view number) const { return value(fields, number); }
};
const char *kind_name(Message::Kind k);

// Parses a frame (STX ... ETX, LRC) by the tables; throws Failure when it
// breaks them.
Message parse(std::string_view frame, const Merchant &m);

// The frame with the values of its date and time fields ("17", "18")
// blanked: what a message sent again must share with the first.
std::string timeless(std::string_view frame);

struct Reply {
  std::string code;         // field 42; "" leaves it out
  std::string authcode;     // 41
  std::string text;         // 43
  std::string avs;          // 45
  std::string flag47;       // 47
  std::string cvv2;         // B4
  std::string header = "";  // 13 bytes after STX; "" gives "NB." and ten of the merchant's
};
// The reply that a message gets unless told otherwise: "0AA" with an
// approval code for an authorization or reversal, "0ZX" for an open (the
// items, please), "0ZC" for an upload and a close.
Reply default_reply(const Message &m);
std::string reply_body(const Reply &r, const Merchant &m);

// What the host does in place of answering at once (sim::Fault): none,
// nak (the engine must send the message again, its date and time fields
// aside), bad_lrc, eot, silent (the host waits for the engine to hang up),
// drop.
using Fault = sim::Fault;

struct Answer {
  Fault fault = Fault::none;
  Reply reply;
};

struct Host {
  // By default: default_reply, no fault.
  std::function<Answer(const Message &, int call)> answer;
};

class Log {
 public:
  struct Entry {
    int call;
    Message msg;
    bool acked = false;  // the engine acknowledged the reply
  };
  struct Batch {
    int call;
    std::vector<Fields> items;  // as uploaded (none when the open was taken)
    std::string totals;         // field 90 of the open
  };
  void add(const Entry &e);
  void acked(int call);  // the last entry of the call
  void accepted(const Batch &b);
  std::vector<Entry> entries() const;
  std::vector<Batch> batches() const;
  // "<call><kind letter>" for every message: "0O0U0C" open, upload, close.
  std::string story() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Batch> batches_;
};

Script host(Merchant m, Host h = {}, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::southp

#endif

// sim_nova: the NOVA processor's host, as a script that runs on any
// simulated line (sim::MemLine, sim::Modem, sim::TcpHost raw).  Requests
// and batch records are parsed by the message layouts, each field checked
// against the merchant and the batch so far; a message that breaks them
// fails the script.  Replies are built from the layouts.
//
//   auto log = std::make_shared<sim::nova::Log>();
//   sim::nova::Host h;                        // approves, accepts batches
//   h.online = [](const sim::nova::Message &q, int call) { ... };
//   sim::Modem modem(sim::nova::host(h, log));              // dial-up
//   sim::TcpHost tcp(sim::nova::host(h, log, true), sim::Parity::raw);
//
// Dial-up: per call the host sends ENQ.  An authorization is answered with
// a reply; after the engine's ACK the host sends ENQ when the request said
// another follows ('#'), else EOT.  Batch header and details are
// acknowledged (ACK, then BEL and ACK in turn); the trailer is answered
// with the batch reply ("GB" unless told otherwise), then EOT.
// TCP/IP: no ENQ, ACK or EOT; header and details are not answered; the
// engine's keepalives are read past.
#ifndef SIM_NOVA_H
#define SIM_NOVA_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim::nova {

inline constexpr unsigned char BEL = 0x07, RS = 0x1E;

// The merchant's fields as the library fills them for a configuration
// that sets only MerchantNo.
struct Merchant {
  std::string bankid = "000000", mercid = "123456789012", industry = "5999";
};

// A request or batch record, field by field (those of its kind).
struct Message {
  std::string kind;   // "02", "03" authorization; "92" header, "94" detail, "96" trailer
  bool more = false;  // an authorization's '#': another follows on the call
  std::string account, amount, invoice, avs;             // authorization
  char type = 0;                                          // detail: '5' sale, '6' return
  std::string when, card, record, approval, reference;    // detail
  char entry = 0, source = 0, avs_result = 0;             // detail
  std::string count, net, sales;                          // header, trailer
  std::string frame;  // as received
};

// Parses a request body against the layouts; throws Failure when it breaks them.
Message parse(std::string_view body, const Merchant &m);

// An authorization's reply.
struct Reply {
  std::string code = "AA", approval = "654321", stamp = "230412153045", text = "APPROVED", reference = "REF0001";
  char source = '5', avs = 'Y';
};
std::string reply_body(const Reply &r);
// The reply to a trailer: past one FS the batch id, past 13 more the code.
std::string batch_reply_body(std::string_view code, std::string_view text);

enum class Fault {
  none,
  nak,        // dial-up: NAK first: the engine must send the very same frame again
  bad_lrc,    // dial-up: the reply with a wrong LRC first: the engine must NAK
  eot,        // dial-up: EOT instead of an answer: the call is over
  silent,     // no answer at all; the script waits for the engine to hang up
  drop,       // the line drops (half a reply first where one is due)
  keepalive,  // TCP/IP: a keepalive from the host before the reply
};

struct Answer {
  Fault fault = Fault::none;
  Reply reply;
};

struct RecordAnswer {
  Fault fault = Fault::none;
  // Header and details: a message in place of the acknowledgement.
  std::string message;
  // The trailer's reply.
  std::string code = "GB", text = "BATCH ACCEPTED";
};

struct Host {
  std::function<Answer(const Message &, int call)> online;
  std::function<RecordAnswer(const Message &, int call)> record;
};

// What the host received (entries(): call and message), and the batches
// it accepted.
class Log : public HostLog<Message> {
 public:
  struct Batch {
    std::vector<Message> details;
  };
  void accepted(const Batch &b);
  std::vector<Batch> batches() const;
  // "0A0A1H1D1T": the call and kind letter of each message (A authorization,
  // H header, D detail, T trailer).
  std::string kinds() const;

 private:
  mutable std::mutex mu_;
  std::vector<Batch> batches_;
};

Script host(Host h = {}, std::shared_ptr<Log> log = nullptr, bool tcp = false, Merchant m = {});

}  // namespace sim::nova

#endif

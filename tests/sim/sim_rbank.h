// sim_rbank: the Royal Bank host, as a script that runs on any simulated
// line (sim::MemLine, sim::Modem).  It parses every request by the message
// layouts (refusing one that breaks them), answers from the same layouts,
// keeps the open batch's totals per service the way the host sees them, and
// logs what arrived (the witness for "sent once").
//
//   auto host = std::make_shared<sim::rbank::Host>();   // approves everything
//   sim::Modem modem(sim::rbank::script(host));
//   ... the engine dials, initialises, authorizes, settles ...
//   EXPECT_EQ(host->requests().size(), 4u);
//
// Per call the host sends ENQ and answers each request.  After a reply the
// terminal either sends its next request at once (multi, initialisation
// steps, inquiries) or ACKs, which the host answers with EOT; then another
// request or the hang-up may follow.
//
// Initialisation: "90" is answered "881" with the access and processing
// codes and the first part of the parameters (time-outs, permissions,
// merchant), then "880" with the card ranges; "95" and "50" with "007".
// Close: each "65" inquiry gets one service of the open batch ("881" while
// more follow, "880" with the last), "60" gets "000"; then the host's batch
// number goes up by one and its transaction number starts again at 1.
#ifndef SIM_RBANK_H
#define SIM_RBANK_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim_link.h"

namespace sim::rbank {

inline constexpr char GS = 0x1D;

enum class Kind { transaction, completion, inquiry, totals, init90, init95, init50 };

struct Request {
  Kind kind = Kind::transaction;
  std::string frame;   // as received, STX through LRC
  std::string header;  // the 48 bytes after the STX
  char entry = 0;      // position 40: 'F', 'O', 'C', or 'O' of "AO"
  std::string message; // positions 41-42
  char flag = 0;       // position 43
  std::string op;      // positions 21-26
  std::vector<std::pair<char, std::string>> fields;  // in order (the "50" 'a' too)

  std::string value(char tag) const;  // "" when absent
  bool has(char tag) const;
  // From the fields: the dial digit and the response delay of 'a'.
  char dial() const;
  int delay() const;
  // Transaction requests: card number (keyed or from track 2), amount in
  // cents, batch and transaction numbers of 'h'.
  std::string card() const;
  long long amount() const;
  int batch() const;
  int trans() const;
};

// Parses a request frame by the layouts; throws Failure when it breaks them
// or its LRC is wrong.  `devid` is the terminal ID the header must carry.
Request parse(std::string_view frame, std::string_view devid);

// A reply body (STX, ETX and LRC not included) to `q`: its header echoed,
// the date stamp, its positions 39-45, the code, then the fields.
std::string reply_body(const Request &q, std::string_view stamp, std::string_view code,
                       const std::vector<std::pair<char, std::string>> &fields);

struct Range {
  std::string low, high, service;  // service type of two characters
};

// A service entry of 47 characters of the close's 'z' field.
struct Service {
  std::string type;
  long long salenum = 0, saletotal = 0, returnnum = 0, returntotal = 0, correctionnum = 0, correctiontotal = 0;
};
std::string service_entry(const Service &s);

enum class Fault {
  none,
  nak,         // NAK the request: the same frame must come again
  bad_lrc,     // `bad_lrcs` replies with a wrong LRC first
  eot,         // EOT instead of a reply, then nothing
  silent,      // no reply
  drop,        // half the reply, then the line drops
  lost,        // the line drops before any reply
  no_x,        // the reply without its 'X': a completion must follow
  ack_completion,  // no_x, and the completion is answered with ACK
};

struct Answer {
  Fault fault = Fault::none;
  int bad_lrcs = 0;
  std::string code = "000";
  std::string approval = "123456", iso = "00", text = "APPROVED";
  std::string status = "0D0";
  std::string h;  // the 'h' value; "" echoes the request's
  int delay_ms = 0;  // host silence before the reply
};

using Decide = std::function<Answer(const Request &, int call)>;

struct Options {
  std::string devid = "12345678";
  char access = '2', processing = '5';
  std::string timeouts = "030090004";
  std::string permissions = "01001";
  std::string merchant_id = "4500012345", merchant_name = "ROYAL TEST MERCHANT";
  std::vector<Range> ranges = {{"4", "5", "V "}, {"51", "56", "M "}};
  std::string stamp = "000327142205";  // 27 March 2000, 14:22:05
  std::string close_code = "000";
  long long skew = 0;  // added to the first service's sale total it reports
};

class Host {
 public:
  explicit Host(Options o = {}, Decide decide = nullptr) : opt_(std::move(o)), decide_(std::move(decide)) {}

  struct Entry {
    int call;
    Request request;
  };
  std::vector<Entry> requests() const;
  std::vector<std::string> frames() const;
  // Transaction requests of offline records (sales, returns, voids) the
  // host took, counting a request with the same numbers once.
  int details_taken() const;
  // Transaction requests (resends and new calls included) that carried
  // transaction number `trans`.
  int requests_numbered(int trans) const;
  int batch() const;  // the host's open batch
  const Options &options() const { return opt_; }

  void run(Link &l);  // one call

 private:
  void log(int call, const Request &q);
  Answer decide(const Request &q, int call);
  void take(const Request &q);
  std::vector<Service> services() const;
  std::string page_fields(int first, int *next, bool *last) const;

  Options opt_;
  Decide decide_;
  mutable std::mutex mu_;
  std::vector<Entry> log_;
  int batch_ = 1;
  std::map<int, Request> open_;  // offline records of the open batch, by transaction number
  int taken_ = 0;
  int init_page_ = 0;
};

// The per-call script of a host (which must outlive the line).
Script script(std::shared_ptr<Host> host);

}  // namespace sim::rbank

#endif

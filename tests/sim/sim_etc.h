// sim_etc: the ETC+ processor's host, as a script for one call that runs
// on any simulated line (sim::Modem and sim::TcpHost run it per call; on
// sim::MemLine a test starts it once per call).  Requests are parsed by
// the message layouts and refused (a script failure) when they break them;
// replies are built from the reply layouts, never by the engine's code.
//
//   sim::etc::Host host([](const sim::etc::Request &q, int call) {
//     sim::etc::Answer a;                              // approve
//     if (q.card == "4012888888881881") a.reply = sim::etc::text_reply(0, 1, "DECLINED");
//     return a;
//   });
//   sim::TcpHost line(host.script(), sim::Parity::even7);
//
// A call: the host sends ENQ, then takes requests.  An authorization is
// acknowledged, followed by the engine's EOT and answered; the host sends
// ENQ for the next one when the request said more follow ('B'), else EOT.
// Offline records are acknowledged and kept by batch digit and position
// (position 1 starts the batch afresh).  At a close the host polls for the
// positions it lacks (and for those a test asked for), then answers; an
// approving answer settles the batch once, as it is sent: its invoices go
// to settled().
// A close sent again on a later call finds the records still kept.
#ifndef SIM_ETC_H
#define SIM_ETC_H

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim::etc {

enum class Kind { auth, record, close, poll_answer, poll_nak };

struct Request {
  Kind kind = Kind::auth;
  int ptype = 0;
  std::string header, merchant, device;
  bool has_device = false;
  bool multi = false;  // 'B': more follow on this call
  int type = 0;
  char code = 0;
  // Card records (authorization, offline record, poll answer).
  std::string card, expiry, amount, invoice;
  std::string opid, moto, zip, addr, version, serial, comment, mark, trans_id, avs_code;
  // Close: net amount and record count.
  std::string net;
  int count = 0;
  // Every kind: batch digit, position, void flag.
  int bnum = 0, inum = 0;
  bool void_flag = false;
  std::string frame;  // as received, STX through LRC
};

// Parses a request frame; throws Failure when it breaks the layouts or its
// LRC is wrong.
Request parse(std::string_view frame);

// Reply bodies (between STX and ETX).  The head: acode, rcode, batch
// digit, three-digit item, '0', FS.
std::string head(int acode, int rcode, int batch, int item);
// Form 2: the text cut or padded with blanks to 16, AVS code, FS,
// authorization characteristic (0: none), FS, transaction id, FS, market
// id (0: none).
std::string auth_reply(int acode, int rcode, std::string_view text, char avs = 'Y', char authchar = 'A',
                       std::string_view trans_id = "123456789012345", char market = 'M');
// Form 1: text then EOT.
std::string text_reply(int acode, int rcode, std::string_view text);
// Form 3: text, FS, batch id, FS.
std::string close_reply(int acode, int rcode, int batch, int count, std::string_view text,
                        std::string_view batch_id);
// A poll for item `item` of batch `batch` (acode 1, form 6).
std::string poll(int batch, int item);

enum class Fault {
  none,
  nak,             // the request is NAKed once: the very same frame must come again
  bad_lrc,         // the reply goes with a wrong LRC `bad_copies` times, each NAKed, then right
  silent,          // an authorization or close is never answered
  drop,            // records: the line drops instead of the ACK; replies: half the reply, then the drop
  drop_after_ack,  // records: ACK, then the line drops
};

struct Answer {
  Fault fault = Fault::none;
  std::string reply;   // authorization or close; "" approves
  int bad_copies = 1;  // Fault::bad_lrc
  bool hangs_up_after_bad = false;  // the engine hangs up after the last bad copy
};

using Decide = std::function<Answer(const Request &, int call)>;

class Host {
 public:
  explicit Host(Decide decide = nullptr);
  // The script of one call.
  Script script();

  // Calls answered with EOT instead of ENQ.
  void eot_on_calls(std::set<int> calls);
  // Items polled for at the next close, besides those the host lacks.
  void poll_at_close(std::vector<int> items);

  struct Entry {
    int call;
    Request request;
  };
  std::vector<Entry> log() const;               // every request, in order
  std::vector<std::string> settled() const;     // invoices of approved batches, in order
  std::vector<int> closed_batches() const;      // batch digits of approved closes
  std::vector<Request> poll_answers() const;    // answers to polls, in order

 private:
  void call(Link &l);
  Request read_request(Link &l, int call);
  void take(Link &l, const Request &q, const Answer &a, int call);
  // Sends the reply (with the answer's fault), calls `sent` once it is
  // sent whole, then takes the engine's ACK.
  void reply(Link &l, const std::string &body, const Answer &a, const std::function<void()> &sent = nullptr);
  void close(Link &l, const Request &q, const Answer &a, int call);

  Decide decide_;
  mutable std::mutex mu_;
  std::set<int> eot_calls_;
  std::vector<int> polls_;
  std::vector<Entry> log_;
  std::vector<std::string> settled_;
  std::vector<int> closed_;
  std::vector<Request> poll_answers_;
  std::map<int, std::map<int, Request>> batches_;  // batch digit -> position -> record
};

}  // namespace sim::etc

#endif

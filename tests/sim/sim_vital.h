// sim_vital: the VITAL processor's host, as a script that runs on any
// simulated line (sim::MemLine, sim::Modem, sim::TcpHost).  Requests and
// batch records are parsed by the message layouts, each field checked
// against the merchant's configuration and the batch so far; a message that
// breaks them fails the script.  Replies are built from the layouts.
//
//   auto log = std::make_shared<sim::vital::Log>();
//   sim::vital::Host h;                       // approves, accepts batches
//   h.online = [](const sim::vital::Request &q, int call) { ... };
//   h.record = [](const sim::vital::Record &r, int call) { ... };
//   sim::TcpHost host(sim::vital::host(merchant, h, log), sim::Parity::even7);
//
// Per call the host sends ENQ.  An online request is answered with a reply;
// after the engine's ACK the host sends ENQ again when the request said
// another follows, else EOT, and expects DLE EOT.  Batch records are
// acknowledged ACK, BEL, ACK, ... from the header on; the trailer is
// answered with the batch reply ("GB" unless told otherwise), then EOT.
#ifndef SIM_VITAL_H
#define SIM_VITAL_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim::vital {

inline constexpr unsigned char BEL = 0x07, DLE = 0x10, DC2 = 0x12, GS = 0x1D;

// The merchant's fields as the session holds them (defaults as the library
// fills them for a configuration that sets only MerchantNo).
struct Merchant {
  std::string bankid = "000000", agentbank = "000000", agentchain = "000000";
  std::string mercid = "123456789012", opid = "", devid = "";
  std::string currency = "840", country = "840", citycode = "         ";
  std::string timezone = "705", industry = "5999";
  std::string mercname = "", cityname = "", statename = "";
};

// An online request, field by field.
struct Request {
  char format = 0;      // 'D' with groups, 'K' without
  bool more = false;    // '2': another request follows on the call
  std::string seq;      // 4 digits
  std::string code;     // "54" track, "56" keyed, "59" reversal
  char entry = 0, track_kind = 0;
  std::string track, card, expiry;
  std::string avs, amount;
  std::string reversal;  // "000" in a reversal, else empty
  std::string transid, original;  // reversal: identifier; approval, date, time, reference
  std::string cvv2;      // the CVV2 group without "007", e.g. "11 123"
  bool moto = false;     // the group "0147"
  std::string frame;     // as received, STX through LRC
};

// A batch record, field by field (those of its kind).
struct Record {
  char kind = 0;  // 'H' header, 'P' parameter, 'D' detail, 'T' trailer
  std::string date, batch;          // H, T: MMDD and "%03d"
  // D
  std::string flags, code, card, seq, rcode, approval, time, avs, transid, valcode;
  char entry = 0, track_kind = 0, authchar = 0, authsrc = 0;
  std::string amount, authorized, comment, moto, purchasing;
  // T
  std::string count, hash, net;
  std::string frame;
};

// Parses a frame (STX ... ETX/ETB, LRC) against the layouts and the
// merchant; throws Failure when it breaks them.  A detail's sequence number
// takes `seq_digits` digits (four, or more from record 10000 on).
Request parse_request(std::string_view frame, const Merchant &m);
Record parse_record(std::string_view frame, const Merchant &m, size_t seq_digits = 4);

// An online reply (fields cut or padded to their widths).
struct Reply {
  char kind = 'L';  // 'E' carries groups
  char authchar = 'A', authsrc = '5';
  std::string code = "00", approval = "123456", stamp = "070412153000", text = "APPROVED";
  char avs = 'Y';
  std::string retref = "000000012345", transid = "012345678901234", valcode = "AB12";
  std::string groups;  // after the validation code's FS, e.g. "007M"
};
std::string reply_body(const Reply &r);
// A batch reply: 'K', the code at 35-36, the batch number at 39-41, then
// the text (for a refusal: error digit, record number, letter, field, text).
std::string batch_reply_body(std::string_view code, std::string_view batch, std::string_view text);

enum class Fault {
  none,
  nak,        // NAK first: the engine must send the very same frame again
  bad_lrc,    // a reply with a wrong LRC first: the engine must NAK
  eot,        // EOT instead of an answer: the call is over
  silent,     // no answer at all; the script waits for the engine to hang up
  drop,       // the line drops (half a reply first where one is due)
  wrong_ack,  // batch records: the other acknowledgement byte
};

struct Answer {
  Fault fault = Fault::none;
  Reply reply;
};

struct RecordAnswer {
  Fault fault = Fault::none;
  // A batch reply instead of the acknowledgement (always for the trailer).
  bool reply = false;
  std::string code = "GB", text = "BATCH ACCEPTED";
  bool ack_first = false;  // the trailer: an ACK before the reply
};

struct Host {
  std::function<Answer(const Request &, int call)> online;
  std::function<RecordAnswer(const Record &, int call)> record;
  // Optional: called right before the reply that accepts a batch (its
  // trailer answered "GB") is written, all of it in one write: no byte of
  // it has reached the engine yet.
  std::function<void(int call)> accepting;
};

// What the host received, and the batches it accepted (whether the engine
// acknowledged the reply or not).
class Log {
 public:
  struct Entry {
    int call;
    char kind;  // 'O' online request, else the record's kind
    Request request;
    Record record;
  };
  struct Batch {
    std::string number;
    std::vector<Record> details;
    int call = 0;
    bool acknowledged = false;  // the engine's ACK of the accepting reply came
  };
  void add(const Entry &e);
  void accepted(const Batch &b);
  // The batch accepted on `call` got the engine's ACK.
  void acknowledged(int call);
  std::vector<Entry> entries() const;
  std::vector<Batch> batches() const;
  // The online request frames, in order of arrival.
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Batch> batches_;
};

Script host(Merchant m, Host h = {}, std::shared_ptr<Log> log = nullptr);

}  // namespace sim::vital

#endif

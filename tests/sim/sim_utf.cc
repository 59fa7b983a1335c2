// sim_utf: the UTF host: record layouts, reply layouts and the per-call script.
#include "sim_utf.h"

#include <cctype>

namespace sim::utf {

namespace {

constexpr char kFs = static_cast<char>(FS);

// Reads a record body front to back; every mismatch throws.
class Parser {
 public:
  // b_ is the body without STX, ETX and LRC and is read from pos_ onward; frame_ serves only to
  // show the whole frame in failures.
  Parser(std::string_view body, std::string_view frame) : b_(body), frame_(frame) {}

  [[noreturn]] void fail(const std::string &what) const {
    // The byte number is 1-based within the body, not the frame.
    throw Failure("host: malformed record (" + what + " at byte " + std::to_string(pos_ + 1) + "): " + hex(frame_));
  }
  bool at_end() const { return pos_ >= b_.size(); }
  // Returning '\0' at the end lets the isdigit loops stop without a bounds check of their own.
  char peek() const { return at_end() ? '\0' : b_[pos_]; }
  // substr clamps at the end of the body, so a literal cut short fails the comparison rather than
  // reading past the end.
  void lit(std::string_view s) {
    if (b_.substr(pos_, s.size()) != s) fail("expected '" + std::string(s) + "'");
    pos_ += s.size();
  }
  void fs() { lit(std::string(1, kFs)); }
  std::string take(size_t n) {
    // Written as the bytes remaining against n, so pos_ + n can never overflow.
    if (b_.size() - pos_ < n) fail("short field");
    std::string out(b_.substr(pos_, n));
    pos_ += n;
    return out;
  }
  char one_of(std::string_view set) {
    if (at_end() || set.find(b_[pos_]) == std::string_view::npos) fail("expected one of '" + std::string(set) + "'");
    return b_[pos_++];
  }
  std::string digits(size_t n) {
    std::string d = take(n);
    for (char c : d)
      if (!isdigit(static_cast<unsigned char>(c))) fail("expected digits");
    return d;
  }
  // A field up to its FS (consumed).
  std::string until_fs() {
    size_t p = b_.find(kFs, pos_);
    if (p == std::string_view::npos) fail("field without FS");
    std::string out(b_.substr(pos_, p - pos_));
    pos_ = p + 1;
    return out;
  }
  // Dollars, '.', two digits of cents.
  std::string money() {
    size_t start = pos_;
    while (!at_end() && isdigit(static_cast<unsigned char>(b_[pos_]))) ++pos_;
    if (pos_ == start) fail("amount without dollars");
    lit(".");
    digits(2);
    return std::string(b_.substr(start, pos_ - start));
  }
  void end() {
    if (!at_end()) fail("bytes after the record");
  }
  // The block's layout depends on the merchant's segment. 'R' is "004" and 26 zeros (29 bytes).
  // 'E' is "013", 16 free bytes and flag "07" or "08" (21 bytes). Any other segment is "007", 9
  // free bytes and '1' or '2' (13 bytes). The block is returned as sent.
  std::string industry(char segment) {
    size_t start = pos_;
    if (segment == 'R') {
      lit("004" + std::string(6, '0') + std::string(20, '0'));
    } else if (segment == 'E') {
      lit("013");
      take(16);
      std::string flag = take(2);
      if (flag != "07" && flag != "08") fail("e-commerce flag");
    } else {
      lit("007");
      take(9);
      one_of("12");
    }
    return std::string(b_.substr(start, pos_ - start));
  }

 private:
  std::string_view b_, frame_;
  size_t pos_ = 0;
};

// Truncates or pads to exactly n bytes, e.g. fixed("ABC", 5) gives "ABC  ".
std::string fixed(std::string_view s, size_t n, char pad = ' ') {
  std::string out(s.substr(0, n));
  out.resize(n, pad);
  return out;
}

// The header opens with the terminal's identifiers run together, so a record from another terminal
// fails at its first byte.
void parse_header(Parser &p, Record &q, const Terminal &t) {
  p.lit("K.A02000" + t.opid + t.merchant + t.devid);
  q.multi = p.one_of("12");
  p.lit("000");
  const int counter = std::stoi(p.digits(3));
  p.lit("F");
  const std::string kind = p.take(2);
  if (kind == "51" || kind == "54") {
    q.kind = kind == "51" ? Kind::open : Kind::param;
    // The open and parameter records must say they are the last of the call and carry counter 000.
    if (q.multi != '1' || counter != 0) p.fail("batch header flags");
    q.batch = std::stoi(p.digits(6));
    p.lit("0000");
    q.items = std::stoi(p.digits(6));
    // Only these records may be negative; the '-' is kept, as in "-25.50".
    q.amount = p.peek() == '-' ? (p.take(1) + p.money()) : p.money();
    p.fs();
    p.lit("TOLA-QX092600Versn3.3.2");
    p.fs();
    p.lit("00000000");
    p.end();
    return;
  }
  // Online records: an authorization, "02", or a reversal, "09".
  if (kind != "02" && kind != "09") p.fail("record kind");
  q.kind = kind == "02" ? Kind::auth : Kind::reversal;
  if (counter < 1 || counter > 999) p.fail("transaction counter");
  q.counter = counter;
  p.lit("2");
  q.entry = p.take(2);
  // Track 1 (entry "04") and track 2 ("03") are accepted only for an authorization; a reversal
  // must be keyed ("02").
  if (q.entry == "04" && q.kind == Kind::auth) {
    q.track1 = p.until_fs();
  } else if (q.entry == "03" && q.kind == Kind::auth) {
    q.track2 = p.until_fs();
  } else if (q.entry == "02") {
    q.card = p.until_fs();
    q.expiry = p.until_fs();
    if (q.expiry.size() != 4) p.fail("expiry");
  } else {
    p.fail("entry mode");
  }
  q.amount = p.money();
  if (q.kind == Kind::reversal && q.amount != "0.00") p.fail("reversal amount");
  p.fs();
  p.lit("00000000");
  p.lit(std::string(3, kFs));
  q.industry = p.industry(t.segment);
  // A reversal ends with FS, the approval code, FS, FS, and carries no address or CVV2 block.
  if (q.kind == Kind::reversal) {
    p.fs();
    q.approval = p.until_fs();
    p.fs();
    p.end();
    return;
  }
  p.lit(std::string(3, kFs));
  std::string addr = p.until_fs(), zip = p.until_fs();
  // When both fields are empty there is no address verification; otherwise the ZIP must be exactly
  // 9 bytes and the address at most 20.
  if (!addr.empty() || !zip.empty()) {
    if (zip.size() != 9 || addr.size() > 20) p.fail("address block");
    q.avs = true;
    q.addr = addr;
    q.zip = zip;
  }
  p.fs();
  // The CVV2 block is optional. Only presence '1' is followed by "VF", one length digit from 1 to
  // 4, and that many digits.
  if (!p.at_end()) {
    p.lit("CVPI");
    q.cvv_presence = p.one_of("0129");
    if (q.cvv_presence == '1') {
      p.lit("VF");
      const int n = std::stoi(p.digits(1));
      if (n < 1 || n > 4) p.fail("CVV2 length");
      q.cvv = p.digits(static_cast<size_t>(n));
    }
    p.fs();
  }
  p.end();
}

// The item number runs over as many digits as follow, with at least three. Item 0 is valid only
// for the close ("55"); a sale or return needs 1 or more.
void parse_detail(Parser &p, Record &q, const Terminal &t) {
  p.lit("000");
  std::string item;
  while (isdigit(static_cast<unsigned char>(p.peek()))) item += p.take(1);
  if (item.size() < 3) p.fail("item number");
  q.item = std::stoi(item);
  p.lit("F00000000");
  const std::string kind = p.take(2);
  if (kind == "55") {
    if (q.item != 0) p.fail("close item number");
    q.kind = Kind::close;
    p.end();
    return;
  }
  if (kind != "03" && kind != "06") p.fail("record kind");
  if (q.item < 1) p.fail("item number");
  q.kind = kind == "03" ? Kind::sale : Kind::refund;
  p.lit("A");
  q.entry = p.take(2);
  if (q.entry != "02" && q.entry != "03" && q.entry != "04") p.fail("entry mode");
  q.card = p.until_fs();
  q.expiry = p.digits(4);
  q.amount = p.money();
  p.lit(std::string(4, kFs));
  q.when = p.digits(12);
  q.approval = p.take(6);
  q.cardtype = p.take(2);
  q.network = p.take(2);
  q.source = p.take(1)[0];
  // A return must carry network "00" and source '0'.
  if (q.kind == Kind::refund && (q.network != "00" || q.source != '0')) p.fail("return network and source");
  p.lit(std::string(2, kFs));
  q.industry = p.industry(t.segment);
  p.fs();
  // A detail ends with FS and RS, and nothing may follow.
  p.lit(std::string(1, static_cast<char>(RS)));
  p.end();
}

// The parameter record and the details are taken by a bare ACK. The online requests get an online
// reply, and the open and close get a batch reply.
bool takes_ack(Kind k) { return k == Kind::param || k == Kind::sale || k == Kind::refund; }
bool online(Kind k) { return k == Kind::auth || k == Kind::reversal; }

// An empty text is replaced by the kind's default, so a default Answer reads "APPROVED" online and
// "BATCH OK" in a batch.
std::string reply_of(const Record &q, const Answer &a) {
  if (online(q.kind)) {
    OnlineReply r;
    r.response = a.response;
    r.avs = a.avs;
    r.approval = a.approval;
    r.text = a.text.empty() ? "APPROVED" : a.text;
    r.cvv = a.cvv;
    return online_reply(r);
  }
  BatchReply r;
  r.response = a.response;
  r.approval = a.approval;
  r.text = a.text.empty() ? "BATCH OK" : a.text;
  return batch_reply(r);
}

}  // namespace

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::auth: return "auth";
    case Kind::reversal: return "reversal";
    case Kind::open: return "open";
    case Kind::param: return "param";
    case Kind::sale: return "sale";
    case Kind::refund: return "return";
    case Kind::close: return "close";
  }
  // Reached only for a value outside the enumerators, since each case returns.
  return "?";
}

// At least 4 bytes: STX, one body byte, ETX and the LRC. The frame is rebuilt from its body and
// compared with what arrived, which checks the LRC. A body starting "K." is a header record
// (online, open, parameter); anything else is parsed as a detail.
Record parse(std::string_view f, const Terminal &t) {
  if (f.size() < 4 || static_cast<unsigned char>(f[0]) != STX || static_cast<unsigned char>(f[f.size() - 2]) != ETX)
    throw Failure("host: not a record frame: " + hex(f));
  std::string_view body = f.substr(1, f.size() - 3);
  if (frame(body) != f) throw Failure("host: record with a bad LRC: " + hex(f));
  Record q;
  q.frame = std::string(f);
  Parser p(body, f);
  if (body.substr(0, 2) == "K.")
    parse_header(p, q, t);
  else
    parse_detail(p, q, t);
  return q;
}

// Fixed positions 1 to 63 come first, then FS-separated parts. The CVV2 result field appears only
// when cvv is not 0.
std::string online_reply(const OnlineReply &r) {
  std::string b;
  b += r.response;                       // 1
  b += r.avs;                            // 2
  b += fixed(r.approval, 6);             // 3-8
  b += "000000";                         // 9-14
  b += fixed(r.reference, 8);            // 15-22
  b += "000000";                         // 23-28
  b += fixed(r.text, 32);                // 29-60
  b += fixed(r.cardtype, 2);             // 61-62
  b += "0";                              // 63
  b += "0000";                           // 64.. skipped up to the FS
  b += kFs;
  b += fixed(r.network, 2);              // authorizing network
  b += r.source;                         // authorization source
  b += "00";                             // two more bytes
  b += kFs;
  b += "00000";                          // five bytes after the FS
  if (r.cvv) b += std::string("CVVR") + r.cvv + kFs;
  b += std::string("ZZ123") + kFs;       // a tagged field the terminal ignores
  return b;
}

// 89 fixed bytes: overlong approval or text values are cut by fixed(), not refused.
std::string batch_reply(const BatchReply &r) {
  std::string b;
  b += r.response;                       // 1
  b += ' ';                              // 2
  b += fixed(r.approval, 6);             // 3-8
  b += std::string(20, '0');             // 9-28
  b += fixed(r.text, 32);                // 29-60
  b += std::string(13, '0');             // 61-73
  b += fixed(r.date, 10);                // 74-83
  b += std::string(6, '0');              // 84-89; the ETX at 90
  return b;
}

// The kinds of one call's records in the order they were logged.
std::vector<Kind> Log::kinds(int call) const {
  std::vector<Kind> out;
  for (const Entry &e : entries())
    if (e.call == call) out.push_back(e.request.kind);
  return out;
}

Script host(Terminal t, Decide decide, std::shared_ptr<Log> log) {
  // t, decide and log are copied into the script, so each call sees the same terminal and shares
  // the one log.
  return [t, decide, log](Link &l) {
    const auto parse_record = [&t](std::string_view f) { return parse(f, t); };
    l.send_byte(ENQ);
    for (;;) {
      // The next record, or the hang-up (a modem's escape comes as bytes
      // first): what comes before an STX is not a record.
      unsigned char c = 0;
      try {
        // Bytes before an STX are discarded. The line going away here ends the call normally,
        // without a failure.
        while ((c = l.read_byte()) != STX) {
        }
      } catch (const LineGone &) {
        return;
      }
      const Record q = take_request(l, c, parse_record, log.get());
      // With no decide, the default Answer approves and takes batch records by ACK.
      const Answer a = decide ? decide(q, l.call()) : Answer{};
      // ACK alone is used only for an ACK-taking kind whose answer does not ask for a reply.
      const bool ack = takes_ack(q.kind) && !a.reply;
      if (ack && a.fault == Fault::bad_lrc)
        throw Failure("host script: a record taken by ACK has no reply to spoil");
      if (ack && a.fault == Fault::drop) {
        l.drop();
        return;
      }
      const std::string body = reply_of(q, a);
      if (!play(l, a.fault, q, body, parse_record, log.get())) return;
      // After a bare ACK the engine sends its next record directly, so no ENQ is sent.
      if (ack) {
        l.send_byte(ACK);  // the next record follows without an ENQ
        continue;
      }
      // A reply must be ACKed; the logged record is marked acknowledged, then a new ENQ invites
      // the next record.
      l.send_frame(body);
      l.expect_byte(ACK);
      if (log) log->ack_last();
      l.send_byte(ENQ);
    }
  };
}

}  // namespace sim::utf

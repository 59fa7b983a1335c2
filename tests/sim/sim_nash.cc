// sim_nash: the Envoy host: the request layouts and the per-call script.
#include "sim_nash.h"

namespace sim::nash {

namespace {

// The separators as char, so they compare against string bytes and join with string literals.
constexpr char kFs = static_cast<char>(FS);
constexpr char kEsc = static_cast<char>(ESC);

// Reads a request body front to back; any break of the layout throws.
class Body {
 public:
  // Holds only a view of the body and a reference to the frame, so both must outlive the Body;
  // pos_ starts at 0 and only moves forward.
  Body(std::string_view b, const std::string &frame) : b_(b), frame_(frame) {}
  // Every layout error passes through here, so each Failure names the read position and dumps the
  // whole frame in hex.
  [[noreturn]] void bad(const std::string &why) const {
    throw Failure("host: " + why + " at byte " + std::to_string(pos_) + ": " + hex(frame_));
  }
  std::string take(size_t n, const char *what) {
    // Comparing against the bytes left keeps pos_ + n from overflowing; with 5 bytes left, take(7,
    // "amount") throws "cut off in amount".
    if (b_.size() - pos_ < n) bad(std::string("cut off in ") + what);
    std::string v(b_.substr(pos_, n));
    pos_ += n;
    return v;
  }
  // The length is checked before the digits, so a short body reports "cut off" rather than "not
  // digits".
  std::string digits(size_t n, const char *what) {
    std::string v = take(n, what);
    if (!all_digits(v)) bad(std::string("not digits: ") + what);
    return v;
  }
  void lit(std::string_view s, const char *what) {
    if (take(s.size(), what) != s) bad(std::string("expected ") + what);
  }
  void fs(const char *what) { lit(std::string(1, kFs), what); }
  // Returns the bytes up to the next FS and steps past that FS; an FS right at the read position
  // gives an empty field.
  std::string upto_fs(const char *what) {
    const size_t e = b_.find(kFs, pos_);
    if (e == std::string_view::npos) bad(std::string("no FS after ") + what);
    std::string v(b_.substr(pos_, e - pos_));
    pos_ = e + 1;
    return v;
  }
  // Peeks without consuming; false at the end of the body.
  bool at(char c) const { return pos_ < b_.size() && b_[pos_] == c; }
  bool done() const { return pos_ == b_.size(); }
  size_t left() const { return b_.size() - pos_; }

 private:
  std::string_view b_;
  const std::string &frame_;
  size_t pos_ = 0;
};

// Four characters: '1' or '2', then '0' to '2', then '4', then '0' or '3'; "2140" passes and
// "3140" throws.
std::string entry(Body &b) {
  std::string e = b.take(4, "entry characters");
  if ((e[0] != '1' && e[0] != '2') || (e[1] < '0' || e[1] > '2') || e[2] != '4' || (e[3] != '0' && e[3] != '3'))
    b.bad("entry characters out of shape");
  return e;
}

// Skips one leading 'B', '%' or ';' and collects digits up to the first non-digit:
// ";4012888888881881=2512" gives "4012888888881881". Reading account[0] needs a non-empty account,
// which authorization checks first.
std::string card_of(const std::string &account) {
  size_t i = account[0] == 'B' || account[0] == '%' || account[0] == ';' ? 1 : 0;
  std::string card;
  while (i < account.size() && account[i] >= '0' && account[i] <= '9') card += account[i++];
  return card;
}

// A '^' or '=' marks a track; a keyed account must be all digits and is followed by an FS-ended
// four-digit expiry, which a track has none of.
void authorization(Body &b, Request &q) {
  b.fs("FS before the account");
  std::string account = b.upto_fs("the account");
  if (account.empty()) b.bad("no account");
  const bool track = account.find_first_of("^=") != std::string::npos;
  if (!track) {
    if (!all_digits(account)) b.bad("a card number that is not digits");
    q.expiry = b.upto_fs("the expiry");
    if (q.expiry.size() != 4 || !all_digits(q.expiry)) b.bad("an expiry that is not MMYY");
  }
  q.account = account;
  q.card = card_of(account);
  q.amount = b.digits(7, "amount");
  b.lit("000000", "six zeros");
  q.entry = entry(b);
  // The entry's first character must be '2' for a track and '1' for a keyed card, so a track with
  // "1140" throws.
  if ((q.entry[0] == '2') != track) b.bad("entry mode and account disagree");
  // The AVS block and the purchase-card mark are both optional, but when present they must come in
  // this order.
  if (b.at(kFs)) {
    b.fs("FS before AVS");
    q.avs = b.take(39, "AVS block");
    if (q.avs.compare(0, 10, "036001201N") != 0) b.bad("AVS block out of shape");
  }
  if (b.at(kEsc)) {
    b.lit(std::string(1, kEsc) + "0011" + kEsc, "purchase-card mark");
    q.purchase = true;
  }
}

// Fixed-width digit fields with no separators until the card number; a return ("06") must carry
// six blank approval bytes.
void detail(Body &b, Request &q) {
  q.batch = b.digits(5, "batch number");
  q.comment = b.digits(10, "comment digits");
  q.sale_or_return = b.take(2, "sale or return");
  if (q.sale_or_return != "05" && q.sale_or_return != "06") b.bad("neither sale nor return");
  q.card = q.account = b.upto_fs("the card number");
  if (q.card.empty() || !all_digits(q.card)) b.bad("a card number that is not digits");
  q.monthday = b.digits(4, "MMDD");
  q.amount = b.digits(7, "amount");
  q.record = b.digits(5, "record number");
  q.approval = b.take(6, "approval");
  if (q.sale_or_return == "06" && q.approval != "      ") b.bad("a return with an approval code");
  b.lit("0000000", "seven zeros");
  b.fs("FS after the zeros");
  b.lit("000000", "six zeros");
  q.entry = entry(b);
  b.fs("FS after the entry characters");
  q.purchase_block = b.upto_fs("the purchase-card block");
  // The purchase-card block is either empty or exactly 65 bytes with the fixed prefix.
  if (!q.purchase_block.empty() && (q.purchase_block.size() != 65 || q.purchase_block.compare(0, 10, "065002002N") != 0))
    b.bad("purchase-card block out of shape");
  q.reference = b.upto_fs("the reference");
  if (!q.reference.empty()) {
    // The reference must end with the amount twice: amount "0001250" and reference "INV7" +
    // "00012500001250" leave "INV7" once the 14 bytes are cut.
    if (q.reference.size() < 14 || q.reference.substr(q.reference.size() - 14) != q.amount + q.amount)
      b.bad("a reference without its amounts");
    q.reference.resize(q.reference.size() - 14);
  }
  // The three-byte result is optional; anything but exactly three bytes here makes take or parse's
  // final check throw.
  if (!b.done()) q.valcode = b.take(3, "address verification result");
}

// Six digit fields, 37 bytes in all, with no separators.
void close(Body &b, Request &q) {
  q.batch = b.digits(5, "batch number");
  q.when = b.digits(10, "date and time");
  q.sales = b.digits(3, "sale count");
  q.saletotal = b.digits(8, "sale total");
  q.returns = b.digits(3, "return count");
  q.returntotal = b.digits(8, "return total");
}

}  // namespace

// The frame is stored before any parsing, so every Failure can dump it. Kind "566" carries nothing
// after the header, and any byte left over after a kind's layout throws.
Request parse(std::string_view f) {
  Request q;
  q.frame = std::string(f);
  Body b(unframe(f, "request"), q.frame);
  b.lit("VV0", "the header");
  q.merchant = b.digits(11, "merchant id");
  q.terminal = b.digits(11, "terminal id");
  q.kind = b.take(3, "message kind");
  if (q.kind == "954")
    authorization(b, q);
  else if (q.kind == "566")
    ;
  else if (q.kind == "960") {
    // Batch open: FS, 11-digit serial, the eight-byte "03.03   ", FS, "9999".
    b.fs("FS before the serial number");
    q.serial = b.digits(11, "serial number");
    b.lit("03.03   ", "version");
    b.fs("FS before 9999");
    b.lit("9999", "9999");
  } else if (q.kind == "966")
    detail(b, q);
  else if (q.kind == "968")
    close(b, q);
  else
    b.bad("unknown message kind");
  if (!b.done()) b.bad("bytes after the message");
  return q;
}

std::string code(std::string_view rc, std::string_view rest) { return "VV0" + std::string(rc) + std::string(rest); }

// The reference field is written whenever AVS is given, so AVS always lands in the third field:
// approval("123456", "", "Y") gives "VV000AA123456" FS FS "Y".
std::string approval(std::string_view appr, std::string_view ref, std::string_view avs) {
  std::string r = code("00", "AA" + std::string(appr));
  if (!ref.empty() || !avs.empty()) r += kFs + std::string(ref);
  if (!avs.empty()) r += kFs + std::string(avs);
  return r;
}

// With no dial numbers the result is "VV000" plus the batch, e.g. "VV00000042". Otherwise the
// primary number follows the batch directly, with no FS between them.
std::string opened(std::string_view batch, std::string_view primary, std::string_view secondary) {
  std::string r = code("00", batch);
  if (!primary.empty() || !secondary.empty())
    r += std::string(primary) + kFs + std::string(secondary) + kFs + "0";
  return r;
}

std::string closed(char c) { return code("00", std::string(1, c)); }

// Kind "966" and any other kind fall through to a bare "VV000".
Answer answer(const Request &q) {
  if (q.kind == "954") return {Fault::none, approval("123456")};
  if (q.kind == "566") return {Fault::none, code("00", "---TEST OK")};
  if (q.kind == "960") return {Fault::none, opened("00042")};
  if (q.kind == "968") return {Fault::none, closed()};
  return {Fault::none, code("00")};
}

// ENQ goes out once per call; the first byte of each request is read before take_request, which
// reads and logs the rest. When play returns false the call ends without the normal reply.
Script host(Decide decide, std::shared_ptr<Log> log) {
  return [decide, log](Link &l) {
    const int call = l.call();
    l.send_byte(ENQ);
    unsigned char c = l.read_byte();
    for (;;) {
      const Request q = take_request(l, c, parse, log.get());
      const Answer a = decide ? decide(q, call) : answer(q);
      if (!play(l, a.fault, q, a.reply, parse, log.get())) return;
      l.send_frame(a.reply);
      // Only a "00" reply is acknowledged.
      const bool acked = a.reply.compare(3, 2, "00") == 0;
      try {
        // The byte after the reply, or after the ACK, is either a '+' of the modem escape, which
        // is skipped, or the first byte of the next request. A LineGone at any of these reads ends
        // the call normally.
        c = l.read_byte();
        if (acked) {
          if (c != ACK) throw Failure("host: expected the ACK of a \"00\" reply, got " + hex(std::string(1, static_cast<char>(c))));
          if (log) log->ack_last();
          c = l.read_byte();
        }
        // The engine hangs up (the modem takes its escape) or sends more.
        while (c == '+') c = l.read_byte();
      } catch (const LineGone &) {
        return;
      }
    }
  };
}

}  // namespace sim::nash

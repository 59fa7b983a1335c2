/*
 * Simulates the NOVA host for tests, over dial-up or TCP/IP. A Session runs each call: it reads a
 * message in the line's framing, checks it, and parses it against the merchant's identification
 * block into a Message, which it logs. It then answers authorizations and batch records through
 * the Host callbacks, playing any requested fault before the reply. The Session also tracks the
 * batch in progress: the header sets the expected detail count and net, each detail must carry the
 * next record number, and the trailer must agree with both. Log keeps the batches answered "GB"
 * under its own mutex.
 */
#include "sim_nova.h"

#include <string>

namespace sim::nova {

namespace {

[[noreturn]] void bad(const std::string &what, std::string_view frame) {
  throw Failure("nova host: " + what + ": " + hex(frame));
}

// Allows one leading '-'; reading s[0] needs a non-empty s.
bool signed_cents(std::string_view s) { return cents_ok(s[0] == '-' ? s.substr(1) : s); }

// With the default merchant, kind "02" gives "NV0000020NB57V5T 000000123456789012". The kind sits
// at offset 6 of the block, which is offset 8 of the body, so it is read there before the block is
// built.
std::string block(const Merchant &m, const std::string &kind) {
  return "NV0000" + kind + "0NB57V" + m.industry.substr(0, 1) + "T " + m.bankid + m.mercid;
}

// "digits=MMYY"
bool card_and_expiry(std::string_view s, std::string *card) {
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos || !all_digits(s.substr(0, eq)) || s.size() != eq + 5 ||
      !all_digits(s.substr(eq + 1)))
    return false;
  *card = std::string(s.substr(0, eq));
  return true;
}

// Byte 0 is '#' when another authorization follows, or '*' otherwise. f[0] is the empty field
// between the block and its FS. Kind "03" needs card=MMYY, while "02" accepts any non-empty
// account.
void parse_auth(std::string_view body, const Merchant &m, Message &q) {
  q.more = body[0] == '#';
  if ((body[0] != '#' && body[0] != '*') || body[1] != 'A') bad("not an authorization", body);
  q.kind = std::string(body.substr(8, 2));
  if (q.kind != "02" && q.kind != "03") bad("authorization of kind " + q.kind, body);
  const std::string id = block(m, q.kind);
  if (body.substr(2, id.size()) != id) bad("identification block", body);
  const auto f = split(body.substr(2 + id.size()));
  if (f.size() < 6 || !f[0].empty()) bad("authorization fields", body);
  q.account = f[1];
  std::string card;
  if (q.kind == "03" ? !card_and_expiry(q.account, &card) : q.account.empty()) bad("account", body);
  q.amount = f[2];
  if (!cents_ok(q.amount)) bad("amount", body);
  if (f[3] != "000" || f[4].compare(0, 4, "    ") != 0) bad("fixed fields", body);
  q.invoice = f[4].substr(4);
  const std::string &avs = f[5];
  if (avs.size() < 2 || static_cast<unsigned char>(avs[0]) != RS) bad("AVS group", body);
  // RS "0" RS means no AVS, and the message must end there. With mode '1', data must follow the
  // mode digit; with mode '3' none may. The stored form joins the two parts: "1123 MAIN|30301".
  if (avs[1] == '0') {
    // The literal is split so that the hex escape does not swallow the following '0'.
    if (f.size() != 6 || avs != "\x1e" "0\x1e") bad("AVS group without AVS", body);
    q.avs = "0";
    return;
  }
  if ((avs[1] != '1' && avs[1] != '3') || f.size() != 7 || f[6].empty() ||
      static_cast<unsigned char>(f[6].back()) != RS || (avs[1] == '1') == (avs.size() == 2))
    bad("AVS group", body);
  q.avs = avs.substr(1) + "|" + f[6].substr(0, f[6].size() - 1);
}

// The header's count is digits and its net may be negative. The trailer carries a four-digit
// field, then count, sales and net.
void parse_record(std::string_view body, const Merchant &m, Message &q) {
  if (body.substr(0, 2) != "@E") bad("not a batch record", body);
  q.kind = std::string(body.substr(8, 2));
  const std::string id = block(m, q.kind);
  if (body.substr(2, id.size()) != id) bad("identification block", body);
  const auto f = split(body.substr(2 + id.size()));
  if (q.kind == "92") {
    if (f.size() != 5 || !f[0].empty() || !f[1].empty() || !all_digits(f[2]) || !signed_cents(f[3]) || f[4] != "0")
      bad("batch header", body);
    q.count = f[2];
    q.net = f[3];
  } else if (q.kind == "96") {
    if (f.size() != 6 || !f[0].empty() || !f[1].empty() || f[2].size() != 4 || !all_digits(f[2]) ||
        !all_digits(f[3]) || !cents_ok(f[4]) || !signed_cents(f[5]))
      bad("batch trailer", body);
    q.count = f[3];
    q.sales = f[4];
    q.net = f[5];
  } else if (q.kind == "94") {
    if (f.size() != 9 && f.size() != 10) bad("detail fields", body);
    const std::string &h = f[1];
    // The detail head: RS, type '5' or '6', eight digits, entry, source and AVS-result bytes, a
    // space, 'N' or '@', then card=MMYY.
    if (!f[0].empty() || h.size() < 14 || static_cast<unsigned char>(h[0]) != RS || (h[1] != '5' && h[1] != '6') ||
        !all_digits(h.substr(2, 8)) || h[13] != ' ' || (h[14] != 'N' && h[14] != '@') ||
        !card_and_expiry(h.substr(15), &q.card))
      bad("detail head", body);
    q.type = h[1];
    q.when = h.substr(2, 8);
    q.entry = h[10];
    q.source = h[11];
    q.avs_result = h[12];
    if (f[2].size() != 4 || !all_digits(f[2])) bad("record number", body);
    q.record = f[2];
    if (f[3].size() != 6) bad("approval code", body);
    q.approval = f[3];
    // The amount appears twice, and f[6] must repeat f[5].
    if (f[4].compare(0, 4, "    ") != 0 || !cents_ok(f[5]) || f[6] != f[5]) bad("detail fields", body);
    q.invoice = f[4].substr(4);
    q.amount = f[5];
    q.reference = f[7];
    if (f.size() == 10 && (f[8].compare(0, 3, "001") != 0 || !all_digits(f[9]))) bad("purchase group", body);
    if (f.size() == 9 && !f[8].empty()) bad("detail end", body);
  } else {
    bad("record of kind " + q.kind, body);
  }
}

class Session {
 public:
  Session(Link &l, const Host &h, const std::shared_ptr<Log> &log, bool tcp, const Merchant &m)
      : l_(l), h_(h), log_(log), tcp_(tcp), m_(m) {}

  // ENQ is sent on dial-up only. A LineGone while waiting for the next message ends the call
  // quietly; anywhere else it propagates. The loop goes on while a handler returns true.
  void run() {
    if (!tcp_) l_.send_byte(ENQ);
    for (;;) {
      std::string f;
      try {
        f = read_message();
      } catch (const LineGone &) {
        return;
      }
      const Message q = take(f);
      const bool go_on = q.kind == "02" || q.kind == "03" ? authorization(q) : record(q);
      if (!go_on) return;
    }
  }

 private:
  // A request as framed on this line; the engine's keepalives are passed over.
  std::string read_message(int ms = kWait) {
    // TCP/IP: hunts for 0xAA, then needs 0x55 and a little-endian length in bytes 2-3; the frame
    // is length + 2 bytes long. Length 13 is a bare 14-byte header plus ETX, the size a keepalive
    // of type 0x11 has.
    if (!tcp_) return l_.read_frame(ms);
    for (;;) {
      unsigned char c;
      do c = l_.read_byte(ms);
      while (c != 0xAA);
      std::string f(1, static_cast<char>(c));
      for (int i = 0; i < 3; ++i) f += static_cast<char>(l_.read_byte(ms));
      const size_t len = static_cast<unsigned char>(f[2]) | (static_cast<unsigned char>(f[3]) << 8);
      if (static_cast<unsigned char>(f[1]) != 0x55 || len < 13) bad("TCP/IP header", f);
      while (f.size() < len + 2) f += static_cast<char>(l_.read_byte(ms));
      if (f.substr(6, 8) != std::string(8, '\0') || static_cast<unsigned char>(f.back()) != ETX) bad("TCP/IP frame", f);
      if (f[4] == 0x11 && f[5] == 0 && len == 13) continue;  // keepalive
      if (f[4] != 0x31 || f[5] != 0) bad("TCP/IP request type", f);
      return f;
    }
  }

  // TCP/IP strips the 14-byte header and the ETX. Dial-up rebuilds the frame from the body and
  // terminator, and requires it to match the bytes received, LRC included.
  std::string body_of(const std::string &f) const {
    if (tcp_) return f.substr(14, f.size() - 15);
    const unsigned char term = static_cast<unsigned char>(f[f.size() - 2]);
    if (term != ETX && term != ETB) bad("frame end", f);
    if (frame(std::string_view(f).substr(1, f.size() - 3), term) != f) bad("LRC", f);
    return f.substr(1, f.size() - 3);
  }

  // Logs every message it takes, so a request resent after a NAK is logged again.
  Message take(const std::string &f) {
    Message q = parse(body_of(f), m_);
    q.frame = f;
    // Authorizations and trailers end with ETX; header and details with ETB.
    if (!tcp_) {
      const bool etx = q.kind != "92" && q.kind != "94";
      if ((static_cast<unsigned char>(f[f.size() - 2]) == ETX) != etx) bad("terminator", f);
    }
    if (log_) log_->add(l_.call(), q);
    return q;
  }

  // len = body + 13, so len + 2 is every byte sent: 14 header bytes, the body and the ETX. A
  // keepalive has an empty body and len 13.
  void send(const std::string &body, unsigned char type = 0x30) {
    if (!tcp_) {
      l_.send_frame(body);
      return;
    }
    const size_t len = 14 + body.size() + 1 - 2;
    l_.send("\xAA\x55" + std::string(1, static_cast<char>(len & 0xFF)) + std::string(1, static_cast<char>(len >> 8)) +
            std::string(1, static_cast<char>(type)) + std::string(9, '\0') + body + "\x03");
  }

  // The same request again after a NAK, byte for byte.
  void expect_again(const Message &q) {
    const std::string f = read_message();
    take(f);
    if (f != q.frame) bad("the resent request differs", f);
  }

  // Plays a fault before an answer: false when the call is over.
  bool fault(Fault fa, const Message &q, const std::string &answer) {
    switch (fa) {
      case Fault::none: return true;
      case Fault::nak:
        l_.send_byte(NAK);
        expect_again(q);
        return true;
      case Fault::bad_lrc:
        l_.send_bad_frame(answer);
        l_.expect_byte(NAK);
        return true;
      case Fault::eot: l_.send_byte(EOT); return false;
      case Fault::silent: l_.expect_hangup(3 * kWait); return false;
      case Fault::drop:
        if (!answer.empty()) l_.send(std::string(1, tcp_ ? '\xAA' : '\x02') + answer.substr(0, answer.size() / 2));
        l_.drop();
        return false;
      case Fault::keepalive:
        if (tcp_) send("", 0x11);
        return true;
    }
    return true;
  }

  // With no callback the default Reply approves. On TCP/IP no ACK, ENQ or EOT is exchanged, and
  // the Session keeps reading.
  bool authorization(const Message &q) {
    const Answer a = h_.online ? h_.online(q, l_.call()) : Answer{};
    const std::string reply = reply_body(a.reply);
    if (!fault(a.fault, q, reply)) return false;
    send(reply);
    if (tcp_) return true;
    l_.expect_byte(ACK);
    l_.send_byte(q.more ? ENQ : EOT);
    return q.more;
  }

  bool record(const Message &q) {
    const RecordAnswer a = h_.record ? h_.record(q, l_.call()) : RecordAnswer{};
    // count includes the header and trailer, so "5" expects 3 details.
    if (q.kind == "92") {
      batch_ = {};
      expected_ = std::stoi(q.count) - 2;
      net_ = q.net;
    } else if (q.kind == "94") {
      char want[8];
      // Record numbers start at 0002 and wrap modulo 9999: with no details yet, "0002" is due.
      snprintf(want, sizeof want, "%04d", static_cast<int>(batch_.details.size()) % 9999 + 2);
      if (q.record != want) bad("detail record " + q.record + " where " + want + " is due", q.frame);
      batch_.details.push_back(q);
    } else {
      const int sent = static_cast<int>(batch_.details.size());
      // The net must match the header's string exactly.
      if (std::stoi(q.count) - 2 != sent || sent != expected_ || q.net != net_)
        bad("trailer totals", q.frame);
    }
    if (q.kind == "96") {
      const std::string reply = batch_reply_body(a.code, a.text);
      if (!fault(a.fault, q, reply)) return false;
      send(reply);
      // Only a "GB" trailer puts the batch into the log.
      if (a.code == "GB" && log_) log_->accepted(batch_);
      if (tcp_) return true;
      l_.expect_byte(ACK);
      l_.send_byte(EOT);
      return false;
    }
    if (tcp_) {
      // On TCP/IP, header and details get no reply, so only drop and silent are played, with
      // nothing to send.
      if (a.fault == Fault::drop || a.fault == Fault::silent) return fault(a.fault, q, "");
      return true;
    }
    if (!fault(a.fault, q, "")) return false;
    if (!a.message.empty()) {
      l_.send_frame(a.message);
      l_.expect_byte(ACK);
      l_.send_byte(ENQ);
      return true;
    }
    // Header and details alternate: the header (0 details) gets ACK, the first detail BEL, the
    // second ACK.
    l_.send_byte(batch_.details.size() % 2 == 1 ? BEL : ACK);
    return true;
  }

  // A reference, so the Link must outlive the Session.
  Link &l_;
  const Host &h_;
  std::shared_ptr<Log> log_;
  bool tcp_;
  Merchant m_;
  // The details since the last header; expected_ and net_ also come from that header.
  Log::Batch batch_;
  int expected_ = 0;
  std::string net_;
};

}  // namespace

// The 10-byte minimum guarantees that the kind bytes 8-9 exist.
Message parse(std::string_view body, const Merchant &m) {
  if (body.size() < 10) bad("message too short", body);
  Message q;
  if (body[0] == '@')
    parse_record(body, m, q);
  else
    parse_auth(body, m, q);
  return q;
}

// Fixed width: the code cut to 2, the approval padded or cut to 6, the stamp to 12; the defaults
// give "AA5  654321230412153045TIDY X" FS "APPROVED" FS "REF0001" RS.
std::string reply_body(const Reply &r) {
  std::string b = r.code.substr(0, 2);
  b += r.source;
  b += "  ";
  b += (r.approval + "      ").substr(0, 6);
  b += (r.stamp + "            ").substr(0, 12);
  b += "TID";
  b += r.avs;
  b += " ";
  b += "X\x1c" + r.text + "\x1c" + r.reference + "\x1e";
  return b;
}

std::string batch_reply_body(std::string_view code, std::string_view text) {
  // The literal is split so that "\x1c" does not absorb "001". Code and text run together:
  // "GBBATCH ACCEPTED".
  return "B\x1c" "001" + std::string(13, '\x1c') + std::string(code) + std::string(text);
}

void Log::accepted(const Batch &b) {
  std::lock_guard<std::mutex> g(mu_);
  batches_.push_back(b);
}
// Returns a copy taken under the lock, so a reader never sees a half-added batch.
std::vector<Log::Batch> Log::batches() const {
  std::lock_guard<std::mutex> g(mu_);
  return batches_;
}
// Call numbers of two digits or more run straight into their letter.
std::string Log::kinds() const {
  std::string out;
  for (const Entry &e : entries()) {
    const std::string &k = e.request.kind;
    out += std::to_string(e.call);
    out += k == "92" ? 'H' : k == "94" ? 'D' : k == "96" ? 'T' : 'A';
  }
  return out;
}

// Each call gets a fresh Session, so batch state does not carry from one call to the next.
Script host(Host h, std::shared_ptr<Log> log, bool tcp, Merchant m) {
  return [h, log, tcp, m](Link &l) {
    Session s(l, h, log, tcp, m);
    s.run();
  };
}

}  // namespace sim::nova

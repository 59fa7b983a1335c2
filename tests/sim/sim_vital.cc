// sim_vital: the VITAL host: message layouts and the per-call script.
#include "sim_vital.h"

#include <algorithm>
#include <cstdlib>

namespace sim::vital {

namespace {

constexpr char kFs = static_cast<char>(FS);

// One byte in the same hex form as the whole frames in failure texts.
std::string byte_hex(unsigned char c) { return hex(std::string(1, static_cast<char>(c))); }

// Truncates to width, then fills on the right, e.g. pad("AB", 4) gives "AB  ".
std::string pad(std::string_view s, size_t width, char fill = ' ') {
  std::string out(s.substr(0, width));
  out.append(width - out.size(), fill);
  return out;
}

// An empty string counts as not digits, so empty required fields fail.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads the fields of a frame's body in order; every mismatch throws.
class Reader {
 public:
  // s_ is the body without framing and is read from pos_; frame_ is kept only for failure texts.
  Reader(std::string_view body, std::string_view frame) : s_(body), frame_(frame) {}
  [[noreturn]] void fail(const std::string &why) const {
    throw Failure("host: " + why + " (byte " + std::to_string(pos_ + 1) + "): " + hex(frame_));
  }
  std::string take(size_t n, const char *what) {
    // Fails, naming the field, when fewer than n bytes are left, so a truncated message is told
    // apart from a wrong value.
    if (pos_ + n > s_.size()) fail(std::string("the message ends inside the ") + what);
    std::string v(s_.substr(pos_, n));
    pos_ += n;
    return v;
  }
  std::string digits(size_t n, const char *what) {
    std::string v = take(n, what);
    if (!all_digits(v)) fail(std::string("not digits in the ") + what);
    return v;
  }
  // Goes through take(), so a message ending here fails as "ends inside" rather than as a wrong
  // value.
  char one_of(std::string_view allowed, const char *what) {
    std::string v = take(1, what);
    if (allowed.find(v[0]) == std::string_view::npos) fail(std::string("a wrong ") + what);
    return v[0];
  }
  void literal(std::string_view lit, const char *what) {
    if (take(lit.size(), what) != lit) fail(std::string("a wrong ") + what);
  }
  // The FS is consumed; the returned field excludes it.
  std::string until_fs(const char *what) {
    size_t p = s_.find(kFs, pos_);
    if (p == std::string_view::npos) fail(std::string("no FS after the ") + what);
    std::string v(s_.substr(pos_, p - pos_));
    pos_ = p + 1;
    return v;
  }
  // Takes every byte left and leaves the reader at the end, so end() passes afterwards.
  std::string rest() {
    std::string v(s_.substr(pos_));
    pos_ = s_.size();
    return v;
  }
  size_t left() const { return s_.size() - pos_; }
  void end() const {
    if (pos_ != s_.size()) fail("bytes after the last field");
  }

 private:
  std::string_view s_, frame_;
  size_t pos_ = 0;
};

// The body of a frame ended by `term` whose LRC is right.
std::string_view body_of(std::string_view f, unsigned char term) {
  if (f.size() < 3 || static_cast<unsigned char>(f[0]) != STX ||
      static_cast<unsigned char>(f[f.size() - 2]) != term)
    throw Failure("host: not a frame ending in " + byte_hex(term) + ": " + hex(f));
  std::string_view body = f.substr(1, f.size() - 3);
  if (frame(body, term) != f) throw Failure("host: a frame with a bad LRC: " + hex(f));
  return body;
}

// The rest of a frame or block (ETX or ETB) whose STX has been read.
std::string rest_of_block(Link &l) {
  std::string f(1, static_cast<char>(STX));
  for (;;) {
    unsigned char c = l.read_byte();
    f += static_cast<char>(c);
    if (c == ETX || c == ETB) break;
  }
  f += static_cast<char>(l.read_byte());
  return f;
}

// What one call's batch has carried so far.
struct BatchState {
  std::string number;
  // 0 before the header, then 'H', 'P', 'D' or 'T'.
  char last = 0;  // the kind of the last record
  std::vector<Record> details;
  // Sums of the detail amounts as sent, in the 12-digit amount's units.
  long long sales = 0, returns = 0;
};

// Allowed successors: nothing is followed by H, H by P, P or D by D or T, and T by nothing. After
// a P, for example, the set is "DT".
void check_order(const Record &r, BatchState &b, const std::string &f) {
  const std::string allowed = b.last == 0 ? "H" : b.last == 'H' ? "P" : b.last == 'T' ? "" : "DT";
  if (allowed.find(r.kind) == std::string::npos)
    throw Failure(std::string("host: a ") + r.kind + " record after " + (b.last ? std::string(1, b.last) : "nothing") +
                  ": " + hex(f));
  b.last = r.kind;
  if (r.kind == 'H') b.number = r.batch;
  if (r.kind == 'D') {
    // Header and parameter record are records 1 and 2, so detail k must be numbered k + 2; the
    // first detail carries 3.
    const size_t k = b.details.size() + 1;
    if (std::stoul(r.seq) != k + 2)
      throw Failure("host: detail " + std::to_string(k) + " numbered " + r.seq + ": " + hex(f));
    const long long amount = std::stoll(r.amount);
    if (r.code == "CR")
      b.returns += amount;
    else
      b.sales += amount;
    b.details.push_back(r);
  }
  if (r.kind == 'T') {
    // The absolute difference: sales 1000 and returns 1500 give a net of 500.
    const long long net = b.sales > b.returns ? b.sales - b.returns : b.returns - b.sales;
    if (r.batch != b.number) throw Failure("host: the trailer's batch " + r.batch + " is not " + b.number);
    // The count covers the header, parameter record and trailer as well as the details.
    if (std::stoull(r.count) != b.details.size() + 3) throw Failure("host: record count " + r.count);
    // The hash total adds returns to sales instead of subtracting them.
    if (std::stoll(r.hash) != b.sales + b.returns) throw Failure("host: hash total " + r.hash);
    if (std::stoll(r.net) != net) throw Failure("host: net amount " + r.net);
  }
}

// Waits for the engine to end the call: its DLE EOT, or the line gone.
void await_end(Link &l) {
  try {
    for (;;)
      if (l.read_byte() == DLE) {
        l.expect_byte(EOT);
        return;
      }
  } catch (const LineGone &) {
  }
}

// The engine's ACK, then the end of the call: EOT from us, DLE EOT back.
void close_call(Link &l) {
  l.send_byte(EOT);
  l.expect_byte(DLE);
  l.expect_byte(EOT);
}

}  // namespace

// An online request is one ETX frame: format 'D' or 'K', a follow-on flag ('2' means another
// request follows), '.', then the merchant's fields run together.
Request parse_request(std::string_view f, const Merchant &m) {
  Reader r(body_of(f, ETX), f);
  Request q;
  q.frame = std::string(f);
  q.format = r.one_of("DK", "format");
  q.more = r.one_of("02", "follow-on flag") == '2';
  r.literal(".", "separator");
  r.literal(m.bankid + m.mercid + m.opid + m.devid + "CD" + m.currency + m.country + m.citycode + "00" +
                m.timezone + m.industry + "Y",
            "merchant fields");
  q.seq = r.digits(4, "sequence number");
  // Sequence numbers start at 0001.
  if (q.seq == "0000") r.fail("sequence number 0000");
  q.code = r.take(2, "transaction code");
  if (q.code != "54" && q.code != "56" && q.code != "59") r.fail("an unknown transaction code");
  q.entry = r.one_of("@N", "entry mode");
  q.track_kind = r.one_of("HD@", "track indicator");
  // Entry mode '@' must come with a track ('H' or 'D'), and entry mode 'N' with track indicator
  // '@' (card number and expiry keyed).
  if ((q.entry == '@') != (q.track_kind != '@')) r.fail("entry mode and track indicator disagree");
  if (q.track_kind != '@') {
    q.track = r.until_fs("track");
    if (q.track.empty()) r.fail("an empty track");
  } else {
    q.card = r.until_fs("card number");
    q.expiry = r.until_fs("expiry date");
    // A keyed card: all-digit number, four-digit expiry, then an empty field.
    if (!all_digits(q.card) || q.expiry.size() != 4 || !all_digits(q.expiry)) r.fail("a bad card number or expiry");
    if (!r.until_fs("account data").empty()) r.fail("bytes after the expiry date");
  }
  q.avs = r.until_fs("address data");
  if (q.avs.size() > 29) r.fail("address data over 29 characters");
  if (!r.until_fs("empty field").empty()) r.fail("bytes in an empty field");
  q.amount = r.until_fs("amount");
  // At least three digits, e.g. "100".
  if (q.amount.size() < 3 || !all_digits(q.amount)) r.fail("an amount of fewer than three digits");
  q.reversal = r.until_fs("reversal marker");
  for (int i = 0; i < 2; ++i)
    if (!r.until_fs("empty field").empty()) r.fail("bytes in an empty field");
  q.transid = r.until_fs("transaction identifier");
  q.original = r.until_fs("original authorization");
  const bool reversal = q.code == "59";
  // Code "59" (reversal) requires the marker "000"; every other code requires it empty.
  if (reversal != (q.reversal == "000") || (!reversal && !q.reversal.empty()))
    r.fail("a reversal marker that does not match the transaction code");
  if (!reversal && (!q.transid.empty() || !q.original.empty())) r.fail("reversal fields in an authorization");
  // For an authorization, code "54" goes with track data and "56" with a keyed card.
  if (!reversal && (q.code == "54") != (q.track_kind != '@')) r.fail("a transaction code that does not match the entry");
  const std::string groups = r.rest();
  // Only a 'D' request carries groups, and it must carry at least one; a reversal must use 'K'.
  if (q.format == 'K' && !groups.empty()) r.fail("groups in a K request");
  if (q.format == 'D' && groups.empty()) r.fail("a D request without groups");
  if (reversal && q.format != 'K') r.fail("groups in a reversal");
  size_t p = 0;
  // Groups are split on GS. A 9-byte "007" group with presence '0', '1', '2' or '9' and '1' next
  // gives cvv2 (from byte 3 on). "0147" sets the MOTO flag. Each is allowed once, and CVV2 must
  // come before MOTO.
  while (p < groups.size()) {
    size_t gs = groups.find(static_cast<char>(GS), p);
    std::string g = groups.substr(p, gs == std::string::npos ? std::string::npos : gs - p);
    if (g.size() == 9 && g.compare(0, 3, "007") == 0 && std::string("0129").find(g[3]) != std::string::npos &&
        g[4] == '1' && q.cvv2.empty() && !q.moto)
      q.cvv2 = g.substr(3);
    else if (g == "0147" && !q.moto)
      q.moto = true;
    else
      r.fail("an unknown group " + hex(g));
    if (gs == std::string::npos) break;
    p = gs + 1;
  }
  return q;
}

// Bytes 1 to 4 are "K1.Z" and byte 5 the record type. The trailer ends in ETX; the other records
// end in ETB.
Record parse_record(std::string_view f, const Merchant &m, size_t seq_digits) {
  if (f.size() < 7 || f.substr(1, 4) != "K1.Z") throw Failure("host: not a batch record: " + hex(f));
  Record rec;
  rec.frame = std::string(f);
  rec.kind = f[5];
  // The type is read from the raw frame before the LRC check, so an unknown type still goes
  // through body_of with ETB.
  Reader r(body_of(f, rec.kind == 'T' ? ETX : ETB), f);
  r.literal(std::string("K1.Z") + rec.kind, "record type");
  switch (rec.kind) {
    case 'H':
      r.literal("@@@@", "filler");
      r.literal(m.bankid + m.agentbank + m.agentchain + m.mercid + m.opid + m.devid + "CD" + m.currency + "00" +
                    m.timezone,
                "merchant fields");
      rec.date = r.digits(4, "date");
      rec.batch = r.digits(3, "batch number");
      // The header ends with the batch number and a fixed '0'.
      r.literal("0", "last digit");
      break;
    case 'P':
      r.literal("@@@@", "filler");
      // The parameter record's name fields are padded to fixed widths, so a longer name is
      // compared in its truncated form.
      r.literal(m.country + pad(m.citycode, 9) + m.industry + pad(m.mercname, 25) + pad(m.cityname, 13) +
                    pad(m.statename, 2) + "00001" + "00000001",
                "merchant fields");
      break;
    case 'D': {
      // Flag 0 'H' adds the 30-byte purchasing group at the end, and flag 2 '`' adds the 5-byte
      // MOTO group.
      rec.flags = r.take(3, "flags");
      if ((rec.flags[0] != 'H' && rec.flags[0] != '@') || rec.flags[1] != '@' ||
          (rec.flags[2] != '`' && rec.flags[2] != '@'))
        r.fail("bad flags");
      r.literal("D", "detail mark");
      rec.code = r.take(2, "transaction code");
      if (rec.code != "CR" && rec.code != "54" && rec.code != "56") r.fail("an unknown transaction code");
      rec.entry = r.one_of("@N", "entry mode");
      rec.track_kind = r.one_of("HD@", "track indicator");
      rec.card = r.take(22, "card number");
      r.literal("Y", "fixed Y");
      rec.authchar = r.take(1, "characteristics")[0];
      rec.authsrc = r.take(1, "authorization source")[0];
      // The caller sets the width: four digits, or more once the record number needs them.
      rec.seq = r.digits(seq_digits, "sequence number");
      rec.rcode = r.take(2, "response code");
      rec.approval = r.take(6, "approval code");
      rec.date = r.digits(4, "date");
      rec.time = r.take(6, "time");
      rec.avs = r.take(1, "AVS result");
      // The fixed part after the validation code: " 000" (4), three 12-digit amounts, "1", the
      // 25-byte comment, plus the optional groups. With neither group that is 66 bytes. The
      // 15-byte transaction identifier and a 0 to 4 byte validation code must fill the rest.
      const size_t tail = 4 + 12 * 3 + 1 + 25 + (rec.flags[2] == '`' ? 5 : 0) + (rec.flags[0] == 'H' ? 30 : 0);
      if (r.left() < tail + 15 || r.left() > tail + 19) r.fail("transaction identifier and validation code");
      rec.transid = r.take(15, "transaction identifier");
      // The validation code is whatever lies between the transaction identifier and that fixed
      // part.
      rec.valcode = r.take(r.left() - tail, "validation code");
      r.literal(" 000", "fixed 000");
      rec.amount = r.digits(12, "amount");
      rec.authorized = r.digits(12, "authorized amount");
      if (r.digits(12, "authorized amount") != rec.authorized) r.fail("two authorized amounts differ");
      r.literal("1", "fixed 1");
      rec.comment = r.take(25, "comment");
      if (rec.flags[2] == '`') {
        r.literal("0101", "MOTO group");
        rec.moto = r.take(1, "MOTO indicator");
      }
      if (rec.flags[0] == 'H') {
        r.literal("1", "purchasing group");
        rec.purchasing = r.digits(12, "tax") + r.take(17, "purchase order");
      }
      // A return must carry characteristics ' ', source '9', AVS "0" and a zero authorized amount.
      if (rec.code == "CR" && (rec.authchar != ' ' || rec.authsrc != '9' || rec.avs != "0" ||
                               rec.authorized != std::string(12, '0')))
        r.fail("a return's authorization fields");
      break;
    }
    case 'T':
      r.literal("@@@@", "filler");
      rec.date = r.digits(4, "date");
      rec.batch = r.digits(3, "batch number");
      rec.count = r.digits(9, "record count");
      rec.hash = r.digits(16, "hash total");
      r.literal(std::string(16, '0'), "zeros");
      rec.net = r.digits(16, "net amount");
      break;
    default:
      r.fail("an unknown record type");
  }
  r.end();
  return rec;
}

// Fixed positions 1 to 67, then the transaction identifier, FS, validation code, FS and the groups
// as given; there is no FS after the groups.
std::string reply_body(const Reply &p) {
  std::string b;
  b += p.kind;                   // 1
  b += "00";                     // 2-3
  b += p.authchar;               // 4
  b += "00000000";               // 5-12
  b += p.authsrc;                // 13
  b += "0000";                   // 14-17
  b += pad(p.code, 2);           // 18-19
  b += pad(p.approval, 6);       // 20-25
  b += pad(p.stamp, 12);         // 26-37
  b += pad(p.text, 16);          // 38-53
  b += p.avs;                    // 54
  b += pad(p.retref, 12);        // 55-66
  b += '0';                      // 67
  b += p.transid + kFs + p.valcode + kFs + p.groups;
  return b;
}

// 41 fixed bytes, then free text. The batch number is filled on the right, so "7" would become
// "700".
std::string batch_reply_body(std::string_view code, std::string_view batch, std::string_view text) {
  std::string b = "K";
  b += std::string(33, '0');  // 2-34
  b += pad(code, 2);          // 35-36
  b += "00";                  // 37-38
  b += pad(batch, 3, '0');    // 39-41
  b += text;
  return b;
}

// Every Log member locks mu_, so the host's thread can write while a test reads.
void Log::add(const Entry &e) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.push_back(e);
}

void Log::accepted(const Batch &b) {
  std::lock_guard<std::mutex> g(mu_);
  batches_.push_back(b);
}

// Marks every accepted batch of that call.
void Log::acknowledged(int call) {
  std::lock_guard<std::mutex> g(mu_);
  for (Batch &b : batches_)
    if (b.call == call) b.acknowledged = true;
}

std::vector<Log::Entry> Log::entries() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_;
}

std::vector<Log::Batch> Log::batches() const {
  std::lock_guard<std::mutex> g(mu_);
  return batches_;
}

// The frames of the online requests in order; a request sent again after NAK appears twice.
std::vector<std::string> Log::requests() const {
  std::vector<std::string> out;
  for (const Entry &e : entries())
    if (e.kind == 'O') out.push_back(e.request.frame);
  return out;
}

Script host(Merchant m, Host h, std::shared_ptr<Log> log) {
  // One script per call. Each message is sorted by its third byte into an online request or a
  // batch record, and the batch state starts empty for every call.
  return [m, h, log](Link &l) {
    const int call = l.call();
    BatchState batch;
    l.send_byte(ENQ);
    for (;;) {
      unsigned char c;
      try {
        c = l.read_byte();
      } catch (const LineGone &) {
        return;  // the engine hung up between messages
      }
      if (c == DLE) {  // the engine ends the call
        l.expect_byte(EOT);
        return;
      }
      if (c != STX) throw Failure("host: expected the STX of a message, got " + byte_hex(c));
      std::string f = rest_of_block(l);
      // After a NAK the engine must send a byte-for-byte identical frame.
      auto same_again = [&l, &f] {
        l.expect_byte(STX);
        std::string again = rest_of_block(l);
        if (again != f) throw Failure("host: the message sent again differs: " + hex(again));
      };

      // A request's third byte is its follow-on flag ('0' or '2'), a batch record's is the '1' of
      // "K1.Z".
      if (f.size() > 2 && f[2] != '1') {  // "K1.Z..." is a batch record
        Request q = parse_request(f, m);
        if (log) log->add({call, 'O', q, {}});
        const Answer a = h.online ? h.online(q, call) : Answer{};
        const std::string body = reply_body(a.reply);
        // nak and bad_lrc first make the engine send again or refuse the spoiled reply, then fall
        // through to the normal reply. eot, silent and drop end the call. wrong_ack has no online
        // form and acts like none.
        switch (a.fault) {
          case Fault::nak:
            l.send_byte(NAK);
            same_again();
            if (log) log->add({call, 'O', q, {}});
            break;
          case Fault::bad_lrc:
            l.send_bad_frame(body);
            l.expect_byte(NAK);
            break;
          case Fault::eot: l.send_byte(EOT); return;
          case Fault::silent: await_end(l); return;
          case Fault::drop: {
            const std::string whole = frame(body);
            // Half of the framed reply is sent before the line is dropped.
            l.send(whole.substr(0, whole.size() / 2));
            l.drop();
            return;
          }
          case Fault::none:
          case Fault::wrong_ack: break;
        }
        l.send_frame(body);
        l.expect_byte(ACK);
        // When the request said another follows, an ENQ invites it; otherwise the call is closed.
        if (q.more) {
          l.send_byte(ENQ);
          continue;
        }
        close_call(l);
        return;
      }

      // The next detail's sequence number, "%04d" of its record number.
      const size_t seq_digits = std::max<size_t>(4, std::to_string(batch.details.size() + 3).size());
      Record rec = parse_record(f, m, seq_digits);
      check_order(rec, batch, f);
      if (log) log->add({call, rec.kind, {}, rec});
      RecordAnswer a = h.record ? h.record(rec, call) : RecordAnswer{};
      // The trailer is always answered by a reply, whatever the answer says.
      if (rec.kind == 'T') a.reply = true;
      // Single-byte acknowledgements alternate, counting this record among the details: H gets
      // ACK, P gets BEL, the first detail ACK, the second BEL, and so on.
      const bool odd = rec.kind == 'H' || (rec.kind == 'D' && batch.details.size() % 2 == 1);
      const unsigned char ack = odd ? ACK : BEL;
      switch (a.fault) {
        case Fault::nak:
          l.send_byte(NAK);
          same_again();
          break;
        case Fault::eot: l.send_byte(EOT); return;
        case Fault::silent:
          // With ack_first the record is ACKed before the host goes silent.
          if (a.ack_first) l.send_byte(ACK);
          await_end(l);
          return;
        case Fault::drop:
          // When a reply was due, half of it is sent before the drop.
          if (a.reply) {
            const std::string whole = frame(batch_reply_body(a.code, batch.number, a.text));
            l.send(whole.substr(0, whole.size() / 2));
          }
          l.drop();
          return;
        case Fault::wrong_ack:
          // Sends the acknowledgement this record was not due, then waits for the engine to end
          // the call.
          l.send_byte(ack == ACK ? BEL : ACK);
          await_end(l);
          return;
        case Fault::none:
        case Fault::bad_lrc: break;
      }
      // No reply: the single-byte acknowledgement, then the next record.
      if (!a.reply) {
        l.send_byte(ack);
        continue;
      }
      if (a.ack_first) l.send_byte(ACK);
      const std::string body = batch_reply_body(a.code, batch.number, a.text);
      // The spoiled reply must be refused with NAK before the good one is sent.
      if (a.fault == Fault::bad_lrc) {
        l.send_bad_frame(body);
        l.expect_byte(NAK);
      }
      // Only a trailer answered with code "GB" accepts the batch; accepting runs before that reply
      // goes out.
      const bool accepts = rec.kind == 'T' && a.code == "GB";
      if (accepts && h.accepting) h.accepting(call);
      l.send_frame(body);
      // Accepted once the answer is sent, acknowledged or not.
      if (accepts && log) log->accepted({batch.number, batch.details, call});
      l.expect_byte(ACK);
      if (accepts && log) log->acknowledged(call);
      // A reply to any record other than the trailer refuses it, and the engine is then expected
      // to end the call.
      if (rec.kind != 'T') {  // a refused record: the engine ends the call
        await_end(l);
        return;
      }
      // After the trailer's reply the host ends the call, whether the batch was accepted or not.
      close_call(l);
      return;
    }
  };
}

}  // namespace sim::vital

// sim_southp: the South Platform host: message tables and the per-call script.
#include "sim_southp.h"

#include <set>

namespace sim::southp {

namespace {

// The field separator as a char, so it can be appended to and searched for in std::string.
constexpr char kFs = static_cast<char>(FS);

// Wraps one byte in a string so that hex() can show it in a failure message.
std::string byte_hex(unsigned char c) { return hex(std::string(1, static_cast<char>(c))); }

// Every broken table rule ends the script by throwing Failure, with the whole offending frame in
// hex.
[[noreturn]] void fail(const std::string &why, std::string_view frame) {
  throw Failure("host: " + why + ": " + hex(frame));
}

// True only when s has between min and max characters and all of them are ASCII digits.
bool digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers check the text with digits() first, so stoi sees digits only; e.g. "07" gives 7.
int num(std::string_view s) { return std::stoi(std::string(s)); }

// The form of each field's value.
bool form_ok(std::string_view n, std::string_view v, Message::Kind k) {
  // Field 02's allowed value is fixed by the message kind. An upload item takes "00" or "20", and
  // check_close counts "20" items as returns.
  if (n == "02") {
    switch (k) {
      case Message::auth:
        return v == "00";
      case Message::reversal:
        return v == "03";
      case Message::open:
        return v == "70";
      case Message::close:
        return v == "72";
      case Message::upload:
        return v == "00" || v == "20";
    }
  }
  if (n == "08") return digits(v, 12, 19);
  // Four digits whose last two lie between 1 and 12; e.g. "2712" passes and "2713" fails.
  if (n == "09") return digits(v, 4, 4) && num(v.substr(2)) >= 1 && num(v.substr(2)) <= 12;
  // These fields only need to be present with a non-empty value.
  if (n == "10" || n == "11" || n == "27" || n == "34" || n == "A5") return !v.empty();
  if (n == "14" || n == "A6") return digits(v, 3, 10);
  if (n == "15") return digits(v, 1, 4) && num(v) >= 1;
  // Checked position by position; e.g. "1002" passes. check_card ties a first '2' to track data
  // and requires a last '2' when a track is sent.
  if (n == "16")
    return v.size() == 4 && (v[0] == '1' || v[0] == '2') && (v[1] == '0' || v[1] == '8') && v[2] == '0' &&
           (v[3] == '2' || v[3] == '9');
  // Six digits whose first pair is 1 to 12 and second pair 1 to 31; e.g. "123199" passes, and the
  // day is not checked against the month.
  if (n == "17")
    return digits(v, 6, 6) && num(v.substr(0, 2)) >= 1 && num(v.substr(0, 2)) <= 12 && num(v.substr(2, 2)) >= 1 &&
           num(v.substr(2, 2)) <= 31;
  // Six digits whose pairs stay below 24, 60 and 61, so "235960" passes.
  if (n == "18")
    return digits(v, 6, 6) && num(v.substr(0, 2)) < 24 && num(v.substr(2, 2)) < 60 && num(v.substr(4, 2)) < 61;
  if (n == "35") return v.size() == 35;
  if (n == "41") return !v.empty() && v.size() <= 8;
  // A close needs exactly 28 digits. An open needs at least 36 characters whose first 28 are
  // digits. check_close compares those 28 digits with the uploaded items.
  if (n == "90") return k == Message::close ? digits(v, 28, 28) : v.size() >= 36 && digits(v.substr(0, 28), 28, 28);
  // Must match one fixed string exactly, padding spaces included.
  if (n == "95") return v == "TOLA   090199";
  if (n == "B0")
    return v.size() == 4 && std::string_view("045").find(v[0]) != std::string_view::npos &&
           std::string_view("5678").find(v[1]) != std::string_view::npos && v.substr(2) == "00";
  // One of 0, 1, 2 or 9, then four characters: all blanks, or leading blanks followed by digits.
  // "1  12" passes; "1 1 2" fails because the space after the first digit reaches digits().
  if (n == "B3") {
    if (v.size() != 5 || std::string_view("0129").find(v[0]) == std::string_view::npos) return false;
    const std::string_view cvv = v.substr(1);
    const size_t lead = cvv.find_first_not_of(' ');
    return lead == std::string_view::npos || digits(cvv.substr(lead), 1, 4);
  }
  // Any other number is rejected, so a field added to order_of needs a rule above too, or every
  // message carrying it fails.
  return false;
}

// The fields a message may carry, in order; '?' marks an optional one.
const char *order_of(Message::Kind k) {
  switch (k) {
    case Message::auth:
      return "02 11? 10? 08? 09? 14 16 17 18 27? 34? 35? B3?";
    case Message::reversal:
      return "02 11? 10? 08? 09? 14 16 17? 27? 41?";
    case Message::open:
      return "02 17 18 90 95";
    case Message::close:
      return "02 17 18 90";
    case Message::upload:
      return "02 08 09 14 15 16 17 18 41? A5? A6? B0?";
  }
  // For a value outside the enum, the empty layout makes check_fields reject any field at all.
  return "";
}

// Walks the layout and the fields in step. The layout is the token index p; the fields are the
// index i. A token that names the next field consumes it after its form check. An absent optional
// token is skipped, and an absent required one fails. So fields must follow layout order, each at
// most once.
void check_fields(const Fields &fields, Message::Kind k, std::string_view frame) {
  size_t i = 0;
  std::string order = order_of(k);
  for (size_t p = 0; p < order.size();) {
    size_t e = order.find(' ', p);
    std::string rule = order.substr(p, e == std::string::npos ? std::string::npos : e - p);
    p = e == std::string::npos ? order.size() : e + 1;
    const bool optional = rule.back() == '?';
    const std::string n = optional ? rule.substr(0, 2) : rule;
    // Only the next unconsumed field is compared. A field out of order is therefore reported as
    // missing at its slot, or as unexpected at the end.
    if (i < fields.size() && fields[i].number == n) {
      if (!form_ok(n, fields[i].value, k)) fail("field " + n + " of a " + kind_name(k) + " is malformed", frame);
      ++i;
    } else if (!optional) {
      fail("field " + n + " missing or out of place in a " + std::string(kind_name(k)) + " (" + numbers(fields) + ")",
           frame);
    }
  }
  // Whatever is left is a duplicate or a number not in the layout; fields[i] is the first field
  // not consumed.
  if (i != fields.size()) fail("unexpected field " + fields[i].number + " in a " + kind_name(k), frame);
}

// Card data: a track, or the card number with its expiry; the entry mode
// says which.
void check_card(const Fields &f, std::string_view frame) {
  // Counts the card-data forms present. 08 with 09 gives 1; 11 plus 08 and 09 gives 2 and fails.
  // The second test catches 08 without 09, e.g. 11 with 08 alone, which counts as 1.
  const int forms = has(f, "11") + has(f, "10") + (has(f, "08") && has(f, "09"));
  if (forms != 1 || has(f, "08") != has(f, "09")) fail("card data in more or fewer than one form", frame);
  const bool track = has(f, "11") || has(f, "10");
  // check_fields already ran and made field 16 mandatory for these kinds and exactly four
  // characters, so mode[0] and mode[3] exist.
  const std::string mode = value(f, "16");
  if ((mode[0] == '2') != track) fail("an entry mode that does not match the card data", frame);
  if (track && mode[3] != '2') fail("a track from a terminal that cannot read cards", frame);
}

// Each FS-separated token is a two-character number followed by its value. Two separators in a row
// fail. A trailing separator just ends the loop, and empty input gives no fields.
Fields split(std::string_view tokens, std::string_view frame) {
  Fields out;
  size_t p = 0;
  while (p < tokens.size()) {
    size_t e = tokens.find(kFs, p);
    std::string_view t = tokens.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
    if (t.size() < 2) fail("a field without its number", frame);
    out.push_back({std::string(t.substr(0, 2)), std::string(t.substr(2))});
    if (e == std::string_view::npos) break;
    p = e + 1;
  }
  return out;
}

// Reads until the engine hangs up (it waits 30 s for a byte; longer here).
void await_end(Link &l) {
  try {
    for (;;) l.read_byte(4 * kWait);
  } catch (const LineGone &) {
  }
}

// form_ok limited field 14 to 3 to 10 digits, so stoll cannot overflow here.
long long amount_of(const Fields &item) { return std::stoll(value(item, "14")); }

// What one call's batch has carried so far.
struct BatchState {
  // opened is set by the open. done is set by host() once the batch is accepted, and after that
  // any batch message fails.
  bool opened = false, done = false;
  std::string totals;  // the open's field 90
  std::vector<Fields> items;
  // Item numbers (field 15) seen so far, for the duplicate check.
  std::set<int> numbers;

  // Runs for each message before it is answered. Online requests are allowed only before an open,
  // and batch messages only after one.
  void on(const Message &msg) {
    if (msg.kind == Message::auth || msg.kind == Message::reversal) {
      if (opened) fail("an online request inside a batch", msg.frame);
      return;
    }
    // Checked before the open case, so after acceptance even a new open fails.
    if (done) fail(std::string("a ") + kind_name(msg.kind) + " after the batch was taken", msg.frame);
    if (msg.kind == Message::open) {
      if (opened) fail("a second open on one call", msg.frame);
      opened = true;
      totals = msg.get("90");
      return;
    }
    if (!opened) fail(std::string("a ") + kind_name(msg.kind) + " before the open", msg.frame);
    for (const Fields &item : msg.items) {
      // Compared as integers, so "1" and "0001" count as the same item number.
      if (!numbers.insert(num(value(item, "15"))).second)
        fail("item number " + value(item, "15") + " twice in one batch", msg.frame);
      items.push_back(item);
    }
  }

  // The close's field 90, and the open's counts, from the items uploaded.
  void check_close(const Message &msg) const {
    long long sales = 0, sold = 0, returns = 0, returned = 0;
    for (const Fields &item : items) {
      if (value(item, "02") == "20") {
        ++returns;
        returned += amount_of(item);
      } else {
        ++sales;
        sold += amount_of(item);
      }
    }
    char want[96];
    // Four-digit count, ten-digit amount, twice. Two sales of 150 and 250 and one return of 100
    // give "0002000000040000010000000100".
    snprintf(want, sizeof want, "%04lld%010lld%04lld%010lld", sales, sold, returns, returned);
    if (msg.get("90") != want) fail(std::string("close totals that are not the items' (") + want + ")", msg.frame);
    if (totals.compare(0, 28, want) != 0)
      fail(std::string("open totals that are not the items' (") + want + ")", msg.frame);
  }
};

}  // namespace

// The first match wins. An absent field and an empty value both give "", so use has() to tell them
// apart.
std::string value(const Fields &f, std::string_view number) {
  for (const Field &x : f)
    if (x.number == number) return x.value;
  return "";
}

bool has(const Fields &f, std::string_view number) {
  for (const Field &x : f)
    if (x.number == number) return true;
  return false;
}

// E.g. fields 02 and 08 give "02 08".
std::string numbers(const Fields &f) {
  std::string out;
  for (const Field &x : f) out += (out.empty() ? "" : " ") + x.number;
  return out;
}

const char *kind_name(Message::Kind k) {
  switch (k) {
    case Message::auth:
      return "authorization";
    case Message::reversal:
      return "reversal";
    case Message::open:
      return "open";
    case Message::upload:
      return "upload";
    case Message::close:
      return "close";
  }
  return "?";
}

Message parse(std::string_view f, const Merchant &m) {
  // At least STX, ETX and the LRC. ETX sits second to last because the LRC follows it.
  if (f.size() < 3 || static_cast<unsigned char>(f[0]) != STX || static_cast<unsigned char>(f[f.size() - 2]) != ETX)
    fail("not a frame", f);
  const std::string_view body = f.substr(1, f.size() - 3);
  // Rebuilds the frame from its body and compares the whole thing, so a wrong LRC fails here.
  if (frame(body, ETX) != f) fail("a frame with a bad LRC", f);
  // The merchant number and device id follow "NB." directly, and an FS must come next.
  const std::string head = "NB." + m.mercid + m.devid;
  if (body.substr(0, head.size()) != head || body.size() <= head.size() || body[head.size()] != kFs)
    fail("a header that is not \"NB.\", the merchant number and the device id", f);
  Fields all = split(body.substr(head.size() + 1), f);
  if (all.size() < 2 || all[0].number != "00" || all[1].number != "01") fail("no fields 00 and 01 first", f);
  Message msg;
  msg.frame = std::string(f);
  const std::string &h = all[0].value, &type = all[1].value;
  // Field 02 picks between kinds that share a header. Without it the kind becomes auth or open,
  // and check_fields then reports 02 missing.
  std::string code = all.size() > 2 ? all[2].value : "";
  if (h == "33312020" && type == "0100")
    msg.kind = code == "03" ? Message::reversal : Message::auth;
  else if (h == "33321020" && type == "0500")
    msg.kind = code == "72" ? Message::close : Message::open;
  else if (h == "33321020" && type == "0320")
    msg.kind = Message::upload;
  else
    fail("an unknown header " + h + " with message type " + type, f);

  // Non-upload messages keep everything after 00 and 01 as one field list.
  if (msg.kind != Message::upload) {
    msg.fields.assign(all.begin() + 2, all.end());
    check_fields(msg.fields, msg.kind, f);
    if (msg.kind == Message::auth || msg.kind == Message::reversal) check_card(msg.fields, f);
    // Fields 34 and 35 must come together or not at all.
    if (has(msg.fields, "34") != has(msg.fields, "35")) fail("a ZIP code without its address or the reverse", f);
    return msg;
  }
  if (f.size() > 1199) fail("an upload of " + std::to_string(f.size()) + " bytes", f);
  for (size_t i = 2; i < all.size(); ++i) {
    Field fld = all[i];
    // split took US plus one character as the number, so the US is dropped and the rest is split
    // again. E.g. the token US "0200" yields number US "0" and value "200", which becomes {"02",
    // "00"}.
    const bool next = !fld.number.empty() && fld.number[0] == static_cast<char>(US);
    if (next) {  // FS US begins the next record
      std::string t = fld.number.substr(1) + fld.value;
      fld = {t.substr(0, 2), t.substr(2)};
    }
    // The first field after 01 opens the first record without a US; every record must begin with
    // 02.
    if (next || msg.items.empty()) {
      if (fld.number != "02") fail("a record that does not begin with field 02", f);
      msg.items.emplace_back();
    }
    msg.items.back().push_back(fld);
  }
  for (const Fields &item : msg.items) {
    check_fields(item, Message::upload, f);
    // Every uploaded item's entry mode must begin with '1'.
    if (value(item, "16")[0] != '1') fail("an uploaded item that claims a track", f);
    if (value(item, "02") == "20" && (has(item, "41") || has(item, "A5") || has(item, "A6") || has(item, "B0")))
      fail("a return with sale fields", f);
  }
  return msg;
}

// Keeps the length and overwrites each character of field 17 and 18 values with '*' up to the next
// FS or ETX; e.g. FS "17123199" becomes FS "17******". A resend whose date has a different length
// still differs.
std::string timeless(std::string_view f) {
  std::string out(f);
  for (size_t p = 0; (p = out.find(kFs, p)) != std::string::npos; ++p) {
    const std::string n = out.substr(p + 1, 2);
    if (n != "17" && n != "18") continue;
    for (size_t q = p + 3; q < out.size() && out[q] != kFs && out[q] != static_cast<char>(ETX); ++q) out[q] = '*';
  }
  // Drops the last byte, the LRC, which changes with the times.
  return out.size() > 1 ? out.substr(0, out.size() - 1) : out;  // the LRC follows the times
}

Reply default_reply(const Message &m) {
  Reply r;
  switch (m.kind) {
    case Message::auth:
    case Message::reversal:
      r.code = "0AA";
      r.authcode = "123456";
      r.text = "APPROVED";
      break;
    case Message::open:
      r.code = "0ZX";
      r.text = "SEND ITEMS";
      break;
    case Message::upload:
    case Message::close:
      r.code = "0ZC";
      r.text = "BATCH OK";
      break;
  }
  return r;
}

// With no header given, it uses "NB." and the first ten characters of the merchant and device ids,
// padded with '0'. The defaults "123456" and "7890" fill ten exactly; "12" and "34" give
// "NB.1234000000".
std::string reply_body(const Reply &r, const Merchant &m) {
  std::string head = r.header;
  if (head.empty()) {
    head = (m.mercid + m.devid).substr(0, 10);
    head = "NB." + head + std::string(10 - head.size(), '0');
  }
  std::string b = head;
  // Field 01 always goes first, then each optional field only when non-empty, in this fixed order.
  b += kFs + std::string("010110");
  if (!r.authcode.empty()) b += kFs + std::string("41") + r.authcode;
  if (!r.code.empty()) b += kFs + std::string("42") + r.code;
  if (!r.text.empty()) b += kFs + std::string("43") + r.text;
  if (!r.avs.empty()) b += kFs + std::string("45") + r.avs;
  if (!r.flag47.empty()) b += kFs + std::string("47") + r.flag47;
  if (!r.cvv2.empty()) b += kFs + std::string("B4") + r.cvv2;
  return b;
}

void Log::add(const Entry &e) {
  // Each member locks mu_, so the script's thread and the test can share one Log.
  std::lock_guard<std::mutex> g(mu_);
  entries_.push_back(e);
}

// Marks the newest entry of that call; it does nothing when the call has none.
void Log::acked(int call) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->call == call) {
      it->acked = true;
      return;
    }
}

void Log::accepted(const Batch &b) {
  std::lock_guard<std::mutex> g(mu_);
  batches_.push_back(b);
}

std::vector<Log::Entry> Log::entries() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_;
}

std::vector<Log::Batch> Log::batches() const {
  std::lock_guard<std::mutex> g(mu_);
  return batches_;
}

// Indexed by Kind in declaration order: auth, reversal, open, upload, close. It reads through
// entries(), which takes the lock itself.
std::string Log::story() const {
  static const char kLetter[] = {'A', 'R', 'O', 'U', 'C'};
  std::string out;
  for (const Entry &e : entries()) out += std::to_string(e.call) + kLetter[e.msg.kind];
  return out;
}

Script host(Merchant m, Host h, std::shared_ptr<Log> log) {
  return [m, h, log](Link &l) {
    const int call = l.call();
    BatchState batch;
    // Each call opens with the host's ENQ; the engine may hang up without sending anything.
    l.send_byte(ENQ);
    unsigned char c;
    if (!next_or_hangup(l, &c)) return;  // the engine hung up without a message
    for (;;) {
      // Each loop begins from a byte already read, which must be the STX of a message.
      if (c != STX) throw Failure("host: expected the STX of a message, got " + byte_hex(c));
      const std::string f = rest_of_frame(l);
      // parse and batch.on run before logging, so a message that breaks the tables or the batch
      // order is never logged.
      const Message msg = parse(f, m);
      batch.on(msg);
      if (log) log->add({call, msg});
      const Answer a = h.answer ? h.answer(msg, call) : Answer{Fault::none, default_reply(msg)};
      const std::string body = reply_body(a.reply, m);
      // The resend is only compared, never parsed or logged; the reply below still answers the
      // first frame.
      if (a.fault == Fault::nak) {
        // Sent again, re-encoded: only its date and time may differ.
        l.send_byte(NAK);
        l.expect_byte(STX);
        const std::string again = rest_of_frame(l);
        if (timeless(again) != timeless(f)) throw Failure("host: the message sent again differs: " + hex(again));
      } else if (a.fault == Fault::silent) {
        await_end(l);
        return;
      } else if (!play(l, a.fault, f, body)) {
        return;
      }
      l.send_frame(body);
      // The engine's ACK, or its next message at once.
      const bool ended = !next_or_hangup(l, &c);
      const bool acked = !ended && c == ACK;
      if (acked && log) log->acked(call);
      const std::string &code = a.reply.code;
      // A close's reply must always be ACKed, and an open's only when it was answered "0ZC".
      // Online replies may go either way, and a hang-up skips the check.
      const bool want_ack = msg.kind == Message::close || (msg.kind == Message::open && code == "0ZC");
      const bool batch_msg = msg.kind != Message::auth && msg.kind != Message::reversal;
      if (batch_msg && !ended && acked != want_ack)
        throw Failure(std::string("host: the ") + kind_name(msg.kind) + " reply was " + (acked ? "" : "not ") +
                      "acknowledged");
      if (msg.kind == Message::close && code == "0ZC") batch.check_close(msg);
      // The batch is taken at this point. An open accepted outright logs no items, with the open's
      // totals.
      if ((msg.kind == Message::close || msg.kind == Message::open) && code == "0ZC") {
        batch.done = true;
        if (log) log->accepted({call, batch.items, batch.totals});
      }
      if (ended) return;
      // After an ACK, the next byte is read, which must be an STX; a hang-up ends the call
      // quietly.
      if (acked && !next_or_hangup(l, &c)) return;
    }
  };
}

}  // namespace sim::southp

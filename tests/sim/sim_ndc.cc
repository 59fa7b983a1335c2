// sim_ndc: the NDC host: the request and reply layouts and the per-call
// script.
#include "sim_ndc.h"

namespace sim::ndc {

namespace {

// FS as char, for joining reply fields.
constexpr char kFs = static_cast<char>(FS);


// Inclusive range; the caller must ensure to < t.size(), which each size check in check_tail does
// first.
bool empty(const std::vector<std::string> &t, size_t from, size_t to) {
  for (size_t i = from; i <= to; ++i)
    if (!t[i].empty()) return false;
  return true;
}

// rfind(..., 0) == 0 is a prefix test, so "aD..." or "aR..." pass, as does an empty field.
bool issuer_ok(const std::string &b) { return b.empty() || b.rfind("aD", 0) == 0 || b.rfind("aR", 0) == 0; }

// The fields after the tax, by operation.
void check_tail(const Request &q, const std::string &f) {
  const auto &t = q.tail;
  auto bad = [&](const char *why) { throw Failure(std::string("host: ") + why + ": " + hex(f)); };
  if (q.code == "14" || q.code == "38") {
    // visa mark, AVS, four empty, the CVV2 block
    if (t.size() != 7) bad("an authorization with the wrong number of fields");
    if ((!t[0].empty() && t[0] != "aY") || (!t[1].empty() && t[1].size() < 9) || !empty(t, 2, 5))
      bad("authorization data out of shape");
    if (t[6].size() != 6 || std::string_view("0129").find(t[6][0]) == std::string_view::npos || t[6][1] != '1')
      bad("a CVV2 block out of shape");
  } else if (q.code == "18") {
    // amount, approval, batch, item, date stamp, cookie, issuer, three empty, AVS, CVV2
    if (t.size() != 12) bad("a sale with the wrong number of fields");
    // A sale repeats its amount in t[0] and takes at most one byte each for AVS and CVV2.
    if (t[0] != q.amount || t[1].empty() || !all_digits(t[2]) || !all_digits(t[3]) || !issuer_ok(t[6]) || !empty(t, 7, 9) ||
        t[10].size() > 1 || t[11].size() > 1)
      bad("sale data out of shape");
  } else {
    // five empty, issuer, three empty
    if (t.size() != 9) bad("a return with the wrong number of fields");
    if (!empty(t, 0, 4) || !issuer_ok(t[5]) || !empty(t, 6, 8)) bad("return data out of shape");
  }
}

}  // namespace

// Splits the unframed body on FS and needs at least 8 fields. The header is "*02" followed by an
// invoice of 1 to 8 characters.
Request parse(std::string_view f) {
  const std::string frame_text(f);
  auto bad = [&](const char *why) { throw Failure(std::string("host: ") + why + ": " + hex(frame_text)); };
  std::vector<std::string> fields = split(unframe(f, "request"));
  if (fields.size() < 8) bad("malformed request");
  Request q;
  q.frame = frame_text;
  if (fields[0].rfind("*02", 0) != 0 || fields[0].size() < 4 || fields[0].size() > 11) bad("a header out of shape");
  q.invoice = fields[0].substr(3);
  q.merchant = fields[1];
  const std::string &op = fields[2];
  // The operation "WB2143001" gives code "14", force '0' and more '1'.
  if (op.size() != 9 || op.rfind("WB2", 0) != 0 || op.compare(5, 2, "30") != 0) bad("an operation field out of shape");
  q.code = op.substr(3, 2);
  q.force = op[7];
  q.more = op[8];
  if (q.code != "14" && q.code != "38" && q.code != "18" && q.code != "20") bad("unknown operation");
  if ((q.force != '5' && q.force != '0') || (q.more != '1' && q.more != '0')) bad("force or more out of shape");
  q.poscond = fields[3];
  // poscond needs zeros at bytes 0-2, 5 and 8-11.
  if (q.poscond.size() != 12 || q.poscond.compare(0, 3, "000") != 0 || q.poscond[5] != '0' ||
      q.poscond.compare(8, 4, "0000") != 0)
    bad("a condition block out of shape");
  size_t i = 4;
  q.account = fields[i++];
  // A keyed account takes an extra expiry field, so the amount moves from field 5 to field 6.
  if (q.account.find_first_of("^=") == std::string::npos) {
    if (!all_digits(q.account)) bad("an account that is neither a track nor a card number");
    q.expiry = fields[i++];
    if (q.expiry.size() != 4 || !all_digits(q.expiry)) bad("an expiry that is not YYMM");
  }
  // Makes sure both the amount and the tax exist before they are indexed.
  if (i + 1 >= fields.size() || !cents_ok(fields[i]) || !cents_ok(fields[i + 1])) bad("amounts out of shape");
  q.amount = fields[i];
  q.tax = fields[i + 1];
  // Only for authorizations: "38" goes with amount "0" and "14" with any other amount, so "14"
  // with "0" throws.
  if ((q.code == "38") != (q.amount == "0") && (q.code == "14" || q.code == "38"))
    bad("an authorization code that does not match its amount");
  q.tail.assign(fields.begin() + static_cast<long>(i + 2), fields.end());
  check_tail(q, frame_text);
  return q;
}

// The stamp is the date stamp plus the code, e.g. "121430250101000". The short form has 6 fields
// and the long form 13, joined by FS with no trailing FS.
std::string reply_body(const Answer &a) {
  const std::string stamp = a.datestamp + a.code;
  std::vector<std::string> fields;
  if (a.form == Form::short_form)
    fields = {"00", a.text, stamp, "", "", ""};
  else
    fields = {"00", a.text, a.batch, a.item, "", stamp, a.avs, a.approval, "", "", a.cookie, "", a.cvv2};
  std::string body;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) body += kFs;
    body += fields[i];
  }
  return body;
}

// Unlike the Nashville host, this one sends ENQ before every request and requires an ACK after
// every reply. A request with more '1' keeps the call going unless the fault is eot_after.
Script host(Decide decide, std::shared_ptr<Log> log) {
  return [decide, log](Link &l) {
    const int call = l.call();
    for (;;) {
      l.send_byte(ENQ);
      const Request q = take_request(l, l.read_byte(), parse, log.get());
      const Answer a = decide ? decide(q, call) : Answer{};
      const std::string body = reply_body(a);
      if (!play(l, a.fault, q, body, parse, log.get())) return;
      l.send_frame(body);
      l.expect_byte(ACK);
      if (log) log->ack_last();
      if (q.more != '1' || a.fault == Fault::eot_after) {
        l.send_byte(EOT);
        return;
      }
    }
  };
}

}  // namespace sim::ndc

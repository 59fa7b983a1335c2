// sim_rbank: the Royal Bank host: request layouts, replies, and the per-call
// script with the host's view of the open batch.
#include "sim_rbank.h"

#include <cstdio>

namespace sim::rbank {

namespace {

// FS as a plain char, so it can be compared with bytes of a string_view and appended to reply
// bodies.
constexpr char kFs = static_cast<char>(FS);
// The header runs from "9." to the trailing "000"; parse refuses a body shorter than this before
// slicing it.
constexpr size_t kHeader = 48;  // bytes after the STX, with an 8-character ID

// Never returns, so each check in parse reads as a guard; the message carries the whole frame in
// hex.
[[noreturn]] void refuse(const std::string &why, std::string_view f) {
  throw Failure("host: " + why + ": " + hex(f));
}

// An empty value is refused, so a numeric field cannot pass by being blank.
bool digits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// Pads with spaces or truncates to exactly n: pad("4", 11) gives "4" and ten blanks.
std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// Pads the magnitude with zeros but never truncates; the sign is dropped, e.g. zeros(-42, 4) is
// "0042".
std::string zeros(long long v, size_t n) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (s.size() < n) s.insert(0, n - s.size(), '0');
  return s;
}

// Always a sign and ten digits for amounts that fit: -1250 becomes "-0000001250".
std::string signed_amount(long long v) { return (v < 0 ? "-" : "+") + zeros(v, 10); }

// 'a': "B", the dial digit ('0' on the later exchanges of a call), four digits.
bool dial_field(std::string_view v) { return v.size() == 6 && v[0] == 'B' && digits(v.substr(1)); }

// Checks one field by its tag; false when its value breaks the layout.
bool field_ok(char tag, std::string_view v) {
  // 'h' is "001", three batch digits, three transaction digits and '0'. 'q' is either track 2 (';'
  // to '?') or "M", the card, '=', four digits, '?', with nothing between those digits and the
  // '?': "M4111=2512?" has '=' at 5 and size 11 = 5 + 6.
  switch (tag) {
    case 'B': return v.size() >= 3 && digits(v);
    case 'C': return v == "000000000";
    case 'D': return v == "4";
    case 'U': return v == "3";
    case 'a': return dial_field(v);
    case 'h': return v.size() == 10 && v.substr(0, 3) == "001" && digits(v.substr(3, 6)) && v[9] == '0';
    case 'q':
      if (v.size() >= 3 && v[0] == ';' && v.back() == '?') return true;
      return v.size() >= 8 && v[0] == 'M' && v.back() == '?' && v.find('=') != std::string_view::npos &&
             digits(v.substr(1, v.find('=') - 1)) && digits(v.substr(v.find('=') + 1, 4)) &&
             v.size() == v.find('=') + 6;
    case 'F':
    case 'T': return true;
    case 'z': return v.size() == 7 && digits(v);
    // "001", a three-digit count, then exactly three entries of 23 characters: four digits, '+',
    // eighteen digits, giving 6 + 69 = 75.
    case 'l': {
      if (v.size() != 6 + 3 * 23 || v.substr(0, 3) != "001" || !digits(v.substr(3, 3))) return false;
      for (size_t i = 6; i < v.size(); i += 23)
        if (!digits(v.substr(i, 4)) || v[i + 4] != '+' || !digits(v.substr(i + 5, 18))) return false;
      return true;
    }
    // "00", the two code characters, then ten zeros.
    case 'V': return v.size() == 14 && v.substr(0, 2) == "00" && v.substr(4) == "0000000000";
    default: return false;
  }
}

// The tags in arrival order, so comparing with a wanted string also checks order and rejects
// duplicates.
std::string tags_of(const Request &q) {
  std::string t;
  for (const auto &f : q.fields) t += f.first;
  return t;
}

// Only the first low.size() characters count, low inclusive and high exclusive: card "5412…"
// against "51"/"56" compares "54", which is in range.
bool in_range(const std::string &card, const Range &r) {
  const size_t n = r.low.size();
  return card.size() >= n && r.low.compare(0, n, card, 0, n) <= 0 && r.high.compare(0, n, card, 0, n) > 0;
}

}  // namespace

// The first field with the tag wins; an absent tag and an empty value both give "".
std::string Request::value(char tag) const {
  for (const auto &f : fields)
    if (f.first == tag) return f.second;
  return "";
}

bool Request::has(char tag) const {
  for (const auto &f : fields)
    if (f.first == tag) return true;
  return false;
}

// The dial digit sits five from the end, which also holds for the "90" 'a' with its longer prefix;
// 0 when 'a' is too short.
char Request::dial() const {
  std::string a = value('a');
  return a.size() >= 6 ? a[a.size() - 5] : 0;
}

// The last four characters of 'a'; -1 when 'a' is shorter than four.
int Request::delay() const {
  std::string a = value('a');
  return a.size() >= 4 ? std::stoi(a.substr(a.size() - 4)) : -1;
}

// ";4111111111111111=2512?" gives the digits up to '='; the keyed form gives the digits between
// 'M' and '='.
std::string Request::card() const {
  std::string q = value('q');
  if (q.empty()) return "";
  if (q[0] == 'M') return q.substr(1, q.find('=') - 1);
  size_t end = q.find_first_of("=?", 1);
  return q.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

long long Request::amount() const { return has('B') ? std::stoll(value('B')) : 0; }
// 'h' "0010070120" gives batch 7 here and transaction 12 below.
int Request::batch() const { return has('h') ? std::stoi(value('h').substr(3, 3)) : -1; }
int Request::trans() const { return has('h') ? std::stoi(value('h').substr(6, 3)) : -1; }

// Checks the STX and the ETX before the LRC byte, then rebuilds the frame from the body and
// compares it whole, which catches a wrong LRC.
Request parse(std::string_view f, std::string_view devid) {
  if (f.size() < 4 || static_cast<unsigned char>(f[0]) != STX || static_cast<unsigned char>(f[f.size() - 2]) != ETX)
    refuse("not a request frame", f);
  const std::string_view body = f.substr(1, f.size() - 3);
  if (frame(body) != f) refuse("a request with a bad LRC", f);
  if (body.size() < kHeader) refuse("a request shorter than its header", f);
  Request q;
  q.frame = std::string(f);
  q.header = std::string(body.substr(0, kHeader));
  const std::string_view h = q.header;
  // Positions from the STX: 1 "9.", 3 "00", 5 ID, 13 blanks, 21 operator,
  // 27 zeros, 39 two characters, 41 code, 43 flag, 44 "00", 46 "000".
  if (h.substr(0, 2) != "9." || h.substr(2, 2) != "00" || h.substr(4, 8) != devid || h.substr(12, 8) != "        ")
    refuse("a request header that breaks the layout", f);
  // Header indexes are positions from the STX minus one: the operator sits at positions 21-26, and
  // the entry flag is position 40.
  q.op = std::string(h.substr(20, 6));
  q.entry = h[39];
  q.message = std::string(h.substr(40, 2));
  q.flag = h[42];
  // A completion echoes a reply (date stamp, response code): checked
  // against the host's own reply.
  if (h[38] == 'F' && q.entry == 'C') {
    q.kind = Kind::completion;
    std::string_view rest = body.substr(kHeader);
    while (!rest.empty() && rest[0] == kFs) {
      size_t end = rest.find(kFs, 1);
      std::string_view fld = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
      if (!fld.empty()) q.fields.emplace_back(fld[0], std::string(fld.substr(1)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return q;
  }
  if (h.substr(26, 12) != "000000000000" || h.substr(43, 2) != "00" || h.substr(45, 3) != "000")
    refuse("a request header that breaks the layout", f);
  // "AO" at positions 39-40 marks an online administrative request; every transaction has 'F' at
  // 39.
  const bool ao = h.substr(38, 2) == "AO";
  if (!ao && h[38] != 'F') refuse("a request that is neither a transaction nor AO", f);

  std::string_view rest = body.substr(kHeader);
  // "50" has no FS: the body after the header is exactly 'a' plus the six-character dial field.
  if (ao && q.message == "50") {
    if (q.flag != '0' || rest.size() != 7 || rest[0] != 'a' || !dial_field(rest.substr(1)))
      refuse("a malformed \"50\" request", f);
    q.kind = Kind::init50;
    q.fields.emplace_back('a', std::string(rest.substr(1)));
    return q;
  }
  while (!rest.empty()) {
    // A bare FS with no tag is refused here, which keeps fld[0] in bounds.
    if (rest[0] != kFs || rest.size() < 2) refuse("a field that does not start with FS", f);
    size_t end = rest.find(kFs, 1);
    std::string_view fld = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    q.fields.emplace_back(fld[0], std::string(fld.substr(1)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::string tags = tags_of(q);
  std::string want;
  if (ao) {
    const std::string_view blanks = "      ";
    if (q.op != blanks) refuse("an operator ID outside an online request", f);
    // The "90" 'a' holds a twelve-character marker followed by the dial field; its 'a' is exempt
    // from field_ok below.
    if (q.message == "90" && q.flag == '1') {
      q.kind = Kind::init90;
      want = "UVa";
      const std::string a = q.value('a');
      const size_t mark = a.find("=====E0303 :");
      if (mark == std::string::npos || !dial_field(a.substr(mark + 12))) refuse("a malformed \"90\" 'a' field", f);
    } else if (q.message == "95" && q.flag == '1') {
      // With want left empty, a "95" may carry no fields at all.
      q.kind = Kind::init95;
    } else if (q.message == "65" && q.flag == '1') {
      q.kind = Kind::inquiry;
      want = "Uaz";
    } else if (q.message == "60" && q.flag == '0') {
      q.kind = Kind::totals;
      want = "Ual";
    } else {
      refuse("an AO request of an unknown code", f);
    }
  } else {
    q.kind = Kind::transaction;
    // "01" is the only online code: entry 'O' with flag '0' or '1' and any operator. "02" needs
    // entry 'F', and "04" and "12" need entry 'O'; these three need flag '1' and a blank operator.
    const bool online = q.message == "01";
    const char entry = q.message == "02" ? 'F' : 'O';
    if (q.message != "01" && q.message != "02" && q.message != "04" && q.message != "12")
      refuse("a transaction request of an unknown code", f);
    if (q.entry != entry || (!online && q.flag != '1') || (q.flag != '0' && q.flag != '1'))
      refuse("a transaction request whose entry flag or flag breaks the layout", f);
    if (!online && q.op != "      ") refuse("an operator ID outside an online request", f);
    // Only a "02" may carry 'F', and it must then sit between 'D' and 'U'.
    if (q.message == "12")
      want = "BCDTUahq";
    else if (q.message == "02")
      want = q.has('F') ? "BDFUahq" : "BDUahq";
    else
      want = "BDUahq";
  }
  if (tags != want) refuse("fields " + tags + " where the layout has " + want, f);
  for (const auto &fld : q.fields)
    if (fld.first != 'a' || q.kind != Kind::init90)
      if (!field_ok(fld.first, fld.second)) refuse(std::string("a malformed '") + fld.first + "' field", f);
  return q;
}

std::string reply_body(const Request &q, std::string_view stamp, std::string_view code,
                       const std::vector<std::pair<char, std::string>> &fields) {
  // Positions 1-26 are echoed, the twelve-character stamp fills 27-38, positions 39-45 are echoed,
  // and the code follows, so a three-character code keeps the 48-byte header.
  std::string b = q.header.substr(0, 26);
  b += stamp;
  b += q.header.substr(38, 7);
  b += code;
  for (const auto &f : fields) {
    b += kFs;
    b += f.first;
    b += f.second;
  }
  return b;
}

std::string service_entry(const Service &s) {
  // 2 + three times (4 + 11) = 47 characters.
  return pad(s.type, 2) + zeros(s.salenum, 4) + signed_amount(s.saletotal) + zeros(s.returnnum, 4) +
         signed_amount(s.returntotal) + zeros(s.correctionnum, 4) + signed_amount(s.correctiontotal);
}

// Returns a copy taken under the lock, so a test can read it while run works on another thread.
std::vector<Host::Entry> Host::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

std::vector<std::string> Host::frames() const {
  std::vector<std::string> out;
  for (const Entry &e : requests()) out.push_back(e.request.frame);
  return out;
}

int Host::details_taken() const {
  std::lock_guard<std::mutex> g(mu_);
  return taken_;
}

int Host::requests_numbered(int trans) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  // Only transaction requests count; completions carry the same 'h' but are left out.
  for (const Entry &e : log_) n += e.request.kind == Kind::transaction && e.request.trans() == trans;
  return n;
}

int Host::batch() const {
  std::lock_guard<std::mutex> g(mu_);
  return batch_;
}

void Host::log(int call, const Request &q) {
  std::lock_guard<std::mutex> g(mu_);
  log_.push_back({call, q});
}

// Without a decide function every transaction gets the default Answer: code "000", "APPROVED".
Answer Host::decide(const Request &q, int call) { return decide_ ? decide_(q, call) : Answer{}; }

// An offline record joins the open batch once, by its transaction number.
void Host::take(const Request &q) {
  // Online "01" authorizations never join the batch. The key is the transaction number alone, so a
  // resend or a repeat on a later call is neither added nor counted again.
  if (q.message == "01") return;
  std::lock_guard<std::mutex> g(mu_);
  if (open_.count(q.trans())) return;
  open_[q.trans()] = q;
  ++taken_;
}

std::vector<Service> Host::services() const {
  std::vector<Service> out;
  // Ranges are visited in order and a card may fall in more than one. Returns and sales add the
  // amount, corrections subtract it, and a range with no records is left out.
  for (const Range &r : opt_.ranges) {
    Service s;
    s.type = r.service;
    for (const auto &[n, q] : open_) {
      if (!in_range(q.card(), r)) continue;
      const long long a = q.amount();
      if (q.message == "04") {
        ++s.returnnum;
        s.returntotal += a;
      } else if (q.message == "12") {
        ++s.correctionnum;
        s.correctiontotal -= a;
      } else {
        ++s.salenum;
        s.saletotal += a;
      }
    }
    if (s.salenum || s.returnnum || s.correctionnum) out.push_back(s);
  }
  // The skew lands on whichever service is reported first.
  if (!out.empty()) out[0].saletotal += opt_.skew;
  return out;
}

void Host::run(Link &l) {
  const int call = l.call();
  l.send_byte(ENQ);
  std::string last_reply;  // the body of the last reply, for a completion
  Answer pending;          // the answer held back by a completion
  for (;;) {
    unsigned char c;
    // A hang-up ends the call without error.
    if (!next_or_hangup(l, &c)) return;
    if (c == ACK) {
      l.send_byte(EOT);
      continue;
    }
    if (c != STX) throw Failure("host: expected STX or ACK, got " + hex(std::string(1, static_cast<char>(c))));
    const std::string f = rest_of_frame(l);
    Request q = parse(f, opt_.devid);
    // Logged before any fault is applied, so a NAKed, dropped or unanswered request still appears
    // in requests().
    log(call, q);
    const std::string &stamp = opt_.stamp;
    switch (q.kind) {
      case Kind::init90: {
        std::vector<std::pair<char, std::string>> fields;
        // init_page_ outlives the call: the first "90" gets part 1 with "881", the next gets the
        // ranges with "880" and resets it, so the following initialisation starts again at part 1.
        if (init_page_++ == 0) {
          fields.push_back({'U', "1"});
          fields.push_back({'V', std::string("00") + opt_.access + opt_.processing});
          std::string w = std::string("1") + GS + "J" + opt_.timeouts + GS + "p" + opt_.permissions + GS + "q" +
                          opt_.merchant_id + GS + "r" + opt_.merchant_name + GS + "kIGNORED";
          fields.push_back({'W', w});
          l.send_frame(reply_body(q, stamp, "881", fields));
        } else {
          std::string w = "2";
          for (size_t i = 0; i < opt_.ranges.size(); ++i) {
            const Range &r = opt_.ranges[i];
            w += GS;
            w += static_cast<char>('0' + i % 10);
            // Each range entry after its GS is an index digit, low and high padded to eleven, 81
            // zeros and the two-character type: 106 characters.
            w += pad(r.low, 11) + pad(r.high, 11) + std::string(81, '0') + pad(r.service, 2);
          }
          fields.push_back({'W', w});
          init_page_ = 0;
          l.send_frame(reply_body(q, stamp, "880", fields));
        }
        break;
      }
      case Kind::init95:
      case Kind::init50:
        l.send_frame(reply_body(q, stamp, "007", {}));
        if (q.kind == Kind::init50) return;  // the terminal hangs up
        break;
      case Kind::transaction:
      case Kind::completion: {
        if (q.kind == Kind::completion) {
          // The expected completion is the last good reply, framed, with its position 40 turned
          // into 'C'.
          std::string want = last_reply;
          if (want.size() > 39) want[39] = 'C';
          if (frame(want) != q.frame) refuse("a completion that is not the reply with entry flag C", q.frame);
          if (pending.fault == Fault::ack_completion) {
            l.send_byte(ACK);
            l.send_byte(EOT);
            break;
          }
        } else {
          // Only a transaction consults decide; its completion reuses the same answer, now sent
          // with 'X'.
          pending = decide(q, call);
        }
        const Answer &a = pending;
        if (q.kind == Kind::transaction) {
          switch (a.fault) {
            case Fault::nak: {
              l.send_byte(NAK);
              // The resend is logged too and must match byte for byte; the request is then taken
              // and answered normally.
              l.expect_byte(STX);
              const std::string again = rest_of_frame(l);
              log(call, parse(again, opt_.devid));
              if (again != q.frame) refuse("the resent request differs", again);
              break;
            }
            // eot and silent end the call without taking the record, while lost takes it first, so
            // the host holds a record whose reply the terminal never saw.
            case Fault::eot: l.send_byte(EOT); return;
            case Fault::lost:
              take(q);
              l.drop();
              return;
            case Fault::silent: return;
            default: break;
          }
          take(q);
        }
        if (a.delay_ms > 0) l.pause(a.delay_ms);
        std::vector<std::pair<char, std::string>> fields = {{'F', a.approval}};
        // Transactions under no_x or ack_completion omit 'X', which calls for the completion
        // checked above.
        const bool complete = q.kind == Kind::completion ||
                              (a.fault != Fault::no_x && a.fault != Fault::ack_completion);
        if (complete) fields.push_back({'X', a.iso});
        fields.push_back({'g', a.text});
        fields.push_back({'h', a.h.empty() ? q.value('h') : a.h});
        fields.push_back({'s', a.status});
        const std::string body = reply_body(q, stamp, a.code, fields);
        // The record was already taken; with a 60-byte frame only its first 30 bytes go out.
        if (q.kind == Kind::transaction && a.fault == Fault::drop) {
          const std::string whole = frame(body);
          l.send(whole.substr(0, whole.size() / 2));
          l.drop();
          return;
        }
        if (q.kind == Kind::transaction && a.fault == Fault::bad_lrc) {
          // After each bad frame the terminal must NAK, except the third, after which it must send
          // EOT and hang up; with fewer than three the good frame follows.
          for (int i = 0; i < a.bad_lrcs; ++i) {
            l.send_bad_frame(body);
            if (i == 2) {
              l.expect_byte(EOT);
              return;  // the terminal hangs up
            }
            l.expect_byte(NAK);
          }
        }
        // Saved only when a good reply goes out, so a completion is checked against what the
        // terminal actually received.
        last_reply = body;
        l.send_frame(body);
        break;
      }
      case Kind::inquiry: {
        const std::vector<Service> svc = services();
        // The first two digits of 'z' name the service wanted; 0 or less counts as 1. With two
        // services, "01" gets service 1 and next index "02" under "881", then "02" gets service 2
        // under "880"; with none, index 1 is answered "00" under "880".
        const int first = std::stoi(q.value('z').substr(0, 2));
        const int index = first < 1 ? 1 : first;
        std::vector<std::pair<char, std::string>> fields;
        const bool last = index >= static_cast<int>(svc.size());
        std::string z = zeros(index + 1, 2) + zeros(batch(), 3);
        if (index <= static_cast<int>(svc.size()) && !svc.empty())
          z += "01" + service_entry(svc[static_cast<size_t>(index - 1)]);
        else
          z += "00";
        fields.push_back({'z', z});
        fields.push_back({'g', "INQUIRY"});
        fields.push_back({'s', "0D0"});
        l.send_frame(reply_body(q, stamp, last ? "880" : "881", fields));
        break;
      }
      case Kind::totals: {
        // The reply goes out with close_code whatever it is, then the batch number rises and the
        // open batch empties under the lock.
        l.send_frame(reply_body(q, stamp, opt_.close_code, {{'g', "BATCH CLOSED"}, {'s', "0D0"}}));
        std::lock_guard<std::mutex> g(mu_);
        ++batch_;
        open_.clear();
        break;
      }
    }
  }
}

Script script(std::shared_ptr<Host> host) {
  // The lambda holds its own copy of the shared_ptr, keeping the host alive as long as the script.
  return [host](Link &l) { host->run(l); };
}

}  // namespace sim::rbank

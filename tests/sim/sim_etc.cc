// sim_etc: the ETC+ host: request layouts, reply layouts, the call script.
#include "sim_etc.h"

#include <cstdio>

namespace sim::etc {

namespace {

// FS as a char, for appending to reply strings.
constexpr char kFs = static_cast<char>(FS);
// card_fields reads indices 0 to 22 of a card record and refuses any other field count.
constexpr size_t kCardFields = 23;
constexpr size_t kCloseFields = 8;
constexpr size_t kPollNakFields = 9;

// Exactly `n` ASCII digits; with n 0 only the empty string passes.
bool digits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Dollars with two decimals, a minus sign allowed.
bool money(std::string_view s) {
  // After an optional minus there must be at least one dollar digit (dot > 0) and exactly two
  // cents: "-0.50" passes, "-.50" and "5" fail.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t dot = s.find('.');
  return dot != std::string_view::npos && dot > 0 && digits(s.substr(0, dot), dot) &&
         digits(s.substr(dot + 1), 2);
}

// Marked noreturn so callers need no return after it; the message carries the whole frame in hex.
[[noreturn]] void refuse(const std::string &why, std::string_view f) {
  throw Failure("host: " + why + ": " + hex(f));
}

// The batch digit, position and void flag ("40130").
void numbers(Request &q, const std::string &field, std::string_view f) {
  // "40130" gives batch 4, position 13 and void flag false; std::stoi cannot fail because the five
  // digits were checked first.
  if (!digits(field, 5) || (field[4] != '0' && field[4] != '1')) refuse("bad batch and position field", f);
  q.bnum = field[0] - '0';
  q.inum = std::stoi(field.substr(1, 3));
  q.void_flag = field[4] == '1';
}

// Reads q.code and q.type, so parse must set them before calling this. Fields 8, 10, 14 and 22
// must be empty, and field 21 must repeat the amount.
void card_fields(Request &q, const std::vector<std::string> &v, std::string_view f) {
  if (v.size() != kCardFields) refuse("a card record of " + std::to_string(v.size()) + " fields", f);
  q.card = v[2];
  q.expiry = v[3];
  q.amount = v[4];
  q.invoice = v[5];
  numbers(q, v[6], f);
  if (v[7] != "6") refuse("a card record whose format is not 6", f);
  if (!v[8].empty() || !v[10].empty() || !v[14].empty() || !v[22].empty()) refuse("a card tail out of place", f);
  q.opid = v[9];
  q.moto = v[11];
  q.zip = v[12];
  q.addr = v[13];
  q.version = v[15];
  q.serial = v[16];
  q.comment = v[17];
  q.mark = v[18];
  q.trans_id = v[19];
  q.avs_code = v[20];
  if (q.card.size() < 12 || !digits(q.card, q.card.size())) refuse("bad card number", f);
  if (!digits(q.expiry, 4)) refuse("bad expiry", f);
  if (!money(q.amount) || v[21] != q.amount) refuse("bad amount", f);
  if (q.moto.size() > 1 || q.mark.size() > 1 || q.avs_code.size() > 1) refuse("a one-character field too long", f);
  // Records and poll answers carry code '3' or '2', while an authorization carries '4', so only
  // authorizations reach the mark check below.
  const bool settles = q.code == '3' || q.code == '2';
  if (settles && (!q.zip.empty() || !q.addr.empty() || !q.avs_code.empty()))
    refuse("AVS data in a settlement record", f);
  if (!settles && !q.mark.empty() && q.mark != "Y") refuse("an AVS mark other than Y", f);
  if (q.type != 2 && !q.trans_id.empty()) refuse("a transaction id outside an offline record", f);
}

// The caller has already consumed the STX, so it is put back to give parse the whole frame;
// everything through ETX is read, then one more byte as the LRC.
std::string read_frame_after_stx(Link &l) {
  std::string f(1, static_cast<char>(STX));
  f += l.read_until(ETX);
  f += static_cast<char>(l.read_byte());
  return f;
}

// Both head digits 0 (acode 0, rcode 0, as head writes them) mean the close was approved.
bool approves(const std::string &body) { return body.size() >= 2 && body[0] == '0' && body[1] == '0'; }

}  // namespace

// At least STX, one body byte, ETX and LRC. The frame is rebuilt from its body and compared with
// what arrived, which refuses a wrong LRC.
Request parse(std::string_view f) {
  if (f.size() < 4 || static_cast<unsigned char>(f[0]) != STX || static_cast<unsigned char>(f[f.size() - 2]) != ETX)
    refuse("not a request frame", f);
  std::string_view body = f.substr(1, f.size() - 3);
  if (frame(body) != f) refuse("a request with a bad LRC", f);
  if (body.find(static_cast<char>(ETX)) != std::string_view::npos) refuse("an ETX inside a request", f);
  std::vector<std::string> v = split(body);
  // Field 0 is the head and field 1 the kind; every layout needs both.
  if (v.size() < 2) refuse("a request without fields", f);
  Request q;
  q.frame = std::string(f);
  // '*', ptype, header, merchant ['#' device]
  const std::string &id = v[0];
  // "*1PZ97.123#7" gives ptype 1, header "PZ97.", merchant "123" and device "7". Only the first
  // matching prefix is removed, and a head with none of them keeps its whole rest as the merchant.
  if (id.size() < 3 || id[0] != '*' || id[1] < '0' || id[1] > '9') refuse("bad request head", f);
  q.ptype = id[1] - '0';
  std::string rest = id.substr(2);
  for (const char *h : {"PZ97.", "HZ97.", "IZ."})
    if (rest.rfind(h, 0) == 0) {
      q.header = h;
      rest = rest.substr(q.header.size());
      break;
    }
  // Without '#', substr(0, npos) takes all of the rest, and has_device stays false; after '#' the
  // device may be empty.
  size_t hash = rest.find('#');
  q.merchant = rest.substr(0, hash);
  if (hash != std::string::npos) {
    q.has_device = true;
    q.device = rest.substr(hash + 1);
  }
  if (q.merchant.empty()) refuse("no merchant number", f);
  // 'B' or '@', type, code
  const std::string &kind = v[1];
  // "@04" is a single authorization (type 0, code '4'); "B23" is an offline record with more to
  // follow.
  if (kind.size() != 3 || (kind[0] != 'B' && kind[0] != '@') || kind[1] < '0' || kind[1] > '9')
    refuse("bad request kind", f);
  q.multi = kind[0] == 'B';
  q.type = kind[1] - '0';
  q.code = kind[2];
  // Each type and code pair selects one layout, and any other pair is refused. card_fields runs
  // before the ptype and invoice checks, so a broken card record is reported first.
  if (q.type == 0 && q.code == '4') {
    q.kind = Kind::auth;
    card_fields(q, v, f);
    if (q.ptype != 1 || !q.invoice.empty()) refuse("an authorization out of layout", f);
  } else if (q.type == 2 && (q.code == '3' || q.code == '2')) {
    q.kind = Kind::record;
    card_fields(q, v, f);
    if (q.ptype != 3 || q.invoice.empty()) refuse("an offline record out of layout", f);
  } else if (q.type == 6 && (q.code == '3' || q.code == '2')) {
    q.kind = Kind::poll_answer;
    card_fields(q, v, f);
    if (q.ptype != 2 || q.multi) refuse("a poll answer out of layout", f);
  } else if (q.type == 0 && q.code == '0') {
    q.kind = Kind::close;
    if (v.size() != kCloseFields || !money(v[2]) || !digits(v[3], 3) || !v[4].empty() || !v[5].empty() ||
        v[7] != "0" || q.ptype != 2)
      refuse("a close out of layout", f);
    q.net = v[2];
    q.count = std::stoi(v[3]);
    numbers(q, v[6], f);
  } else if (q.type == 6 && q.code == 'N') {
    q.kind = Kind::poll_nak;
    if (v.size() != kPollNakFields || q.ptype != 2 || v[8] != "0") refuse("a negative poll answer out of layout", f);
    for (size_t i = 2; i < 7; ++i)
      if (!v[i].empty()) refuse("a negative poll answer out of layout", f);
    numbers(q, v[7], f);
  } else {
    refuse("an unknown request", f);
  }
  return q;
}

// head(0, 0, 4, 7) gives "0040070" followed by FS.
std::string head(int acode, int rcode, int batch, int item) {
  char b[16];
  snprintf(b, sizeof b, "%d%d%d%03d0", acode, rcode, batch, item);
  return b + std::string(1, kFs);
}

// The text is cut or padded to 16 bytes, so "APPROVED 123456" (15) gains one blank. A zero
// authchar or market leaves its byte out but keeps the FS around it, so later fields keep their
// positions.
std::string auth_reply(int acode, int rcode, std::string_view text, char avs, char authchar,
                       std::string_view trans_id, char market) {
  std::string t(text.substr(0, 16));
  t.resize(16, ' ');
  std::string body = head(acode, rcode, 0, 0) + t + avs + kFs;
  if (authchar) body += authchar;
  body += kFs + std::string(trans_id) + kFs;
  if (market) body += market;
  return body;
}

// The EOT is part of the body here, inside STX and ETX.
std::string text_reply(int acode, int rcode, std::string_view text) {
  return head(acode, rcode, 0, 0) + std::string(text) + static_cast<char>(EOT);
}

std::string close_reply(int acode, int rcode, int batch, int count, std::string_view text,
                        std::string_view batch_id) {
  return head(acode, rcode, batch, count) + std::string(text) + kFs + std::string(batch_id) + kFs;
}

// poll(4, 7) gives "1040070", FS and then "6".
std::string poll(int batch, int item) { return head(1, 0, batch, item) + "6"; }

Host::Host(Decide decide) : decide_(std::move(decide)) {}

// The script captures `this`, so the Host must outlive every line that runs it.
Script Host::script() {
  return [this](Link &l) { call(l); };
}

// Taken under mu_ because call reads the set at the start of each call.
void Host::eot_on_calls(std::set<int> calls) {
  std::lock_guard<std::mutex> g(mu_);
  eot_calls_ = std::move(calls);
}

// The list is consumed and cleared by the next close.
void Host::poll_at_close(std::vector<int> items) {
  std::lock_guard<std::mutex> g(mu_);
  polls_ = std::move(items);
}

// Each accessor returns a copy taken under the lock, so callers can read while calls go on.
std::vector<Host::Entry> Host::log() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

std::vector<std::string> Host::settled() const {
  std::lock_guard<std::mutex> g(mu_);
  return settled_;
}

std::vector<int> Host::closed_batches() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

std::vector<Request> Host::poll_answers() const {
  std::lock_guard<std::mutex> g(mu_);
  return poll_answers_;
}

// Every parsed request is logged, resends and poll answers included, before anything acts on it; a
// request that fails to parse throws before it is logged.
Request Host::read_request(Link &l, int call) {
  unsigned char c = l.read_byte();
  if (c != STX) throw Failure("host: expected the STX of a request, got " + hex(std::string(1, static_cast<char>(c))));
  Request q = parse(read_frame_after_stx(l));
  std::lock_guard<std::mutex> g(mu_);
  log_.push_back({call, q});
  return q;
}

// Acknowledges a request, or injects the fault (a drop: records only);
// throws LineGone on a drop.
void Host::take(Link &l, const Request &q, const Answer &a, int call) {
  // The NAK fault applies to any kind: the resend is read and logged as well, and it must match
  // the first frame byte for byte. The drop faults apply only to records; other kinds are
  // acknowledged here and meet their drop in reply or close.
  const bool record = q.kind == Kind::record;
  if (a.fault == Fault::nak) {
    l.send_byte(NAK);
    Request again = read_request(l, call);
    if (again.frame != q.frame) throw Failure("host: the resent request differs: " + hex(again.frame));
  }
  if (record && a.fault == Fault::drop) {
    l.drop();
    throw LineGone("host: dropped the line");
  }
  l.send_byte(ACK);
  if (record && a.fault == Fault::drop_after_ack) {
    l.drop();
    throw LineGone("host: dropped the line");
  }
}

// Sends a reply with its faults; throws LineGone when the call ends there.
void Host::reply(Link &l, const std::string &body, const Answer &a, const std::function<void()> &sent) {
  // Silent waits for the engine to hang up. Drop sends the first half of the framed reply (5 bytes
  // of a 10-byte frame). Bad_lrc sends `bad_copies` bad frames, each answered by NAK, then either
  // waits for the hang-up or sends the good frame. Other faults send normally.
  switch (a.fault) {
    case Fault::silent: l.expect_hangup(); throw LineGone("host: stayed silent");
    case Fault::drop: {
      const std::string whole = frame(body);
      l.send(whole.substr(0, whole.size() / 2));
      l.drop();
      throw LineGone("host: dropped the line");
    }
    case Fault::bad_lrc:
      for (int i = 0; i < a.bad_copies; ++i) {
        l.send_bad_frame(body);
        l.expect_byte(NAK);
      }
      if (a.hangs_up_after_bad) {
        l.expect_hangup();
        throw LineGone("host: the engine gave up");
      }
      break;
    default: break;
  }
  l.send_frame(body);
  // `sent` runs after the whole good frame goes out and before the ACK is read, so its effect
  // stands even if no ACK comes.
  if (sent) sent();
  l.expect_byte(ACK);
}

void Host::close(Link &l, const Request &q, const Answer &a, int call) {
  // Polls are the test's items first, then every position from 1 to count missing from the batch:
  // with count 3 and positions {1, 3} kept, item 2 is polled. batches_[q.bnum] creates an empty
  // batch for an unknown digit.
  std::vector<int> items;
  {
    std::lock_guard<std::mutex> g(mu_);
    items = polls_;
    polls_.clear();
    for (int i = 1; i <= q.count; ++i)
      if (!batches_[q.bnum].count(i)) items.push_back(i);
  }
  // The lock is released during line I/O and taken again for each answer.
  for (int item : items) {
    l.send_frame(poll(q.bnum, item));
    Request p = read_request(l, call);
    std::lock_guard<std::mutex> g(mu_);
    poll_answers_.push_back(p);
    auto &batch = batches_[q.bnum];
    // An item outside 1..count can only have come from poll_at_close and must get the negative
    // answer. An item inside it must match any record already kept on invoice, amount and card;
    // otherwise it is kept.
    if (item < 1 || item > q.count) {
      if (p.kind != Kind::poll_nak || p.bnum != q.bnum || p.inum != item)
        throw Failure("host: expected the negative answer to a poll for item " + std::to_string(item));
    } else {
      if (p.kind != Kind::poll_answer || p.bnum != q.bnum || p.inum != item)
        throw Failure("host: expected record " + std::to_string(item) + " in answer to its poll");
      auto held = batch.find(item);
      if (held != batch.end() && (held->second.invoice != p.invoice || held->second.amount != p.amount ||
                                  held->second.card != p.card))
        throw Failure("host: the poll answer differs from record " + std::to_string(item));
      if (held == batch.end()) batch[item] = p;
    }
  }
  const std::string body =
      a.reply.empty() ? close_reply(0, 0, q.bnum, q.count, "BATCH ACCEPTED", "ETC" + std::to_string(q.bnum)) : a.reply;
  // Unlike reply's drop, this drops before any byte of the close answer is sent.
  if (a.fault == Fault::drop) {
    l.drop();
    throw LineGone("host: dropped the line before answering the close");
  }
  // The batch is settled once its approving answer is sent, acknowledged
  // or not.
  reply(l, body, a, [&] {
    // Every position from 1 to count is present here, because each missing one was polled and
    // stored above. Erasing the batch makes a later close of the same digit poll for every
    // position.
    if (!approves(body)) return;
    std::lock_guard<std::mutex> g(mu_);
    auto &batch = batches_[q.bnum];
    for (int i = 1; i <= q.count; ++i) settled_.push_back(batch.at(i).invoice);
    closed_.push_back(q.bnum);
    batches_.erase(q.bnum);
  });
  // After the ACK of the close answer the host sends nothing more and waits for the engine to hang
  // up.
  l.expect_hangup();
}

void Host::call(Link &l) {
  const int call = l.call();
  bool eot;
  {
    std::lock_guard<std::mutex> g(mu_);
    eot = eot_calls_.count(call) > 0;
  }
  // A listed call gets EOT in place of ENQ, then the host waits for the hang-up.
  if (eot) {
    l.send_byte(EOT);
    l.expect_hangup();
    return;
  }
  l.send_byte(ENQ);
  try {
    for (;;) {
      Request q = read_request(l, call);
      // `decide_` is asked for every request, records included; a default Answer approves with no
      // fault.
      const Answer a = decide_ ? decide_(q, call) : Answer{};
      switch (q.kind) {
        case Kind::auth: {
          take(l, q, a, call);
          l.expect_byte(EOT);
          // The host answers only after ACKing the request and reading the engine's EOT; a single
          // request then gets EOT, and a 'B' request gets ENQ for the next one.
          reply(l, a.reply.empty() ? auth_reply(0, 0, "APPROVED 123456") : a.reply, a);
          if (!q.multi) {
            l.send_byte(EOT);
            l.expect_hangup();
            return;
          }
          l.send_byte(ENQ);
          break;
        }
        case Kind::record: {
          {
            std::lock_guard<std::mutex> g(mu_);
            auto &batch = batches_[q.bnum];
            // Position 1 empties the batch, so a batch sent again from its start replaces what was
            // kept. The record is stored before take, so it stays kept even when the line drops in
            // its place.
            if (q.inum == 1) batch.clear();
            batch[q.inum] = q;
          }
          take(l, q, a, call);
          break;
        }
        case Kind::close: close(l, q, a, call); return;
        // Poll answers arrive only inside close, so one here is refused; Failure is not caught
        // below.
        default: throw Failure("host: a poll answer without a poll: " + hex(q.frame));
      }
    }
  } catch (const LineGone &) {
    // The call ended: by a fault of ours, or the engine hung up.
  }
}

}  // namespace sim::etc

// sim_mapp: the MAPP host: the request layout and the per-call script.
#include "sim_mapp.h"

#include <map>

namespace sim::mapp {

namespace {


// The fields after the amount that each code carries.
const std::map<std::string, size_t> kTailFields = {
    {"08", 1},   // nothing: the FS after the amount ends the body
    {"V9", 2},   // ZIP (9), address (at most 20)
    {"60", 5},   // approval, invoice, MMDD, group, amount
    {"V6", 12},  // approval, amount, invoice, MMDD, group, MSI, amount, comment, -, -, -, AVS
    {"30", 2},   // invoice, and the FS after it
    {"V8", 7},   // 'R', -, IND, trans id, '0', ret#, PEM
};

void check_tail(const Request &q, const std::string &f) {
  const auto &t = q.tail;
  auto bad = [&](const char *why) { throw Failure(std::string("host: ") + why + ": " + hex(f)); };
  if (q.code == "08" && !t[0].empty()) bad("an authorization with a tail");
  if (q.code == "V9" && (t[0].size() != 9 || t[1].size() > 20)) bad("AVS data out of shape");
  if (q.code == "60" && (t[2].size() != 4 || !all_digits(t[2]) || t[4] != q.amount)) bad("capture data out of shape");
  if (q.code == "V6" && (t[1] != q.amount || t[3].size() != 4 || t[6] != q.amount || t[5].size() > 1 ||
                         !t[8].empty() || !t[9].empty() || !t[10].empty() || t[11].size() > 1))
    bad("long capture data out of shape");
  if (q.code == "30" && (t[0].empty() || !t[1].empty())) bad("a return without its invoice");
  if (q.code == "V8" && (t[0] != "R" || !t[1].empty() || t[2].size() > 1 || t[4] != "0" || t[6].size() > 1))
    bad("reversal data out of shape");
}

}  // namespace

Request parse(std::string_view f) {
  const std::string frame_text(f);
  auto bad = [&](const char *why) { throw Failure(std::string("host: ") + why + ": " + hex(frame_text)); };
  std::vector<std::string> fields = split(unframe(f, "request"));
  if (fields.size() < 5 || fields[1].size() != 3) bad("malformed request");
  Request q;
  q.frame = frame_text;
  q.merchant = fields[0];
  q.entry = fields[1][0];
  q.code = fields[1].substr(1);
  const auto tail = kTailFields.find(q.code);
  if (tail == kTailFields.end()) bad("unknown transaction code");
  size_t i = 2;
  std::string account = fields[i++];
  if (!account.empty() && account[0] == 'F') {
    if (q.code != "60" && q.code != "V6") bad("force on what is not a sale");
    q.force = true;
    account.erase(0, 1);
  }
  q.account = account;
  switch (q.entry) {
    case '&':
      if (account.empty() || account.find('^') == std::string::npos) bad("entry mode '&' without track 1");
      break;
    case '%':
      if (account.find('=') == std::string::npos) bad("entry mode '%' without track 2");
      break;
    case '$':
      if (!all_digits(account) || i >= fields.size()) bad("entry mode '$' without a card number");
      q.expiry = fields[i++];
      if (q.expiry.size() != 4 || !all_digits(q.expiry)) bad("an expiry that is not MMYY");
      break;
    default: bad("unknown entry mode");
  }
  if (i >= fields.size() || !cents_ok(fields[i])) bad("an amount that is not \"%d\"");
  q.amount = fields[i++];
  q.tail.assign(fields.begin() + static_cast<long>(i), fields.end());
  if (q.tail.size() != tail->second) bad("a tail with the wrong number of fields");
  check_tail(q, frame_text);
  return q;
}

Script host(Decide decide, std::shared_ptr<Log> log) {
  return [decide, log](Link &l) {
    const int call = l.call();
    l.send_byte(ENQ);
    unsigned char c = l.read_byte();
    for (;;) {
      const Request q = take_request(l, c, parse, log.get());
      const Answer a = decide ? decide(q, call) : Answer{};
      if (!play(l, a.fault, q, a.text, parse, log.get())) return;
      l.send_frame(a.text);
      // ACK ends the exchange; without it the next request follows at once.
      c = l.read_byte();
      if (c == ACK) {
        if (log) log->ack_last();
        // The exchange is over: the engine hangs up (the modem takes its
        // escape), or a request follows.
        if (!next_or_hangup(l, &c)) return;
      }
    }
  };
}

}  // namespace sim::mapp

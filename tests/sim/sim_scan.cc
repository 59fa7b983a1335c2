// sim_scan: the SCAN host: the request layout and the per-call script.
#include "sim_scan.h"

#include <utility>
#include <vector>

namespace sim::scan {

using enq::digits;

// The amount closes the body with no FS after it; frame adds the STX, ETX and LRC.
std::string request(const Request &q) {
  const char fs = static_cast<char>(FS);
  std::string body = q.merchant + fs + "[" + q.routing + "T" + q.account + "A" + q.checknum + fs;
  if (q.has_licence) body += q.licence + fs + q.state + fs;
  body += q.amount;
  return frame(body);
}

Request parse(std::string_view f) {
  auto bad = [&](const char *why) { return Failure(std::string("host: ") + why + ": " + hex(f)); };
  // Three fields mean no licence and five mean a licence and a state; any other count is refused.
  const std::vector<std::string> fields = split(unframe(f, "request frame"));
  if (fields.size() != 3 && fields.size() != 5) throw bad("request with a wrong number of fields");
  Request q;
  q.merchant = fields[0];
  if (!enq::printable(q.merchant, 8)) throw bad("bad merchant identifier");
  const std::string &micr = fields[1];
  // 'A' must come after 'T': "[123456789T42A7" gives routing 123456789, account 42 and check
  // number 7.
  const size_t t = micr.find('T'), a = micr.find('A');
  if (micr.empty() || micr[0] != '[' || t == std::string::npos || a == std::string::npos || a < t)
    throw bad("bad MICR field");
  q.routing = micr.substr(1, t - 1);
  q.account = micr.substr(t + 1, a - t - 1);
  q.checknum = micr.substr(a + 1);
  if (!digits(q.routing, 9, 9) || !digits(q.account, 1, 18) || !digits(q.checknum, 1, 10))
    throw bad("bad MICR field");
  if (fields.size() == 5) {
    q.has_licence = true;
    q.licence = fields[2];
    q.state = fields[3];
    if (!enq::alnums(q.licence, 24, true) || !digits(q.state, 2, 2)) throw bad("bad licence fields");
  }
  q.amount = fields.back();
  if (!enq::money(q.amount)) throw bad("bad amount");
  q.frame = std::string(f);
  return q;
}

namespace {

// ACK ends the call; the next request of the call stands for it.
bool next(Link &l, const Request &) {
  // Returns false on ACK, which ends the call; true when an STX opens another request, which
  // stands for the ACK.
  const unsigned char c = l.read_byte();
  if (c == ACK) return false;
  if (c != STX) throw Failure("host: expected ACK or the STX of a request, got " + hex(std::string(1, static_cast<char>(c))));
  return true;
}

}  // namespace

// The generic ENQ host script, given this layout's parser and the ACK-or-STX rule for what follows
// a reply.
Script host(Decide decide, std::shared_ptr<Log> log) { return enq::host<Request>(parse, std::move(decide), log, next); }

}  // namespace sim::scan

// sim_telecheck: the TeleCheck host: the request layout and the per-call script.
#include "sim_telecheck.h"

#include <utility>
#include <vector>

namespace sim::telecheck {

using enq::digits;

// The tags shift with the MICR data: without it the licence pair is tagged '1' and '2', with it
// '3' and '4', after "1" routing+account and the fixed field "218". The amount always comes last.
std::string request(const Request &q) {
  const std::string fs(1, static_cast<char>(FS));
  std::string body = "B-" + q.merchant + fs + "R" + (q.more ? "B" : "@") + fs + "7" + q.checknum + fs;
  if (q.has_micr) body += "1" + q.routing + q.account + fs + "218" + fs;
  if (q.has_licence)
    body += std::string(q.has_micr ? "3" : "1") + q.licence + fs + (q.has_micr ? "4" : "2") + q.state + fs;
  body += "0" + q.amount;
  return frame(body);
}

// A valid frame has 6 fields (MICR or licence alone) or 8 (both), so fields[4] can always be read
// below.
Request parse(std::string_view f) {
  auto bad = [&](const char *why) { return Failure(std::string("host: ") + why + ": " + hex(f)); };
  const std::vector<std::string> fields = split(unframe(f, "request frame"));
  // B- merchant, R, 7, then MICR and/or licence (two fields each), 0 amount.
  if (fields.size() != 6 && fields.size() != 8) throw bad("request with a wrong number of fields");
  Request q;
  if (fields[0].rfind("B-", 0) != 0 || !enq::printable(fields[0].substr(2), 32)) throw bad("bad merchant field");
  q.merchant = fields[0].substr(2);
  if (fields[1] != "RB" && fields[1] != "R@") throw bad("bad R field");
  q.more = fields[1] == "RB";
  if (fields[2].empty() || fields[2][0] != '7' || !digits(fields[2].substr(1), 1, 10)) throw bad("bad check number");
  q.checknum = fields[2].substr(1);
  size_t i = 3;
  // "218" in the field after the check number is what marks the MICR pair; otherwise fields[3] is
  // taken to start the licence pair.
  if (fields[i + 1] == "218") {
    const std::string &micr = fields[i];
    if (micr.empty() || micr[0] != '1' || !digits(micr.substr(1), 10, 27)) throw bad("bad MICR field");
    q.has_micr = true;
    // The 10 to 27 digits after the tag split as 9 for the routing number and 1 to 18 for the
    // account.
    q.routing = micr.substr(1, 9);
    q.account = micr.substr(10);
    i += 2;
  }
  if (i + 1 < fields.size()) {
    const char tag = q.has_micr ? '3' : '1';
    const std::string &lic = fields[i], &st = fields[i + 1];
    if (lic.empty() || lic[0] != tag || !enq::alnums(lic.substr(1), 24)) throw bad("bad licence field");
    // The state tag is the licence tag plus one ('2' or '4'), followed by exactly two digits.
    if (st.empty() || st[0] != tag + 1 || !digits(st.substr(1), 2, 2)) throw bad("bad licence state field");
    q.has_licence = true;
    q.licence = lic.substr(1);
    q.state = st.substr(1);
    i += 2;
  }
  // The amount must be the last field. For example, 8 fields without "218" leave i at 5 after the
  // licence pair, not 7, so they are refused.
  if (i != fields.size() - 1 || (!q.has_micr && !q.has_licence)) throw bad("request with a wrong number of fields");
  if (fields[i].empty() || fields[i][0] != '0' || !enq::money(fields[i].substr(1))) throw bad("bad amount");
  q.amount = fields[i].substr(1);
  q.frame = std::string(f);
  return q;
}

namespace {

// Every reply is acknowledged; the request said whether another follows.
bool next(Link &l, const Request &q) {
  // Every reply needs an ACK. When the request's R field was 'B', the next request's STX must
  // follow it on the same call.
  l.expect_byte(ACK);
  if (!q.more) return false;
  l.expect_byte(STX);
  return true;
}

}  // namespace

// The generic ENQ host runs the dialogue; only the parsing and the step between requests are
// TeleCheck's.
Script host(Decide decide, std::shared_ptr<Log> log) { return enq::host<Request>(parse, std::move(decide), log, next); }

}  // namespace sim::telecheck

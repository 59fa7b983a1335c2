// sim_swach: the SWACH host: message layouts, the check field and the
// per-call script.
#include "sim_swach.h"

#include <cstdio>

namespace sim::swach {

namespace {

constexpr char kFs = static_cast<char>(FS);

// Exactly n characters, all ASCII digits.
bool digits(std::string_view v, size_t n) {
  if (v.size() != n) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only bytes 0x20 to 0x7E; an empty value passes.
bool printable(std::string_view v) {
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// "X" and eight uppercase hex digits. A 16-bit value always leaves the first four as 0, so 0x1A2B
// gives "X00001A2B".
std::string check_field(std::string_view covered) {
  char x[16];
  snprintf(x, sizeof x, "X%08X", static_cast<unsigned>(crc16(covered)));
  return x;
}

}  // namespace

// Reflected polynomial 0xA001, initial value 0, no final XOR, bits taken low first. The empty
// input gives 0; the single byte 0x01 gives 0xC0C1.
uint16_t crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// D holds the merchant followed by the sequence number, and F the merchant alone; parse uses F's
// length to split D apart.
std::string request(std::string_view code, std::string_view routing, std::string_view account,
                    std::string_view amount, std::string_view merchant, std::string_view seq, std::string_view name,
                    std::string_view taxid) {
  std::string body = "@" + std::string(code);
  body += kFs + std::string("A") + std::string(routing);
  body += kFs + std::string("B") + std::string(account);
  body += kFs + std::string("C") + std::string(amount);
  body += kFs + std::string("D") + std::string(merchant) + std::string(seq);
  body += kFs + std::string("E") + std::string(name);
  body += kFs + std::string("F") + std::string(merchant);
  body += kFs + std::string("G") + std::string(taxid);
  // The check field covers everything before it, this trailing FS included, as parse recomputes
  // it.
  body += kFs;
  body += check_field(body);
  return frame(body);
}

// Returns the body without framing: code, then field A with the text.
std::string reply_body(std::string_view code, std::string_view text) {
  return "@" + std::string(code) + kFs + "A" + std::string(text);
}

Request parse(std::string_view f) {
  if (f.size() < 4 || static_cast<unsigned char>(f[0]) != STX ||
      static_cast<unsigned char>(f[f.size() - 2]) != ETX)
    throw Failure("host: not a request frame: " + hex(f));
  const std::string_view body = f.substr(1, f.size() - 3);
  if (frame(body) != f) throw Failure("host: request with a bad LRC: " + hex(f));
  // The check field follows the last FS and covers the body up to and including that FS.
  const size_t x = body.rfind(kFs);
  if (x == std::string_view::npos || body.substr(x + 1) != check_field(body.substr(0, x + 1)))
    throw Failure("host: request with a bad check field: " + hex(f));
  // The fields before the check field must be exactly eight, each starting with its expected
  // letter and fully printable.
  const std::vector<std::string> fields = split(body.substr(0, x), kFs);
  const char letters[] = {'@', 'A', 'B', 'C', 'D', 'E', 'F', 'G'};
  if (fields.size() != sizeof letters) throw Failure("host: malformed request: " + hex(f));
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].empty() || fields[i][0] != letters[i] || !printable(fields[i]))
      throw Failure("host: malformed request: " + hex(f));
  Request q;
  q.code = fields[0].substr(1);
  q.routing = fields[1].substr(1);
  q.account = fields[2].substr(1);
  q.amount = fields[3].substr(1);
  const std::string d = fields[4].substr(1);
  q.name = fields[5].substr(1);
  q.merchant = fields[6].substr(1);
  q.taxid = fields[7].substr(1);
  const size_t dot = q.amount.find('.');
  // The amount needs digits, a '.', then exactly two digits: "12.50" passes, while ".50" and
  // "12.5" fail. With merchant "M1", D "M1000042" gives seq "000042". The name must be 1 to 22
  // characters; taxid may be empty but at most 9.
  if (!digits(q.code, 2) || !digits(q.routing, 9) || q.account.empty() || dot == std::string::npos || dot == 0 ||
      !digits(q.amount.substr(0, dot), dot) || !digits(q.amount.substr(dot + 1), 2) || q.name.empty() ||
      q.name.size() > 22 || d.size() != q.merchant.size() + 6 || d.compare(0, q.merchant.size(), q.merchant) != 0 ||
      !digits(d.substr(q.merchant.size()), 6) || q.taxid.size() > 9)
    throw Failure("host: malformed request: " + hex(f));
  q.seq = d.substr(q.merchant.size());
  q.frame = std::string(f);
  return q;
}

// Hands this file's parse and reply_body to enq::host, with ack_then_eot as the ending of a call.
Script host(Decide decide, std::shared_ptr<Log> log) {
  return enq::host<Request, Answer>(
      parse, std::move(decide), +[](const Answer &a) { return reply_body(a.code, a.text); }, std::move(log), enq::ack_then_eot<Request>);
}

}  // namespace sim::swach

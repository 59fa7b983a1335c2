// sim_enq: the faults around a free-text reply.
#include "sim_enq.h"

namespace sim::enq {

std::string_view body_of(std::string_view f) {
  if (f.size() < 4 || static_cast<unsigned char>(f[0]) != STX || static_cast<unsigned char>(f[f.size() - 2]) != ETX)
    throw Failure("host: not a request frame: " + hex(f));
  const std::string_view body = f.substr(1, f.size() - 3);
  if (frame(body) != f) throw Failure("host: request with a bad LRC: " + hex(f));
  return body;
}

std::vector<std::string> split_fs(std::string_view body) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = body.find(static_cast<char>(FS), start);
    out.emplace_back(body.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

bool digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool money(std::string_view s) {
  const size_t dot = s.find('.');
  return dot != std::string_view::npos && digits(s.substr(0, dot), 1, 9) && digits(s.substr(dot + 1), 2, 2);
}

bool alnums(std::string_view s, size_t max, bool star) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (star && c == '*')))
      return false;
  return true;
}

bool printable(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

void expect_request(Link &l) {
  const unsigned char c = l.read_byte();
  if (c != STX) throw Failure("host: expected the STX of a request, got " + hex(std::string(1, static_cast<char>(c))));
}

std::string rest_of_frame(Link &l) {
  std::string f(1, static_cast<char>(STX));
  f += l.read_until(ETX);
  f += static_cast<char>(l.read_byte());
  return f;
}

bool answer(Link &l, const Answer &a, const std::string &frame,
            const std::function<void(const std::string &)> &resent) {
  switch (a.fault) {
    case Fault::none: break;
    case Fault::noise:
      l.send_byte(ACK);
      l.send("?");
      break;
    case Fault::bad_lrc:
      l.send_bad_frame(a.text);
      l.expect_byte(NAK);
      break;
    case Fault::nak: {
      l.send_byte(NAK);
      l.expect_byte(STX);
      const std::string again = rest_of_frame(l);
      if (resent) resent(again);
      if (again != frame) throw Failure("host: the resent request differs: " + hex(again));
      break;
    }
    case Fault::eot: l.send_byte(EOT); return false;
    case Fault::silent: return false;
    case Fault::half:
    case Fault::drop: {
      const std::string whole = sim::frame(a.text);
      l.send(whole.substr(0, whole.size() / 2));
      if (a.fault == Fault::drop) l.drop();
      return false;
    }
  }
  l.send_frame(a.text);
  return true;
}

}  // namespace sim::enq

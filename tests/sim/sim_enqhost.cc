// sim_enqhost: the per-call script of an ENQ-invited host.
#include "sim_enqhost.h"

namespace sim {

namespace {

// The rest of a frame whose STX has been read.
std::string rest_of_frame(Link &l) {
  std::string f(1, static_cast<char>(STX));
  f += l.read_until(ETX);
  f += static_cast<char>(l.read_byte());
  return f;
}

}  // namespace

std::vector<std::string> split(std::string_view body, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = body.find(sep, start);
    out.emplace_back(body.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

Script enq_host(EnqDialogue d) {
  return [d](Link &l) {
    const int call = l.call();
    l.send_byte(ENQ);
    unsigned char c = l.read_byte();
    for (;;) {
      if (c != STX)
        throw Failure("host: expected the STX of a request, got " + hex(std::string(1, static_cast<char>(c))));
      const std::string first = rest_of_frame(l);
      const Turn t = d.request(first, call);
      switch (t.fault) {
        case Fault::none: break;
        case Fault::acks:
          l.send_byte(ACK);
          l.send_byte(ACK);
          break;
        case Fault::bad_lrc:
          l.send_bad_frame(t.body);
          l.expect_byte(NAK);
          break;
        case Fault::nak:
        case Fault::enq: {
          l.send_byte(t.fault == Fault::nak ? NAK : ENQ);
          l.expect_byte(STX);
          const std::string again = rest_of_frame(l);
          if (again != first) throw Failure("host: the resent request differs: " + hex(again));
          if (d.resent) d.resent(again, call);
          break;
        }
        case Fault::eot: l.send_byte(EOT); return;
        case Fault::silent: return;
        case Fault::drop: {
          const std::string whole = frame(t.body);
          l.send(whole.substr(0, whole.size() / 2));
          l.drop();
          return;
        }
      }
      l.send_frame(t.body);
      l.expect_byte(ACK);
      c = l.read_byte();
      if (c == EOT) return;
    }
  };
}

}  // namespace sim

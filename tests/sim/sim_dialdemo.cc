// sim_dialdemo: the dialdemo host: message layouts and the per-call script.
#include "sim_dialdemo.h"

namespace sim::dialdemo {

namespace {

constexpr char kFs = static_cast<char>(FS);

// The rest of a frame whose STX has been read.
std::string rest_of_frame(Link &l) {
  std::string f(1, static_cast<char>(STX));
  f += l.read_until(ETX);
  f += static_cast<char>(l.read_byte());
  return f;
}

}  // namespace

std::string request(char kind, std::string_view amount, std::string_view card, std::string_view expiry,
                    std::string_view approval) {
  std::string body = "@";
  body += kind;
  body += kFs + std::string("A") + std::string(amount);
  body += kFs + std::string("B") + std::string(card);
  body += kFs + std::string("C") + std::string(expiry);
  if (!approval.empty()) body += kFs + std::string("D") + std::string(approval);
  return frame(body);
}

std::string reply_body(std::string_view code, std::string_view text, std::string_view approval) {
  return "@" + std::string(code) + kFs + "A" + std::string(text) + kFs + "B" + std::string(approval);
}

Request parse(std::string_view f) {
  if (f.size() < 4 || static_cast<unsigned char>(f[0]) != STX ||
      static_cast<unsigned char>(f[f.size() - 2]) != ETX)
    throw Failure("host: not a request frame: " + hex(f));
  std::string_view body = f.substr(1, f.size() - 3);
  if (frame(body) != f) throw Failure("host: request with a bad LRC: " + hex(f));
  std::vector<std::string> fields = split(body);
  if (fields.size() < 4 || fields.size() > 5 || fields[0].size() != 2 || fields[0][0] != '@')
    throw Failure("host: malformed request: " + hex(f));
  const char letters[] = {'A', 'B', 'C', 'D'};
  for (size_t i = 1; i < fields.size(); ++i)
    if (fields[i].empty() || fields[i][0] != letters[i - 1]) throw Failure("host: malformed request: " + hex(f));
  Request q;
  q.kind = fields[0][1];
  q.amount = fields[1].substr(1);
  q.card = fields[2].substr(1);
  q.expiry = fields[3].substr(1);
  if (fields.size() == 5) {
    q.has_approval = true;
    q.approval = fields[4].substr(1);
  }
  q.frame = std::string(f);
  return q;
}

void Log::add(int call, const Request &r) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.push_back({call, r});
}

std::vector<Log::Entry> Log::entries() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_;
}

std::vector<std::string> Log::frames() const {
  std::vector<std::string> out;
  for (const Entry &e : entries()) out.push_back(e.request.frame);
  return out;
}

Script host(Decide decide, std::shared_ptr<Log> log) {
  return [decide, log](Link &l) {
    const int call = l.call();
    l.send_byte(ENQ);
    unsigned char c = l.read_byte();
    for (;;) {
      if (c != STX) throw Failure("host: expected the STX of a request, got " + hex(std::string(1, static_cast<char>(c))));
      Request q = parse(rest_of_frame(l));
      if (log) log->add(call, q);
      const Answer a = decide ? decide(q, call) : Answer{};
      const std::string body = reply_body(a.code, a.text, a.approval);
      switch (a.fault) {
        case Fault::none: break;
        case Fault::acks:
          l.send_byte(ACK);
          l.send_byte(ACK);
          break;
        case Fault::bad_lrc:
          l.send_bad_frame(body);
          l.expect_byte(NAK);
          break;
        case Fault::nak: {
          l.send_byte(NAK);
          l.expect_byte(STX);
          Request again = parse(rest_of_frame(l));
          if (log) log->add(call, again);
          if (again.frame != q.frame) throw Failure("host: the resent request differs: " + hex(again.frame));
          break;
        }
        case Fault::eot: l.send_byte(EOT); return;
        case Fault::silent: return;
        case Fault::drop: {
          const std::string whole = frame(body);
          l.send(whole.substr(0, whole.size() / 2));
          l.drop();
          return;
        }
      }
      l.send_frame(body);
      l.expect_byte(ACK);
      c = l.read_byte();
      if (c == EOT) return;
    }
  };
}

}  // namespace sim::dialdemo

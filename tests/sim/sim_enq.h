// sim_enq: the host side of an ENQ exchange, shared by the host scripts of
// processors whose host opens each call with ENQ and answers each framed
// request with one framed reply (sim_scan, sim_telecheck, sim_dialdemo,
// sim_swach): the faults a host can inject around its reply, and the log
// of what arrived.  The processor's own script parses its requests, builds
// its replies and says how the call goes on after a reply.
#ifndef SIM_ENQ_H
#define SIM_ENQ_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim::enq {

// The line's faults (none, noise, bad_lrc, nak, eot, silent, half, drop).
using sim::Fault;

struct Answer {
  Fault fault = Fault::none;
  std::string text = "APPROVED 123456";
};

// Layout checks of the hosts' request parsers (sim::unframe and sim::split
// take a request apart).
// Between `min` and `max` decimal digits and nothing else.
bool digits(std::string_view s, size_t min, size_t max);
// Dollars with two decimals: digits, '.', two digits.
bool money(std::string_view s);
// Letters and digits only, 1 to `max` of them (`star`: '*' too).
bool alnums(std::string_view s, size_t max, bool star = false);
// No control bytes, 1 to `max` bytes.
bool printable(std::string_view s, size_t max);

// What the host received, call by call; safe to read while the host runs.
template <typename Request>
using Log = HostLog<Request>;

// A decision that answers as `base` does, with the fault `faults` names
// for a request's key (`key`) the first time the host sees that key.
template <typename Request>
std::function<Answer(const Request &, int call)> first_time(std::function<Answer(const Request &)> base,
                                                            std::string (*key)(const Request &),
                                                            std::map<std::string, Fault> faults) {
  struct Seen {
    std::mutex mu;
    std::set<std::string> keys;
  };
  auto seen = std::make_shared<Seen>();
  return [=](const Request &q, int) {
    Answer a = base(q);
    const std::string k = key(q);
    std::lock_guard<std::mutex> g(seen->mu);
    const auto f = faults.find(k);
    if (seen->keys.insert(k).second && f != faults.end()) a.fault = f->second;
    return a;
  };
}

// The per-call script of an ENQ host: ENQ, then each request (its STX
// already read) parsed by `parse` (which throws Failure on a request that
// breaks the layout), logged (a resend too), and answered as `decide` says
// (a default Answer without `decide`): the fault its member `fault` names,
// then the reply frame around the body `reply` builds.  After a reply,
// `next` reads what the engine sends and says whether another request
// follows on the call (its STX then read).
template <typename Request, typename A>
Script host(Request (*parse)(std::string_view), std::function<A(const Request &, int call)> decide,
            std::string (*reply)(const A &), std::shared_ptr<Log<Request>> log, bool (*next)(Link &, const Request &)) {
  return [=](Link &l) {
    const int call = l.call();
    l.send_byte(ENQ);
    for (unsigned char first = l.read_byte();; first = STX) {
      const Request q = take_request(l, first, parse, log.get());
      const A a = decide ? decide(q, call) : A{};
      if (!play(l, a.fault, q, reply(a), parse, log.get())) return;
      l.send_frame(reply(a));
      if (!next(l, q)) return;
    }
  };
}

// The body of a free-text reply: its text.
inline std::string text_of(const Answer &a) { return a.text; }

// A host of free-text replies.
template <typename Request>
Script host(Request (*parse)(std::string_view), std::function<Answer(const Request &, int call)> decide,
            std::shared_ptr<Log<Request>> log, bool (*next)(Link &, const Request &)) {
  return host<Request, Answer>(parse, std::move(decide), text_of, std::move(log), next);
}

// `next` of a host that takes ACK for its reply, then EOT (the call ends)
// or the STX of the next request of the call.
template <typename Request>
bool ack_then_eot(Link &l, const Request &) {
  l.expect_byte(ACK);
  const unsigned char c = l.read_byte();
  if (c == EOT) return false;
  if (c != STX) throw Failure("host: expected the STX of a request, got " + hex(std::string(1, static_cast<char>(c))));
  return true;
}

}  // namespace sim::enq

#endif

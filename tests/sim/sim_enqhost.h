// sim_enqhost: the host side of the ENQ-invited request and reply dialogue
// that several processors share, with the faults a host can inject.  A
// processor's host script (sim_dialdemo, sim_swach) supplies the parsing,
// recording and answering of its requests.
//
// Per call the host sends ENQ, then answers each request; after its reply
// it expects ACK, then either EOT (the call ends) or the STX of the next
// request of the same call.
#ifndef SIM_ENQHOST_H
#define SIM_ENQHOST_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim {

// The faults a host plays before its reply: sim::Fault (sim_link.h).

// What the host does with one request: the fault, and the reply body
// (between STX and ETX) it sends.
struct Turn {
  Fault fault = Fault::none;
  std::string body;
};

struct EnqDialogue {
  // Parses and records a request frame (STX through LRC) and decides the
  // host's turn; throws Failure when the request breaks the layout.
  std::function<Turn(const std::string &frame, int call)> request;
  // Records the same request sent again after the host's NAK or ENQ
  // (already checked to be the very same bytes); may be empty.
  std::function<void(const std::string &frame, int call)> resent;
};

Script enq_host(EnqDialogue d);

// What a host received, call by call (the witness for "sent once"); safe
// to read while the host runs.
template <class Request>
using RequestLog = HostLog<Request>;

// A host that parses each request with `parse` (which throws Failure on a
// malformed one), records it in `log` (resends too), asks `decide` for its
// Answer (a default Answer without `decide`) and sends the fault it names
// and the reply that `reply` builds from it.  `Answer` has a member `fault`.
template <class Request, class Answer>
Script answering_host(Request (*parse)(std::string_view), std::function<Answer(const Request &, int call)> decide,
                      std::string (*reply)(const Answer &), std::shared_ptr<RequestLog<Request>> log) {
  EnqDialogue d;
  d.request = [parse, decide, reply, log](const std::string &f, int call) {
    const Request q = parse(f);
    if (log) log->add(call, q);
    const Answer a = decide ? decide(q, call) : Answer{};
    return Turn{a.fault, reply(a)};
  };
  d.resent = [parse, log](const std::string &f, int call) {
    if (log) log->add(call, parse(f));
  };
  return enq_host(d);
}

}  // namespace sim

#endif

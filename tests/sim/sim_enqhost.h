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
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim_link.h"

namespace sim {

enum class Fault {
  none,     // the reply at once
  acks,     // two ACKs before the reply (the engine ignores them)
  bad_lrc,  // the reply with a wrong LRC first: the engine must NAK, then gets the good one
  nak,      // NAK the request: the engine must send the very same frame again
  enq,      // ENQ instead of a reply: the engine must send the very same frame again
  eot,      // EOT instead of a reply: the engine hangs up and calls again
  silent,   // no reply at all
  drop,     // half the reply, then the line drops
};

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
// to read while the host runs.  `Request` has the frame as received in its
// member `frame`.
template <class Request>
class RequestLog {
 public:
  struct Entry {
    int call;
    Request request;
  };
  void add(int call, const Request &r) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.push_back({call, r});
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }
  // The request frames, in order of arrival.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const Entry &e : entries()) out.push_back(e.request.frame);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The fields of a body separated by `sep` ("a,,b" gives "a", "", "b").
std::vector<std::string> split(std::string_view body, char sep);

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

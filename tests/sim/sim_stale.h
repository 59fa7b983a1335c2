// sim_stale: replies that outlive their request, played around any host
// script on any simulated line.  A host that missed the engine's ACK sends
// its reply again; a copy can come late, after the engine sent its next
// request; line noise that the engine takes for a NAK makes it send a
// request again, and the host answers every copy.  An engine that takes
// such a reply for the answer to its next request files that transaction
// by another's answer.
//
//   auto played = std::make_shared<sim::StaleCount>();
//   sim::Modem modem(sim::stale(sim::nash::host(decide, log), sim::Stale::twice, 0, played));
//   ... two authorizations on one call ...
//   EXPECT_EQ(played->count(), 1);
//
// The wrapper watches the bytes between the engine and the host script:
// a request is a frame the engine sent (STX through ETX or ETB and the
// LRC; on NOVA-TCP the 0xAA header's length), and the reply to it is the
// first write of the script after it (a frame, or a lone ACK for a batch
// record).  Replies are counted over all calls of the host from 0.
#ifndef SIM_STALE_H
#define SIM_STALE_H

#include <atomic>
#include <memory>

#include "sim_link.h"

namespace sim {

enum class Stale {
  none,
  twice,   // the reply, then at once the same reply again
  late,    // the reply to the previous request again, then the reply: the
           // copy arrives after the engine sent this request
  resent,  // a NAK first (noise): the request must come again; both copies
           // are answered, the two replies at once
};
const char *stale_name(Stale s);

// How the engine's requests are framed on the line.  southp: STX framing,
// and a request built again carries the time it was sent (fields 17, 18).
enum class Framing { stx, southp, nova_tcp };

// What the wrapper did, shared with the test.
class StaleCount {
 public:
  int count() const { return played_.load(); }
  int replies() const { return replies_.load(); }
  void played() { ++played_; }
  int next_reply() { return replies_++; }

 private:
  std::atomic<int> played_{0};
  std::atomic<int> replies_{0};
};

// `host` with `fault` played at its reply number `at` (from 0, over all
// calls).  `count` (optional) learns how often it was played.
Script stale(Script host, Stale fault, int at, std::shared_ptr<StaleCount> count = nullptr,
             Framing framing = Framing::stx);

}  // namespace sim

#endif

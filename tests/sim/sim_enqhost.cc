// sim_enqhost: the per-call script of an ENQ-invited host.
#include "sim_enqhost.h"

namespace sim {

// The lambda captures `d` by value, so the script keeps its own copy of both callbacks.
Script enq_host(EnqDialogue d) {
  return [d](Link &l) {
    const int call = l.call();
    l.send_byte(ENQ);
    unsigned char c = l.read_byte();
    for (;;) {
      if (c != STX)
        throw Failure("host: expected the STX of a request, got " + hex(std::string(1, static_cast<char>(c))));
      // The first frame is kept so that a resend can be compared with it byte for byte.
      const std::string first = rest_of_frame(l);
      const Turn t = d.request(first, call);
      // Only a resend identical to the first frame reaches `d.resent`.
      auto resent = [&](const std::string &again) {
        if (d.resent && again == first) d.resent(again, call);
      };
      if (!play(l, t.fault, first, t.body, resent)) return;
      l.send_frame(t.body);
      l.expect_byte(ACK);
      // Any byte other than EOT goes back to the loop top, which refuses it unless it is STX.
      c = l.read_byte();
      if (c == EOT) return;
    }
  };
}

}  // namespace sim

// End-to-end test support: the simulated line of a test (the Hayes modem
// on a pseudo-terminal, or a TCP host on 127.0.0.1 with 7-bit even parity)
// with its host script, and the configuration settings that reach it.
#ifndef TOLA_E2E_H
#define TOLA_E2E_H

#include <memory>
#include <string>

#include "sim_link.h"
#include "tola_test.h"

namespace tola_test {

enum class Via { modem, tcp };

// "modem" or "tcp", for test names.
std::string via_name(Via v);

class Transport {
 public:
  virtual ~Transport() = default;
  // ConfigConnection, ModemPort and the modem's strings and number.
  virtual void configure(ConfigDir &cfg) = 0;
  virtual void stop() = 0;
  virtual int calls() const = 0;
  virtual std::string failures() const = 0;
  // Every call ended with the hang-up on the line, and no port lock is
  // left behind (gtest expectations).
  virtual void expect_hung_up() const = 0;
  // Hang-ups seen on the line so far (where the line shows them).
  virtual int hangups() const = 0;
};

// The line of `via` running `host` once per call.  The modem answers
// ATZ/ATDT5551212 and expects the hang-up "~+++~ATH0\r".
std::unique_ptr<Transport> make_transport(Via via, sim::Script host);

}  // namespace tola_test

#endif

// The line of an end-to-end test: a host script behind the Hayes modem
// simulator on a pseudo-terminal, or behind a TCP listener on 127.0.0.1
// (7-bit even parity), and the configuration settings that reach it.
//
//   auto line = tola_test::make_transport(tola_test::Via::modem, host.script());
//   line->configure(cfg);
//   cfg.write();
//   ... run pxuploader or pxupload ...
//   line->finish(1);   // stopped; no failures, one call, hung up
#ifndef TOLA_TRANSPORT_H
#define TOLA_TRANSPORT_H

#include <memory>
#include <string>

#include "sim_link.h"
#include "tola_test.h"

namespace tola_test {

enum class Via { modem, tcp };

class Transport {
 public:
  virtual ~Transport() = default;
  virtual void configure(ConfigDir &cfg) = 0;
  virtual void stop() = 0;
  virtual int calls() const = 0;
  virtual std::string failures() const = 0;
  // Every call ended with the hang-up on the line, and no lock is left.
  virtual void expect_hung_up() const = 0;
  // Hang-ups seen on the line so far (where the line shows them).
  virtual int hangups() const = 0;
  // Stops the host and checks what every test expects of it: no script
  // failed, `calls` calls were made, each ended with the hang-up.
  void finish(int calls);
};

std::unique_ptr<Transport> make_transport(Via via, sim::Script host);

// "modem" or "tcp", for test names.
std::string via_name(Via via);

}  // namespace tola_test

#endif

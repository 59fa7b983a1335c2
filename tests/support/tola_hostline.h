// The line and host of an end-to-end test: a Hayes modem on a pseudo-
// terminal (DirectDial, /dev/ttyTOLA<unique>, needs root) or a host on
// 127.0.0.1 (TCP, 7-bit even parity), running a host script per call, and
// the configuration settings that reach it.
#ifndef TOLA_HOSTLINE_H
#define TOLA_HOSTLINE_H

#include <memory>
#include <string>

#include "sim.h"
#include "tola_test.h"

namespace tola_test {

enum class Via { modem, tcp };
const char *via_name(Via via);

class HostLine {
 public:
  virtual ~HostLine() = default;
  // A modem dialled at 5551212 (hang-up string "~+++~ATH0\r") or a TCP host.
  static std::unique_ptr<HostLine> make(Via via, sim::Script host);

  // ConfigConnection, ModemPort and what the connection needs.
  virtual void configure(ConfigDir &cfg) = 0;
  virtual void stop() = 0;
  virtual int calls() const = 0;
  virtual std::string failures() const = 0;
  // Every call ended with the hang-up on the line, and no lock is left.
  virtual void expect_hung_up() const = 0;
  // Hang-ups seen on the line so far (where the line shows them).
  virtual int hangups() const = 0;
};

// Runs the daemon pxuploader on `config` until its unauth queue is empty
// and `line` has seen `hangups` hang-ups, then stops it (SIGTERM) and
// checks that it ended well; its standard output and error.
std::string run_daemon(const std::string &config, const HostLine &line, int hangups);

}  // namespace tola_test

#endif

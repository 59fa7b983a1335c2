// The simulated line of an end-to-end test: a processor's host script
// behind the Hayes modem simulator on a pseudo-terminal, or behind a TCP
// listener on 127.0.0.1 (7-bit even parity), with the configuration that
// reaches it and the checks every such test makes once the host stops.
//
//   auto line = tola_test::transport(tola_test::Via::modem, host_script);
//   line->configure(cfg);   // ConfigConnection, ModemPort, modem strings
//   cfg.write();
//   ... run pxuploader or pxupload ...
//   line->stop();
//   EXPECT_EQ(line->failures(), "");
//   line->expect_hung_up();
#ifndef TOLA_TRANSPORT_H
#define TOLA_TRANSPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "px_session.h"
#include "sim_link.h"
#include "tola.h"
#include "tola_test.h"

namespace tola_test {

enum class Via { modem, tcp };

// "modem" or "tcp", for test names.
std::string via_name(Via v);
// Whether tests over `v` can run here (the modem needs root for its /dev link).
bool via_available(Via v);

class Transport {
 public:
  virtual ~Transport() = default;
  // DirectDial to 5551212 through the modem, or TCP to the listener.
  virtual void configure(ConfigDir &cfg) = 0;
  virtual void stop() = 0;
  virtual int calls() const = 0;
  virtual std::string failures() const = 0;
  // Every call ended with the hang-up on the line, and no lock is left.
  virtual void expect_hung_up() const = 0;
  // Hang-ups seen on the line so far (where the line shows them).
  virtual int hangups() const = 0;
};

std::unique_ptr<Transport> transport(Via v, sim::Script host);

// Runs the authorization daemon pxuploader on `cfg` until its unauth queue
// is empty and `line` has seen `hangups` hang-ups, then stops it (SIGTERM):
// its exit status and output.  A daemon that does not get there within a
// minute fails the test.
ProgramResult run_daemon(const ConfigDir &cfg, const Transport &line, int hangups);

// The fixture of an end-to-end test over each kind of line: a configuration
// for one processor, the line with the processor's host behind it, and what
// such tests do with them.
class LineTest : public testing::TestWithParam<Via> {
 protected:
  explicit LineTest(const std::string &protocol) : cfg(protocol) {}
  void SetUp() override;

  // Puts `host` behind the line and writes the configuration.
  void start(sim::Script host);
  // One online pass as the daemon runs it, in this process, then its
  // hang-up: how many transactions it filed (-1 when no session opened).
  int online();
  // The invoices of one of the configuration's queues, oldest first.
  std::vector<std::string> in(const char *queue) const;
  // Runs `f` on a library session of the configuration.
  template <typename F>
  void with_session(F f) {
    auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
    ASSERT_NE(s, nullptr) << px_initerror;
    f(s);
    px_done(s);
  }
  // A host that fails its first call and answers the next: the first
  // online pass files nothing and leaves the transaction (invoice key
  // `key`) in unauth alone; the second files it in auth.
  void expect_kept_then_authorized(const std::string &key);
  // For a processor that takes authorizations only, with the transaction
  // `invoice` authorized: it cannot be sold, and pxupload ends cleanly
  // without placing a call; ready, done and bad stay empty.
  void expect_nothing_to_settle(const char *invoice);
  // Stops the host and checks what every such test expects of it: no
  // failures, `calls` calls, each ended by a hang-up.
  void finish(int calls);

  ConfigDir cfg;
  std::unique_ptr<Transport> line;
};

// Test names of LineTest parameters.
inline std::string via_param_name(const testing::TestParamInfo<Via> &i) { return via_name(i.param); }

}  // namespace tola_test

#endif

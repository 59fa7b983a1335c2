// The simulated line of an end-to-end test: a host script reached through
// the Hayes modem simulator on a pseudo-terminal (DirectDial) or through a
// TCP listener on 127.0.0.1 (TCP, 7-bit even parity), with what every test
// checks of it afterwards.
//
//   auto line = tola_test::make_transport(Via::modem, script);
//   line->configure(cfg);  cfg.write();
//   ... run the programs ...
//   line->stop();  EXPECT_EQ(line->failures(), "");  line->expect_hung_up();
#ifndef TOLA_TRANSPORT_H
#define TOLA_TRANSPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "px_session.h"
#include "sim_link.h"
#include "tola_dialup.h"
#include "tola_test.h"

namespace tola_test {

// tcp: 7-bit even parity ("TCP"); rtcp: 8-bit bytes as they are ("RTCP").
enum class Via { modem, tcp, rtcp };

class Transport {
 public:
  virtual ~Transport() = default;
  // Points the configuration's connection at this line.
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

// "modem", "tcp" or "rtcp", for test names.
const char *via_name(Via via);
std::string via_param_name(const testing::TestParamInfo<Via> &info);
// Whether tests over `via` can run here (the modem needs root for its /dev link).
bool via_available(Via via);

// Runs the authorization daemon pxuploader on `cfg` until its unauth queue
// is empty and `line` has seen `hangups` hang-ups, then stops it (SIGTERM):
// its exit status and output.  A daemon that does not get there within a
// minute fails the test.
ProgramResult run_daemon(const ConfigDir &cfg, const Transport &line, int hangups);

// The fixture of a processor's end-to-end tests, run once per line: a
// configuration of the processor, the line its host script is reached
// through, and the passes and programs the tests run on them.
class LineTest : public testing::TestWithParam<Via> {
 protected:
  explicit LineTest(const std::string &protocol) : cfg(protocol) {}
  // Skips the modem where no /dev links can be made.
  void SetUp() override;
  // Checks what the programs logged: no card number, track or CVV2 value
  // of the items that online() and settle() were given.
  void TearDown() override;
  // Puts `host` on this test's line and writes the configuration.
  void start_line(sim::Script host);
  // The same without writing it: the test adds its settings, then writes.
  void use_line(sim::Script host);
  // A library session on the configuration for the length of `f`.
  void with_session(const std::function<void(px_session)> &f);
  // One online pass over `items` put into unauth (next to what is there
  // already), as the daemon runs it, then its hang-up: how many
  // transactions it filed, also kept in `moved` (-1 when no session opened).
  int online(const std::vector<px_xaction_rec> &items = {});
  // pxupload over `items` put into ready.
  ProgramResult settle(const std::vector<px_xaction_rec> &items);
  // The daemon pxuploader until the unauth queue is empty and the line has
  // seen `hangups` hang-ups in all, then stopped (SIGTERM); its exit status
  // (checked to be 0) and output.
  ProgramResult run_daemon(int hangups);
  // The invoices of a queue, oldest first.
  std::vector<std::string> in(const char *queue) const;
  // A host that fails its first call and answers the next: the first
  // online pass files nothing and leaves the transaction (invoice key
  // `key`) in unauth alone; the second files it in auth.
  void expect_kept_then_authorized(const std::string &key);
  // For a processor that takes authorizations only, with the transaction
  // `invoice` authorized: it cannot be sold, and pxupload ends cleanly
  // without placing a call; ready, done and bad stay empty.
  void expect_nothing_to_settle(const char *invoice);
  // Stops the host and checks what every test expects of the line.
  void finish(int calls);
  // Every invoice stands in exactly one of the configuration's queues.
  void expect_one_queue_each(const std::vector<std::string> &invoices);

  ConfigDir cfg;
  std::unique_ptr<Transport> line;
  int moved = -1;
  ProgramLog programs;
  Secrets secrets;

 private:
  void keep_secrets(const std::vector<px_xaction_rec> &items);
};

}  // namespace tola_test

#endif

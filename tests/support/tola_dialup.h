// What the end-to-end tests of the dial-up processors share: a processor's
// host behind a Hayes modem on a pseudo-terminal and the settings that make
// a configuration dial it, a fixture around them, and the check that no
// log shows a card number, a track or a CVV2 value.
//
//   tola_test::ModemHost line(sim::mapp::host(decide, log));
//   line.configure(cfg);
//   cfg.write();
//   ... run pxuploader or pxupload on cfg ...
//   line.stop();
//   EXPECT_EQ(line.failures(), "");
//   line.expect_hung_up();
#ifndef TOLA_DIALUP_H
#define TOLA_DIALUP_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim_modem.h"
#include "tola_test.h"

namespace tola_test {

class ModemHost {
 public:
  explicit ModemHost(sim::Script host);
  // DirectDial over the modem's port: init "ATZ", dial "ATDT", hang-up
  // "~+++~ATH0\r", number 5551212, 2400 baud.
  void configure(ConfigDir &cfg) const;
  // Ends the modem (idempotent); records stay readable.
  void stop() { modem_.stop(); }
  int calls() const { return modem_.calls(); }
  std::string failures() const { return modem_.failures(); }
  // Hang-ups seen: online, the escape and its command; after a lost
  // carrier, the same text taken as a command line.
  int hangups() const;
  // Every call ended with the hang-up string, the configured number was
  // dialled, and no port lock is left behind (gtest expectations).
  void expect_hung_up() const;
  const sim::Modem &modem() const { return modem_; }

 private:
  sim::Modem modem_;
};

// What may not reach a log: card numbers (a log may show the first 6 and
// the last 4 digits), tracks and CVV2 values.
struct Secrets {
  std::vector<std::string> cards, tracks, cvv2;
};
// The first piece of a secret that `text` shows beyond that ("" when none):
// a card number's first 7 or last 5 digits, a track's text after its card
// number, a CVV2 value.
std::string leaked(const std::string &text, const Secrets &s);
// No line the programs logged shows a secret in its message (as `leaked`
// finds one) or a run of digits longer than a card number may show
// (gtest expectations).
void expect_no_card_data(const ProgramLog &log, const Secrets &s);

// Creates `invoice` through the API and adds `fields` (argument type,
// value), expecting every call to succeed.
void create(void *sess, const char *invoice, const std::vector<std::pair<int, std::string>> &fields);

// One configuration of `protocol` dialling a host script over a ModemHost
// (skipped where the pseudo-terminal's /dev link cannot be made).  With
// the protocol's test hook for its waits (tenths of a second), every wait
// of the passes run in this process is cut to a second for the test.
class DialupTest : public testing::Test {
 protected:
  explicit DialupTest(const std::string &protocol) : cfg(protocol) {}
  void SetUp() override;
  // Checks what the programs logged against `secrets`.
  void TearDown() override;

  // Puts the host behind the modem and writes the configuration.
  void dial(sim::Script host);
  // A session of the merchant's application.
  void merchant(const std::function<void(void *)> &f);
  // One pass of the engine in this process, as the daemon (flags
  // PX_UPLOAD_ONLINE) or pxupload (PX_UPLOAD_OFFLINE) runs it, then its
  // hang-up; its log lines are checked against `secrets`.  What the pass
  // returned.
  int pass(int flags, const Secrets &secrets);
  // The invoice keys of one of the configuration's queues.
  std::vector<std::string> in(const char *queue) const;
  // Stops the host: no script failed, `calls` calls were made, each hung up.
  void finish(int calls);
  // Two keyed sales of `card` in ready, S1 (1.00) and S2 (2.00), whose
  // host cuts the line in S2's reply on the first call: the first
  // settlement pass files S1 and leaves S2 in ready, the second files S2;
  // two calls in all.
  void settle_across_a_lost_call(const char *card, const Secrets &secrets);

  ConfigDir cfg;
  std::unique_ptr<ModemHost> line;
  // What the programs this test runs log, and what none of it may show.
  ProgramLog programs;
  Secrets secrets;

 private:
};

}  // namespace tola_test

#endif

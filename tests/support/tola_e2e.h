// End-to-end test support: the simulated line of a test (the Hayes modem
// on a pseudo-terminal, or a TCP host on 127.0.0.1 with 7-bit even parity)
// with its host script, and the configuration settings that reach it.
#ifndef TOLA_E2E_H
#define TOLA_E2E_H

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

// The fixture of an end-to-end test run over each kind of line: the
// configuration of a processor, the line and its host, the library session
// of the merchant's application, and what every test checks of the host.
// A modem test is skipped where the /dev links cannot be made.
class EndToEndTest : public testing::TestWithParam<Via> {
 protected:
  explicit EndToEndTest(const std::string &protocol) : cfg(protocol) {}
  void SetUp() override;

  // The line of this test with `host` behind it, configured (cfg is not
  // yet written: the test adds its settings, then writes it).
  void use_line(sim::Script host);
  // Runs `f` on a library session of the configuration.
  template <typename F>
  void with_session(F f) {
    auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
    ASSERT_NE(s, nullptr) << px_initerror;
    f(s);
    px_done(s);
  }
  // The invoices of one of the configuration's queues ("ready", ...).
  std::vector<std::string> in(const char *queue) const;
  // Stops the host: no failures, `calls` calls, each hung up.
  void finish(int calls);

  ConfigDir cfg;
  std::unique_ptr<Transport> line;
};

}  // namespace tola_test

#endif

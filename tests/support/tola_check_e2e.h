// The end-to-end fixture of a check processor whose host is an ENQ host of
// free-text replies (sim_enq: sim_scan, sim_telecheck): the host and its
// log on the test's line, checks filed through the API, and the faults
// that leave a check queued for the next pass.
#ifndef TOLA_CHECK_E2E_H
#define TOLA_CHECK_E2E_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim_enq.h"
#include "tola_check.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace tola_test {

template <typename Request>
class CheckEndToEnd : public LineTest {
 protected:
  using Answer = sim::enq::Answer;
  using Decide = std::function<Answer(const Request &, int call)>;
  using Log = sim::enq::Log<Request>;
  using Host = sim::Script (*)(Decide, std::shared_ptr<Log>);

  CheckEndToEnd(const std::string &protocol, Host host) : LineTest(protocol), host_(host) {}
  void TearDown() override {
    LineTest::TearDown();
  }

  // Puts the host, answering as `decide` says, on the line.
  void start(Decide decide) {
    log = std::make_shared<Log>();
    start_line(host_(std::move(decide), log));
  }

  void file(const std::vector<Check> &checks) {
    for (const Check &c : checks) EXPECT_EQ(file_check(cfg.name(), c), "") << c.invoice;
  }

  // A host that meets its first call with `fault` (a silent host, half a
  // reply, a dropped line) and answers as `answer` says after: the pass
  // ends, the check `c` (its queue key `key`) stays unauthorized, and the
  // next pass verifies it once; the host received `request` on each call.
  // Waits are shortened through the test hook.  What the library logged.
  std::string expect_fault_ridden(sim::Fault fault, Answer (*answer)(const Request &), const Check &c,
                                  const std::string &key, const std::string &request) {
    start([fault, answer](const Request &q, int call) {
      Answer a = answer(q);
      if (call == 0) a.fault = fault;
      return a;
    });
    file({c});
    LogCapture capture;
    expect_kept_then_authorized(key);
    finish(2);
    EXPECT_EQ(log->frames(), (std::vector<std::string>{request, request}));
    EXPECT_TRUE(capture.contains("protocol error")) << capture.dump();
    return capture.dump();
  }

  std::shared_ptr<Log> log;

 private:
  Host host_;
};

}  // namespace tola_test

#endif

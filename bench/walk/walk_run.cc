// The runs the walk is measured on, with the programs of the walk build
// (every product function traced, walk_tracer.cc): one VITAL settlement by
// pxupload and one authorization by the daemon pxuploader, each against
// the VITAL host script over loopback TCP (7-bit even parity), on the
// virtual clock.  The traced program writes its walk into $TOLA_WALK_DIR
// (walk.sh sets it); each run checks that the transaction ended where it
// should, so a walk of a failed run is never reported as a figure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace sv = sim::vital;
using Invoices = std::vector<std::string>;

class Walk : public tola_test::LineTest {
 protected:
  Walk() : LineTest("VITAL") {}
  void SetUp() override {
    LineTest::SetUp();
    ASSERT_NE(getenv("TOLA_WALK_DIR"), nullptr) << "run by bench/walk.sh";
  }
  void start() {
    sv::Host h;
    h.online = [](const sv::Request &, int) { return sv::Answer{}; };
    start_line(sv::host(sv::Merchant{}, std::move(h), log));
  }
  std::shared_ptr<sv::Log> log = std::make_shared<sv::Log>();
};

TEST_P(Walk, PxuploadSettlesOneSale) {
  start();
  tola_test::ScopedEnv traced("TOLA_WALK_PROG", "pxupload");
  const auto r = settle({tola_test::approved_sale("SALE1", "4111111111111111", 1234)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), Invoices{"SALE1XXX"});
  ASSERT_EQ(log->batches().size(), 1u);
  EXPECT_EQ(log->batches()[0].details.size(), 1u);
}

TEST_P(Walk, PxuploaderAuthorizesOne) {
  start();
  with_session([](px_session s) {
    tola_test::queue_put(s->unauth, tola_test::card_xaction("AUTH1", "4111111111111111", 1234, PX_CODE_AUTH));
  });
  tola_test::ScopedEnv traced("TOLA_WALK_PROG", "pxuploader");
  run_daemon(1);
  finish(1);
  EXPECT_TRUE(in("unauth").empty());
  EXPECT_EQ(in("auth"), Invoices{"AUTH1XXX"});
  EXPECT_EQ(log->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lines, Walk, testing::Values(tola_test::Via::tcp), tola_test::via_param_name);

}  // namespace

// dialdemo end to end: the engine's online pass in this process, the real
// authorization daemon pxuploader and the real pxupload program, each over the Hayes modem simulator on a
// pseudo-terminal and over TCP (7-bit even parity), against the dialdemo
// host script.  After every call the hang-up reached the line and no port
// lock is left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace dd = sim::dialdemo;
using tola_test::card_xaction;
using tola_test::queue_get;
using tola_test::queue_put;
using tola_test::Via;

// kDecline is the only card the host script declines, so the outcome of each test follows from
// which of these two cards a transaction carries.
const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";

// The host declines kDecline with code 5 and approves anything else.
dd::Answer by_card(const dd::Request &q) {
  // A default Answer is the approval the tests check for: response code 0, text APPROVED and
  // approval code 123456.
  dd::Answer a;
  if (q.card == kDecline) a = {dd::Fault::none, "5", "DECLINED", ""};
  return a;
}

// Each test gets a fresh dialdemo line from LineTest, and the instantiation at the end runs every
// test twice, once over the modem simulator and once over TCP.
class EndToEnd : public tola_test::LineTest {
 protected:
  EndToEnd() : LineTest("dialdemo") {}
  void TearDown() override {
    LineTest::TearDown();
  }

  // start has to come before online, run_daemon or settle: it gives the host a new log, kept in
  // log so the assertions can read every request the host saw.
  void start(dd::Decide decide) {
    log = std::make_shared<dd::Log>();
    start_line(dd::host(std::move(decide), log));
  }

  // The amount is in cents, so 1000 goes out as 10.00 and 2000 as 20.00. The expiry 1230 in the
  // expected frames comes from what card_xaction fills in, since auth sets none.
  static px_xaction_rec auth(const char *invoice, const char *card, int amount) {
    return card_xaction(invoice, card, amount, PX_CODE_AUTH);
  }
  // The approval goes into authcode, which the settle frames carry as their extra field, as 111111
  // does for SALE1.
  static px_xaction_rec sale(const char *invoice, const char *card, int amount, const char *approval) {
    px_xaction_rec x = card_xaction(invoice, card, amount, PX_CODE_SALE);
    snprintf(x.authcode, sizeof x.authcode, "%s", approval);
    return x;
  }

  std::shared_ptr<dd::Log> log;
};

TEST_P(EndToEnd, OnlineApprovalAndDeclineOnOneCall) {
  start([](const dd::Request &q, int) { return by_card(q); });
  online({auth("APPROVE", kApprove, 1000), auth("DECLINE", kDecline, 2000)});
  finish(1);
  EXPECT_EQ(moved, 2);
  EXPECT_TRUE(in("unauth").empty());
  // Queue entries are named after the invoice padded with X to eight characters, so APPROVE is
  // filed as APPROVEX and EOT as EOTXXXXX.
  EXPECT_EQ(in("auth"), std::vector<std::string>{"APPROVEX"});
  EXPECT_EQ(in("denied"), std::vector<std::string>{"DECLINEX"});
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "APPROVE");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result.rcode, 0);
    EXPECT_STREQ(a->result.text, "APPROVED");
    EXPECT_STREQ(a->authcode, "123456");
    EXPECT_EQ(a->subtype.code, PX_CODE_SALE);
    auto d = queue_get(s->denied, "DECLINE");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result.rcode, 5);
    EXPECT_STREQ(d->result.text, "DECLINED");
  });
  auto e = log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(sim::hex(e[0].request.frame), sim::hex(dd::request('1', "10.00", kApprove, "1230")));
  EXPECT_EQ(sim::hex(e[1].request.frame), sim::hex(dd::request('1', "20.00", kDecline, "1230")));
  // The second entry has call number 0, the same as the first, so both transactions went over a
  // single call.
  EXPECT_EQ(e[1].call, 0);
}

TEST_P(EndToEnd, OnlineBadLrcIsAnsweredWithNakAndTheResentReplyFiled) {
  // Every reply first arrives with a bad LRC. The values checked are those of the reply the host
  // sends again after the engine's NAK.
  start([](const dd::Request &, int) { return dd::Answer{dd::Fault::bad_lrc, "0", "RESENT", "654321"}; });
  online({auth("LRC", kApprove, 500)});
  finish(1);
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "LRC");
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->result.text, "RESENT");
    EXPECT_STREQ(a->authcode, "654321");
  });
}

TEST_P(EndToEnd, OnlineEotGivesASecondCallWithTheSameRequest) {
  start([](const dd::Request &q, int call) {
    dd::Answer a = by_card(q);
    // Only the first call ends in EOT and the second is answered normally, which matches finish(2)
    // and the two calls in the log.
    if (call == 0) a.fault = dd::Fault::eot;
    return a;
  });
  online({auth("EOT", kApprove, 777)});
  finish(2);
  EXPECT_EQ(in("auth"), std::vector<std::string>{"EOTXXXXX"});
  auto e = log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].call, 0);
  EXPECT_EQ(e[1].call, 1);
  // The request on the second call must be byte for byte the frame of the first.
  EXPECT_EQ(sim::hex(e[1].request.frame), sim::hex(e[0].request.frame));
}

TEST_P(EndToEnd, OnlineSilentHostLeavesTheTransactionQueued) {
  // With no answer, nothing is moved: the transaction stays in unauth, and auth and denied stay
  // empty.
  start([](const dd::Request &, int) { return dd::Answer{dd::Fault::silent}; });
  online({auth("SILENT", kApprove, 100)});
  finish(1);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"SILENTXX"});
  EXPECT_TRUE(in("auth").empty());
  EXPECT_TRUE(in("denied").empty());
}

TEST_P(EndToEnd, OnlineLineDroppedMidFrameLeavesTheTransactionQueued) {
  start([](const dd::Request &, int) { return dd::Answer{dd::Fault::drop}; });
  online({auth("DROP", kApprove, 100)});
  finish(1);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"DROPXXXX"});
  EXPECT_TRUE(in("auth").empty());
}

// Here the authorization daemon takes both transactions from unauth instead of the in-process
// engine, talking to the same host script.
TEST_P(EndToEnd, PxuploaderFilesApprovalAndDeclineThenHangsUp) {
  start([](const dd::Request &q, int) { return by_card(q); });
  with_session([](px_session s) {
    queue_put(s->unauth, auth("APPROVE", kApprove, 1000));
    queue_put(s->unauth, auth("DECLINE", kDecline, 2000));
  });
  run_daemon(1);
  finish(1);
  EXPECT_EQ(in("auth"), std::vector<std::string>{"APPROVEX"});
  EXPECT_EQ(in("denied"), std::vector<std::string>{"DECLINEX"});
  EXPECT_EQ(log->frames(), (std::vector<std::string>{dd::request('1', "10.00", kApprove, "1230"),
                                                      dd::request('1', "20.00", kDecline, "1230")}));
}

TEST_P(EndToEnd, PxuploadSettlesSalesOnOneCall) {
  start([](const dd::Request &q, int) {
    dd::Answer a = by_card(q);
    // Only the 22.22 sale, SALE2, gets a bad LRC. What ends up filed in done for it is the text
    // RESENT from the resent reply.
    if (q.amount == "22.22") a = {dd::Fault::bad_lrc, "0", "RESENT", "222222"};
    return a;
  });
  auto r = settle({sale("SALE1", kApprove, 1234, "111111"), sale("SALE2", kApprove, 2222, "222222"),
                   sale("SALE3", kDecline, 3333, "333333")});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  // All three sales leave ready. The two approvals go to done with a done time set, and the
  // decline goes to bad with code 5.
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (std::vector<std::string>{"SALE1XXX", "SALE2XXX"}));
  EXPECT_EQ(in("bad"), std::vector<std::string>{"SALE3XXX"});
  with_session([](px_session s) {
    auto d = queue_get(s->done, "SALE2");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->result.text, "RESENT");
    EXPECT_NE(d->time.done, 0);
    auto b = queue_get(s->bad, "SALE3");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->result.rcode, 5);
    EXPECT_STREQ(b->result.text, "DECLINED");
  });
  EXPECT_EQ(log->frames(), (std::vector<std::string>{dd::request('3', "12.34", kApprove, "1230", "111111"),
                                                      dd::request('3', "22.22", kApprove, "1230", "222222"),
                                                      dd::request('3', "33.33", kDecline, "1230", "333333")}));
}

TEST_P(EndToEnd, PxuploadEotGivesASecondCallWithTheSameRequest) {
  start([](const dd::Request &q, int call) {
    dd::Answer a = by_card(q);
    if (call == 0) a.fault = dd::Fault::eot;
    return a;
  });
  auto r = settle({sale("SALE1", kApprove, 1234, "111111")});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(2);
  EXPECT_EQ(in("done"), std::vector<std::string>{"SALE1XXX"});
  const std::string golden = dd::request('3', "12.34", kApprove, "1230", "111111");
  // Both calls carry the identical settle frame.
  EXPECT_EQ(log->frames(), (std::vector<std::string>{golden, golden}));
}

INSTANTIATE_TEST_SUITE_P(Lines, EndToEnd, testing::Values(Via::modem, Via::tcp),
                         tola_test::via_param_name);

}  // namespace

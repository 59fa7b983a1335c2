// dialdemo end to end: the engine's online pass in this process, the real
// authorization daemon pxuploader and the real pxupload program, each over the Hayes modem simulator on a
// pseudo-terminal and over TCP (7-bit even parity), against the dialdemo
// host script.  After every call the hang-up reached the line and no port
// lock is left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "dialdemo/px_fsm_dialdemo_testhook.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace dd = sim::dialdemo;
using tola_test::Background;
using tola_test::card_xaction;
using tola_test::ConfigDir;
using tola_test::Via;
using tola_test::eventually;
using tola_test::queue_get;
using tola_test::queue_invoices;
using tola_test::queue_put;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";

// The host declines kDecline with code 5 and approves anything else.
dd::Answer by_card(const dd::Request &q) {
  dd::Answer a;
  if (q.card == kDecline) a = {dd::Fault::none, "5", "DECLINED", ""};
  return a;
}

class EndToEnd : public testing::TestWithParam<Via> {
 protected:
  void SetUp() override {
    if (GetParam() == Via::modem && !sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  }
  void TearDown() override { px_fsm_dialdemo_testhook_tenths(0); }

  void start(dd::Decide decide) {
    log = std::make_shared<dd::Log>();
    line = tola_test::make_transport(GetParam(), dd::host(std::move(decide), log));
    line->configure(cfg);
    cfg.write();
  }

  void with_session(const std::function<void(px_session)> &f) { tola_test::with_session(cfg.name(), f); }

  // One online pass over `items` as the daemon runs it, then its hang-up.
  void online(const std::vector<px_xaction_rec> &items) {
    px_session s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    s->prophase = PX_PHASE_DAEMON;
    for (const auto &x : items) queue_put(s->unauth, x);
    EXPECT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
    moved = px_upload_moved();
    s->fsm.hangup(s, nullptr, nullptr);
    px_done(s);
  }

  // pxupload over `items` put into ready.
  tola_test::ProgramResult settle(const std::vector<px_xaction_rec> &items) {
    with_session([&](px_session s) {
      for (const auto &x : items) queue_put(s->ready, x);
    });
    return tola_test::run_program({"pxupload", cfg.name()});
  }

  std::vector<std::string> in(const char *queue) { return queue_invoices(cfg.name(), queue); }

  void finish(int calls) { line->finish(calls); }

  static px_xaction_rec auth(const char *invoice, const char *card, int amount) {
    return card_xaction(invoice, card, amount, PX_CODE_AUTH);
  }
  static px_xaction_rec sale(const char *invoice, const char *card, int amount, const char *approval) {
    px_xaction_rec x = card_xaction(invoice, card, amount, PX_CODE_SALE);
    snprintf(x.authcode, sizeof x.authcode, "%s", approval);
    return x;
  }

  ConfigDir cfg{"dialdemo"};
  std::shared_ptr<dd::Log> log;
  std::unique_ptr<tola_test::Transport> line;
  int moved = -1;
};

TEST_P(EndToEnd, OnlineApprovalAndDeclineOnOneCall) {
  start([](const dd::Request &q, int) { return by_card(q); });
  online({auth("APPROVE", kApprove, 1000), auth("DECLINE", kDecline, 2000)});
  finish(1);
  EXPECT_EQ(moved, 2);
  EXPECT_TRUE(in("unauth").empty());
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
  EXPECT_EQ(e[1].call, 0);
}

TEST_P(EndToEnd, OnlineBadLrcIsAnsweredWithNakAndTheResentReplyFiled) {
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
  EXPECT_EQ(sim::hex(e[1].request.frame), sim::hex(e[0].request.frame));
}

TEST_P(EndToEnd, OnlineSilentHostLeavesTheTransactionQueued) {
  px_fsm_dialdemo_testhook_tenths(10);
  start([](const dd::Request &, int) { return dd::Answer{dd::Fault::silent}; });
  online({auth("SILENT", kApprove, 100)});
  finish(1);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"SILENTXX"});
  EXPECT_TRUE(in("auth").empty());
  EXPECT_TRUE(in("denied").empty());
}

TEST_P(EndToEnd, OnlineLineDroppedMidFrameLeavesTheTransactionQueued) {
  px_fsm_dialdemo_testhook_tenths(10);
  start([](const dd::Request &, int) { return dd::Answer{dd::Fault::drop}; });
  online({auth("DROP", kApprove, 100)});
  finish(1);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"DROPXXXX"});
  EXPECT_TRUE(in("auth").empty());
}

TEST_P(EndToEnd, PxuploaderFilesApprovalAndDeclineThenHangsUp) {
  start([](const dd::Request &q, int) { return by_card(q); });
  with_session([](px_session s) {
    queue_put(s->unauth, auth("APPROVE", kApprove, 1000));
    queue_put(s->unauth, auth("DECLINE", kDecline, 2000));
  });
  Background daemon({"pxuploader", cfg.name()});
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  // The daemon hangs up once the queue is empty; then it is stopped.
  EXPECT_TRUE(eventually([&] { return line->hangups() == 1; }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  finish(1);
  EXPECT_EQ(in("auth"), std::vector<std::string>{"APPROVEX"});
  EXPECT_EQ(in("denied"), std::vector<std::string>{"DECLINEX"});
  EXPECT_EQ(log->frames(), (std::vector<std::string>{dd::request('1', "10.00", kApprove, "1230"),
                                                      dd::request('1', "20.00", kDecline, "1230")}));
}

TEST_P(EndToEnd, PxuploadSettlesSalesOnOneCall) {
  start([](const dd::Request &q, int) {
    dd::Answer a = by_card(q);
    if (q.amount == "22.22") a = {dd::Fault::bad_lrc, "0", "RESENT", "222222"};
    return a;
  });
  auto r = settle({sale("SALE1", kApprove, 1234, "111111"), sale("SALE2", kApprove, 2222, "222222"),
                   sale("SALE3", kDecline, 3333, "333333")});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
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
  EXPECT_EQ(log->frames(), (std::vector<std::string>{golden, golden}));
}

INSTANTIATE_TEST_SUITE_P(Lines, EndToEnd, testing::Values(Via::modem, Via::tcp),
                         [](const testing::TestParamInfo<Via> &i) { return tola_test::via_name(i.param); });

}  // namespace

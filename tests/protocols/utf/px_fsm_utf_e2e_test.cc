// UTF end to end: the engine's online pass in this process, the real
// authorization daemon pxuploader and the real settlement program
// pxupload, each over the Hayes modem simulator on a pseudo-terminal and
// over TCP (7-bit even parity), against the UTF host script.  After every
// fault each transaction stands in exactly one queue, and the host's log
// (the witness of what was sent) shows nothing sent twice that it took.
// No log line (the programs' and this process's), output or status report
// holds card data.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"
#include "utf_fixture.h"

namespace {

using namespace std::string_literals;
namespace su = sim::utf;
using K = su::Kind;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_put;
using tola_test::Via;

const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";
const char kTrack1[] = "%B4111111111111111^DOE/JOHN^3012101000000000?";
const char kCvv[] = "7391";

// The host declines kDecline and approves anything else.
su::Answer by_card(const su::Record &q) {
  su::Answer a;
  if (q.card == kDecline) {
    a.response = 'E';
    a.text = "DECLINED";
  }
  return a;
}

class UtfEndToEnd : public tola_test::LineTest {
 protected:
  UtfEndToEnd() : LineTest("UTF") {}

  void start(su::Decide decide = nullptr) {
    utf_test::set_terminal(cfg);
    start_line(su::host(utf_test::kTerminal, std::move(decide), log));
  }

  // One online pass as the daemon runs it; its log lines are kept.
  void online(const std::vector<px_xaction_rec> &items = {}) {
    LogCapture capture;
    LineTest::online(items);
    for (const auto &l : capture.lines()) texts.push_back(l.line);
  }

  // pxupload over `items` put into ready.
  tola_test::ProgramResult settle(const std::vector<px_xaction_rec> &items = {}) {
    auto r = LineTest::settle(items);
    texts.push_back(r.out + r.err);
    texts.push_back(tola_test::read_file(cfg.datadir() + ".ustat"));
    return r;
  }
  tola_test::ProgramResult run_daemon(int hangups) {
    auto r = LineTest::run_daemon(hangups);
    texts.push_back(r.out + r.err);
    texts.push_back(tola_test::read_file(cfg.datadir() + ".dstat"));
    return r;
  }

  std::string stored(const char *key) {
    std::string out;
    with_session([&](px_session s) { out = utf_test::stored(s, key); });
    return out;
  }

  // Stops the host and checks the line, and that no log line, output or
  // status report shows card data.
  void finish(int calls) {
    LineTest::finish(calls);
    std::vector<std::string> all = texts;
    for (const std::string &l : programs.lines()) all.push_back(l);
    EXPECT_EQ(tola_test::card_data_in(all, {kApprove, kDecline, kTrack1, "DOE/JOHN", kCvv}),
              std::vector<std::string>{});
  }

  static px_xaction_rec auth(const char *invoice, const char *card, int amount) {
    return tola_test::card_xaction(invoice, card, amount, PX_CODE_AUTH);
  }
  static px_xaction_rec sale(const char *invoice, const char *card, int amount, const char *approval) {
    px_xaction_rec x = tola_test::card_xaction(invoice, card, amount, PX_CODE_SALE);
    snprintf(x.authcode, sizeof x.authcode, "%s", approval);
    snprintf(x.data.retail.authnetid, sizeof x.data.retail.authnetid, "02");
    x.data.retail.authsrcchar = '5';
    x.time.auth = 1700000000;
    return x;
  }
  static std::vector<px_xaction_rec> three_sales() {
    return {sale("SALE1", kApprove, 1234, "111111"), sale("SALE2", kApprove, 2222, "222222"),
            sale("SALE3", kDecline, 3333, "333333")};
  }

  tola_test::ProgramLog programs;  // what the programs started here log
  std::shared_ptr<su::Log> log = std::make_shared<su::Log>();
  std::vector<std::string> texts;  // this process's log lines, outputs, reports
  const std::vector<std::string> kSales{"SALE1XXX", "SALE2XXX", "SALE3XXX"};
};

/* ---- online ------------------------------------------------------------ */

TEST_P(UtfEndToEnd, OnlineApprovalAndDeclineOnOneCall) {
  start([](const su::Record &q, int) { return by_card(q); });
  auto swiped = auth("SWIPED", kApprove, 1000);
  px_xaction_settrack1(&swiped, kTrack1);
  px_xaction_setcvv2(&swiped, kCvv);
  px_xaction_retail_setzip(&swiped, "12345");
  online({swiped, auth("DECLINE", kDecline, 2000)});
  finish(1);
  EXPECT_EQ(moved, 2);
  EXPECT_TRUE(in("unauth").empty());
  EXPECT_EQ(in("auth"), std::vector<std::string>{"SWIPEDXX"});
  EXPECT_EQ(in("denied"), std::vector<std::string>{"DECLINEX"});
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "SWIPED");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result.rcode, 0);
    EXPECT_STREQ(a->authcode, "123456");
    EXPECT_STREQ(a->data.retail.authnetid, "02");
    EXPECT_EQ(a->cvv2.code, 'M');
    EXPECT_STREQ(a->cvv2.val, "");  // the value has served its purpose
    auto d = queue_get(s->denied, "DECLINE");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->result.text, "DECLINED");
  });
  auto e = log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].request.track1, kTrack1);
  EXPECT_EQ(e[0].request.cvv, kCvv);
  EXPECT_EQ(e[0].request.zip, "12345    ");
  EXPECT_EQ(e[0].request.multi, '2');
  EXPECT_EQ(e[1].request.multi, '1');
  EXPECT_EQ(e[0].request.counter, 2);
  EXPECT_EQ(e[1].request.counter, 3);
  EXPECT_EQ(e[1].call, 0);
  EXPECT_EQ(stored("TRANSNUM"), "3\0"s);
}

TEST_P(UtfEndToEnd, OnlineNakedRequestGoesAgainWithTheSameBytes) {
  start([](const su::Record &q, int) {
    su::Answer a = by_card(q);
    a.fault = su::Fault::nak;  // the host compares the resent bytes with the first
    return a;
  });
  online({auth("NAKED", kApprove, 500)});
  finish(1);
  EXPECT_EQ(in("auth"), std::vector<std::string>{"NAKEDXXX"});
  auto f = log->frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], f[1]);
  EXPECT_EQ(stored("TRANSNUM"), "2\0"s);
}

TEST_P(UtfEndToEnd, OnlineBadLrcIsAnsweredWithNakAndTheResentReplyFiled) {
  start([](const su::Record &q, int) {
    su::Answer a = by_card(q);
    a.fault = su::Fault::bad_lrc;
    a.text = "RESENT";
    return a;
  });
  online({auth("LRC", kApprove, 500)});
  finish(1);
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "LRC");
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->result.text, "RESENT");
  });
}

TEST_P(UtfEndToEnd, OnlineEotEndsTheExchangeWithoutANewCall) {
  start([](const su::Record &q, int call) {
    su::Answer a = by_card(q);
    if (call == 0) a.fault = su::Fault::eot;
    return a;
  });
  online({auth("EOT", kApprove, 777)});
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"EOTXXXXX"});
  EXPECT_EQ(line->calls(), 1);
  // A later pass sends it again, as a new transaction with the next counter.
  online();
  finish(2);
  EXPECT_EQ(in("auth"), std::vector<std::string>{"EOTXXXXX"});
  EXPECT_TRUE(in("unauth").empty());
  auto e = log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].request.counter, 2);
  EXPECT_EQ(e[1].request.counter, 3);
}

TEST_P(UtfEndToEnd, OnlineSilenceOrADroppedLineLeavesTheTransactionQueued) {
  start([](const su::Record &, int call) {
    su::Answer a;
    a.fault = call == 0 ? su::Fault::silent : su::Fault::drop;
    return a;
  });
  online({auth("FAULT", kApprove, 100)});
  EXPECT_EQ(moved, 0);
  online();
  EXPECT_EQ(moved, 0);
  finish(2);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"FAULTXXX"});
  EXPECT_TRUE(in("auth").empty());
  EXPECT_TRUE(in("denied").empty());
}

TEST_P(UtfEndToEnd, PxuploaderFilesAndItsCounterOutlivesIt) {
  start([](const su::Record &q, int) { return by_card(q); });
  with_session([](px_session s) {
    queue_put(s->unauth, auth("APPROVE", kApprove, 1000));
    queue_put(s->unauth, auth("DECLINE", kDecline, 2000));
  });
  run_daemon(1);
  EXPECT_EQ(stored("TRANSNUM"), "3\0"s);
  // A second daemon takes the counter where the first left it.
  with_session([](px_session s) { queue_put(s->unauth, auth("LATER", kApprove, 3000)); });
  run_daemon(2);
  finish(2);
  EXPECT_EQ(in("auth"), (std::vector<std::string>{"APPROVEX", "LATERXXX"}));
  EXPECT_EQ(in("denied"), std::vector<std::string>{"DECLINEX"});
  auto e = log->entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].request.counter, 2);
  EXPECT_EQ(e[1].request.counter, 3);
  EXPECT_EQ(e[2].request.counter, 4);
  EXPECT_EQ(e[2].call, 1);
}

/* ---- settlement -------------------------------------------------------- */

TEST_P(UtfEndToEnd, PxuploadSettlesABatchOnOneCall) {
  start([](const su::Record &q, int) {
    su::Answer a = by_card(q);
    if (q.kind == K::sale && q.card == kDecline) a.reply = true;  // a refused detail
    return a;
  });
  auto r = settle(three_sales());
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (std::vector<std::string>{"SALE1XXX", "SALE2XXX"}));
  EXPECT_EQ(in("bad"), std::vector<std::string>{"SALE3XXX"});
  EXPECT_EQ(log->kinds(0), (std::vector<K>{K::open, K::param, K::sale, K::sale, K::sale, K::close}));
  auto e = log->entries();
  EXPECT_EQ(e[0].request.batch, 1);
  EXPECT_EQ(e[0].request.amount, "67.89");
  EXPECT_EQ(e[4].request.approval, "333333");
  EXPECT_EQ(stored("BATCHNUM"), "2\0"s);
  EXPECT_NE(r.err.find("text {BATCH OK} batidnum {1}"), std::string::npos) << r.err;
  // The program's log lines were collected (and checked by finish()).
  EXPECT_TRUE(programs.contains("Batch '1' processed, text 'BATCH OK'")) << programs.dump();
}

TEST_P(UtfEndToEnd, PxuploadCallLostAfterTheSecondDetailSendsTheWholeBatchAgain) {
  // Over TCP the connection drops; over the modem the host ends the call
  // with EOT (a lost carrier only shows as silence there).
  const su::Fault lost = GetParam() == Via::tcp ? su::Fault::drop : su::Fault::eot;
  start([lost](const su::Record &q, int call) {
    su::Answer a;
    if (call == 0 && q.kind == K::sale && q.item == 2) a.fault = lost;
    return a;
  });
  auto r = settle(three_sales());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("text {protocol error}\nBatch failed."), std::string::npos) << r.err;
  finish(2);
  EXPECT_EQ(log->kinds(0), (std::vector<K>{K::open, K::param, K::sale, K::sale}));
  EXPECT_EQ(log->kinds(1), (std::vector<K>{K::open, K::param, K::sale, K::sale, K::sale, K::close}));
  auto e = log->entries();
  EXPECT_EQ(e[0].request.batch, 1);
  EXPECT_EQ(e[4].request.batch, 1);
  EXPECT_EQ(e[6].request.item, 1);
  EXPECT_EQ(in("done"), kSales);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_TRUE(in("bad").empty());
  EXPECT_EQ(stored("BATCHNUM"), "2\0"s);
}

TEST_P(UtfEndToEnd, PxuploadRefusedCloseThenResendSendsTheBatchAgainUnderItsNumber) {
  start([](const su::Record &q, int call) {
    su::Answer a;
    if (call == 0 && q.kind == K::close) {
      a.response = 'E';
      a.text = "OUT OF BALANCE";
    }
    return a;
  });
  auto r = settle(three_sales());
  EXPECT_EQ(r.status, 0) << r.err;  // nothing is left in ready
  EXPECT_NE(r.err.find("text {OUT OF BALANCE} batidnum {1}\nBatch failed."), std::string::npos) << r.err;
  EXPECT_EQ(in("bad"), kSales);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(stored("BATCHNUM"), "2\0"s);

  with_session([](px_session s) {
    EXPECT_EQ(px_command(s, PX_CMD_RESEND, "1"), 0);
    EXPECT_STREQ(px_textvalue(s), "text {batch 1 is ready for re-uploading -- 3 items}");
  });
  EXPECT_EQ(in("ready"), kSales);
  r = settle();
  EXPECT_EQ(r.status, 0) << r.err;
  finish(2);
  EXPECT_EQ(in("done"), kSales);
  EXPECT_TRUE(in("bad").empty());
  EXPECT_EQ(log->kinds(1), (std::vector<K>{K::open, K::param, K::sale, K::sale, K::sale, K::close}));
  auto e = log->entries();
  EXPECT_EQ(e[6].request.batch, 1);
  // The details go out as they did the first time.
  for (int i = 2; i < 5; ++i) EXPECT_EQ(e[i].request.frame, e[i + 6].request.frame) << i;
  EXPECT_EQ(stored("BATCHNUM"), "2\0"s);
}

INSTANTIATE_TEST_SUITE_P(Lines, UtfEndToEnd, testing::Values(Via::modem, Via::tcp), tola_test::via_param_name);

}  // namespace

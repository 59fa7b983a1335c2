// ETC+ end to end: the real authorization daemon pxuploader and the real
// settlement program pxupload, and the engine's passes in this process
// where a fault must wait out a time-out, each over the Hayes modem
// simulator on a pseudo-terminal and over TCP (7-bit even parity), against
// the ETC+ host script.  After every fault each transaction ends in exactly
// one queue and the host settled nothing twice.
//
// Log lines: the passes run in this process and the lines the programs
// log are captured and checked for card numbers, as are the programs'
// standard error and status files.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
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

namespace {

namespace etc = sim::etc;
using tola_test::Background;
using tola_test::ConfigDir;
using tola_test::eventually;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_put;
using tola_test::Via;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";

// The host declines kDecline (text and EOT) and approves anything else.
etc::Answer by_card(const etc::Request &q) {
  etc::Answer a;
  if (q.card == kDecline) a.reply = etc::text_reply(0, 1, "DECLINED");
  return a;
}

class EtcEndToEnd : public testing::TestWithParam<Via> {
 protected:
  void SetUp() override {
    if (GetParam() == Via::modem && !sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
    cfg.set("OperatorID", "OP1");
    cfg.set("DeviceID", "D01");
  }
  void TearDown() override {
    tola_test::expect_no_card_data(programs, {{kApprove, kDecline}, {}, {}});
  }

  void start(etc::Decide decide) {
    host = std::make_unique<etc::Host>(std::move(decide));
    line = tola_test::make_transport(GetParam(), host->script());
    line->configure(cfg);
    cfg.write();
  }

  void with_session(const std::function<void(px_session)> &f) { tola_test::with_session(cfg.name(), f); }

  void put(const char *queue, const std::vector<px_xaction_rec> &items) {
    with_session([&](px_session s) {
      for (const auto &x : items) queue_put(std::string(queue) == "ready" ? s->ready : s->unauth, x);
    });
  }

  // One pass of the engine in this process, as the daemon (online) or the
  // settlement program (offline) runs it, then its hang-up; its log lines
  // are checked for card numbers.
  int pass(int flags) {
    LogCapture log;
    px_session s = px_sinit(cfg.name().c_str());
    EXPECT_NE(s, nullptr) << px_initerror;
    if (!s) return -100;
    s->prophase = flags == PX_UPLOAD_ONLINE ? PX_PHASE_DAEMON : PX_PHASE_UPLOAD;
    const int rc = px_upload(s, flags);
    s->fsm.hangup(s, nullptr, nullptr);
    px_done(s);
    for (const auto &l : log.lines()) {
      EXPECT_EQ(l.line.find(kApprove), std::string::npos) << l.line;
      EXPECT_EQ(l.line.find(kDecline), std::string::npos) << l.line;
    }
    return rc;
  }

  tola_test::ProgramResult settle() {
    auto r = tola_test::run_program({"pxupload", cfg.name()});
    expect_no_card_numbers(r.err);
    return r;
  }

  // What the programs write where a merchant can read it.
  void expect_no_card_numbers(const std::string &text) {
    EXPECT_EQ(text.find(kApprove), std::string::npos) << text;
    EXPECT_EQ(text.find(kDecline), std::string::npos) << text;
  }
  void expect_status_files_clean() {
    for (const char *kind : {".dstat", ".ustat"}) expect_no_card_numbers(tola_test::read_file(cfg.datadir() + kind));
  }

  std::vector<std::string> in(const char *queue) { return tola_test::queue_invoices(cfg.name(), queue); }

  void finish(int calls) { line->finish(calls); }

  // Every invoice the host settled, once each, is what done holds.
  void expect_settled_once(size_t n) {
    const std::vector<std::string> got = host->settled();
    EXPECT_EQ(got.size(), n);
    const std::set<std::string> once(got.begin(), got.end());
    EXPECT_EQ(once.size(), got.size()) << "settled twice";
    const std::vector<std::string> done = in("done");
    EXPECT_EQ(std::set<std::string>(done.begin(), done.end()), once);
    EXPECT_TRUE(in("ready").empty());
    EXPECT_TRUE(in("bad").empty());
  }

  std::vector<etc::Request> requests(etc::Kind kind) {
    std::vector<etc::Request> out;
    for (const auto &e : host->log())
      if (e.request.kind == kind) out.push_back(e.request);
    return out;
  }

  static px_xaction_rec auth(const char *invoice, const char *card, int amount) {
    return tola_test::card_xaction(invoice, card, amount, PX_CODE_AUTH);
  }
  static px_xaction_rec sale(const char *invoice, int amount, int code = PX_CODE_SALE) {
    px_xaction_rec x = tola_test::card_xaction(invoice, kApprove, amount, code);
    x.data.retail.authchar = 'A';
    return x;
  }
  static std::vector<px_xaction_rec> sales(int n) {
    std::vector<px_xaction_rec> v;
    for (int i = 1; i <= n; ++i) v.push_back(sale(("S" + std::to_string(i)).c_str(), 100 * i));
    return v;
  }

  tola_test::ProgramLog programs;  // what pxuploader and pxupload log
  ConfigDir cfg{"ETC+"};
  std::unique_ptr<etc::Host> host;
  std::unique_ptr<tola_test::Transport> line;
};

// Two authorizations on one call: the first request is NAKed once and
// sent again byte for byte, the second's reply comes first with a bad LRC.
TEST_P(EtcEndToEnd, PxuploaderFilesApprovalAndDeclineOnOneCall) {
  start([](const etc::Request &q, int) {
    etc::Answer a = by_card(q);
    if (q.card == kApprove) a.fault = etc::Fault::nak;
    if (q.card == kDecline) a.fault = etc::Fault::bad_lrc;
    return a;
  });
  put("unauth", {auth("APPROVE", kApprove, 1000), auth("DECLINE", kDecline, 2000)});
  Background daemon({"pxuploader", cfg.name()});
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  EXPECT_TRUE(eventually([&] { return line->hangups() == 1; }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  finish(1);
  EXPECT_EQ(in("auth"), std::vector<std::string>{"APPROVEX"});
  EXPECT_EQ(in("denied"), std::vector<std::string>{"DECLINEX"});
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "APPROVE");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result.rcode, 0);
    EXPECT_EQ(a->result.format, 2);
    EXPECT_STREQ(a->result.text, "APPROVED 123456 ");
    EXPECT_STREQ(a->data.retail.trans_id, "123456789012345");
    EXPECT_EQ(a->data.retail.authchar, 'A');
    EXPECT_EQ(a->subtype.code, PX_CODE_SALE);
    auto d = queue_get(s->denied, "DECLINE");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result.rcode, 1);
    EXPECT_EQ(d->result.format, 1);
    EXPECT_STREQ(d->result.text, "DECLINED");
  });
  const auto auths = requests(etc::Kind::auth);
  ASSERT_EQ(auths.size(), 3u);  // the NAKed one twice
  EXPECT_EQ(auths[0].frame, auths[1].frame);
  EXPECT_TRUE(auths[0].multi);  // more follow on the call
  EXPECT_FALSE(auths[2].multi);
  EXPECT_EQ(auths[0].header, "PZ97.");
  EXPECT_EQ(auths[0].merchant, "123456789012");
  EXPECT_EQ(auths[0].device, "D01");
  EXPECT_EQ(auths[0].opid, "OP1");
  EXPECT_EQ(auths[0].amount, "10.00");
  EXPECT_EQ(auths[2].amount, "20.00");
  expect_no_card_numbers(daemon.err());
  expect_status_files_clean();
}

TEST_P(EtcEndToEnd, PxuploaderCallsAgainAfterTheHostsEot) {
  start([](const etc::Request &q, int) { return by_card(q); });
  host->eot_on_calls({0});
  put("unauth", {auth("EOT", kApprove, 777)});
  Background daemon({"pxuploader", cfg.name()});
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  EXPECT_TRUE(eventually([&] { return line->hangups() == 2; }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  finish(2);
  EXPECT_EQ(in("auth"), std::vector<std::string>{"EOTXXXXX"});
  ASSERT_EQ(requests(etc::Kind::auth).size(), 1u);
  EXPECT_EQ(host->log()[0].call, 1);
}

// A host that never answers, and a line that drops inside the reply:
// the authorization stays in unauth, untouched.
TEST_P(EtcEndToEnd, SilenceAndADroppedLineLeaveTheAuthorizationQueued) {
  start([](const etc::Request &, int call) {
    etc::Answer a;
    a.fault = call == 0 ? etc::Fault::silent : etc::Fault::drop;
    return a;
  });
  put("unauth", {auth("WAIT", kApprove, 100)});
  EXPECT_EQ(pass(PX_UPLOAD_ONLINE), 0);
  EXPECT_EQ(px_upload_moved(), 0);
  EXPECT_EQ(pass(PX_UPLOAD_ONLINE), 0);
  EXPECT_EQ(px_upload_moved(), 0);
  finish(2);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"WAITXXXX"});
  EXPECT_TRUE(in("auth").empty());
  EXPECT_TRUE(in("denied").empty());
  EXPECT_TRUE(in("review").empty());
}

// A batch on one call: the host polls for item 3 and gets it again, then
// accepts the batch; every item is filed in done.
TEST_P(EtcEndToEnd, PxuploadSettlesABatchAnsweringAPoll) {
  start(nullptr);
  host->poll_at_close({3});
  std::vector<px_xaction_rec> items = sales(3);
  items.push_back(sale("RET4", 250, PX_CODE_RETURN));
  put("ready", items);
  auto r = settle();
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  expect_settled_once(4);
  EXPECT_EQ(host->closed_batches(), std::vector<int>{0});
  const auto closes = requests(etc::Kind::close);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].net, "3.50");  // 1.00 + 2.00 + 3.00 - 2.50
  EXPECT_EQ(closes[0].count, 4);
  EXPECT_EQ(closes[0].inum, 5);
  const auto polled = host->poll_answers();
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].invoice, "S3XXXXXX");
  EXPECT_EQ(polled[0].inum, 3);
  const auto records = requests(etc::Kind::record);
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].inum, static_cast<int>(i) + 1);
    EXPECT_TRUE(records[i].multi);
    EXPECT_EQ(records[i].mark, "A");
  }
  EXPECT_EQ(records[3].code, '2');
  expect_status_files_clean();
  // The program's own lines are captured (and checked when the test ends).
  EXPECT_TRUE(programs.contains("Sending item in response to poll for batch 0 item 3")) << programs.dump();
}

// The line drops after the host took the 3rd of 5 records: that batch
// files nothing, and the next pass sends all five again, on a new call,
// under the next batch number.
TEST_P(EtcEndToEnd, PxuploadSendsABatchAgainAfterACallLostInItsMiddle) {
  start([](const etc::Request &q, int call) {
    etc::Answer a;
    if (call == 0 && q.kind == etc::Kind::record && q.inum == 3) a.fault = etc::Fault::drop_after_ack;
    return a;
  });
  put("ready", sales(5));
  auto r = settle();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Batch failed."), std::string::npos) << r.err;
  finish(2);
  expect_settled_once(5);
  EXPECT_EQ(host->closed_batches(), std::vector<int>{1});
  std::vector<int> first, again;
  for (const auto &rec : requests(etc::Kind::record)) (rec.bnum == 0 ? first : again).push_back(rec.inum);
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(again, (std::vector<int>{1, 2, 3, 4, 5}));
}

// The line drops before the host answers the close: the close goes again
// on a new call under the same number, and the host settles the batch once.
TEST_P(EtcEndToEnd, ACloseWithoutAnAnswerGoesAgainOnANewCall) {
  start([](const etc::Request &q, int call) {
    etc::Answer a;
    if (call == 0 && q.kind == etc::Kind::close) a.fault = etc::Fault::drop;
    return a;
  });
  put("ready", sales(3));
  EXPECT_EQ(pass(PX_UPLOAD_OFFLINE), 0);
  finish(2);
  expect_settled_once(3);
  const auto closes = requests(etc::Kind::close);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].frame, closes[1].frame);
  EXPECT_EQ(requests(etc::Kind::record).size(), 3u);
}

// A declined batch files nothing; the next pass sends it under a new number.
TEST_P(EtcEndToEnd, PxuploadSendsADeclinedBatchAgain) {
  start([](const etc::Request &q, int call) {
    etc::Answer a;
    if (call == 0 && q.kind == etc::Kind::close) a.reply = etc::close_reply(0, 1, q.bnum, q.count, "DECLINED", "");
    return a;
  });
  put("ready", sales(2));
  auto r = settle();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("text {DECLINED} batidnum {}"), std::string::npos) << r.err;
  finish(2);
  expect_settled_once(2);
  EXPECT_EQ(host->closed_batches(), std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(Lines, EtcEndToEnd, testing::Values(Via::modem, Via::tcp),
                         [](const testing::TestParamInfo<Via> &i) { return tola_test::via_name(i.param); });

}  // namespace

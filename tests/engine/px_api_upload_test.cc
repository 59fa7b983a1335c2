// px_upload: the online pass on demo and demc, filing, leftovers, failures;
// the offline pass's entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_engine.h"
#include "demo/demo_link.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "wbz_env.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using tola_test::card_xaction;
using tola_test::check_xaction;
using tola_test::ConfigDir;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_invoices;
using tola_test::queue_put;
using tola_test::queue_put_raw;

const char kValid[] = "4111111111111111";
const char kInvalid[] = "4111111111111112";

// Every exchange the demo processor answers: the invoice and its multi flag.
struct Sent {
  std::string invoice;
  int multi;
};
std::vector<Sent> *sent_log = nullptr;
int connects = 0;

int recording_do(px_session s, px_xaction x, px_result r) {
  if (sent_log && x) sent_log->push_back({x->data.retail.invoice, x->multi});
  return px_fsm_dummy_do(s, x, r);
}
int recording_connect(px_session s, px_xaction x, px_result r) {
  ++connects;
  return px_fsm_dummy_connect(s, x, r);
}
int failing_do(px_session s, px_xaction, px_result) {
  s->state = PX_FSM_ERROR;
  return PX_FSM_ERROR;
}

class Online : public testing::Test {
 protected:
  void open(const char *protocol = "demo") {
    cfg = std::make_unique<ConfigDir>(protocol);
    cfg->write();
    s = px_sinit(cfg->name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    s->prophase = PX_PHASE_DAEMON;
    s->fsm.f[PX_FSM_UNINITIALIZED] = recording_connect;
    s->fsm.f[PX_FSM_CONNECTED] = recording_do;
    s->fsm.f[PX_FSM_ONLINEDONE] = recording_do;
    sent_log = &sent;
    connects = 0;
  }
  void TearDown() override {
    sent_log = nullptr;
    px_engine_stop = 0;
    px_done(s);
  }
  std::vector<std::string> invoices(px_queue q) const { return queue_invoices(q); }
  std::unique_ptr<ConfigDir> cfg;
  px_session s = nullptr;
  std::vector<Sent> sent;
};

TEST_F(Online, FilesEachAnswerByTheRule) {
  open();
  auto good = card_xaction("GOOD", kValid, 1000, PX_CODE_AUTH);
  px_xaction_setcvv2(&good, "123");
  auto bad = card_xaction("BAD", kInvalid, 1000, PX_CODE_AUTH);
  auto avs = card_xaction("AVS", kValid, 1000, PX_CODE_AUTH);
  px_xaction_retail_setzip(&avs, "12345");
  for (auto *x : {&good, &bad, &avs}) queue_put(s->unauth, *x);

  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  EXPECT_EQ(px_upload_moved(), 3);
  EXPECT_TRUE(invoices(s->unauth).empty());
  EXPECT_EQ(connects, 1);
  // The demo answers no CVV2 code, so the CVV2 given sends GOOD to review.
  EXPECT_EQ(invoices(s->review), (std::vector<std::string>{"GOODXXXX", "AVSXXXXX"}));
  EXPECT_EQ(invoices(s->denied), std::vector<std::string>{"BADXXXXX"});

  auto g = queue_get(s->review, "GOOD");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->subtype.code, PX_CODE_SALE);  // the authorization became a pending sale
  EXPECT_EQ(g->subtype.ptype, 3);
  EXPECT_EQ(g->subtype.type, 2);
  EXPECT_NE(g->time.auth, 0);
  EXPECT_EQ(g->counted, 1);
  EXPECT_STREQ(g->result.text, "Ok");
  EXPECT_EQ(g->cvv2.status, 2);        // the status stays
  EXPECT_STREQ(g->cvv2.val, "");       // the value does not
  EXPECT_EQ(s->track.counted, 3);

  auto b = queue_get(s->denied, "BAD");
  ASSERT_TRUE(b);
  EXPECT_STREQ(b->result.text, "Invalid Card Number");
  EXPECT_EQ(b->result.rcode, 1);
}

// The clock moves on while the answer waits to be filed: what is filed is
// what was decided and written down as the answer came (its stamp, its
// queue), not a second decision at filing time.
void sleep_after_answer(const char *point) {
  if (std::string(point) == "online:answered") wbz::sleep_whole_ms(5000);
}

TEST_F(Online, FilesTheAnswerAsItWasDecided) {
  open();
  auto x = card_xaction("LATE", kValid, 1000, PX_CODE_AUTH);
  px_xaction_setcvv2(&x, "123");
  queue_put(s->unauth, x);
  const time_t before = wbz::wall();
  tola_test::on_fault(sleep_after_answer);
  const int rc = px_upload(s, PX_UPLOAD_ONLINE);
  tola_test::on_fault(nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_GE(wbz::wall(), before + 5) << "the clock moved before the filing";
  auto filed = queue_get(s->review, "LATE");
  ASSERT_TRUE(filed);
  EXPECT_GE(filed->time.auth, before);
  EXPECT_LT(filed->time.auth, before + 5);
  EXPECT_STREQ(filed->cvv2.val, "");
  EXPECT_EQ(filed->counted, 1);
  EXPECT_EQ(s->track.counted, 1);
  EXPECT_TRUE(invoices(s->unauth).empty());
}

TEST_F(Online, ValidCardGoesToAuth) {
  open();
  queue_put(s->unauth, card_xaction("PLAIN", kValid, 500, PX_CODE_AUTH));
  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  EXPECT_EQ(invoices(s->auth), std::vector<std::string>{"PLAINXXX"});
  auto a = queue_get(s->auth, "PLAIN");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->subtype.code, PX_CODE_SALE);
  EXPECT_STREQ(a->result.text, "Ok");
}

// A transaction counted on an earlier exchange (a reversal of an
// authorization, say) is not counted again.
TEST_F(Online, AlreadyCountedIsNotCountedAgain) {
  open();
  auto again = card_xaction("AGAIN", kValid, 500, PX_CODE_AUTH);
  again.counted = 1;
  queue_put(s->unauth, again);
  queue_put(s->unauth, card_xaction("FIRST", kValid, 500, PX_CODE_AUTH));
  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  EXPECT_EQ(s->track.counted, 1);
  for (const char *inv : {"AGAIN", "FIRST"}) {
    auto a = queue_get(s->auth, inv);
    ASSERT_TRUE(a) << inv;
    EXPECT_EQ(a->counted, 1) << inv;
  }
}

TEST_F(Online, ChecksOnDemc) {
  open("demc");
  queue_put(s->unauth, check_xaction("C1001", "1001", PX_CODE_AUTH));
  queue_put(s->unauth, check_xaction("C1002", "1002", PX_CODE_AUTH));
  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  EXPECT_EQ(invoices(s->denied), std::vector<std::string>{"C1001XXX"});
  EXPECT_EQ(invoices(s->auth), std::vector<std::string>{"C1002XXX"});
  auto d = queue_get(s->denied, "C1001");
  ASSERT_TRUE(d);
  EXPECT_STREQ(d->result.text, "Invalid Check Sequence Number");
}

TEST_F(Online, AllItemsGoOutOnOneCall) {
  open();
  for (const char *inv : {"A1", "A2", "A3"}) queue_put(s->unauth, card_xaction(inv, kValid, 100, PX_CODE_AUTH));
  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].multi, 1);
  EXPECT_EQ(sent[1].multi, 1);
  EXPECT_EQ(sent[2].multi, 0);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);  // the caller hangs up
}

TEST_F(Online, StopSendsOneMoreAsTheLast) {
  open();
  for (const char *inv : {"A1", "A2", "A3"}) queue_put(s->unauth, card_xaction(inv, kValid, 100, PX_CODE_AUTH));
  px_engine_stop = 1;
  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].multi, 0);
  EXPECT_EQ(invoices(s->unauth), (std::vector<std::string>{"A2XXXXXX", "A3XXXXXX"}));
}

TEST_F(Online, FailedExchangeLeavesTheItemAndMovesNothing) {
  open();
  s->fsm.f[PX_FSM_CONNECTED] = failing_do;
  queue_put(s->unauth, card_xaction("A1", kValid, 100, PX_CODE_AUTH));
  LogCapture log;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  EXPECT_EQ(px_upload_moved(), 0);
  EXPECT_EQ(invoices(s->unauth), std::vector<std::string>{"A1XXXXXX"});
  EXPECT_TRUE(log.contains("Problem uploading auth 'A1XXXXXX'.")) << log.dump();
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
}

// A damaged item stays in unauth for an operator and does not hold back
// the authorizations behind it.
TEST_F(Online, UnreadableItemIsSteppedOver) {
  open();
  queue_put_raw(s->unauth, "BROKEN1X", "not a stored transaction");
  queue_put(s->unauth, card_xaction("AFTER", kValid, 1000, PX_CODE_AUTH));
  queue_put_raw(s->unauth, "BROKEN2X", std::string("TOLADB\0" "1\0" "BROKEN2X\0", 18));
  queue_put(s->unauth, card_xaction("LAST", kValid, 1000, PX_CODE_AUTH));
  LogCapture cap;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_ONLINE), -6);
  EXPECT_EQ(invoices(s->auth), (std::vector<std::string>{"AFTERXXX", "LASTXXXX"}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(px_queue_count(s->unauth), 2);
  // The line as it stands, nothing appended.
  EXPECT_TRUE(std::any_of(cap.lines().begin(), cap.lines().end(), [](const tola_test::LogLine &l) {
    return l.line == "Fatal error: px_upload: unable to unpack transaction\n";
  })) << cap.dump();
  EXPECT_TRUE(cap.contains("px_upload: unauth item 2 left in place")) << cap.dump();
  EXPECT_EQ(px_upload_moved(), 2);
}

TEST_F(Online, FailedPutKeepsTheItemQueued) {
  open();
  queue_put(s->unauth, card_xaction("A1", kValid, 100, PX_CODE_AUTH));
  queue_put(s->unauth, card_xaction("A2", kValid, 100, PX_CODE_AUTH));
  // The target queue's directory is gone: nothing can be stored there.
  std::filesystem::remove_all(cfg->queue("auth"));
  LogCapture log;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_ONLINE), -5);
  EXPECT_EQ(invoices(s->unauth), (std::vector<std::string>{"A1XXXXXX", "A2XXXXXX"}));
  EXPECT_EQ(sent.size(), 1u);  // the pass ended at the first failure
  EXPECT_TRUE(log.contains("couldn't store 'A1XXXXXX' in the 'auth' queue")) << log.dump();
  // The answer is kept: once the queue can be written again, the next pass
  // files A1 from there without asking the host again.
  px_done(s);
  s = px_sinit(cfg->name().c_str());
  ASSERT_NE(s, nullptr);
  s->prophase = PX_PHASE_DAEMON;
  s->fsm.f[PX_FSM_UNINITIALIZED] = recording_connect;
  s->fsm.f[PX_FSM_CONNECTED] = recording_do;
  s->fsm.f[PX_FSM_ONLINEDONE] = recording_do;
  sent.clear();
  LogCapture again;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].invoice, "A2XXXXXX");
  EXPECT_TRUE(invoices(s->unauth).empty());
  EXPECT_EQ(invoices(s->auth), (std::vector<std::string>{"A1XXXXXX", "A2XXXXXX"}));
  EXPECT_TRUE(again.contains("'A1XXXXXX' filed in 'auth' to complete its move from 'unauth'")) << again.dump();
}

// While a filing that could not be completed stands in unauth's journal,
// nothing more is sent: its answer would be sent for again.
TEST_F(Online, NothingIsSentWhileAFilingCannotBeCompleted) {
  open();
  queue_put(s->unauth, card_xaction("A1", kValid, 100, PX_CODE_AUTH));
  queue_put(s->unauth, card_xaction("A2", kValid, 100, PX_CODE_AUTH));
  std::filesystem::remove_all(cfg->queue("auth"));
  EXPECT_EQ(px_upload(s, PX_UPLOAD_ONLINE), -5);
  ASSERT_EQ(sent.size(), 1u);
  LogCapture log;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_ONLINE), -5);
  EXPECT_EQ(sent.size(), 1u);
  // The reason, naming the directory and the system error, once while it lasts.
  const std::string why = "answers out of '" + cfg->queue("unauth") +
                          "' cannot be recorded: 'A1XXXXXX' cannot be filed in 'auth': No such file or directory; "
                          "nothing is sent from there";
  EXPECT_TRUE(log.contains(why)) << log.dump();
  EXPECT_EQ(px_upload(s, PX_UPLOAD_ONLINE), -5);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(log.count(why), 1) << log.dump();
}

// What merchants file while a pass runs, after an exchange that went out
// as the last of its call, goes out on a new call: the host has ended the
// other one.
TEST_F(Online, ArrivalsAfterTheLastOfACallGoOnANewCall) {
  open();
  queue_put(s->unauth, card_xaction("FIRST", kValid, 100, PX_CODE_AUTH));
  static px_session session;
  session = s;
  s->fsm.f[PX_FSM_CONNECTED] = s->fsm.f[PX_FSM_ONLINEDONE] = [](px_session ss, px_xaction x, px_result r) {
    if (x && std::string(x->data.retail.invoice) == "FIRSTXXX")
      queue_put(session->unauth, card_xaction("LATE", kValid, 100, PX_CODE_AUTH));
    return recording_do(ss, x, r);
  };
  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].multi, 0);
  EXPECT_EQ(sent[1].invoice, "LATEXXXX");
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(invoices(s->auth), (std::vector<std::string>{"FIRSTXXX", "LATEXXXX"}));
}

struct LeftoverCase {
  const char *what;
  int later;             // state bit of the queue holding a copy
  int code;              // pending code of that copy
  long creat_shift;      // creation stamp of the copy minus the original's
  int amount_shift;      // its amount minus the original's
  const char *card;      // its card number (null: the original's)
  bool leftover;
};
void PrintTo(const LeftoverCase &c, std::ostream *os) { *os << c.what; }

class OnlineLeftover : public Online, public testing::WithParamInterface<LeftoverCase> {};

TEST_P(OnlineLeftover, IsRemovedInsteadOfSentAgain) {
  const LeftoverCase &c = GetParam();
  open();
  auto x = card_xaction("LEFT", kValid, 100, PX_CODE_AUTH);
  queue_put(s->unauth, x);
  auto copy = x;
  copy.subtype.code = c.code;
  copy.time.creat += c.creat_shift;
  copy.time.auth = x.time.creat + 1;
  copy.amount += c.amount_shift;
  if (c.card) px_xaction_setcardnum(&copy, c.card);
  queue_put(px_session_queue(s, c.later), copy);
  LogCapture log;
  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  EXPECT_TRUE(invoices(s->unauth).empty());
  EXPECT_EQ(sent.empty(), c.leftover) << c.what;
  EXPECT_EQ(px_upload_moved(), 1);
  EXPECT_EQ(log.contains("removing the copy left in 'unauth'"), c.leftover) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnlineLeftover,
    testing::Values(
        LeftoverCase{"authorization filed as a pending sale", PX_STATE_AUTH, PX_CODE_SALE, 0, 0, nullptr, true},
        LeftoverCase{"denied authorization", PX_STATE_DENIED, PX_CODE_AUTH, 0, 0, nullptr, true},
        LeftoverCase{"authorization under review", PX_STATE_REVIEW, PX_CODE_SALE, 0, 0, nullptr, true},
        LeftoverCase{"an older transaction of the same invoice", PX_STATE_AUTH, PX_CODE_SALE, -100, 0, nullptr,
                     false},
        LeftoverCase{"another pending operation", PX_STATE_AUTH, PX_CODE_REVERSE, 0, 0, nullptr, false},
        // Made in the same second as the one filed: another transaction.
        LeftoverCase{"another amount of the invoice in the same second", PX_STATE_AUTH, PX_CODE_SALE, 0, 8765,
                     nullptr, false},
        LeftoverCase{"another card of the invoice in the same second", PX_STATE_DENIED, PX_CODE_AUTH, 0, 0,
                     "5500000000000004", false}));

TEST_F(Online, ReversalMatchesOnlyAReversal) {
  open();
  auto x = card_xaction("REV", kValid, 100, PX_CODE_REVERSE);
  queue_put(s->unauth, x);
  queue_put(s->review, x);
  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Online, OfflineWithAnEmptyReadyQueue) {
  open();
  static int calls;
  calls = 0;
  s->upload.batchhandler = [](px_session) { return ++calls; };
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_STREQ(px_textvalue(s), "text {empty batch}");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(px_upload(nullptr, PX_UPLOAD_OFFLINE), -7);
}

TEST_F(Online, BothPassesOnlineFirst) {
  open();
  queue_put(s->unauth, card_xaction("ON", kValid, 100, PX_CODE_AUTH));
  queue_put(s->ready, card_xaction("OFF", kValid, 100, PX_CODE_SALE));
  ASSERT_EQ(px_upload(s, PX_UPLOAD_ONLINE | PX_UPLOAD_OFFLINE), 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].invoice, "ONXXXXXX");
  EXPECT_EQ(sent[1].invoice, "OFFXXXXX");
  EXPECT_EQ(invoices(s->done), std::vector<std::string>{"OFFXXXXX"});
  EXPECT_EQ(px_upload_moved(), 2);
}

struct RuleCase {
  int acode, rcode, avsflag;
  char avs;
  int cvv2status;
  char cvv2code;
  int want;  // state bit
};

TEST(FilingRule, FirstMatchingRowDecides) {
  ConfigDir cfg;
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  const RuleCase cases[] = {
      {1, 1, 0, 0, 0, 0, PX_STATE_REVIEW},    // action required beats declined
      {0, 1, 0, 0, 0, 0, PX_STATE_DENIED},    {0, 1, 1, 'N', 0, 0, PX_STATE_DENIED},
      {0, 0, 1, 'N', 0, 0, PX_STATE_REVIEW},  {0, 0, 1, 'Y', 0, 0, PX_STATE_AUTH},
      {0, 0, 1, 'X', 0, 0, PX_STATE_AUTH},    {0, 0, 0, 'N', 0, 0, PX_STATE_AUTH},
      {0, 0, 0, 0, 2, 'M', PX_STATE_AUTH},    {0, 0, 0, 0, 2, 'N', PX_STATE_REVIEW},
      {0, 0, 1, 'Y', 2, 'P', PX_STATE_REVIEW},
  };
  for (const RuleCase &c : cases) {
    px_xaction_rec x{};
    px_result_rec r{};
    r.acode = c.acode;
    r.rcode = c.rcode;
    x.data.retail.avsflag = c.avsflag;
    x.data.retail.avs_code = c.avs;
    x.cvv2.status = c.cvv2status;
    x.cvv2.code = c.cvv2code;
    EXPECT_EQ(px_upload_destination(s, &x, &r), px_session_queue(s, c.want))
        << c.acode << " " << c.rcode << " " << c.avsflag << c.avs << " " << c.cvv2status << c.cvv2code;
  }
  px_done(s);
}

}  // namespace

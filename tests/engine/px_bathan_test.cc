// Settlement handlers with a fake host: batch numbers, batch sizes, the
// SWACH sequence, refusals, lost calls, leftovers, per-item filing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_bathan.h"
#include "px_dll.h"
#include "px_engine.h"
#include "demo/demo_link.h"
#include "px_session_server.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

// Settlement styles as processors install them.
int batch_0_to_9(px_session s) { return px_bathan_seq_batchnumber(s, 0, 9); }
// Batches of at most 500 details, numbered 0 to 9 from the stored sequence. Every detail goes out
// with multi 1, ahead of the close on the same call.
const px_bathan_style kBatchOf500 = {.batchnumber = batch_0_to_9, .limit = 500, .open_first = 0, .one_batch = 0, .last_single = 0, .item_modulus = 0};
// The same as kBatchOf500 but with one_call set. The tests below show that such a batch is not
// continued on a new call once the host holds one of its details.
const px_bathan_style kBatchOnOneCall = {.batchnumber = batch_0_to_9, .limit = 500, .open_first = 0, .one_batch = 0, .last_single = 0, .item_modulus = 0, .one_call = 1};
// No batch number and no limit. Each item takes a number from the stored sequence, which wraps at
// 1,000,000, as its inum.
const px_bathan_style kNumberedItems = {.batchnumber = nullptr, .limit = 0, .open_first = 0, .one_batch = 0, .last_single = 0, .item_modulus = 1000000};
// Returns the dll counter's batch number when px_utf_dllsync_batchnum returns 0, and -1 otherwise.
int counter_batch(px_session s) { return px_utf_dllsync_batchnum(s) == 0 ? s->dll.counters.batchnum : -1; }
// Each batch starts with an open record and a parameter record, and holds only the details that
// share one batch number.
const px_bathan_style kOpenedOneBatch = {.batchnumber = counter_batch, .limit = 0, .open_first = 1, .one_batch = 1, .last_single = 0, .item_modulus = 0};

using tola_test::card_xaction;
using tola_test::ConfigDir;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_get_raw;
using tola_test::queue_invoices;
using tola_test::queue_put;
using tola_test::queue_put_raw;

// One record the host received.
struct Got {
  // Copied at send time, so a test can inspect each record after the engine has moved or freed it.
  std::string invoice;
  int code, bnum, inum, multi;
};

// A host that answers every record, unless told otherwise.
struct Host {
  std::vector<Got> got;
  // Fills the answer of a record; the default approves it.
  std::function<void(px_xaction, px_result)> answer = [](px_xaction, px_result r) { strcpy(r->text, "Ok"); };
  // The first fail_from records are answered. Each later one is still recorded in got, but it gets
  // no answer and leaves the session in error.
  int fail_from = -1;  // from this record on, the line drops
  int connects = 0, hangups = 0;
  // Counts only detail records; close, open and parameter records are skipped.
  int details() const {
    int n = 0;
    for (const Got &g : got) n += g.code != PX_CODE_CLOSE && g.code != PX_CODE_OPEN && g.code != PX_CODE_PARAM;
    return n;
  }
};
// The host callbacks are plain functions, so they reach the fixture's Host through this pointer,
// which is set in SetUp and cleared in TearDown.
Host *host = nullptr;

// Counts the connect and moves to the connected state; it never fails.
int host_connect(px_session s, px_xaction, px_result) {
  ++host->connects;
  s->state = PX_FSM_CONNECTED;
  return 0;
}
// Records every record before deciding to fail, so an unanswered send still shows up in got. An
// answered record leaves the session offline-done.
int host_do(px_session s, px_xaction x, px_result r) {
  host->got.push_back({x->data.retail.invoice, x->subtype.code, x->bnum, x->inum, x->multi});
  if (host->fail_from >= 0 && static_cast<int>(host->got.size()) > host->fail_from) {
    s->state = PX_FSM_ERROR;
    return 0;
  }
  host->answer(x, r);
  s->state = PX_FSM_OFFLINEDONE;
  return 0;
}
// Returns the session to uninitialized, so a later record goes through the connect handler again.
int host_hangup(px_session s, px_xaction, px_result) {
  ++host->hangups;
  s->state = PX_FSM_UNINITIALIZED;
  return 0;
}

class Settle : public testing::Test {
 protected:
  // Every sending state uses host_do, while the error state keeps the library's px_fsm_error. The
  // upload hooks are the old-style handler plus the generic batch steps, so each test changes only
  // the style or a single hook.
  void SetUp() override {
    cfg.write();
    s = static_cast<px_session>(px_init(cfg.name().c_str()));
    ASSERT_NE(s, nullptr) << px_initerror;
    s->prophase = PX_PHASE_LIBRARY;
    s->fsm.f[PX_FSM_UNINITIALIZED] = host_connect;
    for (int st : {PX_FSM_CONNECTED, PX_FSM_ONLINEDONE, PX_FSM_OFFLINEDONE}) s->fsm.f[st] = host_do;
    s->fsm.f[PX_FSM_ERROR] = px_fsm_error;
    s->fsm.hangup = host_hangup;
    s->upload.batchhandler = px_bathan_oldstyle;
    s->upload.performxact = px_bathan_simple_performxact;
    s->upload.initbatch = px_bathan_batch_initbatch;
    s->upload.batchselect = px_bathan_batch_batchselect;
    s->upload.preparebatch = px_bathan_batch_preparebatch;
    s->upload.performbatch = px_bathan_batch_performbatch;
    host = &h;
  }
  void TearDown() override {
    host = nullptr;
    px_engine_stop = 0;
    px_done(s);
  }
  // bnum defaults to 0; SettleUtf gives one item a different number to keep it out of the batch.
  void ready(const std::string &inv, int amount = 100, int bnum = 0) {
    auto x = card_xaction(inv, "4111111111111111", amount);
    x.bnum = bnum;
    queue_put(s->ready, x);
  }
  std::vector<std::string> q(px_queue queue) const { return queue_invoices(queue); }
  std::string seq() const {
    auto raw = queue_get_raw(s->globals, PX_BATHAN_SEQ_KEY);
    return raw ? *raw : "<none>";
  }
  ConfigDir cfg;
  px_session s = nullptr;
  Host h;
};

TEST_F(Settle, EtcBatchNumbersCountFromZeroAndWrapAfterNine) {
  s->upload.style = &kBatchOf500;
  std::vector<int> numbers;
  for (int pass = 0; pass < 11; ++pass) {
    ready("E" + std::to_string(pass));
    h.got.clear();
    ASSERT_EQ(px_bathan_oldstyle(s), 0) << pass;
    ASSERT_EQ(h.got.size(), 2u);
    // Each pass settles one detail plus its close, and both carry the same batch number.
    EXPECT_EQ(h.got[0].bnum, h.got[1].bnum);
    EXPECT_EQ(h.got[1].code, PX_CODE_CLOSE);
    numbers.push_back(h.got[1].bnum);
  }
  // Eleven passes use 0 through 9 and then 0 again. The stored value is the last number used.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
  EXPECT_EQ(seq(), std::string("0\0", 2));
  EXPECT_EQ(q(s->done).size(), 11u);
}

TEST_F(Settle, SequenceStoredUnderTheOlderKeyIsTakenOver) {
  s->upload.style = &kBatchOf500;
  // The sequence sits under the older key "id" with value 4, so the next batch takes 5 and the
  // value moves to PX_BATHAN_SEQ_KEY.
  queue_put_raw(s->globals, "id", std::string("4\0", 2));
  ready("E1");
  ASSERT_EQ(px_bathan_oldstyle(s), 0);
  ASSERT_FALSE(h.got.empty());
  EXPECT_EQ(h.got.back().bnum, 5);
  EXPECT_EQ(seq(), std::string("5\0", 2));
  EXPECT_EQ(q(s->globals), std::vector<std::string>{"IDXXXXXX"});
}

TEST_F(Settle, EtcSendsAtMostFiveHundredPerBatch) {
  s->upload.style = &kBatchOf500;
  for (int i = 0; i < 600; ++i) ready("N" + std::to_string(i));
  // A return of 4 goes with items left in ready after the pass (here 100); the second pass empties
  // ready and returns 0.
  EXPECT_EQ(px_bathan_oldstyle(s), 4);
  EXPECT_EQ(h.details(), 500);
  ASSERT_EQ(h.got.size(), 501u);
  for (int i = 0; i < 500; ++i) {
    // Details are numbered 1 to 500 within the batch, and the close takes 501.
    EXPECT_EQ(h.got[i].inum, i + 1);
    EXPECT_EQ(h.got[i].multi, 1);  // the close follows on the same call
  }
  EXPECT_EQ(h.got[0].invoice, "N0XXXXXX");
  EXPECT_EQ(h.got[500].code, PX_CODE_CLOSE);
  EXPECT_EQ(h.got[500].inum, 501);
  // The whole batch shares one call, so there is a single hangup after the close.
  EXPECT_EQ(h.hangups, 1);
  EXPECT_EQ(px_queue_count(s->ready), 100);
  EXPECT_EQ(px_queue_count(s->done), 500);

  h.got.clear();
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(h.details(), 100);
  // The second pass starts at the 501st item. Invoices come back padded with X to eight
  // characters.
  EXPECT_EQ(h.got.front().invoice, "N500XXXX");
  EXPECT_EQ(px_queue_count(s->done), 600);
}

TEST_F(Settle, SwachSequenceWrapsAtOneMillion) {
  s->upload.style = &kNumberedItems;
  // Starts two below the wrap: the items get 999998, 999999 and then 0, and the stored value
  // becomes the next free number, 1.
  queue_put_raw(s->globals, PX_BATHAN_SEQ_KEY, std::string("999998\0", 7));
  for (const char *inv : {"S1", "S2", "S3"}) ready(inv);
  ASSERT_EQ(px_bathan_oldstyle(s), 0);
  ASSERT_EQ(h.got.size(), 3u);
  EXPECT_EQ(h.got[0].inum, 999998);
  EXPECT_EQ(h.got[1].inum, 999999);
  EXPECT_EQ(h.got[2].inum, 0);
  // Every item but the last has multi 1, meaning more follow on this call.
  EXPECT_EQ(h.got[0].multi, 1);
  EXPECT_EQ(h.got[1].multi, 1);
  EXPECT_EQ(h.got[2].multi, 0);
  EXPECT_EQ(seq(), std::string("1\0", 2));
  EXPECT_EQ(h.hangups, 0);  // the settlement program hangs up after its last pass
}

TEST_F(Settle, NumberedItemKeepsItsNumberAfterALostAnswer) {
  s->upload.style = &kNumberedItems;
  queue_put_raw(s->globals, PX_BATHAN_SEQ_KEY, std::string("500\0", 4));
  for (const char *inv : {"N1", "N2"}) ready(inv);
  h.fail_from = 0;  // N1 goes out, its answer never comes
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(h.got[0].inum, 500);
  // The number went into the ready item before the send.
  auto kept = queue_get(s->ready, "N1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->inum, 500);
  // sent = 1 records that N1 already went out, under number 500.
  EXPECT_EQ(kept->sent, 1);
  EXPECT_EQ(q(s->ready), (std::vector<std::string>{"N1XXXXXX", "N2XXXXXX"}));  // in place, order kept
  // 502 accounts for both items of the pass (500 and 501), although only N1 went out.
  EXPECT_EQ(seq(), std::string("502\0", 4));

  h.got.clear();
  h.fail_from = -1;
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  ASSERT_EQ(h.got.size(), 2u);
  EXPECT_EQ(h.got[0].invoice, "N1XXXXXX");
  EXPECT_EQ(h.got[0].inum, 500);  // the same number again
  EXPECT_EQ(h.got[1].invoice, "N2XXXXXX");
  EXPECT_EQ(h.got[1].inum, 502);  // from a new block: 501 is never used
  EXPECT_EQ(seq(), std::string("503\0", 4));
  auto done = queue_get(s->done, "N1");
  ASSERT_TRUE(done);
  // The filed copy keeps the number it was retried with.
  EXPECT_EQ(done->inum, 500);
}

TEST_F(Settle, ItemsWithKeptNumbersTakeNoNewOnes) {
  s->upload.style = &kNumberedItems;
  auto x = card_xaction("K1", "4111111111111111", 100);
  x.inum = 77;
  x.sent = 1;
  queue_put(s->ready, x);
  auto odd = card_xaction("K2", "4111111111111111", 100);
  odd.inum = 1000000;  // outside the sequence: a new number is chosen
  odd.sent = 1;
  queue_put(s->ready, odd);
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  ASSERT_EQ(h.got.size(), 2u);
  // An in-range kept number is reused as is. K2 draws 0 from a sequence that had no stored value,
  // which leaves 1 stored.
  EXPECT_EQ(h.got[0].inum, 77);
  EXPECT_EQ(h.got[1].inum, 0);
  EXPECT_EQ(seq(), std::string("1\0", 2));
}

TEST_F(Settle, UnnumberedItemsAreNotRewritten) {
  ready("U1");
  h.fail_from = 0;
  // Without a numbering style, nothing is written back into a failed item: sent stays 0 and no
  // sequence key is created.
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  auto u1 = queue_get(s->ready, "U1");
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->sent, 0);
  EXPECT_EQ(seq(), "<none>");
}

struct RefusalCase {
  const char *what;
  // want is the expected return of px_bathan_oldstyle: 2 whenever acode is set, and 1 for a
  // decline alone.
  int acode, rcode, want;
};
// Names each case in gtest output by its what field.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.what; }

class SettleRefusal : public Settle, public testing::WithParamInterface<RefusalCase> {};

TEST_P(SettleRefusal, CloseRefusedMovesNothing) {
  const RefusalCase &c = GetParam();
  s->upload.style = &kBatchOf500;
  ready("R1");
  ready("R2");
  // Only the close is refused; details get an empty answer.
  h.answer = [&c](px_xaction x, px_result r) {
    if (x->subtype.code != PX_CODE_CLOSE) return;
    r->acode = c.acode;
    r->rcode = c.rcode;
    strcpy(r->text, "NO WAY");
    strcpy(r->data.close.batchidnum, "B17");
  };
  LogCapture log;
  EXPECT_EQ(px_bathan_oldstyle(s), c.want);
  // A refused close files nothing: both items stay in ready, in order, and neither done nor bad
  // receives anything.
  EXPECT_EQ(q(s->ready), (std::vector<std::string>{"R1XXXXXX", "R2XXXXXX"}));
  EXPECT_TRUE(q(s->done).empty());
  EXPECT_TRUE(q(s->bad).empty());
  // The session text joins the answer text with the batch id the host returned.
  EXPECT_STREQ(px_textvalue(s), "text {NO WAY} batidnum {B17}");
  EXPECT_EQ(s->lastresult.rcode, c.rcode);
  EXPECT_TRUE(log.contains("Batch 'B17' processed, text 'NO WAY'")) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, SettleRefusal,
                         testing::Values(RefusalCase{"refused", 1, 0, 2}, RefusalCase{"declined", 0, 1, 1},
                                         RefusalCase{"refused and declined", 1, 1, 2}));

TEST_F(Settle, LostCallFilesNothingAndTriesABoundedNumberOfTimes) {
  s->upload.style = &kBatchOf500;
  for (const char *inv : {"L1", "L2", "L3"}) ready(inv);
  h.fail_from = 1;  // the first detail is answered, then the line drops for good
  LogCapture log;
  EXPECT_EQ(px_bathan_oldstyle(s), -1);
  // After L1 is answered, the unanswered L2 is sent PX_DRIVER_MAX_CALLS times (the log says 3
  // calls) before the pass gives up with -1.
  EXPECT_EQ(h.got.size(), 1u + PX_DRIVER_MAX_CALLS);
  EXPECT_STREQ(px_textvalue(s), "text {protocol error}");
  EXPECT_EQ(s->lastresult.rcode, 1);
  // Even the answered L1 is not filed; all three items stay in ready.
  EXPECT_EQ(q(s->ready).size(), 3u);
  EXPECT_TRUE(q(s->done).empty());
  EXPECT_TRUE(log.contains("no answer for 'L2XXXXXX' after 3 calls")) << log.dump();
}

TEST_F(Settle, AStyleThatKeepsSentDetailsNeverSendsThemAgain) {
  // Value-initialised, so every flag not set below is 0.
  px_bathan_style keeping = {};
  keeping.batchnumber = batch_0_to_9;
  keeping.last_single = 1;
  keeping.keep_sent = 1;
  s->upload.style = &keeping;
  // The amounts 100, 200 and 300 come from the invoice digit.
  for (const char *inv : {"K1", "K2", "K3"}) ready(inv, 100 * (inv[1] - '0'));
  h.answer = [](px_xaction, px_result r) { strcpy(r->text, "Taken"); };
  h.fail_from = 1;  // K1 is answered, then the line drops
  EXPECT_EQ(px_bathan_oldstyle(s), -1);
  EXPECT_EQ(q(s->ready).size(), 3u);
  auto k1 = queue_get(s->ready, "K1");
  ASSERT_TRUE(k1);
  // keep_sent writes the answered K1 back into ready, in its place, with its result. The
  // unanswered K2 stays unsent.
  EXPECT_EQ(k1->sent, 1);
  EXPECT_EQ(k1->hasresult, 1);
  EXPECT_STREQ(k1->result.text, "Taken");
  EXPECT_EQ(q(s->ready), (std::vector<std::string>{"K1XXXXXX", "K2XXXXXX", "K3XXXXXX"}));  // in its place
  EXPECT_EQ(queue_get(s->ready, "K2")->sent, 0);

  h.got.clear();
  h.fail_from = -1;
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  // K1 is not sent again. With last_single, the final detail K3 goes with multi 0 even though the
  // close follows.
  ASSERT_EQ(h.got.size(), 3u);  // K2, K3, the close
  EXPECT_EQ(h.got[0].invoice, "K2XXXXXX");
  EXPECT_EQ(h.got[0].multi, 1);
  EXPECT_EQ(h.got[1].invoice, "K3XXXXXX");
  EXPECT_EQ(h.got[1].multi, 0);
  EXPECT_EQ(h.got[2].code, PX_CODE_CLOSE);
  // The kept K1 is filed together with the two new ones.
  EXPECT_EQ(q(s->done).size(), 3u);
  EXPECT_TRUE(q(s->ready).empty());
}

// Details on one call: once the host holds some of the batch, a detail
// without an answer ends the batch; no new call goes on with the rest.
TEST_F(Settle, OneCallBatchEndsWhereTheCallIsLost) {
  s->upload.style = &kBatchOnOneCall;
  for (const char *inv : {"L1", "L2", "L3"}) ready(inv);
  h.fail_from = 1;  // the first detail is answered, then the line drops
  LogCapture log;
  EXPECT_EQ(px_bathan_oldstyle(s), -1);
  // The host received L1 and the unanswered L2. With one connect, no retry follows the loss.
  EXPECT_EQ(h.got.size(), 2u);
  EXPECT_EQ(h.connects, 1);
  EXPECT_TRUE(log.contains("call lost in batch 0 after 1 records")) << log.dump();
  EXPECT_EQ(q(s->ready).size(), 3u);
  EXPECT_TRUE(q(s->done).empty());
}

// Before the host holds anything, the first detail may still go on a new call.
int connect_then_mend(px_session sess, px_xaction, px_result) {
  // The line comes back on the second connect, and every record from then on is answered.
  if (++host->connects == 2) host->fail_from = -1;  // the line is back for the second call
  sess->state = PX_FSM_CONNECTED;
  return 0;
}

TEST_F(Settle, OneCallBatchMayStartOnASecondCall) {
  s->upload.style = &kBatchOnOneCall;
  s->fsm.f[PX_FSM_UNINITIALIZED] = connect_then_mend;
  ready("F1");
  ready("F2");
  h.fail_from = 0;  // the first call drops at once
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(h.connects, 2);
  // F1 was lost before the host held anything, so it went again on a second call, followed by F2.
  EXPECT_EQ(h.details(), 3);  // F1 twice, F2 once
  EXPECT_EQ(q(s->done).size(), 2u);
}

TEST_F(Settle, StopRequestEndsTheRetries) {
  s->upload.style = &kBatchOf500;
  ready("L1");
  h.fail_from = 0;
  px_engine_stop = 1;
  // With the stop flag set, the first failure ends the pass without retries.
  EXPECT_EQ(px_bathan_oldstyle(s), -1);
  EXPECT_EQ(h.got.size(), 1u);
  EXPECT_EQ(q(s->ready).size(), 1u);
}

TEST_F(Settle, BatchSkipsTheLeftoverOfACutFiling) {
  s->upload.style = &kBatchOf500;
  ready("K1");
  ready("K2");
  ready("K3");
  // K2 was filed in done, but its delete from ready never happened.
  auto k2 = queue_get(s->ready, "K2");
  ASSERT_TRUE(k2);
  // Imitates a filing cut short: K2 sits in done while its copy is still in ready.
  queue_put(s->done, *k2);
  LogCapture log;
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  // K2 is recognised as already filed and is not sent; its ready copy is removed and logged.
  ASSERT_EQ(h.details(), 2);
  EXPECT_EQ(h.got[0].invoice, "K1XXXXXX");
  EXPECT_EQ(h.got[1].invoice, "K3XXXXXX");
  EXPECT_TRUE(q(s->ready).empty());
  // done holds K1, K3 and the K2 filed earlier.
  EXPECT_EQ(q(s->done).size(), 3u);
  EXPECT_TRUE(log.contains("'K2XXXXXX' is already filed in 'done'; removing the copy left in 'ready'")) << log.dump();
}

// A sale filed in done, and another sale of its invoice made in the same
// second standing in ready: no copy of the filed one, it is sent.
TEST_F(Settle, ANewSaleOfAnInvoiceFiledInTheSameSecondIsSent) {
  s->upload.style = &kBatchOf500;
  ready("K1", 9999);
  auto k1 = queue_get(s->ready, "K1");
  ASSERT_TRUE(k1);
  auto earlier = *k1;
  // The copy in done matches the ready item in everything but the amount, so it counts as another
  // sale rather than a leftover.
  earlier.amount = 1234;
  queue_put(s->done, earlier);
  LogCapture log;
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  ASSERT_EQ(h.details(), 1);
  EXPECT_EQ(h.got[0].invoice, "K1XXXXXX");
  EXPECT_TRUE(q(s->ready).empty());
  auto filed = queue_get(s->done, "K1");
  ASSERT_TRUE(filed);
  // Looking up K1 in done finds the new sale's 9999.
  EXPECT_EQ(filed->amount, 9999);
  EXPECT_FALSE(log.contains("removing the copy left")) << log.dump();
}

TEST_F(Settle, PerItemFilesDeclinedItemsAsBad) {
  // No style: one offline exchange per item.
  for (const char *inv : {"P1", "P2", "P3"}) ready(inv);
  // A decline here is rcode 1.
  h.answer = [](px_xaction x, px_result r) {
    if (strcmp(x->data.retail.invoice, "P2XXXXXX") == 0) {
      r->rcode = 1;
      strcpy(r->text, "DECLINED");
    } else {
      strcpy(r->text, "APPROVED");
    }
  };
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  // Declined items go to bad and approved ones to done, each in order.
  EXPECT_EQ(q(s->done), (std::vector<std::string>{"P1XXXXXX", "P3XXXXXX"}));
  EXPECT_EQ(q(s->bad), std::vector<std::string>{"P2XXXXXX"});
  auto p2 = queue_get(s->bad, "P2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->hasresult, 1);
  EXPECT_STREQ(p2->result.text, "DECLINED");
  EXPECT_NE(p2->time.done, 0);
  EXPECT_EQ(p2->counted, 1);
  // Per-item exchanges leave inum at 0.
  EXPECT_EQ(h.got[0].inum, 0);
}

TEST_F(Settle, PerItemFailureLeavesTheItemAndEndsThePass) {
  ready("P1");
  ready("P2");
  h.fail_from = 1;
  LogCapture log;
  // A per-item failure still returns 0: P1 is filed, P2 stays in ready, the pass stops and the
  // failure is logged.
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(q(s->done), std::vector<std::string>{"P1XXXXXX"});
  EXPECT_EQ(q(s->ready), std::vector<std::string>{"P2XXXXXX"});
  EXPECT_TRUE(log.contains("Problem uploading auth 'P2XXXXXX'.")) << log.dump();
}

TEST_F(Settle, PassWithoutAnswerMovesNothing) {
  ready("P1");
  h.fail_from = 0;  // the processor never answers
  // px_upload_moved reports how many items the last upload filed: 0 while unanswered, and 1 after
  // the retry.
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_EQ(px_upload_moved(), 0);
  h.fail_from = -1;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_EQ(px_upload_moved(), 1);
}

TEST_F(Settle, DemoSettlesItemByItemOnOneCall) {
  s->fsm.f[PX_FSM_UNINITIALIZED] = px_fsm_dummy_connect;
  s->fsm.hangup = px_fsm_dummy_hangup;
  static std::vector<int> *multis;
  std::vector<int> seen;
  multis = &seen;
  // The lambda captures nothing, so it reaches the vector through the static pointer.
  auto recording = [](px_session ss, px_xaction x, px_result r) {
    multis->push_back(x->multi);
    return px_fsm_dummy_do(ss, x, r);
  };
  s->fsm.f[PX_FSM_CONNECTED] = recording;
  s->fsm.f[PX_FSM_ONLINEDONE] = recording;
  s->dbtype = PX_DBTYPE_CARD;
  s->upload.batchhandler = px_bathan_simple;
  ready("D1");
  // The dummy host answers D2 with "Invalid Card Number", so D2 is filed as bad.
  queue_put(s->ready, card_xaction("D2", "4111111111111112"));
  EXPECT_EQ(px_bathan_simple(s), 0);
  // Both items share one call: multi is 1 on the first and 0 on the last.
  EXPECT_EQ(seen, (std::vector<int>{1, 0}));
  EXPECT_EQ(q(s->done), std::vector<std::string>{"D1XXXXXX"});
  EXPECT_EQ(q(s->bad), std::vector<std::string>{"D2XXXXXX"});
  auto d2 = queue_get(s->bad, "D2");
  ASSERT_TRUE(d2);
  EXPECT_STREQ(d2->result.text, "Invalid Card Number");
}

TEST_F(Settle, GenericBatchWithALimitAndASelection) {
  s->upload.batchhandler = px_bathan_batch;
  // initbatch limits each batch to 2 details.
  s->upload.initbatch = [](px_session, px_batch, int *limit) {
    *limit = 2;
    return 0;
  };
  // A return of 2 leaves the item in ready and unsent; 0 takes it into the batch.
  s->upload.batchselect = [](px_session, px_batch, px_xaction x) {
    return strcmp(x->data.retail.invoice, "SKIPXXXX") == 0 ? 2 : 0;
  };
  for (const char *inv : {"SKIP", "G1", "G2", "G3"}) ready(inv);
  // Returns 4 with SKIP and G3 still in ready.
  EXPECT_EQ(px_bathan_batch(s), 4);
  ASSERT_EQ(h.got.size(), 2u);
  EXPECT_EQ(h.got[0].invoice, "G1XXXXXX");
  EXPECT_EQ(h.got[0].multi, 1);
  EXPECT_EQ(h.got[1].invoice, "G2XXXXXX");
  EXPECT_EQ(h.got[1].multi, 0);
  // G2 is the second detail (inum 2) and the last one on the call (multi 0). No close record is
  // sent.
  EXPECT_EQ(h.got[1].inum, 2);
  EXPECT_EQ(q(s->ready), (std::vector<std::string>{"SKIPXXXX", "G3XXXXXX"}));
  EXPECT_EQ(q(s->done), (std::vector<std::string>{"G1XXXXXX", "G2XXXXXX"}));
  EXPECT_EQ(h.hangups, 1);
}

TEST_F(Settle, GenericBatchHookValuesEndThePass) {
  // A non-zero value from preparebatch is returned as is, and nothing is sent.
  s->upload.preparebatch = [](px_session, px_batch) { return 9; };
  ready("G1");
  EXPECT_EQ(px_bathan_batch(s), 9);
  EXPECT_TRUE(h.got.empty());
  s->upload.preparebatch = px_bathan_batch_preparebatch;
  // A null result from performbatch is a protocol error: the pass returns -1 and the item stays in
  // ready.
  s->upload.performbatch = [](px_session, px_batch) -> px_result { return nullptr; };
  EXPECT_EQ(px_bathan_batch(s), -1);
  EXPECT_STREQ(px_textvalue(s), "text {protocol error}");
  EXPECT_EQ(q(s->ready), std::vector<std::string>{"G1XXXXXX"});
  // The ready queue's lock was released on both returns.
  EXPECT_EQ(px_queue_lockqueue(s->ready), 0);
  px_queue_unlockqueue(s->ready);
}

class SettleUtf : public Settle {
 protected:
  void SetUp() override {
    Settle::SetUp();
    s->upload.style = &kOpenedOneBatch;
    // With the counter valid and set to 42, counter_batch yields 42 whenever the sync returns 0.
    s->dll.counters.batchnum = 42;
    s->dll.counters.batchvalid = 1;
  }
};

TEST_F(SettleUtf, OneBatchNumberPerBatch) {
  ready("U1", 100, 0);
  ready("U2", 100, 0);
  ready("U7", 100, 7);
  // U7 has bnum 7 while the others have 0, so it waits for another pass. Open, parameter record,
  // U1, U2 and the close go out.
  EXPECT_EQ(px_bathan_oldstyle(s), 4);
  ASSERT_EQ(h.got.size(), 5u);
  EXPECT_EQ(h.got[0].code, PX_CODE_OPEN);
  EXPECT_EQ(h.got[1].code, PX_CODE_PARAM);
  EXPECT_EQ(h.got[2].invoice, "U1XXXXXX");
  EXPECT_EQ(h.got[3].invoice, "U2XXXXXX");
  EXPECT_EQ(h.got[4].code, PX_CODE_CLOSE);
  // The close carries the counter's batch number, 42.
  EXPECT_EQ(h.got[4].bnum, 42);
  EXPECT_EQ(q(s->ready), std::vector<std::string>{"U7XXXXXX"});
}

// A batch opened by an open record lives on the open's call: a record
// after the open that gets no answer loses the batch, and nothing of it
// goes out on another call.
TEST_F(SettleUtf, LostCallMidBatchFilesNothingAndStartsAgainFromTheOpen) {
  for (const char *inv : {"U1", "U2", "U3"}) ready(inv);
  h.fail_from = 3;  // open, parameter record and U1 answered; the line drops at U2
  LogCapture log;
  EXPECT_EQ(px_bathan_oldstyle(s), -1);
  // The host received the open, the parameter record, U1 and the unanswered U2, and no second
  // connect followed.
  ASSERT_EQ(h.got.size(), 4u);
  EXPECT_EQ(h.got[3].invoice, "U2XXXXXX");
  EXPECT_EQ(h.connects, 1);
  // Even the answered U1 stays in ready, in its order.
  EXPECT_EQ(q(s->ready), (std::vector<std::string>{"U1XXXXXX", "U2XXXXXX", "U3XXXXXX"}));
  EXPECT_TRUE(q(s->done).empty());
  EXPECT_TRUE(q(s->bad).empty());
  EXPECT_STREQ(px_textvalue(s), "text {protocol error}");

  h.got.clear();
  h.fail_from = -1;
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  // The retry resends everything from the open on a new call: open, parameter record, U1 to U3 and
  // the close. U1 is numbered 1 again, and every record keeps batch 42.
  ASSERT_EQ(h.got.size(), 6u);
  EXPECT_EQ(h.got[0].code, PX_CODE_OPEN);
  EXPECT_EQ(h.got[2].invoice, "U1XXXXXX");
  EXPECT_EQ(h.got[2].inum, 1);
  EXPECT_EQ(h.got[5].code, PX_CODE_CLOSE);
  for (const Got &g : h.got) EXPECT_EQ(g.bnum, 42);
  EXPECT_EQ(h.connects, 2);
  EXPECT_EQ(q(s->done).size(), 3u);
}

TEST_F(SettleUtf, ParameterRecordWithoutAnswerEndsTheBatch) {
  ready("U1");
  h.fail_from = 1;  // the open is answered, the parameter record is not
  LogCapture log;
  EXPECT_EQ(px_bathan_oldstyle(s), -1);
  ASSERT_EQ(h.got.size(), 2u);
  EXPECT_EQ(h.got[1].code, PX_CODE_PARAM);
  EXPECT_EQ(h.connects, 1);
  EXPECT_EQ(q(s->ready), std::vector<std::string>{"U1XXXXXX"});
  // The log names the first detail held back.
  EXPECT_TRUE(log.contains("the batch's call is lost; 'U1XXXXXX' is not sent on another call")) << log.dump();
}

TEST_F(SettleUtf, RefusedBatchGoesToBadUnderItsNumber) {
  ready("U1");
  ready("U2");
  h.answer = [](px_xaction x, px_result r) {
    // Only the close is refused, with acode 1; details get an empty answer.
    if (x->subtype.code == PX_CODE_CLOSE) r->acode = 1;
  };
  // A refused close returns 2, as in SettleRefusal. With this style both items are filed to bad,
  // each stamped with batch 42.
  EXPECT_EQ(px_bathan_oldstyle(s), 2);
  EXPECT_EQ(q(s->bad), (std::vector<std::string>{"U1XXXXXX", "U2XXXXXX"}));
  auto u1 = queue_get(s->bad, "U1");
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->bnum, 42);
}

}  // namespace

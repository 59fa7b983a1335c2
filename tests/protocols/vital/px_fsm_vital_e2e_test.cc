// VITAL end to end: the engine's online pass in this process, the real
// authorization daemon pxuploader and the real settlement program pxupload,
// each over the Hayes modem simulator on a pseudo-terminal and over TCP
// (7-bit even parity), against the VITAL host script.  After every fault
// each transaction stands in exactly one queue, and no batch the host
// accepted holds an item twice.
#include <gtest/gtest.h>


#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace sv = sim::vital;
using tola_test::card_xaction;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_put;
using tola_test::Via;
using Invoices = std::vector<std::string>;

const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";

// The host declines kDecline with "05" and approves anything else; a CVV2
// value sent is matched ('M').
sv::Answer by_card(const sv::Request &q) {
  // The default Answer gives what the tests read back after an approval: approval code 123456 and
  // transaction id 012345678901234. by_card changes only the CVV2 groups and, for kDecline, the
  // decline fields.
  sv::Answer a;
  // Only a request that carried a CVV2 value gets the 'E' reply with groups "007M". The first test
  // checks that this lands as cvv2.code 'M'.
  if (!q.cvv2.empty()) {
    a.reply.kind = 'E';
    a.reply.groups = "007M";
  }
  // The decline is chosen by an exact match of the card number. The approval is emptied so that no
  // authcode can be filed for it, and the engine files it with rcode 1 and rcodec "05".
  if (q.card == kDecline) {
    a.reply.code = "05";
    a.reply.approval = "";
    a.reply.text = "DECLINED";
  }
  return a;
}

// Each TEST_P runs once per Via value, modem and then TCP, as set up at the end of the file. The
// helpers online, settle, finish, in, with_session and expect_one_queue_each are inherited from
// LineTest.
class EndToEnd : public tola_test::LineTest {
 protected:
  EndToEnd() : LineTest("VITAL") {}
  void TearDown() override {
    LineTest::TearDown();
  }

  // Each call makes a fresh Log. So a test that starts the line again in a loop, as the silence
  // and drop test does, reads only the current round's requests and batches.
  void start(sv::Host h) {
    log = std::make_shared<sv::Log>();
    start_line(sv::host(sv::Merchant{}, std::move(h), log));
  }

  // No accepted batch, and no two accepted batches together, hold an item
  // (by its amount, unique in each test) twice.
  void expect_accepted_once() {
    // seen counts each amount over every accepted batch. ++ yields 1 the first time, so a repeat
    // fails and names the amount. For example, amounts 1111, 2222 and 3333 each pass once; a
    // second 2222 yields 2 and fails.
    std::map<std::string, int> seen;
    for (const auto &b : log->batches())
      for (const auto &d : b.details) EXPECT_EQ(++seen[d.amount], 1) << "accepted twice: " << d.amount;
  }

  // Neither test card number may appear anywhere. "=3012" is the separator and start of the track
  // data that the first test sets ("4111111111111111=3012101"), so leaked track data is caught
  // even without the card number.
  static void expect_clean(const std::string &text) {
    EXPECT_EQ(text.find(kApprove), std::string::npos) << text;
    EXPECT_EQ(text.find(kDecline), std::string::npos) << text;
    EXPECT_EQ(text.find("=3012"), std::string::npos) << text;  // track data
  }
  static void expect_clean(const LogCapture &captured) {
    for (const auto &l : captured.lines()) {
      expect_clean(l.line);
      // "CVV 987" is the CVV2 value the first test sends, checked on every captured log line.
      EXPECT_EQ(l.line.find("CVV 987"), std::string::npos) << l.line;
    }
  }

  static px_xaction_rec auth(const char *invoice, const char *card, int amount) {
    return card_xaction(invoice, card, amount, PX_CODE_AUTH);
  }
  // A sale as the online pass leaves it after an approval.
  static px_xaction_rec sale(const char *invoice, int amount, int code = PX_CODE_SALE) {
    // Only a plain sale goes through approved_sale, which carries the approval a detail needs.
    // Other codes, such as PX_CODE_RETURN, are built as bare card transactions on kApprove.
    if (code == PX_CODE_SALE) return tola_test::approved_sale(invoice, kApprove, amount);
    return card_xaction(invoice, kApprove, amount, code);
  }

  // The host script shares this log, so after finish the test reads what the host received:
  // entries with their call numbers, requests, and the batches it accepted.
  std::shared_ptr<sv::Log> log;
};

/* ---- online ------------------------------------------------------------ */

TEST_P(EndToEnd, OnlineApprovalAndDeclineOnOneCall) {
  sv::Host h;
  h.online = [](const sv::Request &q, int) { return by_card(q); };
  start(h);
  px_xaction_rec a = auth("APPROVE", kApprove, 1000);
  // CVV2 and track 2 are set so that expect_clean can show neither leaks into the log. The host
  // sees the CVV2 field as "11 987".
  a.cvv2.status = 2;
  snprintf(a.cvv2.val, sizeof a.cvv2.val, "987");
  px_xaction_settrack2(&a, "4111111111111111=3012101");
  LogCapture captured;
  // Both requests go on one call. The first carries more=true and the last more=false; both log
  // entries are on call 0.
  online({a, auth("DECLINE", kDecline, 2000)});
  finish(1);
  expect_clean(captured);
  EXPECT_EQ(moved, 2);
  EXPECT_TRUE(in("unauth").empty());
  // in() lists invoices padded with X to eight characters, as the expected values show: "DECLINE"
  // becomes "DECLINEX".
  EXPECT_EQ(in("denied"), Invoices{"DECLINEX"});
  EXPECT_EQ(in("auth"), Invoices{"APPROVEX"});
  with_session([](px_session s) {
    auto x = queue_get(s->auth, "APPROVE");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->result.rcode, 0);
    EXPECT_EQ(x->cvv2.code, 'M');
    EXPECT_STREQ(x->authcode, "123456");
    EXPECT_STREQ(x->data.retail.trans_id, "012345678901234");
    // The CVV2 value is blanked once sent, even though the request carried it.
    EXPECT_STREQ(x->cvv2.val, "");  // not kept once sent
    EXPECT_EQ(x->subtype.code, PX_CODE_SALE);
    auto d = queue_get(s->denied, "DECLINE");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result.rcode, 1);
    EXPECT_STREQ(d->result.rcodec, "05");
  });
  auto e = log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].request.more);
  EXPECT_EQ(e[0].request.track, "4111111111111111=3012101");
  EXPECT_EQ(e[0].request.cvv2, "11 987");
  EXPECT_EQ(e[0].request.amount, "1000");
  EXPECT_FALSE(e[1].request.more);
  EXPECT_EQ(e[1].request.card, kDecline);
  EXPECT_EQ(e[1].call, 0);
}

TEST_P(EndToEnd, OnlineEotGivesANewCallWhereANakedRequestGoesAgain) {
  sv::Host h;
  h.online = [](const sv::Request &, int call) {
    sv::Answer a;
    // Call 0 is ended by EOT before any reply, which makes the engine dial again. On call 1 the
    // host NAKs, and the engine resends on the same call. The host thus logs three frames with the
    // same bytes: call 0, call 1 and the resend.
    a.fault = call == 0 ? sv::Fault::eot : sv::Fault::nak;
    return a;
  };
  start(h);
  online({auth("AGAIN", kApprove, 777)});
  finish(2);
  EXPECT_EQ(in("auth"), Invoices{"AGAINXXX"});
  const auto e = log->entries();
  ASSERT_EQ(e.size(), 3u);  // call 0; call 1 and its resend
  EXPECT_EQ(e[0].call, 0);
  EXPECT_EQ(e[1].call, 1);
  EXPECT_EQ(sim::hex(e[1].request.frame), sim::hex(e[0].request.frame));
  EXPECT_EQ(sim::hex(e[2].request.frame), sim::hex(e[0].request.frame));
}

TEST_P(EndToEnd, OnlineBadLrcIsAnsweredWithNakAndTheResentReplyFiled) {
  sv::Host h;
  h.online = [](const sv::Request &q, int) {
    sv::Answer a = by_card(q);
    // The reply's LRC is spoiled, so the engine must NAK and take the resent reply. The approval
    // 654321 differs from the default to show that the stored authcode is the one the host sent.
    a.fault = sv::Fault::bad_lrc;
    a.reply.approval = "654321";
    return a;
  };
  start(h);
  online({auth("LRC", kApprove, 500)});
  finish(1);
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "LRC");
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->authcode, "654321");
  });
}

TEST_P(EndToEnd, OnlineSilenceOrADroppedLineLeavesTheTransactionQueued) {
  // Both faults must leave the transaction in unauth only, with nothing moved.
  for (sv::Fault fault : {sv::Fault::silent, sv::Fault::drop}) {
    SCOPED_TRACE(static_cast<int>(fault));
    sv::Host h;
    h.online = [fault](const sv::Request &, int) { return sv::Answer{fault, {}}; };
    start(h);
    online({auth("STAYS", kApprove, 100)});
    finish(1);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(in("unauth"), Invoices{"STAYSXXX"});
    expect_one_queue_each({"STAYSXXX"});
    with_session([](px_session s) {
      px_queue_item item = px_queue_find_item(s->unauth, "STAYS");
      ASSERT_NE(item, nullptr);
      // The item is deleted so that the next round of the loop starts with an empty unauth queue.
      px_queue_item_delete(s->unauth, item);
    });
  }
}

TEST_P(EndToEnd, PxuploaderFilesApprovalAndDeclineThenHangsUp) {
  sv::Host h;
  h.online = [](const sv::Request &q, int) { return by_card(q); };
  start(h);
  with_session([](px_session s) {
    // The daemon takes its work only from unauth. It must file each item in auth or denied, print
    // neither card to stdout or stderr, and send exactly two requests.
    queue_put(s->unauth, auth("APPROVE", kApprove, 1000));
    queue_put(s->unauth, auth("DECLINE", kDecline, 2000));
  });
  const auto daemon = run_daemon(1);
  finish(1);
  expect_clean(daemon.err);
  expect_clean(daemon.out);
  EXPECT_EQ(in("auth"), Invoices{"APPROVEX"});
  EXPECT_EQ(in("denied"), Invoices{"DECLINEX"});
  ASSERT_EQ(log->requests().size(), 2u);
}

/* ---- settlement -------------------------------------------------------- */

TEST_P(EndToEnd, PxuploadSettlesSalesAndAReturnInOneBatch) {
  start({});
  // start({}) uses a host that accepts every record. The two sales and the return must go in one
  // batch.
  auto r = settle({sale("SALE1", 1234), sale("SALE2", 2222), sale("RETURN1", 500, PX_CODE_RETURN)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  expect_clean(r.err);
  expect_clean(r.out);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"SALE1XXX", "SALE2XXX", "RETURN1X"}));
  const auto batches = log->batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto &d = batches[0].details;
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].approval, "123456");
  EXPECT_EQ(d[0].transid, "012345678901234");
  // The time "153000" is the one approved_sale leaves on the sale. authorized is the amount
  // zero-padded to twelve digits: 1234 becomes "000000001234".
  EXPECT_EQ(d[0].time, "153000");
  EXPECT_EQ(d[0].authorized, "000000001234");
  // Records are numbered from the header: H is 0001, P is 0002 and the details are 0003, 0004 and
  // 0005. The return, the third detail, is therefore "0005" and coded "CR".
  EXPECT_EQ(d[2].code, "CR");
  EXPECT_EQ(d[2].seq, "0005");
  with_session([](px_session s) {
    auto x = queue_get(s->done, "SALE2");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->bnum, 1);
    EXPECT_NE(x->time.done, 0);
  });
}

TEST_P(EndToEnd, PxuploadRefusalOfOneDetailFilesItAloneAndSettlesTheRest) {
  sv::Host h;
  h.record = [](const sv::Record &r, int call) {
    sv::RecordAnswer a;
    // Only the trailer of call 0 is refused. Its text holds error 2, record 0004, kind D and field
    // 07, which the engine turns into the message checked below. Record 0004 is the second detail,
    // B, so B alone goes to bad.
    if (call == 0 && r.kind == 'T') {
      a.code = "RB";
      a.text = "2" "0004" "D" "07" "INVALID AMOUNT";
    }
    return a;
  };
  start(h);
  auto r = settle({sale("A", 1111), sale("B", 2222), sale("C", 3333)});
  EXPECT_EQ(r.status, 0) << r.err;
  // A second call sends the batch again without B. Only that batch is accepted, and it is numbered
  // 002.
  finish(2);
  EXPECT_EQ(in("bad"), Invoices{"BXXXXXXX"});
  EXPECT_EQ(in("done"), (Invoices{"AXXXXXXX", "CXXXXXXX"}));
  expect_one_queue_each({"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"});
  expect_accepted_once();
  ASSERT_EQ(log->batches().size(), 1u);
  EXPECT_EQ(log->batches()[0].number, "002");
  with_session([](px_session s) {
    auto b = queue_get(s->bad, "B");
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->result.text, "ERROR 2: record 0004-D, field 07: INVALID AMOUNT");
  });
  EXPECT_NE(r.err.find("ERROR 2: record 0004-D"), std::string::npos) << r.err;
}

TEST_P(EndToEnd, PxuploadCallLostInTheMiddleOfABatch) {
  // The call is lost after the second detail: the host ends it (modem), or
  // the connection drops (TCP).
  const sv::Fault fault = GetParam() == Via::modem ? sv::Fault::eot : sv::Fault::drop;
  sv::Host h;
  h.record = [fault](const sv::Record &r, int call) {
    sv::RecordAnswer a;
    // The fault hits detail 0004, the second detail, on call 0 only. Call 1 must send the whole
    // batch again from the header, so A, B and C are each accepted once.
    if (call == 0 && r.kind == 'D' && r.seq == "0004") a.fault = fault;
    return a;
  };
  start(h);
  auto r = settle({sale("A", 1111), sale("B", 2222), sale("C", 3333)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(2);
  EXPECT_EQ(in("done"), (Invoices{"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}));
  expect_one_queue_each({"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"});
  expect_accepted_once();
  ASSERT_EQ(log->batches().size(), 1u);
  EXPECT_EQ(log->batches()[0].number, "002");
  EXPECT_EQ(log->batches()[0].details.size(), 3u);
  // The second call started again from the header.
  std::string kinds;
  for (const auto &e : log->entries()) kinds += std::to_string(e.call) + e.kind;
  // Each pair is call number plus record kind. Call 0 stops after the lost D 0004, and call 1 runs
  // H, P, three Ds and the trailer.
  EXPECT_EQ(kinds, "0H0P0D0D1H1P1D1D1D1T");
}

TEST_P(EndToEnd, PxuploadResendsANakedRecordAndAskedAgainForABadReply) {
  sv::Host h;
  h.record = [](const sv::Record &r, int) {
    sv::RecordAnswer a;
    // The first detail, 0003, is NAKed and must be resent. Every trailer reply arrives with a bad
    // LRC, and the engine asks for it again. All of this happens on one call, as finish(1)
    // expects.
    if (r.kind == 'D' && r.seq == "0003") a.fault = sv::Fault::nak;
    if (r.kind == 'T') a.fault = sv::Fault::bad_lrc;
    return a;
  };
  start(h);
  auto r = settle({sale("A", 1111), sale("B", 2222)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_EQ(in("done"), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  expect_accepted_once();
}

// via_param_name names the two runs of each test after the Via value.
INSTANTIATE_TEST_SUITE_P(Lines, EndToEnd, testing::Values(Via::modem, Via::tcp),
                         tola_test::via_param_name);

}  // namespace

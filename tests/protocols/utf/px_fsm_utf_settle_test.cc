// UTF settlement through px_bathan_oldstyle and the UTF handlers over
// in-memory lines: one batch on one call, the batch number, refusals and
// "resend", and a call lost in the middle of a batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_bathan.h"
#include "tola_queue_fixture.h"
#include "utf_fixture.h"

namespace {

using namespace std::string_literals;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_invoices;
using tola_test::queue_put;
using utf_test::UtfCalls;
namespace su = sim::utf;
using K = su::Kind;

px_xaction_rec sale(const char *invoice, int amount, int bnum = 0) {
  auto x = tola_test::card_xaction(invoice, "4111111111111111", amount, PX_CODE_SALE);
  snprintf(x.authcode, sizeof x.authcode, "A%05d", amount % 100000);
  snprintf(x.data.retail.authnetid, sizeof x.data.retail.authnetid, "02");
  x.data.retail.authsrcchar = '5';
  x.time.auth = 1700000000;
  x.bnum = bnum;
  return x;
}

px_xaction_rec refund(const char *invoice, int amount) {
  auto x = tola_test::card_xaction(invoice, "5500000000000004", amount, PX_CODE_RETURN);
  return x;
}

// The host's answer by record: `fault` for the record of that kind and item.
su::Decide fault_at(K kind, int item, su::Fault fault, int call = 0) {
  return [=](const su::Record &q, int c) {
    su::Answer a;
    if (c == call && q.kind == kind && (item == 0 || q.item == item)) a.fault = fault;
    return a;
  };
}

class UtfSettle : public UtfCalls {
 protected:
  int settle() { return px_upload(s, PX_UPLOAD_OFFLINE); }
  std::vector<std::string> q(px_queue queue) const { return queue_invoices(queue); }
  void ready3() {
    queue_put(s->ready, sale("S1", 1000));
    queue_put(s->ready, refund("R2", 250));
    queue_put(s->ready, sale("S3", 3000));
  }
  const std::vector<std::string> kAll{"S1XXXXXX", "R2XXXXXX", "S3XXXXXX"};
};

TEST_F(UtfSettle, OneBatchOnOneCall) {
  host_calls(1);
  ready3();
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(calls.placed(), 1u);
  EXPECT_EQ(calls.hangups(), 1);
  EXPECT_EQ(log->kinds(0), (std::vector<K>{K::open, K::param, K::sale, K::refund, K::sale, K::close}));
  auto e = log->entries();
  ASSERT_EQ(e.size(), 6u);
  for (int i : {0, 1}) {
    EXPECT_EQ(e[i].request.batch, 1);
    EXPECT_EQ(e[i].request.items, 3);
    EXPECT_EQ(e[i].request.amount, "37.50");
  }
  for (int i : {2, 3, 4}) EXPECT_EQ(e[i].request.item, i - 1);
  EXPECT_EQ(e[2].request.approval, "A01000");
  EXPECT_EQ(e[2].request.network, "02");
  EXPECT_EQ(e[3].request.approval, "      ");
  EXPECT_EQ(e[3].request.cardtype, "MC");
  EXPECT_EQ(e[3].request.network, "00");
  EXPECT_EQ(q(s->done), kAll);
  EXPECT_TRUE(q(s->ready).empty());
  EXPECT_EQ(stored("BATCHNUM"), "2\0"s);
  EXPECT_STREQ(px_textvalue(s), "text {BATCH OK} batidnum {1}");
  // After each ACKed record the next one went out at once: no wait for ENQ.
  EXPECT_EQ(calls.line(0).now_ms(), 0);
}

TEST_F(UtfSettle, NakedRecordsGoAgainByteForByte) {
  host_calls(1, [](const su::Record &q, int) {
    su::Answer a;
    if (q.kind != K::param) a.fault = su::Fault::nak;  // the host checks the resent bytes
    return a;
  });
  ready3();
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(log->kinds(0), (std::vector<K>{K::open, K::open, K::param, K::sale, K::sale, K::refund, K::refund, K::sale,
                                           K::sale, K::close, K::close}));
  EXPECT_EQ(q(s->done), kAll);
}

TEST_F(UtfSettle, CallLostAfterTheSecondDetailFilesNothing) {
  host_calls(1, fault_at(K::refund, 2, su::Fault::drop));
  host_calls(1);
  ready3();
  LogCapture log_lines;
  EXPECT_EQ(settle(), -1);
  EXPECT_EQ(calls.placed(), 1u);  // nothing of the batch goes out on another call
  EXPECT_EQ(log->kinds(0), (std::vector<K>{K::open, K::param, K::sale, K::refund}));
  EXPECT_EQ(q(s->ready), kAll);
  EXPECT_TRUE(q(s->done).empty());
  EXPECT_TRUE(q(s->bad).empty());
  EXPECT_STREQ(px_textvalue(s), "text {protocol error}");
  EXPECT_EQ(stored("BATCHNUM"), "<none>");

  // The next pass sends the whole batch from its open, under the same number.
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(log->kinds(1), (std::vector<K>{K::open, K::param, K::sale, K::refund, K::sale, K::close}));
  EXPECT_EQ(log->entries()[4].request.batch, 1);
  EXPECT_EQ(q(s->done), kAll);
  EXPECT_EQ(stored("BATCHNUM"), "2\0"s);
}

TEST_F(UtfSettle, RefusedCloseFilesTheBatchAsBadAndResendSendsItAgain) {
  tola_test::queue_put_raw(s->globals, "BATCHNUM", "7\0"s);
  host_calls(1, [](const su::Record &q, int) {
    su::Answer a;
    if (q.kind == K::close) {
      a.response = 'E';
      a.text = "OUT OF BALANCE";
    }
    return a;
  });
  ready3();
  EXPECT_EQ(settle(), 2);
  EXPECT_EQ(q(s->bad), kAll);
  EXPECT_TRUE(q(s->ready).empty());
  for (const char *inv : {"S1", "R2", "S3"}) {
    auto x = queue_get(s->bad, inv);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->bnum, 7) << inv;
  }
  EXPECT_STREQ(px_textvalue(s), "text {OUT OF BALANCE} batidnum {7}");
  EXPECT_EQ(stored("BATCHNUM"), "8\0"s);  // number 7 is used

  ASSERT_EQ(px_command(s, PX_CMD_RESEND, "7"), 0);
  EXPECT_STREQ(px_textvalue(s), "text {batch 7 is ready for re-uploading -- 3 items}");
  EXPECT_EQ(q(s->ready), kAll);
  // A newer sale waits behind the resent batch for a batch of its own.
  queue_put(s->ready, sale("N4", 400));

  host_calls(2);
  EXPECT_EQ(settle(), 4);
  EXPECT_EQ(log->kinds(1), (std::vector<K>{K::open, K::param, K::sale, K::refund, K::sale, K::close}));
  auto e = log->entries();
  EXPECT_EQ(e[6].request.batch, 7);
  // The sales go out as they did the first time (approval, network,
  // source; the return, never authorized, carries the time of sending).
  for (int i : {2, 4}) EXPECT_EQ(sim::hex(e[i].request.frame), sim::hex(e[i + 6].request.frame)) << i;
  EXPECT_EQ(stored("BATCHNUM"), "8\0"s);  // a resent batch leaves the counter alone
  EXPECT_EQ(q(s->done), kAll);
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(log->kinds(2), (std::vector<K>{K::open, K::param, K::sale, K::close}));
  EXPECT_EQ(log->entries().back().request.kind, K::close);
  EXPECT_EQ(log->entries()[12].request.batch, 8);
  EXPECT_EQ(stored("BATCHNUM"), "9\0"s);
}

TEST_F(UtfSettle, OpenApprovedWithZerosFilesTheBatchAsBad) {
  host_calls(1, [](const su::Record &q, int) {
    su::Answer a;
    if (q.kind == K::open) a.approval = "000000";
    return a;
  });
  ready3();
  EXPECT_EQ(settle(), 2);
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(log->kinds(0), std::vector<K>{K::open});
  EXPECT_EQ(q(s->bad), kAll);
  auto x = queue_get(s->bad, "R2");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->bnum, 1);
  EXPECT_STREQ(px_textvalue(s), "text {BATCH OK} batidnum {1}");
  EXPECT_EQ(stored("BATCHNUM"), "2\0"s);  // the next batch gets a number of its own
}

TEST_F(UtfSettle, DeclinedOpenLeavesTheBatchInReady) {
  host_calls(1, [](const su::Record &q, int) {
    su::Answer a;
    if (q.kind == K::open) {
      a.response = 'E';
      a.text = "TERMINAL NOT FOUND";
    }
    return a;
  });
  ready3();
  EXPECT_EQ(settle(), 1);
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(q(s->ready), kAll);
  EXPECT_TRUE(q(s->bad).empty());
  EXPECT_STREQ(px_textvalue(s), "text {TERMINAL NOT FOUND} batidnum {1}");
  EXPECT_EQ(stored("BATCHNUM"), "<none>");
}

TEST_F(UtfSettle, RefusedDetailAloneGoesToBad) {
  host_calls(1, [](const su::Record &q, int) {
    su::Answer a;
    if (q.kind == K::refund) {
      a.reply = true;
      a.response = 'E';
      a.text = "BAD CARD";
    } else if (q.kind == K::param) {
      a.reply = true;  // a parameter record may be answered by a reply too
    }
    return a;
  });
  ready3();
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(q(s->done), (std::vector<std::string>{"S1XXXXXX", "S3XXXXXX"}));
  EXPECT_EQ(q(s->bad), std::vector<std::string>{"R2XXXXXX"});
  auto x = queue_get(s->bad, "R2");
  ASSERT_TRUE(x);
  EXPECT_STREQ(x->result.text, "BAD CARD");
  EXPECT_EQ(log->kinds(0), (std::vector<K>{K::open, K::param, K::sale, K::refund, K::sale, K::close}));
}

TEST_F(UtfSettle, HostThatNeverAnswersTheOpenIsCalledABoundedNumberOfTimes) {
  for (int i = 0; i < 3; ++i) host_calls(1, fault_at(K::open, 0, su::Fault::eot, i));
  ready3();
  EXPECT_EQ(settle(), -1);
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(calls.placed(), 3u);
  EXPECT_EQ(q(s->ready), kAll);
}

}  // namespace

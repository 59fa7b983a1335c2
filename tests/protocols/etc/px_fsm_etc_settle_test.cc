// ETC+ settlement through the real batch handler, the ETC+ handlers and
// the ETC+ host script, each call on an in-memory line with a virtual
// clock: batch sizes and numbers, polls, lost calls and lost closes,
// declines, resends and stop requests.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "etc_fixture.h"
#include "px_api_upload.h"
#include "px_bathan.h"

namespace {

using namespace etc_test;
using tola_test::LogCapture;
namespace etc = sim::etc;

class EtcSettle : public Etc {
 protected:
  void SetUp() override {
    Etc::SetUp();
    if (HasFatalFailure()) return;
    log = std::make_unique<LogCapture>();
  }
  // `n` calls answered by the host.
  void answer(int n) { calls.set_scripts(std::vector<sim::Script>(static_cast<size_t>(n), host.script())); }
  void ready(int n, const std::string &prefix = "I") {
    for (int i = 1; i <= n; ++i) tola_test::queue_put(s->ready, tola_test::card_xaction(prefix + std::to_string(i)));
  }
  std::vector<std::string> in(px_queue q) { return tola_test::queue_invoices(q); }
  // The records of batch `bnum` the host received on call `call`, by position.
  std::vector<int> positions(int bnum, int call) {
    std::vector<int> out;
    for (const auto &e : host.log())
      if (e.call == call && e.request.kind == etc::Kind::record && e.request.bnum == bnum)
        out.push_back(e.request.inum);
    return out;
  }
  static std::vector<int> one_to(int n) {
    std::vector<int> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
  }
  // Every invoice settled by the host exactly once, and in done.
  void expect_settled_once(size_t n) {
    std::vector<std::string> got = host.settled();
    EXPECT_EQ(got.size(), n);
    std::set<std::string> once(got.begin(), got.end());
    EXPECT_EQ(once.size(), got.size()) << "settled twice";
    std::vector<std::string> done = in(s->done);
    EXPECT_EQ(std::set<std::string>(done.begin(), done.end()), once);
  }
  void TearDown() override {
    expect_no_card_numbers(*log);
    Etc::TearDown();
  }

  etc::Host host;
  std::unique_ptr<LogCapture> log;
};

TEST_F(EtcSettle, SixHundredGoAsABatchOfFiveHundredAndOneOfAHundred) {
  ready(600);
  answer(2);
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 4);
  EXPECT_EQ(positions(0, 0), one_to(500));
  EXPECT_EQ(in(s->done).size(), 500u);
  EXPECT_EQ(in(s->ready).size(), 100u);
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_EQ(positions(1, 1), one_to(100));
  EXPECT_EQ(host.closed_batches(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(in(s->ready).empty());
  EXPECT_EQ(calls.finish(), "");
  expect_settled_once(600);
  EXPECT_STREQ(px_textvalue(s), "text {BATCH ACCEPTED} batidnum {ETC1}");
}

TEST_F(EtcSettle, BatchNineIsFollowedByBatchZero) {
  tola_test::queue_put_raw(s->globals, PX_BATHAN_SEQ_KEY, std::string("8", 2));
  answer(2);
  ready(1, "A");
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  ready(1, "B");
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_EQ(host.closed_batches(), (std::vector<int>{9, 0}));
  EXPECT_EQ(*tola_test::queue_get_raw(s->globals, PX_BATHAN_SEQ_KEY), std::string("0", 2));
  EXPECT_EQ(calls.finish(), "");
  expect_settled_once(2);
}

// The host polls for item 3 and gets its record again, for items 0 and 7
// the negative answer, then accepts the batch.  (The host script refuses
// a close that waits for an ACK or is followed by EOT: it reads a poll
// answer next.)
TEST_F(EtcSettle, PollsAreAnsweredWithTheRecordOrTheNegativeAnswer) {
  ready(4);
  answer(1);
  host.poll_at_close({3, 0, 7});
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_EQ(calls.finish(), "");
  std::vector<etc::Request> polled = host.poll_answers();
  ASSERT_EQ(polled.size(), 3u);
  EXPECT_EQ(polled[0].kind, etc::Kind::poll_answer);
  EXPECT_EQ(polled[0].invoice, "I3XXXXXX");
  EXPECT_EQ(polled[0].inum, 3);
  EXPECT_EQ(polled[0].bnum, 0);
  EXPECT_EQ(polled[0].ptype, 2);
  EXPECT_EQ(polled[1].kind, etc::Kind::poll_nak);
  EXPECT_EQ(polled[1].inum, 0);
  EXPECT_EQ(polled[2].kind, etc::Kind::poll_nak);
  EXPECT_EQ(polled[2].inum, 7);
  // The record of item 3 as first sent, and as sent again.
  etc::Request first;
  for (const auto &e : host.log())
    if (e.request.kind == etc::Kind::record && e.request.inum == 3) first = e.request;
  EXPECT_EQ(first.invoice, polled[0].invoice);
  EXPECT_EQ(first.amount, polled[0].amount);
  EXPECT_EQ(first.card, polled[0].card);
  expect_settled_once(4);
  // A record sent again keeps what the poll made of it.
  auto filed = tola_test::queue_get(s->done, "I3");
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->subtype.ptype, 2);
  EXPECT_EQ(filed->subtype.type, 6);
}

// The host hangs up after taking the 200th record: nothing of the batch is
// filed, no new call goes on with record 201, and the next pass sends the
// batch again from its first record.
TEST_F(EtcSettle, ACallLostAfterThe200thRecordFilesNothingAndTheBatchGoesAgain) {
  etc::Host lossy([](const etc::Request &q, int call) {
    etc::Answer a;
    if (call == 0 && q.kind == etc::Kind::record && q.inum == 200) a.fault = etc::Fault::drop_after_ack;
    return a;
  });
  calls.set_scripts({lossy.script(), lossy.script()});
  ready(250);
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), -1);
  EXPECT_EQ(calls.placed(), 1u);
  EXPECT_TRUE(in(s->done).empty());
  EXPECT_EQ(in(s->ready).size(), 250u);
  EXPECT_TRUE(lossy.settled().empty());
  EXPECT_TRUE(log->contains("call lost in batch 0 after 200 records")) << log->dump();
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_EQ(calls.finish(), "");
  EXPECT_EQ(calls.placed(), 2u);
  std::vector<int> first, again;
  for (const auto &e : lossy.log()) {
    if (e.request.kind != etc::Kind::record) continue;
    (e.call == 0 ? first : again).push_back(e.request.inum);
    EXPECT_EQ(e.request.bnum, e.call);
  }
  EXPECT_EQ(first, one_to(200));
  EXPECT_EQ(again, one_to(250));
  const std::vector<std::string> settled = lossy.settled();
  EXPECT_EQ(settled.size(), 250u);
  EXPECT_EQ(std::set<std::string>(settled.begin(), settled.end()).size(), 250u);
  EXPECT_EQ(in(s->done).size(), 250u);
  EXPECT_TRUE(in(s->ready).empty());
}

// A close whose answer is lost goes again, on a new call, under the same
// number: the host, which kept the records, settles the batch once.
TEST_F(EtcSettle, ACloseWithoutAnAnswerGoesAgainOnANewCall) {
  etc::Host lossy([](const etc::Request &q, int call) {
    etc::Answer a;
    if (call == 0 && q.kind == etc::Kind::close) a.fault = etc::Fault::drop;
    return a;
  });
  calls.set_scripts({lossy.script(), lossy.script()});
  ready(3);
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_EQ(calls.finish(), "");
  int closes = 0;
  for (const auto &e : lossy.log())
    if (e.request.kind == etc::Kind::close) {
      ++closes;
      EXPECT_EQ(e.request.bnum, 0);
      EXPECT_EQ(e.request.count, 3);
    }
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(lossy.poll_answers().empty());
  EXPECT_EQ(lossy.settled(), (std::vector<std::string>{"I1XXXXXX", "I2XXXXXX", "I3XXXXXX"}));
  EXPECT_EQ(in(s->done).size(), 3u);
}

TEST_F(EtcSettle, AStopRequestEndsTheResendsOfTheClose) {
  etc::Host lossy([](const etc::Request &q, int) {
    etc::Answer a;
    if (q.kind == etc::Kind::close) {
      a.fault = etc::Fault::drop;
      px_engine_stop = 1;  // the operator asks for a stop while the close is out
    }
    return a;
  });
  calls.set_scripts({lossy.script(), lossy.script()});
  ready(2);
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), -1);
  EXPECT_EQ(calls.finish(), "");
  EXPECT_EQ(calls.placed(), 1u);
  EXPECT_TRUE(in(s->done).empty());
  EXPECT_EQ(in(s->ready).size(), 2u);
}

TEST_F(EtcSettle, ADeclinedBatchFilesNothing) {
  etc::Host declining([](const etc::Request &q, int) {
    etc::Answer a;
    if (q.kind == etc::Kind::close) a.reply = etc::close_reply(0, 1, q.bnum, q.count, "BATCH REFUSED", "");
    return a;
  });
  calls.set_scripts({declining.script()});
  ready(2);
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 1);
  EXPECT_EQ(calls.finish(), "");
  EXPECT_TRUE(in(s->done).empty());
  EXPECT_TRUE(in(s->bad).empty());
  EXPECT_EQ(in(s->ready).size(), 2u);
  EXPECT_STREQ(px_textvalue(s), "text {BATCH REFUSED} batidnum {}");
}

// A NAKed record is sent again byte for byte (the host compares), an EOT
// before the batch makes a new call, and the batch still goes on one call.
TEST_F(EtcSettle, NakAndEotAtTheStartOfTheCall) {
  etc::Host picky([](const etc::Request &q, int) {
    etc::Answer a;
    if (q.kind == etc::Kind::record && q.inum == 2) a.fault = etc::Fault::nak;
    return a;
  });
  picky.eot_on_calls({0});
  calls.set_scripts({picky.script(), picky.script()});
  ready(3);
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_EQ(calls.finish(), "");
  EXPECT_EQ(calls.placed(), 2u);
  int twice = 0;
  for (const auto &e : picky.log()) twice += e.request.kind == etc::Kind::record && e.request.inum == 2;
  EXPECT_EQ(twice, 2);
  EXPECT_EQ(picky.settled().size(), 3u);
}

}  // namespace

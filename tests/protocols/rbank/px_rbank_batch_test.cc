// Royal Bank settlement through px_bathan_oldstyle over in-memory lines:
// the details, the two-phase close (service inquiries paged "881" then
// "880", the totals or the mismatch sentinel), the counters after it, and
// a call lost in the middle of a batch.
#include <string>
#include <vector>

#include "px_bathan.h"
#include "px_dll.h"
#include "px_fsm_rbank_fixture.h"
#include "tola_test.h"

namespace {

using tola_test::bytes;

using namespace rbank_test;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_invoices;
namespace rb = sim::rbank;

const char kVisa[] = "4111111111111111";
const char kVisa2[] = "4012888888881881";
const char kMc[] = "5500000000000004";

class Settle : public Rbank {
 protected:
  void SetUp() override {
    Rbank::SetUp();
    if (HasFatalFailure()) return;
    initialised();
    // The card ranges of an earlier download.
    tola_test::queue_put_raw(s->globals, "SERVICES", bytes("2\0" "V \0" "4\0" "5\0" "M \0" "51\0" "56\0"));
    ready("S1", kVisa, 1000);
    ready("S2", kVisa2, 2000);
    ready("S3", kMc, 500);
  }
  void ready(const char *inv, const char *card, int amount) {
    px_xaction_rec x = tola_test::card_xaction(inv, card, amount, PX_CODE_SALE);
    snprintf(x.authcode, sizeof x.authcode, "123456");
    tola_test::queue_put(s->ready, x);
  }
  std::vector<rb::Request> of(const std::shared_ptr<rb::Host> &h, rb::Kind kind) {
    std::vector<rb::Request> out;
    for (const auto &e : h->requests())
      if (e.request.kind == kind) out.push_back(e.request);
    return out;
  }
};

TEST_F(Settle, DetailsThenInquiriesThenTotals) {
  auto host = std::make_shared<rb::Host>();
  calls(host, 1);
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(finish_calls(), "");
  EXPECT_EQ(g.dials, 1);

  const auto got = host->requests();
  std::vector<rb::Kind> kinds;
  for (const auto &e : got) kinds.push_back(e.request.kind);
  EXPECT_EQ(kinds, (std::vector<rb::Kind>{rb::Kind::transaction, rb::Kind::transaction, rb::Kind::transaction,
                                          rb::Kind::inquiry, rb::Kind::inquiry, rb::Kind::totals}));
  // Details numbered 1, 2, 3 in batch 1; the first dial of the call, then
  // the driver's count after each answered exchange.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].request.batch(), 1);
    EXPECT_EQ(got[i].request.trans(), i + 1);
    EXPECT_EQ(got[i].request.message, "02");
  }
  // Paging: the first inquiry starts at service 1 of batch 0; the next
  // carries what the host answered.
  EXPECT_EQ(got[3].request.value('z'), "0100000");
  EXPECT_EQ(got[4].request.value('z'), "0200101");
  // Totals: three sales of 35.00 in all, no returns, no corrections.
  EXPECT_EQ(got[5].request.value('l'), "001001" "0003+000000000000003500" "0000+000000000000000000"
                                       "0000+000000000000000000");
  EXPECT_EQ(host->details_taken(), 3);

  EXPECT_TRUE(queue_invoices(s->ready).empty());
  EXPECT_EQ(queue_invoices(s->done), (std::vector<std::string>{"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"}));
  auto d = queue_get(s->done, "S2");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bnum, 1);
  EXPECT_EQ(d->inum, 2);
  EXPECT_EQ(d->result.rcode, 0);
  EXPECT_STREQ(px_textvalue(s), "text {BATCH CLOSED} batidnum {001}");
  // The batch number went up, the transaction number starts again.
  EXPECT_EQ(stored("BATCHNUM"), bytes("2\0"));
  EXPECT_EQ(stored("TRANSNUM"), bytes("1\0"));
  EXPECT_EQ(host->batch(), 2);
}

TEST_F(Settle, NumbersRunTo999ThenStartAgainAt1) {
  tola_test::queue_put_raw(s->globals, "BATCHNUM", bytes("999\0"));
  tola_test::queue_put_raw(s->globals, "TRANSNUM", bytes("998\0"));
  auto host = std::make_shared<rb::Host>();
  calls(host, 1);
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(finish_calls(), "");
  const auto details = of(host, rb::Kind::transaction);
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0].value('h'), "0019999980");
  EXPECT_EQ(details[1].value('h'), "0019999990");
  EXPECT_EQ(details[2].value('h'), "0019990010");
  EXPECT_EQ(stored("BATCHNUM"), bytes("1\0"));
  EXPECT_EQ(stored("TRANSNUM"), bytes("1\0"));
}

TEST_F(Settle, HostTotalsThatDifferGetTheSentinel) {
  rb::Options o;
  o.skew = 1;  // one cent more on its first service
  auto host = std::make_shared<rb::Host>(o);
  calls(host, 1);
  LogCapture log;
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(finish_calls(), "");
  const auto totals = of(host, rb::Kind::totals);
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].value('l'), "001001" "9999+999999999999999999" "9999+999999999999999999"
                                  "9999+999999999999999999");
  EXPECT_TRUE(log.contains("rbank: the host's service totals differ from the batch's")) << log.dump();
}

TEST_F(Settle, AClosedBatchTheHostDeclinesFilesNothing) {
  rb::Options o;
  o.close_code = "091";
  auto host = std::make_shared<rb::Host>(o);
  calls(host, 1);
  EXPECT_EQ(px_bathan_oldstyle(s), 1);
  EXPECT_EQ(finish_calls(), "");
  EXPECT_EQ(queue_invoices(s->ready).size(), 3u);
  EXPECT_TRUE(queue_invoices(s->done).empty());
  // Each detail the host took is marked sent: the next pass closes again
  // without sending them.
  for (const char *inv : {"S1", "S2", "S3"}) {
    auto x = queue_get(s->ready, inv);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->sent, 1) << inv;
    EXPECT_EQ(x->hasresult, 1) << inv;
  }
  // Whatever its code, the totals' answer advanced the batch number.
  EXPECT_EQ(stored("BATCHNUM"), bytes("2\0"));
  auto second = std::make_shared<rb::Host>();
  calls(second, 1);
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(finish_calls(), "");
  EXPECT_TRUE(of(second, rb::Kind::transaction).empty());
  EXPECT_EQ(of(second, rb::Kind::totals).size(), 1u);
  EXPECT_EQ(queue_invoices(s->done).size(), 3u);
}

TEST_F(Settle, ACallLostInTheMiddleSendsNothingTwice) {
  // The host takes the second detail, then the line drops, three calls in a row.
  auto host = std::make_shared<rb::Host>(rb::Options{}, [](const rb::Request &q, int call) {
    rb::Answer a;
    if (q.trans() == 2 && call < 3) a.fault = rb::Fault::drop;
    return a;
  });
  calls(host, 4);
  EXPECT_EQ(px_bathan_oldstyle(s), -1);  // the batch got no close
  EXPECT_EQ(queue_invoices(s->ready).size(), 3u);
  EXPECT_TRUE(queue_invoices(s->done).empty());
  auto first = queue_get(s->ready, "S1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sent, 1);
  EXPECT_EQ(first->result.rcode, 0);

  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(finish_calls(), "");
  EXPECT_EQ(queue_invoices(s->done).size(), 3u);
  // S1 went out once; S2 on every call with the same numbers; S3 once.
  EXPECT_EQ(host->requests_numbered(1), 1);
  EXPECT_EQ(host->requests_numbered(2), 4);
  EXPECT_EQ(host->requests_numbered(3), 1);
  EXPECT_EQ(host->details_taken(), 3);
  // The close counts all three, so the totals match.
  const auto totals = of(host, rb::Kind::totals);
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].value('l').substr(6, 23), "0003+000000000000003500");
}

}  // namespace

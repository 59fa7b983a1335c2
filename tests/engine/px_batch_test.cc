// Batches: growing lists, sums and counts, batch-control records, totals
// that do not fit.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "px_batch.h"
#include "px_dll.h"
#include "tola.h"
#include "tola_test.h"

namespace {

// Records owned by the test; the batch only points at them.
struct Records {
  // Owning pointers keep each record at one address for the life of the Records object, so the raw
  // px_xaction pointers held by a batch stay valid while the test runs; a vector of plain records
  // could move them as it grows.
  std::vector<std::unique_ptr<px_xaction_rec>> all;
  // Builds a retail record with px_xaction_retail_init and then sets its code, amount and card.
  // The default card is used unless a test needs a number in a particular range.
  px_xaction make(int code, int amount, const char *card = "4111111111111111") {
    all.push_back(std::make_unique<px_xaction_rec>());
    px_xaction x = all.back().get();
    px_xaction_retail_init(x);
    x->subtype.code = code;
    x->amount = amount;
    px_xaction_setcardnum(x, card);
    return x;
  }
};

// Owns one batch for the scope of a test, so px_batch_destroy runs even when an ASSERT returns
// early. The constructor argument becomes the batch number bnum.
struct Batch {
  px_batch b;
  explicit Batch(int n) : b(px_batch_create(n)) {}
  ~Batch() { px_batch_destroy(b); }
};

TEST(PxBatch, ListsGrowPastTheirFirstSize) {
  Records r;
  Batch batch(3);
  px_batch b = batch.b;
  ASSERT_NE(b, nullptr);
  // A new batch starts with room for 512 entries.
  EXPECT_EQ(b->allosize, 512);
  EXPECT_EQ(b->bnum, 3);
  // px_batch_pending returns the pending count after the add, so add i reports i + 1. All 512 adds
  // fit without growing.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(px_batch_pending(b, r.make(PX_CODE_SALE, 1)), i + 1);
  EXPECT_EQ(b->allosize, 512);
  // The 513th add doubles the room to 1024.
  ASSERT_EQ(px_batch_pending(b, r.make(PX_CODE_SALE, 1)), 513);
  EXPECT_EQ(b->allosize, 1024);
  EXPECT_EQ(b->pnum, 513);
  // After growth, the slots past the last entry (indexes 513 to 1023) are null in both the held
  // list and the sent list.
  for (int i = 513; i < 1024; ++i) {
    EXPECT_EQ(b->items[i], nullptr);
    EXPECT_EQ(b->sent[i], nullptr);
  }
  // Moving to the sent list keeps the slot count and lowers the held count.
  ASSERT_EQ(px_batch_mark_sent(b, 0), 1);
  // Marking entry 0 as sent clears its items slot. inum counts the entries still held (513 - 1 =
  // 512), while pnum keeps counting every entry added.
  EXPECT_EQ(b->items[0], nullptr);
  EXPECT_EQ(b->inum, 512);
  EXPECT_EQ(b->pnum, 513);
  // mark_sent returns 0 for an index whose slot is already empty.
  EXPECT_EQ(px_batch_mark_sent(b, 0), 0);  // already moved
}

TEST(PxBatch, SumsAndCountsByClass) {
  Records r;
  Batch batch(1);
  px_batch_pending(batch.b, r.make(PX_CODE_SALE, 1000));
  px_batch_pending(batch.b, r.make(PX_CODE_RETURN, 300));
  px_batch_pending(batch.b, r.make(PX_CODE_VOID, 500));
  // The net subtracts returns from sales and leaves voids out: 1000 - 300 = 700.
  EXPECT_EQ(px_batch_sum_pending(batch.b), 700);
  int sc = -1, rc = -1, vc = -1;
  long long st = -1, rt = -1, vt = -1;
  // Each class (sales, returns, voids) gets its own count and total, so the void's 500 appears
  // only in vt.
  px_batch_analyze_pending(batch.b, &sc, &st, &rc, &rt, &vc, &vt);
  EXPECT_EQ(sc, 1);
  EXPECT_EQ(st, 1000);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(rt, 300);
  EXPECT_EQ(vc, 1);
  EXPECT_EQ(vt, 500);
  // Every out-parameter may be null.
  px_batch_analyze_pending(batch.b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

  px_xaction_rec open{};
  px_xaction_open_init(&open);
  // The open record takes the pending net (700) and a pointer to the batch, and gets its code,
  // format and batch number set. The call returns 1 on success.
  ASSERT_EQ(px_xaction_open_setbatch(&open, batch.b), 1);
  EXPECT_EQ(open.data.open.amount, 700);
  EXPECT_EQ(open.data.open.vbatch, batch.b);
  // With card entries pending, oldformat is set to card; the empty-batch test at the end shows it
  // left at 0.
  EXPECT_EQ(open.subtype.oldformat, PX_FORMAT_CARD);
  EXPECT_EQ(open.subtype.code, PX_CODE_OPEN);
  EXPECT_EQ(open.subtype.format, PX_FORMAT_OPEN);
  EXPECT_EQ(open.bnum, 1);
  px_xaction_rec param{};
  px_xaction_oparam_init(&param);
  // The parameter record takes the same net of 700, with ptype 5 and the parameter format.
  ASSERT_EQ(px_xaction_oparam_setbatch(&param, batch.b), 1);
  EXPECT_EQ(param.data.oparam.amount, 700);
  EXPECT_EQ(param.subtype.ptype, 5);
  EXPECT_EQ(param.subtype.format, PX_FORMAT_PARAM);
}

TEST(PxBatch, CloseTotalsTheSentList) {
  Records r;
  Batch batch(7);
  for (auto [code, amount] : {std::pair{PX_CODE_SALE, 1000}, {PX_CODE_RETURN, 300}, {PX_CODE_VOID, 500}})
    px_batch_pending(batch.b, r.make(code, amount));
  for (int i = 0; i < 3; ++i) px_batch_mark_sent(batch.b, i);
  px_xaction_rec close{};
  px_xaction_close_init(&close);
  // close_init already fixes pflag 42 and ptype 2 before any batch is applied.
  EXPECT_EQ(close.subtype.pflag, 42);
  EXPECT_EQ(close.subtype.ptype, 2);
  // The session may be null; the close then holds no service totals (servicetotalcount 0).
  ASSERT_EQ(px_xaction_close_setbatch(nullptr, &close, batch.b), 1);
  // Close totals come from the sent list, which is why all three entries were marked sent. The net
  // is again 1000 - 300 = 700.
  EXPECT_EQ(close.amount, 700);
  EXPECT_EQ(close.data.close.inumsale, 1);
  EXPECT_EQ(close.data.close.amountsale, 1000);
  EXPECT_EQ(close.data.close.inumreturn, 1);
  EXPECT_EQ(close.data.close.amountreturn, 300);
  EXPECT_EQ(close.data.close.servicetotalcount, 0);
  EXPECT_EQ(close.data.close.bnum, 7);
  // The close data counts the three details, while the record's own inum is one past them.
  EXPECT_EQ(close.data.close.inum, 3);
  EXPECT_EQ(close.bnum, 7);
  EXPECT_EQ(close.inum, 4);  // the close follows the last detail
  EXPECT_EQ(close.subtype.oldformat, PX_FORMAT_CARD);
}

TEST(PxBatch, TotalsThatDoNotFitFailInsteadOfWrapping) {
  Records r;
  Batch batch(1);
  // The largest eight-digit amount. Thirty of them make 2,999,999,970, which is above INT_MAX
  // (2,147,483,647) but fits in long long.
  const int kMax = 99999999;
  for (int i = 0; i < 30; ++i) px_batch_pending(batch.b, r.make(PX_CODE_SALE, kMax));
  EXPECT_EQ(px_batch_sum_pending(batch.b), 30LL * kMax);  // above INT_MAX, exact
  long long st = 0;
  px_batch_analyze_pending(batch.b, nullptr, &st, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(st, 30LL * kMax);

  tola_test::LogCapture log;
  px_xaction_rec open{};
  px_xaction_open_init(&open);
  // The open record refuses a total this large: setbatch returns 0 and logs "does not fit".
  EXPECT_EQ(px_xaction_open_setbatch(&open, batch.b), 0);
  EXPECT_TRUE(log.contains("does not fit")) << log.dump();
  px_xaction_rec param{};
  EXPECT_EQ(px_xaction_oparam_setbatch(&param, batch.b), 0);

  // Once all 30 entries are in the sent list, the close sees the same oversized sale total and
  // fails too.
  for (int i = 0; i < 30; ++i) px_batch_mark_sent(batch.b, i);
  px_xaction_rec close{};
  px_xaction_close_init(&close);
  EXPECT_EQ(px_xaction_close_setbatch(nullptr, &close, batch.b), 0);

  // Returns bring the net back into range, but the sale total still does not fit.
  Batch mixed(2);
  // px_batch_sent adds straight to the sent list. Alternating codes gives 15 sales and 15 returns;
  // each total is 1,499,999,985, which is under INT_MAX, and the net is 0.
  for (int i = 0; i < 30; ++i) px_batch_sent(mixed.b, r.make(i % 2 ? PX_CODE_RETURN : PX_CODE_SALE, kMax));
  px_xaction_rec close2{};
  px_xaction_close_init(&close2);
  EXPECT_EQ(px_xaction_close_setbatch(nullptr, &close2, mixed.b), 1);  // 15 each: both totals fit
  EXPECT_EQ(close2.amount, 0);
  Batch lopsided(3);
  // The 25 sales total 2,499,999,975, which is above INT_MAX. The close fails even though the net
  // after 20 returns, 499,999,995, would fit.
  for (int i = 0; i < 25; ++i) px_batch_sent(lopsided.b, r.make(PX_CODE_SALE, kMax));
  for (int i = 0; i < 20; ++i) px_batch_sent(lopsided.b, r.make(PX_CODE_RETURN, kMax));
  px_xaction_rec close3{};
  px_xaction_close_init(&close3);
  EXPECT_EQ(px_xaction_close_setbatch(nullptr, &close3, lopsided.b), 0);
}

TEST(PxBatch, RoyalBankCloseWithoutCardRangesLeavesRecordsOut) {
  tola_test::ConfigDir cfg;
  cfg.write();
  auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
  ASSERT_NE(s, nullptr);
  s->upload.findrange = px_rbank_dll_findrange;  // Royal Bank keeps card ranges
  Records r;
  Batch batch(1);
  // With no card ranges loaded in the session, this card's prefix matches no service range.
  px_batch_sent(batch.b, r.make(PX_CODE_SALE, 1000, "4512345678901234"));
  px_xaction_rec close{};
  px_xaction_close_init(&close);
  tola_test::LogCapture log;
  ASSERT_EQ(px_xaction_close_setbatch(s, &close, batch.b), 1);
  // A detail with no service range is left out of every total: the amount and sale count stay 0,
  // yet setbatch still returns 1.
  EXPECT_EQ(close.amount, 0);
  EXPECT_EQ(close.data.close.inumsale, 0);
  // The log shows only the first five card digits followed by dots; the full number never appears.
  EXPECT_TRUE(log.contains("service range not found (45123...)")) << log.dump();
  EXPECT_FALSE(log.contains("4512345678901234"));
  px_done(s);
}

TEST(PxBatch, RoyalBankCloseTotalsTenServiceTypes) {
  tola_test::ConfigDir cfg;
  cfg.write();
  auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
  ASSERT_NE(s, nullptr);
  s->upload.findrange = px_rbank_dll_findrange;  // Royal Bank keeps card ranges
  // Eleven service types: type Ti for card numbers beginning 40+i.
  s->dll.ranges.valid = 1;
  s->dll.ranges.numranges = 11;
  for (int i = 0; i < 11; ++i) {
    _px_dll_range &r = s->dll.ranges.s[i];
    // Entry i gets the type "T" plus the letter 'A' + i, with prefixes 40 + i to 41 + i. For
    // example, entry 0 is TA covering 40 to 41.
    snprintf(r.servicetype, sizeof r.servicetype, "T%c", 'A' + i);
    snprintf(r.prefixlow, sizeof r.prefixlow, "%d", 40 + i);
    snprintf(r.prefixhigh, sizeof r.prefixhigh, "%d", 41 + i);
  }
  // Card i begins with the two digits 40 + i, so it falls in range i.
  auto card = [](int i) { return std::to_string(40 + i) + "12345678901234"; };
  Records r;
  Batch batch(4);
  // Sale i is 100 * (i + 1): 100 for TA up to 1100 for TK.
  for (int i = 0; i < 11; ++i) px_batch_sent(batch.b, r.make(PX_CODE_SALE, 100 * (i + 1), card(i).c_str()));
  px_batch_sent(batch.b, r.make(PX_CODE_VOID, 500, card(0).c_str()));
  px_batch_sent(batch.b, r.make(PX_CODE_RETURN, 30, card(1).c_str()));
  px_xaction_rec close{};
  px_xaction_close_init(&close);
  tola_test::LogCapture log;
  ASSERT_EQ(px_xaction_close_setbatch(s, &close, batch.b), 1);
  const closebat &c = close.data.close;
  // The close holds at most ten service totals; the eleventh type, TK, is dropped and a line is
  // logged.
  ASSERT_EQ(c.servicetotalcount, 10);
  EXPECT_TRUE(log.contains("too many service types.")) << log.dump();
  EXPECT_EQ(c.inumsale, 10);  // the eleventh type is left out of every total
  // The sales of the ten kept types sum to 100 * (1 + ... + 10) = 5500, without TK's 1100. The net
  // then subtracts the 30 return, and the TA void changes neither figure.
  EXPECT_EQ(c.amountsale, 100 * 55);
  EXPECT_EQ(close.amount, 100 * 55 - 30);
  EXPECT_STREQ(c.servicetotal[0].servicetype, "TA");
  EXPECT_EQ(c.servicetotal[0].salenum, 1);
  EXPECT_EQ(c.servicetotal[0].saletotal, 100);
  EXPECT_EQ(c.servicetotal[0].correctionnum, 1);
  // A void counts as a correction on its type's row, with a negative total.
  EXPECT_EQ(c.servicetotal[0].correctiontotal, -500);
  EXPECT_EQ(c.servicetotal[1].returnnum, 1);
  EXPECT_EQ(c.servicetotal[1].returntotal, 30);
  EXPECT_STREQ(c.servicetotal[9].servicetype, "TJ");
  // The last kept row is TJ, with its 1000 sale.
  EXPECT_EQ(c.servicetotal[9].saletotal, 1000);
  px_done(s);
}

TEST(PxBatch, EmptyBatchControlRecords) {
  Batch batch(1);
  px_xaction_rec open{};
  px_xaction_open_init(&open);
  // An empty batch still yields an open record, with amount 0.
  EXPECT_EQ(px_xaction_open_setbatch(&open, batch.b), 1);
  EXPECT_EQ(open.data.open.amount, 0);
  EXPECT_EQ(open.subtype.oldformat, 0);
}

}  // namespace

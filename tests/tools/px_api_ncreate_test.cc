// px_create and px_create_pairs: px_new and one px_add per pair, stopping at
// the first refusal, nothing undone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "px_api_ncreate.h"
#include "px_cli_fixture.h"

namespace {

using px_cli_test::ToolTest;

// The stored record of an invoice in new.
px_xaction_rec stored(px_session s, const char *invoice) {
  // The record is zeroed first, so an invoice missing from new reads back as amount 0 and an empty
  // card number.
  px_xaction_rec x;
  memset(&x, 0, sizeof x);
  px_queue_item qi = px_queue_find_item(s->new_, invoice);
  if (!qi) return x;
  // The bytes are copied into a local string so they can be unpacked after the queue item is
  // closed.
  std::string bytes(qi->buf, static_cast<size_t>(qi->size));
  px_queue_item_close(s->new_, qi);
  px_xaction_unpack(bytes.data(), &x, static_cast<int>(bytes.size()));
  return x;
}

TEST_F(ToolTest, CreateWithFields) {
  EXPECT_EQ(px_create(vsess, "N1", PX_ARG_AMOUNT, "12.50", PX_ARG_CARDNUM, px_cli_test::kCard, PX_ARG_EXPDATE,
                      "1299", PX_ARG_END),
            0);
  px_xaction_rec x = stored(sess, "N1");
  // "12.50" is stored as 1250, the amount in hundredths.
  EXPECT_EQ(x.amount, 1250);
  EXPECT_STREQ(x.acc.card.num, px_cli_test::kCard);
  EXPECT_EQ(state("N1"), PX_STATE_NEW);
}

TEST_F(ToolTest, CreateEndRightAfterTheInvoiceIsPxNew) {
  EXPECT_EQ(px_create(vsess, "N2", PX_ARG_END), 0);
  EXPECT_EQ(state("N2"), PX_STATE_NEW);
  // With only PX_ARG_END after it, px_create returns the same code as px_new, and both refuse the
  // invoice a second time.
  EXPECT_EQ(px_create(vsess, "N2", PX_ARG_END), px_new(vsess, "N2"));
  EXPECT_STREQ(px_textvalue(vsess), "text {invoice already in use}");
}

// The amount is added (250), then the bad expiry date stops the call with 128; the card number is
// never added, and the invoice stays in new with its amount.
TEST_F(ToolTest, CreateStopsAtTheFirstRefusal) {
  EXPECT_EQ(px_create(vsess, "N3", PX_ARG_AMOUNT, "2.50", PX_ARG_EXPDATE, "bogus", PX_ARG_CARDNUM,
                      px_cli_test::kCard, PX_ARG_END),
            128);
  EXPECT_STREQ(px_textvalue(vsess), "text {could not set exp date}");
  px_xaction_rec x = stored(sess, "N3");
  EXPECT_EQ(x.amount, 250);
  EXPECT_STREQ(x.acc.card.num, "");  // never added
  EXPECT_EQ(state("N3"), PX_STATE_NEW);
}

TEST_F(ToolTest, CreateOfADuplicateAddsNothing) {
  ASSERT_EQ(px_create(vsess, "N4", PX_ARG_AMOUNT, "1.00", PX_ARG_END), 0);
  // A duplicate invoice is refused with -3 before any pair is added, so the amount stays 100, not
  // 999; a null session gives -7.
  EXPECT_EQ(px_create(vsess, "N4", PX_ARG_AMOUNT, "9.99", PX_ARG_END), -3);
  EXPECT_EQ(stored(sess, "N4").amount, 100);
  EXPECT_EQ(px_create(nullptr, "N5", PX_ARG_END), -7);
}

TEST_F(ToolTest, CreatePairsStopsAtCountOrEnd) {
  // N6 stops at the END pair despite a count of 3, so the bad tax is never reached; a count of 0
  // adds nothing, and a count of 1 reaches the bad tax and returns 128.
  const px_create_pair pairs[] = {{PX_ARG_AMOUNT, "3.00"}, {PX_ARG_END, nullptr}, {PX_ARG_TAX, "bogus"}};
  EXPECT_EQ(px_create_pairs(vsess, "N6", pairs, 3), 0);
  EXPECT_EQ(stored(sess, "N6").amount, 300);
  EXPECT_EQ(px_create_pairs(vsess, "N7", pairs + 2, 0), 0);
  EXPECT_EQ(px_create_pairs(vsess, "N8", pairs + 2, 1), 128);
  EXPECT_STREQ(px_textvalue(vsess), "text {could not set tax}");
}

}  // namespace

// px_status, px_lookup and px_count: search order, the exact pairs and their
// order, address-verification and CVV2 words, listings and counts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "px_api_fixture.h"
#include "tola_env.h"
#include "wbz_util.h"

namespace {

using px_api_test::ApiTest;
using px_api_test::card;
using px_api_test::kAllStates;
using px_api_test::queue_name;

class StatusTest : public ApiTest {};

std::string ctime_of(time_t t) { return wbz_util_ctimestr(&t); }

TEST_F(StatusTest, UnknownInvoice) {
  const struct {
    const char *invoice;
    const char *text;
  } cases[] = {
      {"abcdefghijkl", "invoice {abcdefgh} status {none}"},
      {"short", "invoice {short} status {none}"},
      {"", "invoice {} status {none}"},
      {"a}b{c\nd", "invoice {a\\x7db\\x7bc\\x0ad} status {none}"},  // escaped: cannot break the pairs
      {"\x1b[2J\xc2\x9b" "1m", "invoice {\\x1b[2J\\xc2\\x9b1m} status {none}"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(px_status(vsess, c.invoice), 0);
    EXPECT_EQ(text(), c.text);
  }
}

TEST_F(StatusTest, NewRecordOfTwelveFifty) {
  ASSERT_EQ(px_new(vsess, "inv-1250"), 0);
  ASSERT_EQ(px_add(vsess, "inv-1250", PX_ARG_AMOUNT, "12.50"), 0);
  px_xaction_rec x = record(1, "inv-1250");
  EXPECT_EQ(px_status(vsess, "inv-1250"), 1);
  EXPECT_EQ(text(), "status {new} invoice {INV1250X} amount {12.50} newtime {" + ctime_of(x.time.creat) + "}");
}

TEST_F(StatusTest, StateWordsAndSearchOrder) {
  int n = 0;
  for (int bit : kAllStates) {
    std::string inv = "S" + std::to_string(++n);
    px_xaction_rec x = card(inv.c_str(), 100);
    file(bit, x);
    EXPECT_EQ(px_status(vsess, inv.c_str()), bit);
    EXPECT_EQ(text(), std::string("status {") + queue_name(bit) + "} invoice {" + x.data.retail.invoice +
                          "} amount {1.00}");
  }
  // In two queues: the first of bad, done, ready, denied, review, auth,
  // unauth, new wins.
  const int order[] = {128, 8, 4, 32, 64, 2, 16, 1};
  for (int i = 0; i < 7; ++i) {
    std::string inv = "D" + std::to_string(i);
    file(order[i + 1], card(inv.c_str()));
    file(order[i], card(inv.c_str()));
    EXPECT_EQ(px_status(vsess, inv.c_str()), order[i]);
  }
}

// A move to a later state made while the search passes between the two
// queues: put into review just after review was looked at, then deleted
// from unauth before unauth is.  The transaction is found, never "none".
std::function<void()> g_move;
int g_looks = 0;
void move_on_fifth_look(const char *point) {
  if (std::string_view(point) != "search:looked" || ++g_looks != 5 || !g_move) return;
  auto move = std::move(g_move);
  g_move = nullptr;
  move();
}

TEST_F(StatusTest, AMoveBetweenTwoLooksIsStillFound) {
  file(PX_STATE_UNAUTH, card("MOVING", 700));
  bool moved = false;
  g_move = [&] {
    file(PX_STATE_REVIEW, card("MOVING", 700));
    px_queue q = queue(PX_STATE_UNAUTH);
    px_queue_item qi = px_queue_find_item(q, "MOVING");
    ASSERT_NE(qi, nullptr);
    ASSERT_EQ(px_queue_item_delete(q, qi), 0);
    moved = true;
  };
  // bad, done, ready, denied, review: the fifth look.
  g_looks = 0;
  tola_test::on_fault(move_on_fifth_look);
  const int state = px_status(vsess, "MOVING");
  tola_test::on_fault(nullptr);
  g_move = nullptr;
  ASSERT_TRUE(moved);
  EXPECT_EQ(state, PX_STATE_REVIEW);
  EXPECT_EQ(text().rfind("status {review} invoice {MOVINGXX}", 0), 0u) << text();
}

// Moves out of new made after the n-th look of the search: into bad after
// the first look, into unauth after the seventh, the last before new's.
// Each slips past the first way and is found on the way back, at its end
// and at its start.
int g_move_at = 0;
void move_on_nth_look(const char *point) {
  if (std::string_view(point) != "search:looked" || ++g_looks != g_move_at || !g_move) return;
  auto move = std::move(g_move);
  g_move = nullptr;
  move();
}

TEST_F(StatusTest, AMoveOutOfNewIsFoundOnTheWayBack) {
  const struct {
    int look;
    int target;
  } cases[] = {{1, PX_STATE_BAD}, {7, PX_STATE_UNAUTH}};
  int n = 0;
  for (const auto &c : cases) {
    const std::string inv = "WAYBACK" + std::to_string(++n);
    SCOPED_TRACE(inv);
    file(PX_STATE_NEW, card(inv.c_str(), 700));
    bool moved = false;
    g_move = [&] {
      file(c.target, card(inv.c_str(), 700));
      px_queue q = queue(PX_STATE_NEW);
      px_queue_item qi = px_queue_find_item(q, inv.c_str());
      ASSERT_NE(qi, nullptr);
      ASSERT_EQ(px_queue_item_delete(q, qi), 0);
      moved = true;
    };
    g_looks = 0;
    g_move_at = c.look;
    tola_test::on_fault(move_on_nth_look);
    const int state = px_status(vsess, inv.c_str());
    tola_test::on_fault(nullptr);
    g_move = nullptr;
    ASSERT_TRUE(moved);
    EXPECT_EQ(state, c.target);
    EXPECT_EQ(text().rfind(std::string("status {") + queue_name(c.target) + "}", 0), 0u) << text();
  }
}

TEST_F(StatusTest, AmountByPendingOperation) {
  const struct {
    int code;
    const char *amount;
  } cases[] = {{PX_CODE_RETURN, "-12.50"}, {PX_CODE_VOID, "0.00"}, {PX_CODE_REVERSE, "0.00"},
               {PX_CODE_SALE, "12.50"},    {PX_CODE_AUTH, "12.50"}};
  int n = 0;
  for (const auto &c : cases) {
    std::string inv = "M" + std::to_string(++n);
    px_xaction_rec x = card(inv.c_str());
    x.subtype.code = c.code;
    file(4, x);
    EXPECT_EQ(px_status(vsess, inv.c_str()), 4);
    EXPECT_EQ(text(), "status {ready} invoice {" + std::string(x.data.retail.invoice) + "} amount {" + c.amount + "}");
  }
}

// Every optional pair, in its order.
TEST_F(StatusTest, EveryPairInOrder) {
  px_xaction_rec x = card("all", 99999999);
  x.tax = 105;
  x.rtype = 2;
  x.entrysource = 1;
  x.time.creat = 1000000000;
  x.time.auth = 1000000100;
  x.time.ready = 1000000200;
  x.time.done = 1000000300;
  px_xaction_retail_setcomment(&x, "gift");
  px_xaction_retail_setacode(&x, "OK1234");
  px_xaction_setaccname(&x, "J Smith");
  px_xaction_setproduct(&x, "Tea");
  px_xaction_retail_setzip(&x, "12345");
  px_xaction_setcvv2(&x, "123");
  px_result_rec r;
  memset(&r, 0, sizeof r);
  r.data.retail.avs_code = 'Y';
  r.cvv2.code = 'M';
  wbz::copy(r.text, "APPROVED 123");
  wbz::copy(r.rcodeiso, "00");
  px_xaction_retail_ready2done(&x, &r);
  file(8, x);
  EXPECT_EQ(px_status(vsess, "all"), 8);
  EXPECT_EQ(text(), "status {done} invoice {ALLXXXXX} amount {999999.99} tax {1.05} type {phone} entrysource {merchant}"
                    " newtime {" + ctime_of(1000000000) + "} authtime {" + ctime_of(1000000100) +
                        "} readytime {" + ctime_of(1000000200) + "} donetime {" + ctime_of(1000000300) +
                        "} comment {GIFT} acode {OK1234} accountname {J Smith} product {Tea}"
                        " avs {ok} avs_addr {ok} avs_zip {partial} cvv2 {ok}"
                        " result_text {APPROVED 123} result_iso {00}");
}

TEST_F(StatusTest, TypesAndEntrySources) {
  const char *words[] = {"", "mail", "phone", "recurring", "installment", "unknown", "retail", "test", ""};
  for (int rtype = 0; rtype <= 8; ++rtype) {
    px_xaction_rec x = card("rt", 100);
    x.rtype = rtype;
    x.entrysource = rtype % 3;  // 0, 1, 2
    file(2, x);
    px_status(vsess, "rt");
    std::string expect = "status {auth} invoice {RTXXXXXX} amount {1.00}";
    if (*words[rtype]) expect += std::string(" type {") + words[rtype] + "}";
    if (x.entrysource == 1) expect += " entrysource {merchant}";
    if (x.entrysource == 2) expect += " entrysource {customer}";
    EXPECT_EQ(text(), expect) << rtype;
  }
}

TEST_F(StatusTest, CommentOnlyOnCardRecords) {
  px_xaction_rec x = card("chk", 100);
  px_xaction_retail_setcomment(&x, "note");
  x.subtype.format = PX_FORMAT_CHECK;  // stored, but not a card record's
  file(2, x);
  px_status(vsess, "chk");
  EXPECT_EQ(text(), "status {auth} invoice {CHKXXXXX} amount {1.00}");
}

struct ResultCase {
  char avs;      // 0: no address verification asked
  int cvv2;      // CVV2 status
  char cvv2code;
  const char *pairs;
};

TEST_F(StatusTest, AddressVerificationAndCvv2Words) {
  const ResultCase cases[] = {
      {'5', 0, 0, " avs {invalid response from processor}"},
      {'9', 0, 0, " avs {invalid data}"},
      {'A', 0, 0, " avs {fail} avs_addr {ok} avs_zip {fail}"},
      {'E', 0, 0, " avs {transaction ineligible}"},
      {'G', 0, 0, " avs {record not found}"},
      {'N', 0, 0, " avs {fail} avs_addr {fail} avs_zip {fail}"},
      {'R', 0, 0, " avs {reenter}"},
      {'S', 0, 0, " avs {unsupported}"},
      {'U', 0, 0, " avs {unavailable}"},
      {'W', 0, 0, " avs {fail} avs_addr {fail} avs_zip {ok}"},
      {'X', 0, 0, " avs {ok} avs_addr {ok} avs_zip {ok}"},
      {'Y', 0, 0, " avs {ok} avs_addr {ok} avs_zip {partial}"},
      {'Z', 0, 0, " avs {fail} avs_addr {fail} avs_zip {partial}"},
      {'Q', 0, 0, " avs {unknown status}"},
      {0, 2, 'M', " cvv2 {ok}"},
      {0, 2, 'N', " cvv2 {fail}"},
      {0, 1, 'P', " cvv2 {not processed}"},
      {0, 3, 'S', " cvv2 {should be on card}"},
      {0, 4, 'U', " cvv2 {unavailable}"},
      {0, 2, 'x', " cvv2 {unknown status}"},
      {0, 2, 0, " cvv2 {unknown status}"},
      {0, 0, 'M', ""},
      {'Y', 2, 'N', " avs {ok} avs_addr {ok} avs_zip {partial} cvv2 {fail}"},
  };
  for (const ResultCase &c : cases) {
    px_xaction_rec x = card("res", 100);
    px_result_rec r;
    memset(&r, 0, sizeof r);
    r.data.retail.avs_code = c.avs;
    r.cvv2.code = c.cvv2code;
    px_xaction_retail_ready2done(&x, &r);
    x.data.retail.avsflag = c.avs != 0;
    x.cvv2.status = c.cvv2;
    file(32, x);
    EXPECT_EQ(px_status(vsess, "res"), 32);
    EXPECT_EQ(text(), std::string("status {denied} invoice {RESXXXXX} amount {1.00}") + c.pairs + " result_text {}")
        << c.avs << c.cvv2code;
  }
}

// The largest card record with a result is bigger than the 2048 bytes that
// status reads were once limited to.
TEST_F(StatusTest, FullCardRecordWithResult) {
  px_xaction_rec x = card("full", 12345);
  std::string t80(80, '7'), t100(100, 'c'), t256(256, 'r');
  px_xaction_setcardnum(&x, "4111111111111111111");
  px_xaction_setedate(&x, "1299");
  wbz::copy(x.track1, t80);
  wbz::copy(x.track2, t80);
  px_xaction_setaccname(&x, std::string(22, 'n').c_str());
  px_xaction_setproduct(&x, std::string(40, 'p').c_str());
  px_xaction_setpurchaseorder(&x, std::string(25, 'o').c_str());
  px_xaction_setsetmerchant(&x, std::string(25, 'm').c_str());
  px_xaction_setsetcardholder(&x, std::string(25, 'h').c_str());
  px_xaction_retail_setcomment(&x, std::string(25, 'C').c_str());
  px_xaction_retail_setacode(&x, "ABCDEFGH");
  px_xaction_retail_setaddr(&x, "12345678901234567890");
  px_xaction_retail_setzip(&x, "123456789");
  px_xaction_setcvv2(&x, "1234");
  for (auto *c : {&x.cookie1, &x.cookie2, &x.cookie3}) wbz::copy(*c, t100);
  px_result_rec r;
  memset(&r, 0, sizeof r);
  wbz::copy(r.text, t256);
  wbz::copy(r.rcodeiso, "05");
  wbz::copy(r.authcode, "ABCDEFGH");
  wbz::copy(r.retref, "123456789012");
  wbz::copy(r.datestamp, "000327142205");
  wbz::copy(r.data.retail.transid, "123456789012345");
  for (auto *c : {&r.cookie1, &r.cookie2, &r.cookie3}) wbz::copy(*c, t100);
  r.data.retail.avs_code = 'N';
  r.cvv2.code = 'S';
  px_xaction_retail_ready2done(&x, &r);
  x.time.creat = 1;
  file(128, x);
  ASSERT_GT(stored(128, "full").size(), 2048u);
  EXPECT_EQ(px_status(vsess, "full"), 128);
  EXPECT_EQ(text(), "status {bad} invoice {FULLXXXX} amount {123.45} newtime {" + ctime_of(1) + "} comment {" +
                        std::string(25, 'C') + "} acode {ABCDEFGH} accountname {" + std::string(22, 'n') +
                        "} product {" + std::string(40, 'p') +
                        "} avs {fail} avs_addr {fail} avs_zip {fail} cvv2 {should be on card} result_text {" + t256 +
                        "} result_iso {05}");
}

// The log names its file and why, once: every read meets it again.
TEST_F(StatusTest, UnreadableItemShowsOnlyItsState) {
  file_raw(64, "broken", "TOLADB");
  px_queue_item qi = px_queue_find_item(queue(64), "broken");
  ASSERT_NE(qi, nullptr);
  const std::string file = qi->fname;
  px_queue_item_close(queue(64), qi);
  tola_test::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(px_status(vsess, "broken"), 64);
    EXPECT_EQ(text(), "status {review} invoice {BROKENXX} text {unable to read transaction}");
  }
  EXPECT_EQ(log.count("NonFatal error: px_keydb_unpack: '" + file + "': not a TOLA DB stream.\n"), 1) << log.dump();
  EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

// A damaged or foreign record whose texts carry braces or control bytes
// (px_add refuses them in new input) shows them escaped (braces as \x7b,
// \x7d), so that no stored text can end or open a pair.  One whose invoice is not its
// item's key is damaged: nothing of it is shown; the key of an unreadable one
// is shown with the one escape (braces as \x7b, \x7d).
TEST_F(StatusTest, StoredBracesAndControlBytesCannotBreakThePairs) {
  px_xaction_rec x = card("strange");
  strcpy(x.data.retail.comment, "a}b{c");
  strcpy(x.authcode, "1\n2");
  strcpy(x.acc.check.accname, "Jo{e");
  strcpy(x.acc.check.product, "w}x");
  x.hasresult = 1;
  strcpy(x.result.text, "OK} forged {1");
  strcpy(x.result.rcodeiso, "0\x7f");
  x.time.creat = 0;
  char buf[10240];
  int len = px_xaction_pack(buf, &x, sizeof buf);
  ASSERT_GT(len, 0);
  ASSERT_GE(px_queue_put(queue(2), buf, len, "STRANGEX"), 1);
  EXPECT_EQ(px_status(vsess, "strange"), 2);
  EXPECT_EQ(text(), "status {auth} invoice {STRANGEX} amount {" + std::string("12.50") +
                        "} comment {a\\x7db\\x7bc} acode {1\\x0a2} accountname {Jo\\x7be} product {w\\x7dx} "
                        "result_text {OK\\x7d forged \\x7b1} result_iso {0\\x7f}");
  EXPECT_EQ(px_lookup(vsess, 2, 1), 0);
  EXPECT_EQ(text(), "STRANGEX");
  strcpy(x.data.retail.invoice, "IN{V}\x01X");
  len = px_xaction_pack(buf, &x, sizeof buf);
  ASSERT_GT(len, 0);
  ASSERT_GE(px_queue_put(queue(2), buf, len, "INVXXXXX"), 1);
  EXPECT_EQ(px_status(vsess, "inv"), 2);
  EXPECT_EQ(text(), "status {auth} invoice {INVXXXXX} text {unable to read transaction}");
  EXPECT_EQ(px_lookup(vsess, 2, 2), PX_DATA_PROBLEM);
  EXPECT_EQ(text(), "text {unable to read transaction}");
  // An unreadable record under a strange key shows its key the same way.
  ASSERT_GE(px_queue_put(queue(8), "x", 1, "JU{NK}"), 1);
  EXPECT_EQ(px_lookup(vsess, 8, 1), 0);
  EXPECT_EQ(text(), "JU\\x7bNK\\x7d");
}

// A stored text is masked as it is, before its controls are escaped: a
// card number with control bytes inside shows six and four of it; C1
// controls and bytes that are no part of valid UTF-8 show escaped too.
TEST_F(StatusTest, StoredCardNumbersAreMaskedBeforeControlsAreEscaped) {
  px_xaction_rec x = card("cardtext");
  strcpy(x.data.retail.comment, "a\xc2\x9b" "b\x9b" "c\xff");
  x.hasresult = 1;
  strcpy(x.result.text, "PAN 4111\x01" "1111\x02" "1111\n1111 ok");
  x.time.creat = 0;
  char buf[10240];
  int len = px_xaction_pack(buf, &x, sizeof buf);
  ASSERT_GT(len, 0);
  ASSERT_GE(px_queue_put(queue(2), buf, len, "CARDTEXT"), 1);
  EXPECT_EQ(px_status(vsess, "cardtext"), 2);
  EXPECT_EQ(text(), "status {auth} invoice {CARDTEXT} amount {12.50} comment {a\\xc2\\x9bb\\x9bc\\xff} "
                    "result_text {PAN 4111\\x0111**\\x02****\\x0a1111 ok}");
}

class LookupTest : public ApiTest {};

TEST_F(LookupTest, Errors) {
  const struct {
    int type, item;
    const char *text;
  } cases[] = {
      {1, 0, "Error: item number must be at least 1"},
      {3, 0, "Error: item number must be at least 1"},  // the item number is tested first
      {1, -5, "Error: item number must be at least 1"},
      {3, 1, "Error: invalid type"},
      {0, 1, "Error: invalid type"},
      {255, 1, "Error: invalid type"},
      {256, 1, "Error: invalid type"},
      {-1, 1, "Error: invalid type"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(px_lookup(vsess, c.type, c.item), -2) << c.type << " " << c.item;
    EXPECT_EQ(text(), c.text);
  }
}

TEST_F(LookupTest, ItemsInFilingOrderThenNone) {
  for (int bit : kAllStates) {
    EXPECT_EQ(px_lookup(vsess, bit, 1), 0);
    EXPECT_EQ(text(), "NONE");
  }
  for (const char *inv : {"first", "second", "third"}) file(16, card(inv));
  const char *expect[] = {"FIRSTXXX", "SECONDXX", "THIRDXXX", "NONE", "NONE"};
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(px_lookup(vsess, 16, i), 0);
    EXPECT_EQ(text(), expect[i - 1]) << i;
  }
  // A listing after a delete skips the gap.
  ASSERT_EQ(px_queue_item_delete(queue(16), px_queue_find_item(queue(16), "second")), 0);
  EXPECT_EQ(px_lookup(vsess, 16, 2), 0);
  EXPECT_EQ(text(), "THIRDXXX");
}

TEST_F(LookupTest, UnreadableItemShowsItsKey) {
  file_raw(8, "junk", "x");
  EXPECT_EQ(px_lookup(vsess, 8, 1), 0);
  EXPECT_EQ(text(), "JUNKXXXX");
}

// An item that cannot be loaded keeps the place that px_count gives it:
// its lookup says so, and the ones after it give the items after it.
TEST_F(LookupTest, UnloadableItemHoldsItsPlace) {
  for (const char *inv : {"first", "second", "third"}) file(16, card(inv));
  px_queue_item qi = px_queue_find_item(queue(16), "second");
  ASSERT_NE(qi, nullptr);
  const std::string path = qi->fname;
  px_queue_item_close(queue(16), qi);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_EQ(px_count(vsess, 16), 3);
  const struct {
    int rc;
    const char *text;
  } want[] = {{0, "FIRSTXXX"}, {PX_DATA_PROBLEM, "text {unable to read transaction}"}, {0, "THIRDXXX"}, {0, "NONE"}};
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(px_lookup(vsess, 16, i), want[i - 1].rc) << i;
    EXPECT_EQ(text(), want[i - 1].text) << i;
  }
}

class CountTest : public ApiTest {};

TEST_F(CountTest, Masks) {
  EXPECT_EQ(px_count(vsess, 255), 0);
  EXPECT_EQ(text(), "new {0} authorized {0} ready {0} done {0} unauthorized {0} denied {0} review {0} bad {0} ");
  EXPECT_EQ(px_count(vsess, 256), 0);
  EXPECT_EQ(text(), "");
  file(1, card("n1"));
  file(1, card("n2"));
  file(128, card("b1"));
  file(16, card("u1"));
  EXPECT_EQ(px_count(vsess, 1 | 128 | 512), 3);
  EXPECT_EQ(text(), "new {2} bad {1} ");
  EXPECT_EQ(px_count(vsess, 255), 4);
  EXPECT_EQ(text(), "new {2} authorized {0} ready {0} done {0} unauthorized {1} denied {0} review {0} bad {1} ");
}

}  // namespace

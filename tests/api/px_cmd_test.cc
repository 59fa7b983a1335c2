// Processor commands: UTF "resend", Envoy "phonenum", Royal Bank "receipt"
// and "initialize", each installed in front of the default handler.
#include "px_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "px_dll.h"
#include "px_session.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_test.h"
#include "wbz_fdlib.h"

using namespace std::string_literals;

namespace {

using tola_test::ConfigDir;
using tola_test::LogCapture;

// Fixture shared by every command test: `open()` writes `cfg` and starts a session on it, while
// `put` and `item` file and read raw queue records.
class CmdTest : public testing::Test {
 protected:
  // Opens the session; tests change `cfg` first where they need to.
  void open() {
    cfg.write();
    // px_init takes the config file's path; when it returns null, px_initerror carries the reason
    // into the failure message.
    vs = px_init(cfg.name().c_str());
    ASSERT_NE(vs, nullptr) << px_initerror;
    // The same session as `vs`, typed so that tests can reach its queues, dll slots and fields
    // directly.
    s = static_cast<px_session>(vs);
  }
  void TearDown() override { px_done(vs); }

  std::string text() const { return px_textvalue(vs); }

  // A settled card transaction.
  static std::unique_ptr<px_xaction_rec> card(const char *invoice, int bnum) {
    auto x = std::make_unique<px_xaction_rec>();
    px_xaction_retail_init(x.get());
    px_xaction_retail_setinvoice(x.get(), invoice);
    strcpy(x->acc.card.num, "4512345678901234");
    strcpy(x->acc.card.edate, "0301");
    // Amounts are in cents: 1234 is shown on a receipt as "$ 12.34".
    x->amount = 1234;
    x->subtype.code = PX_CODE_SALE;
    // `bnum` and `inum` appear in the receipt's reference number; batch 12 gives "0010120050" and
    // batch 1234 gives "00112340050".
    x->bnum = bnum;
    x->inum = 5;
    return x;
  }
  static std::string packed(px_xaction x) {
    std::vector<char> buf(10240);
    int n = px_xaction_pack(buf.data(), x, static_cast<int>(buf.size()));
    // A failed pack (n <= 0) yields an empty string, which `put` asserts against.
    return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }
  static void put(px_queue q, px_xaction x) {
    std::string b = packed(x);
    ASSERT_FALSE(b.empty());
    // The key is the invoice as setinvoice stored it: upper-cased and padded, so "A2" is filed as
    // "A2XXXXXX".
    ASSERT_GT(px_queue_put(q, b.data(), static_cast<int>(b.size()), x->data.retail.invoice), 0);
  }
  // The stored bytes of an item, or "<none>".
  static std::string item(px_queue q, const char *key) {
    px_queue_item it = px_queue_find_item(q, key);
    if (!it) return "<none>";
    // Copies `size` bytes, embedded NULs included, so records compare byte for byte.
    std::string out(it->buf, static_cast<size_t>(it->size));
    px_queue_item_close(q, it);
    return out;
  }

  ConfigDir cfg;
  void *vs = nullptr;
  px_session s = nullptr;
};

// ------------------------------------------------------------------ resend

class ResendTest : public CmdTest {
 protected:
  void SetUp() override {
    open();
    // The resend handler goes into its slot in front of the default, so any command it does not
    // handle falls through to the default.
    px_cmd_install(s, &s->dll.resendhandlerslot, px_cmd_utf_resend);
    // Batch 12 and batch 13 interleaved, as settlement files them.
    const struct {
      const char *inv;
      int bnum;
    } items[] = {{"A1", 12}, {"B1", 13}, {"A2", 12}, {"B2", 13}, {"A3", 12}};
    // Five declined items land in bad with batches 12 and 13 interleaved, so a resend must select
    // items by batch number and not by position.
    for (const auto &i : items) {
      auto x = card(i.inv, i.bnum);
      x->hasresult = 1;
      x->result.rcode = 5;
      strcpy(x->result.text, "DECLINED");
      put(s->bad, x.get());
    }
  }
};

TEST_F(ResendTest, MovesOneBatchUnchanged) {
  // These bytes are taken before the move, to show later that the record reached ready unaltered.
  std::string before = item(s->bad, "A2");
  ASSERT_EQ(px_command(vs, PX_CMD_RESEND, "12"), 0);
  EXPECT_EQ(text(), "text {batch 12 is ready for re-uploading -- 3 items}");
  for (const char *inv : {"A1", "A2", "A3"}) {
    EXPECT_NE(item(s->ready, inv), "<none>") << inv;
    EXPECT_EQ(item(s->bad, inv), "<none>") << inv;
  }
  for (const char *inv : {"B1", "B2"}) EXPECT_NE(item(s->bad, inv), "<none>") << inv;
  EXPECT_EQ(px_queue_count(s->bad), 2);
  EXPECT_EQ(px_queue_count(s->ready), 3);
  // Pending operation, result and batch number are kept: the bytes are the same.
  EXPECT_EQ(item(s->ready, "A2"), before);
}

// The missing-argument cases return -2 and a batch with no items returns 5; "batch 12" has no
// leading digits, so it reads as batch 0 and matches nothing.
TEST_F(ResendTest, Refusals) {
  const struct {
    const char *arg;
    int ret;
    const char *text;
  } cases[] = {
      {nullptr, -2, "text {the resend command requires a batch number}"},
      {"", -2, "text {the resend command requires a batch number}"},
      {"99", 5, "text {there are no items in the bad queue with batch number 99}"},
      {"batch 12", 5, "text {there are no items in the bad queue with batch number 0}"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(px_command(vs, PX_CMD_RESEND, c.arg), c.ret) << (c.arg ? c.arg : "(null)");
    EXPECT_EQ(text(), c.text);
  }
  // None of the refusals moves an item.
  EXPECT_EQ(px_queue_count(s->bad), 5);
  EXPECT_EQ(px_queue_count(s->ready), 0);
}

TEST_F(ResendTest, OtherCommandsArePassedOn) {
  // With only resend installed, receipt reaches the default handler, which answers 5.
  EXPECT_EQ(px_command(vs, PX_CMD_RECEIPT, "A1"), 5);
  EXPECT_EQ(text(), "text {invalid operation for this protocol}");
}

TEST_F(ResendTest, FailedPutLeavesTheItemInBad) {
  // A directory where A2's key file belongs makes its put into ready fail.
  ASSERT_EQ(mkdir((cfg.queue("ready") + "/i_A2XXXXXX").c_str(), 0700), 0);
  LogCapture cap;
  // The return is 4 and the count covers only the items moved before the failure. A1 moved, A2
  // failed and A3 was left in bad, so bad holds A2, A3, B1 and B2.
  EXPECT_EQ(px_command(vs, PX_CMD_RESEND, "12"), 4);
  EXPECT_EQ(text(), "text {transaction A2XXXXXX could not be put into the ready queue -- 1 items moved}");
  EXPECT_TRUE(cap.contains("NonFatal error: resend: transaction A2XXXXXX could not be put into the ready queue"))
      << cap.dump();
  EXPECT_NE(item(s->ready, "A1"), "<none>");
  EXPECT_EQ(item(s->bad, "A1"), "<none>");
  EXPECT_NE(item(s->bad, "A2"), "<none>");
  EXPECT_EQ(item(s->ready, "A2"), "<none>");
  EXPECT_NE(item(s->bad, "A3"), "<none>");
  EXPECT_EQ(px_queue_count(s->bad), 4);
}

TEST_F(ResendTest, UnreadableItemsAreSkippedAndLogged) {
  // Damaged bytes that happen to hold a card number.
  const std::string junk = "TOLADB\0"s "1\0"s "4111111111111111";
  // The damaged record is filed in bad beside the good ones.
  ASSERT_GT(px_queue_put(s->bad, junk.data(), static_cast<int>(junk.size()), "JUNKXXXX"), 0);
  LogCapture cap;
  ASSERT_EQ(px_command(vs, PX_CMD_RESEND, "12"), 0);
  EXPECT_EQ(text(), "text {batch 12 is ready for re-uploading -- 3 items}");
  EXPECT_TRUE(cap.contains("cannot be read; left in place")) << cap.dump();
  // The card digits inside the damaged bytes never reach the log.
  EXPECT_FALSE(cap.contains("4111111111111111")) << cap.dump();
  // Looking up "JUNK" finds the item filed as "JUNKXXXX", and its bytes are unchanged.
  EXPECT_EQ(item(s->bad, "JUNK"), junk);
  EXPECT_EQ(item(s->ready, "JUNK"), "<none>");
}

// A resend killed at any step of moving its first item: every transaction
// is then in one queue, counted once, and the resend given again moves the
// rest; none is left in both queues or in neither.
const char *g_resend_point = nullptr;
bool g_resend_armed = false;
// Points are ignored until "journal:written" is seen; after that, the first point equal to
// `g_resend_point` raises SIGKILL, ending the child with no cleanup. For "journal:written" itself,
// arming and killing happen in the same call.
void kill_resend(const char *point) {
  if (strcmp(point, "journal:written") == 0) g_resend_armed = true;
  if (g_resend_armed && g_resend_point && strcmp(point, g_resend_point) == 0) raise(SIGKILL);
}

// The parent's SetUp files the five items before the fork, so the child works on the same queues.
class ResendCrash : public ResendTest, public testing::WithParamInterface<const char *> {};

TEST_P(ResendCrash, OneQueueEachAndTheRestMovedWhenGivenAgain) {
  // The child opens its own session on the same config; `_exit(3)` marks a failed init and
  // `_exit(4)` a resend that finished without being killed, and either one fails the signal check
  // below.
  pid_t pid = fork();
  if (pid == 0) {
    void *cs = px_init(cfg.name().c_str());
    if (!cs) _exit(3);
    px_session c = static_cast<px_session>(cs);
    px_cmd_install(c, &c->dll.resendhandlerslot, px_cmd_utf_resend);
    g_resend_point = GetParam();
    tola_test::on_fault(kill_resend);
    px_command(cs, PX_CMD_RESEND, "12");
    _exit(4);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  // A1 is the first item moved, so it is in ready or still in bad; the second resend then has 2 or
  // 3 items left to move.
  int a1 = px_status(vs, "A1");
  EXPECT_TRUE(a1 == PX_STATE_READY || a1 == PX_STATE_BAD) << a1;
  // A total of 5 shows that no transaction is in both queues or in neither.
  EXPECT_EQ(px_count(vs, PX_STATE_ALL), 5) << text();
  int moved = a1 == PX_STATE_READY ? 2 : 3;
  ASSERT_EQ(px_command(vs, PX_CMD_RESEND, "12"), 0) << text();
  EXPECT_EQ(text(), "text {batch 12 is ready for re-uploading -- " + std::to_string(moved) + " items}");
  for (const char *inv : {"A1", "A2", "A3"}) {
    EXPECT_NE(item(s->ready, inv), "<none>") << inv;
    EXPECT_EQ(item(s->bad, inv), "<none>") << inv;
  }
  EXPECT_EQ(px_count(vs, PX_STATE_ALL), 5) << text();
  EXPECT_EQ(px_count(vs, PX_STATE_READY | PX_STATE_BAD), 5);
  // The masked count names only the chosen queues, each pair followed by a blank.
  EXPECT_EQ(text(), "ready {3} bad {2} ");
}

// Twelve points cover the journal write and every stage of the put into ready and the delete from
// bad; `point_name` makes each one a valid test name.
INSTANTIATE_TEST_SUITE_P(Points, ResendCrash,
                         testing::Values("journal:written", "put:index-written", "put:temp-written", "put:linked",
                                         "put:temp-removed", "put:dir-synced", "put:key-written", "put:done",
                                         "delete:head-written", "delete:item-removed", "delete:key-removed",
                                         "delete:done"),
                         [](const testing::TestParamInfo<const char *> &i) { return tola_test::point_name(i.param); });

// ---------------------------------------------------------------- phonenum

class PhonenumTest : public CmdTest {
 protected:
  // The configured default number is what an empty stored field shows as.
  void SetUp() override {
    cfg.set("PhoneNumber", "5550000");
    open();
    px_cmd_install(s, &s->dll.phonenumhandlerslot, px_cmd_nash_phonenum);
  }
  std::string stored() const { return item(s->globals, "PHONENUM"); }
};

// The steps run in order, each on the state the last one left. The record is primary, NUL,
// secondary, NUL, and an empty field means the default. A 40-digit number is stored as 32 digits
// and shown as six, 22 stars and four, which is 32 characters. Refused input leaves the record as
// it was.
TEST_F(PhonenumTest, ShowsAndChangesTheNumbers) {
  const std::string n40(40, '7'), n32(32, '7');
  const struct {
    std::string arg;  // "-" for none
    int ret;
    std::string text;
    std::string stored;  // the PHONENUM record afterwards
    const char *log;     // a line that must be logged, or null
  } steps[] = {
      {"-", 0, "text {primary 5550000, secondary 5550000}", "<none>", nullptr},
      {",555", 0, "text {set secondary to 555}", "\0"s "555\0"s, "Information: phonenum: secondary number set to 555"},
      {"-", 0, "text {primary 5550000, secondary 555}", "\0"s "555\0"s, nullptr},
      {"1 (800) 555-0100,", 0, "text {set primary to 1 (800) 555-0100}", "1 (800) 555-0100\0"s "555\0"s,
       "Information: phonenum: primary number set to 1 (800) 555-0100"},
      {"111,9,,222", 0, "text {set primary to 111, secondary to 9,,222}", "111\0"s "9,,222\0"s,
       "Information: phonenum: primary number set to 111, secondary number set to 9,,222"},
      // Shown with its middle masked, as every run of more than 19 digits is.
      {n40, 0, "text {set primary to 777777" + std::string(22, '*') + "7777}", n32 + "\0"s "9,,222\0"s, nullptr},
      {"none", -2, "text {invalid phone number -- no digits}", n32 + "\0"s "9,,222\0"s, nullptr},
      {"555;ATZ", -2, "text {invalid phone number -- not dialable}", n32 + "\0"s "9,,222\0"s,
       "Warning: phonenum: refused a number that cannot be dialled"},
      {"555,ATDT1", -2, "text {invalid phone number -- not dialable}", n32 + "\0"s "9,,222\0"s, nullptr},
      {"555,--", -2, "text {invalid phone number -- no digits}", n32 + "\0"s "9,,222\0"s, nullptr},
      {"555\n", -2, "text {invalid phone number -- not dialable}", n32 + "\0"s "9,,222\0"s, nullptr},
      {"5" + std::string(40, ' ') + "x", -2, "text {invalid phone number -- not dialable}",
       n32 + "\0"s "9,,222\0"s, nullptr},
      {"RESET", 0, "text {reset phone numbers to configured defaults}", "\0\0"s,
       "Information: phonenum: phone numbers reset to the configured default"},
      {"-", 0, "text {primary 5550000, secondary 5550000}", "\0\0"s, nullptr},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(st.arg);
    LogCapture cap;
    // "-" passes a null argument, which shows the numbers instead of changing them.
    EXPECT_EQ(px_command(vs, PX_CMD_PHONENUM, st.arg == "-" ? nullptr : st.arg.c_str()), st.ret);
    EXPECT_EQ(text(), st.text);
    EXPECT_EQ(stored(), st.stored);
    // Only steps that name a line check the log; the other steps make no claim about it.
    if (st.log) {
      EXPECT_TRUE(cap.contains(st.log)) << cap.dump();
    }
  }
}

// The change is stored in the globals queue, so a second session with its own handler reads the
// new numbers.
TEST_F(PhonenumTest, AnotherSessionSeesTheChange) {
  ASSERT_EQ(px_command(vs, PX_CMD_PHONENUM, "5551111,5552222"), 0);
  void *other = px_init(cfg.name().c_str());
  ASSERT_NE(other, nullptr);
  auto o = static_cast<px_session>(other);
  px_cmd_install(o, &o->dll.phonenumhandlerslot, px_cmd_nash_phonenum);
  EXPECT_EQ(px_command(other, PX_CMD_PHONENUM, nullptr), 0);
  EXPECT_STREQ(px_textvalue(other), "text {primary 5551111, secondary 5552222}");
  px_done(other);
}

// With no PhoneNumber configured and only a secondary set, the primary shows "(none)".
TEST(PhonenumUnconfigured, ShowsAMarkForAMissingDefault) {
  ConfigDir cfg;
  cfg.write();
  void *vs = px_init(cfg.name().c_str());
  ASSERT_NE(vs, nullptr);
  auto s = static_cast<px_session>(vs);
  px_cmd_install(s, &s->dll.phonenumhandlerslot, px_cmd_nash_phonenum);
  EXPECT_EQ(px_command(vs, PX_CMD_PHONENUM, ",5552222"), 0);
  EXPECT_EQ(px_command(vs, PX_CMD_PHONENUM, nullptr), 0);
  EXPECT_STREQ(px_textvalue(vs), "text {primary (none), secondary 5552222}");
  px_done(vs);
}

// ----------------------------------------------------------------- receipt

class ReceiptTest : public CmdTest {
 protected:
  // The merchant settings fill the receipt header, and DeviceID starts the reference line. The
  // stored "\\n" in the comment becomes a line break on the receipt.
  void SetUp() override {
    cfg.set("MerchantName", "Maple Leaf Hardware");
    cfg.set("MerchantStreet", "100 King St W");
    cfg.set("MerchantCity", "Toronto");
    cfg.set("MerchantState", "ON");
    cfg.set("MerchantZIP", "M5X1A9");
    cfg.set("MerchantComment", "Thank you\\nCome again");
    cfg.set("DeviceID", "DEV42");
    open();
    px_cmd_install(s, &s->dll.inithandlerslot, px_cmd_rbank_init);
    px_cmd_install(s, &s->dll.receipthandlerslot, px_cmd_rbank_receipt);
    // The SERVICES record is filed in globals before any receipt is asked for.
    const std::string services = "2\0"s "V \0"s "4500\0"s "4600\0"s "M \0"s "51\0"s "56\0"s;
    ASSERT_GT(px_queue_put(s->globals, services.data(), static_cast<int>(services.size()), "SERVICES"), 0);
  }

  // The settled sale of the receipt layout.
  static std::unique_ptr<px_xaction_rec> sale() {
    auto x = card("R100", 12);
    strcpy(x->acc.check.accname, "J SMITH");
    strcpy(x->acc.check.product, "Widgets");
    strcpy(x->authcode, "A1B2C3");
    x->hasresult = 1;
    // A result code of 0 with "00" and "001" gives the closing "00  Approved - Thank You  001"
    // line, and the stamp "000327142205" is shown as "27 Mar '00, 14:22:05".
    x->result.rcode = 0;
    strcpy(x->result.rcodec, "001");
    strcpy(x->result.rcodeiso, "00");
    strcpy(x->result.datestamp, "000327142205");
    return x;
  }

  // Splits on '\n'; getline yields no empty piece after a final line, so a text ending in "}" has
  // "}" as its last element.
  static std::vector<std::string> lines(const std::string &t) {
    std::vector<std::string> out;
    std::stringstream ss(t);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }
};

TEST_F(ReceiptTest, SettledSaleLineByLine) {
  auto x = sale();
  put(s->done, x.get());
  ASSERT_EQ(px_command(vs, PX_CMD_RECEIPT, "R100"), 0);
  const std::vector<std::string> want = {
      "text {ok} status {done} receipt {",
      "Maple Leaf Hardware",
      "100 King St W",
      "Toronto, ON M5X1A9   ",
      "",
      "Thank you",
      "Come again",
      "",
      "Purchaser: J SMITH",
      "Description: Widgets",
      "",
      "Type: Pre-Auth Advice",
      "",
      "Amount: $ 12.34 CDN",
      "Acct: VISA",
      "Card Number: ************1234",
      "Expiry Date: 03/01",
      "Date/Time: 27 Mar '00, 14:22:05",
      "Reference #: DEV42  0010120050 M",
      "Author #: A1B2C3",
      "",
      "00  Approved - Thank You  001",
      "}",
  };
  EXPECT_EQ(lines(text()), want);
  // No newline follows the closing brace.
  EXPECT_EQ(text().back(), '}');
}

TEST_F(ReceiptTest, AuthorizedSaleIsAPreAuth) {
  auto x = sale();
  put(s->auth, x.get());
  // The lower-case "r100" still finds the item filed as "R100XXXX".
  ASSERT_EQ(px_command(vs, PX_CMD_RECEIPT, "r100"), 0);
  std::string t = text();
  EXPECT_EQ(t.rfind("text {ok} status {auth} receipt {\n", 0), 0u) << t;
  EXPECT_NE(t.find("\nType: Pre-Auth\n\n"), std::string::npos) << t;
}

// One changed field, the receipt line it shows in.
struct Variant {
  const char *what;
  // A captureless lambda converts to this function pointer, so each case can edit its fresh sale
  // in place.
  void (*change)(px_xaction);
  int state;  // queue
  const char *line;
};

TEST_F(ReceiptTest, Variants) {
  const Variant cases[] = {
      {"authorization", [](px_xaction x) { x->subtype.code = PX_CODE_AUTH; }, PX_STATE_DONE, "Type: Pre-Auth"},
      {"sale denied", [](px_xaction) {}, PX_STATE_DENIED, "Type: Pre-Auth"},
      {"sale for review", [](px_xaction) {}, PX_STATE_REVIEW, "Type: Pre-Auth Advice"},
      {"reversal", [](px_xaction x) { x->subtype.code = PX_CODE_REVERSE; }, PX_STATE_BAD, "Type: Reversal"},
      {"return", [](px_xaction x) { x->subtype.code = PX_CODE_RETURN; }, PX_STATE_DONE, "Type: Refund"},
      {"void", [](px_xaction x) { x->subtype.code = PX_CODE_VOID; }, PX_STATE_DONE, "Type: Refund Correction"},
      {"batch close", [](px_xaction x) { x->subtype.code = PX_CODE_CLOSE; }, PX_STATE_DONE, "Type: Unknown"},
      {"Mastercard", [](px_xaction x) { strcpy(x->acc.card.num, "5412345678901234"); }, PX_STATE_DONE,
       "Acct: MASTERCARD"},
      {"no range", [](px_xaction x) { strcpy(x->acc.card.num, "6011000000000004"); }, PX_STATE_DONE,
       "Acct: UNKNOWN"},
      {"short card", [](px_xaction x) { strcpy(x->acc.card.num, "123"); }, PX_STATE_DONE, "Card Number: 123"},
      {"short expiry", [](px_xaction x) { strcpy(x->acc.card.edate, "031"); }, PX_STATE_DONE,
       "Expiry Date: 031"},
      {"odd cents", [](px_xaction x) { x->amount = 100005; }, PX_STATE_DONE, "Amount: $ 1000.05 CDN"},
      {"month 13", [](px_xaction x) { strcpy(x->result.datestamp, "001327142205"); }, PX_STATE_DONE,
       "Date/Time: "},
      {"month 00", [](px_xaction x) { strcpy(x->result.datestamp, "000027142205"); }, PX_STATE_DONE,
       "Date/Time: "},
      {"letters", [](px_xaction x) { strcpy(x->result.datestamp, "00AB27142205"); }, PX_STATE_DONE,
       "Date/Time: "},
      {"short stamp", [](px_xaction x) { strcpy(x->result.datestamp, "0003271422"); }, PX_STATE_DONE,
       "Date/Time: "},
      {"December", [](px_xaction x) { strcpy(x->result.datestamp, "991201000000"); }, PX_STATE_DONE,
       "Date/Time: 1 Dec '99, 00:00:00"},
      {"refused", [](px_xaction x) { x->result.rcode = 5; }, PX_STATE_BAD, "00  Transaction Not Approved  001"},
      {"big batch", [](px_xaction x) { x->bnum = 1234; }, PX_STATE_DONE, "Reference #: DEV42  00112340050 M"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto x = sale();
    c.change(x.get());
    // Each case is filed in its own queue and deleted after the check, so the next lookup of R100
    // finds only the next case's record.
    px_queue q = px_session_queue(s, c.state);
    put(q, x.get());
    ASSERT_EQ(px_command(vs, PX_CMD_RECEIPT, "R100"), 0);
    std::vector<std::string> got = lines(text());
    // A datestamp with month 13, month 00, letters or too few digits leaves the Date/Time line
    // empty.
    EXPECT_NE(std::find(got.begin(), got.end(), c.line), got.end()) << text();
    // Only the last four digits of the card number are shown; the full number never appears on the
    // receipt.
    EXPECT_EQ(text().find("4512345678901234"), std::string::npos);
    px_queue_item it = px_queue_find_item(q, "R100");
    ASSERT_NE(it, nullptr);
    px_queue_item_delete(q, it);
  }
}

TEST_F(ReceiptTest, WithoutAResultThereIsNoApprovalLine) {
  auto x = sale();
  x->hasresult = 0;
  put(s->done, x.get());
  ASSERT_EQ(px_command(vs, PX_CMD_RECEIPT, "R100"), 0);
  std::string t = text();
  // Without a result, the receipt ends after the author line and one blank line.
  EXPECT_TRUE(t.ends_with("Author #: A1B2C3\n\n}")) << t;
}

TEST_F(ReceiptTest, MerchantCommentEscapes) {
  const struct {
    const char *stored;
    const char *shown;  // between the city line and "Purchaser:"
  } cases[] = {
      {"a\\nb", "a\nb\n\n"},
      {"back\\\\slash", "back\\slash\n\n"},
      {"q\\uote", "quote\n\n"},
      {"end\\", "end\n\n"},
      {"", ""},
  };
  auto x = sale();
  put(s->done, x.get());
  for (const auto &c : cases) {
    // Writing straight into the session field skips the config file, so each case takes effect
    // without reopening the session.
    strcpy(s->mercomment, c.stored);
    ASSERT_EQ(px_command(vs, PX_CMD_RECEIPT, "R100"), 0);
    std::string t = text();
    // 11 is the length of "M5X1A9   \n\n": six characters, three blanks and two newlines.
    size_t from = t.find("M5X1A9   \n\n") + 11;
    size_t to = t.find("Purchaser: ");
    // "\\n" becomes a newline and "\\\\" a backslash. A backslash before any other character is
    // dropped and the character kept, and a trailing one is dropped. An empty comment prints no
    // lines at all.
    EXPECT_EQ(t.substr(from, to - from), c.shown) << c.stored;
  }
}

TEST_F(ReceiptTest, OnlyAnsweredTransactionsHaveAReceipt) {
  // A missing invoice gives -2; an invoice found in no queue gives -4.
  EXPECT_EQ(px_command(vs, PX_CMD_RECEIPT, nullptr), -2);
  EXPECT_EQ(text(), "text {the receipt command requires an invoice}");
  EXPECT_EQ(px_command(vs, PX_CMD_RECEIPT, "R100"), -4);
  EXPECT_EQ(text(), "text {bad invoice}");
  // Items in new, ready or unauth have no receipt, only items in an answered queue do; `qname`
  // names the queue in any failure.
  for (px_queue q : {s->new_, s->ready, s->unauth}) {
    auto x = sale();
    put(q, x.get());
    EXPECT_EQ(px_command(vs, PX_CMD_RECEIPT, "R100"), -4) << q->qname;
    EXPECT_EQ(text(), "text {bad invoice}");
    px_queue_item it = px_queue_find_item(q, "R100");
    ASSERT_NE(it, nullptr);
    px_queue_item_delete(q, it);
  }
  // Damaged bytes in an answered queue are no receipt either.
  const std::string junk = "TOLADB\0"s;
  ASSERT_GT(px_queue_put(s->done, junk.data(), static_cast<int>(junk.size()), "R100XXXX"), 0);
  // Bytes that do not unpack give the same -4 as an item that is absent.
  EXPECT_EQ(px_command(vs, PX_CMD_RECEIPT, "R100"), -4);
}

// -------------------------------------------------------------- initialize

TEST_F(ReceiptTest, InitializeStoresTheFirstPhase) {
  const std::string phase4 = "4\0"s "1234567890\0"s;
  ASSERT_GT(px_queue_put(s->globals, phase4.data(), static_cast<int>(phase4.size()), "INITREQF"), 0);
  // Any argument is refused with -2, and the stored record stays as it was.
  EXPECT_EQ(px_command(vs, PX_CMD_INITIALIZE, "now"), -2);
  EXPECT_EQ(text(), "text {the initialize command has no argument}");
  EXPECT_EQ(item(s->globals, "INITREQF"), phase4);

  // Success leaves the result text empty.
  ASSERT_EQ(px_command(vs, PX_CMD_INITIALIZE, nullptr), 0);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(item(s->globals, "INITREQF"), "0\0"s "0\0"s);
  // Afterwards the session holds no lock descriptor, and its cached flag state is PX_DLL_LOAD.
  EXPECT_EQ(s->dll.flags.needs_init_lockfd, -1);
  EXPECT_EQ(s->dll.flags.needs_init_valid, PX_DLL_LOAD);
  struct stat st;
  // The lock file is created in the data directory.
  EXPECT_EQ(stat((cfg.datadir() + "/INITREQF.use.lock").c_str(), &st), 0);
}

TEST_F(ReceiptTest, InitializeReportsAFailedStore) {
  // A directory at the key file's path makes the store fail, with return 4 and no lock descriptor
  // left held.
  ASSERT_EQ(mkdir((cfg.queue("globals") + "/i_INITREQF").c_str(), 0700), 0);
  EXPECT_EQ(px_command(vs, PX_CMD_INITIALIZE, nullptr), 4);
  EXPECT_EQ(text(), "text {unable to store init flag}");
  EXPECT_EQ(s->dll.flags.needs_init_lockfd, -1);
}

// Only a regular file is the init flag's lock: a directory, a link (nothing
// is made at its target) or a FIFO there fails the command, naming the file.
TEST_F(ReceiptTest, InitializeWithoutItsLockFile) {
  const std::string lock = cfg.datadir() + "/INITREQF.use.lock", elsewhere = cfg.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  for (const char *kind : tola_test::kNotALockFile) {
    SCOPED_TRACE(kind);
    tola_test::make_not_a_lockfile(lock, kind, elsewhere);
    LogCapture log;
    EXPECT_EQ(px_command(vs, PX_CMD_INITIALIZE, nullptr), 4);
    EXPECT_EQ(text(), "text {unable to create lock for init flag}");
    EXPECT_EQ(item(s->globals, "INITREQF"), "<none>");
    // The log names the refused path, and nothing is stored.
    EXPECT_TRUE(log.contains("Lock file '" + lock + "' is not a regular file; refused.")) << log.dump();
    // The symlink case makes nothing in its target directory.
    EXPECT_EQ(tola_test::names_in(elsewhere), std::vector<std::string>{});
  }
}

// True once /proc/locks shows `pid` waiting for a lock.
bool waiting_for_lock(pid_t pid) {
  // In Linux /proc/locks, a line with "->" is a blocked waiter; the pid is matched with a blank on
  // each side so that a longer pid containing it does not count.
  std::ifstream in("/proc/locks");
  const std::string mark = " " + std::to_string(pid) + " ";
  for (std::string l; std::getline(in, l);) {
    if (l.find("->") != std::string::npos && l.find(mark) != std::string::npos) return true;
  }
  return false;
}

// "initialize" waits while a Royal Bank call (here: this process) holds the
// lock, and stores the record once it is released.
TEST_F(ReceiptTest, InitializeWaitsForTheCallInProgress) {
  // The parent holds the exclusive lock as a call in progress would, before the child starts.
  wbz::Fd lockfd(::open((cfg.datadir() + "/INITREQF.use.lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE(lockfd.ok());
  ASSERT_EQ(wbz_fdlib_lockfd(lockfd.get(), WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_WAIT), 0);

  // The child writes its return code as one byte once initialize returns, so the parent can poll
  // for completion.
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    close(done[0]);
    void *cs = px_init(cfg.name().c_str());
    if (!cs) _exit(2);
    auto c = static_cast<px_session>(cs);
    px_cmd_install(c, &c->dll.inithandlerslot, px_cmd_rbank_init);
    int r = px_command(cs, PX_CMD_INITIALIZE, nullptr);
    char byte = static_cast<char>(r);
    if (write(done[1], &byte, 1) != 1) _exit(3);
    px_done(cs);
    _exit(0);
  }
  close(done[1]);
  // Wait (bounded) until the child is seen queued on the lock, or answers.
  struct pollfd p = {done[0], POLLIN, 0};
  bool queued = false;
  // This loop runs at most 2000 rounds of a 10 ms poll, about 20 seconds. It stops once the child
  // is seen queued on the lock, or as soon as the pipe becomes readable.
  for (int i = 0; i < 2000 && !(queued = waiting_for_lock(kid)); ++i) {
    if (poll(&p, 1, 10) != 0) break;
  }
  // An empty pipe means initialize had not returned while the lock was held.
  EXPECT_EQ(poll(&p, 1, 0), 0) << "initialize finished while the lock was held";
  // Being queued is checked only where /proc/locks can be read.
  if (access("/proc/locks", R_OK) == 0) {
    EXPECT_TRUE(queued);
  }
  EXPECT_EQ(item(s->globals, "INITREQF"), "<none>");

  // Releasing the lock lets the child go on; the read blocks until the child's byte arrives.
  ASSERT_EQ(wbz_fdlib_unlockfd(lockfd.get()), 0);
  char byte = 1;
  ASSERT_EQ(read(done[0], &byte, 1), 1);
  EXPECT_EQ(byte, 0);
  int st = 0;
  ASSERT_EQ(waitpid(kid, &st, 0), kid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  close(done[0]);
  EXPECT_EQ(item(s->globals, "INITREQF"), "0\0"s "0\0"s);
}

}  // namespace

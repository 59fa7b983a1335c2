// px_new and px_add: creation under an invoice, every argument type with an
// accepted and a refused value, refused control bytes and braces, queue
// failures with their log lines, and several processes at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "wbz_env.h"
#include "px_api_fixture.h"
#include "px_fields.h"
#include "px_queue_journal.h"
#include "tola_test.h"
#include "wbz_util.h"

namespace {

using px_api_test::ApiTest;
using px_api_test::card;
using px_api_test::kAllStates;
using px_api_test::queue_name;
using tola_test::LogCapture;

class NewTest : public ApiTest {};

// The rows pair each dbtype with the format and code px_new is expected to store for it; the last
// row checks that a zero dbtype gives a zero format and code.
TEST_F(NewTest, CreatesAnEmptyRecordInNew) {
  const struct {
    int dbtype;
    int format;
    int code;
  } kinds[] = {{PX_DBTYPE_CARD, PX_FORMAT_CARD, PX_CODE_AUTH},
               {PX_DBTYPE_CHECK, PX_FORMAT_CHECK, PX_CODE_AUTH},
               {PX_DBTYPE_ACH, PX_FORMAT_ACH, PX_CODE_SALE},
               {0, 0, 0}};
  // Numbers the invoices so each row gets its own; all rows share one new queue, so a reused
  // invoice would be refused with -3.
  int n = 0;
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.dbtype);
    sess->dbtype = k.dbtype;
    std::string inv = "inv-" + std::to_string(++n) + ".a";
    // Reading the wall clock before and after the call brackets the creation time, so the check
    // holds whatever the clock's granularity.
    time_t t0 = wbz::wall();
    EXPECT_EQ(px_new(vsess, inv.c_str()), 0);
    EXPECT_EQ(text(), "");
    bool ok = false;
    // record sets ok only when the invoice is found in queue 1, the new queue; the ASSERT stops
    // the row before it reads fields of a record that was never found.
    px_xaction_rec x = record(1, inv.c_str(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(x.dbtype, k.dbtype);
    EXPECT_EQ(x.subtype.format, k.format);
    EXPECT_EQ(x.subtype.code, k.code);
    EXPECT_EQ(std::string(x.data.retail.invoice), "INV" + std::to_string(n) + "AXXX");
    EXPECT_GE(x.time.creat, t0);
    EXPECT_LE(x.time.creat, wbz::wall());
    EXPECT_EQ(x.amount, 0);
  }
}

// For each state, file places a card record with the invoice in that state's queue; px_new must
// refuse it wherever it lies.
TEST_F(NewTest, InvoiceInAnyStateIsInUse) {
  int n = 0;
  for (int bit : kAllStates) {
    SCOPED_TRACE(queue_name(bit));
    // A fresh invoice per state keeps one state's record from causing the refusal expected for the
    // next.
    std::string inv = "U" + std::to_string(++n);
    file(bit, card(inv.c_str()));
    // Comparing snapshots of the new queue taken before and after shows that a refusal writes
    // nothing there.
    auto before = snapshot(1);
    EXPECT_EQ(px_new(vsess, inv.c_str()), -3);
    EXPECT_EQ(text(), "text {invoice already in use}");
    EXPECT_EQ(snapshot(1), before);
  }
  // Same 8-character key, written differently.
  ASSERT_EQ(px_new(vsess, "ab-12"), 0);
  EXPECT_EQ(px_new(vsess, "AB12"), -3);
}

TEST_F(NewTest, RefusedInvoices) {
  auto before = snapshot(1);
  // The cast gives the list one element type, so nullptr can sit beside the string literals; a
  // null invoice is refused in the same way as one with control bytes.
  for (const char *inv : {"ab\ncd", "tab\there", "del\x7f", static_cast<const char *>(nullptr)}) {
    EXPECT_EQ(px_new(vsess, inv), 128);
    EXPECT_EQ(text(), "text {could not set invoice}");
  }
  // A single snapshot taken before the loop shows that none of the four refusals stored anything.
  EXPECT_EQ(snapshot(1), before);
}

// Two failure paths: a session whose new-queue handle is missing, and a store blocked inside the
// queue directory.
TEST_F(NewTest, QueueFailuresAreLogged) {
  {
    // The handle is kept and then put back before the block ends, so later calls and teardown use
    // the real queue.
    px_queue q = sess->new_;
    sess->new_ = nullptr;
    LogCapture cap;
    EXPECT_EQ(px_new(vsess, "nolock\n"), 128);  // refused before any lock
    // A valid invoice reaches the lock step, and the null handle makes it fail with -5.
    EXPECT_EQ(px_new(vsess, "nolock"), -5);
    sess->new_ = q;
    EXPECT_TRUE(cap.contains("Unable to lock database to store transaction nolock")) << cap.dump();
  }
  {
    // The name carries this process's pid because px_new runs here; the expected text shows the
    // store failing with EEXIST against this directory.
    std::string tmp = cfg.queue("new") + "/.tmp." + std::to_string(getpid());
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tmp + "/x").c_str(), 0700), 0);
    LogCapture cap;
    EXPECT_EQ(px_new(vsess, "noput"), 128);
    const std::string why = strerror(EEXIST);  // the directory in the way of its file
    EXPECT_EQ(text(), "text {unable to insert transaction into database: " + why + "}");
    EXPECT_TRUE(cap.contains("NonFatal error: " + why + ": Unable to insert transaction noput into database\n"))
        << cap.dump();
    // The failed store must leave no record under the invoice.
    EXPECT_FALSE(holds(1, "noput"));
    // The inner directory goes first because rmdir removes only empty directories.
    rmdir((tmp + "/x").c_str());
    rmdir(tmp.c_str());
  }
}

// Several processes create one invoice at the same moment: exactly one wins,
// the others are told it is in use, and the queue holds one item.
TEST_F(NewTest, ConcurrentCreatorsOfOneInvoice) {
  constexpr int kRounds = 12;
  constexpr int kProcs = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::string inv = "RACE" + std::to_string(round);
    // The pipe is a start gate: every child blocks in read until no write end is left open, and
    // then all of them get end-of-file together.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Each child closes its inherited write end; otherwise its own copy would keep the pipe
        // open and its read would never return.
        close(gate[1]);
        // Each child opens its own session, so the four compete as separate clients of one
        // database rather than sharing the parent's session.
        void *s = px_init(cfg.name().c_str());
        // Exit codes 0 and 3 report a win and a refusal; codes 90 to 92 mark setup failures or any
        // other outcome, and the parent reports those as failures.
        if (!s) _exit(90);
        static_cast<px_session>(s)->dbtype = PX_DBTYPE_CARD;
        char c;
        // read returns 0 only at end-of-file, so a byte or an error means the gate was not used as
        // intended.
        if (read(gate[0], &c, 1) != 0) _exit(91);  // released when the parent closes
        int r = px_new(s, inv.c_str());
        // The text is copied into a std::string before px_done ends the session.
        std::string t = px_textvalue(s);
        px_done(s);
        if (r == 0 && t.empty()) _exit(0);
        if (r == -3 && t == "text {invoice already in use}") _exit(3);
        _exit(92);
      }
      kids.push_back(pid);
    }
    // Closing the parent's write end, after every child is forked, is what releases the gate.
    close(gate[0]);
    close(gate[1]);
    int won = 0, refused = 0;
    for (pid_t pid : kids) {
      int st = 0;
      waitpid(pid, &st, 0);
      // A child that died from a signal has no exit status worth reading, so the round stops
      // there.
      ASSERT_TRUE(WIFEXITED(st));
      if (WEXITSTATUS(st) == 0) ++won;
      else if (WEXITSTATUS(st) == 3) ++refused;
      else ADD_FAILURE() << "child exit " << WEXITSTATUS(st);
    }
    // Exactly one winner per round; the invoice is printed so a failing round can be identified.
    EXPECT_EQ(won, 1) << inv;
    EXPECT_EQ(refused, kProcs - 1) << inv;
  }
  EXPECT_EQ(px_queue_count(sess->new_), kRounds);
}

// A transaction whose item cannot be read still holds its invoice: in
// every state and for every kind of damage, px_new is told the invoice is
// in use, logs which queue holds it, and adds nothing to the new queue.
class NewOverDamagedItem : public ApiTest,
                           public testing::WithParamInterface<std::tuple<int, tola_test::ItemDamage>> {
 protected:
  // The new queue as px_new could change it: its names and its ".index".
  std::vector<std::string> new_queue() const {
    // The file names, together with the contents of ".index", change with any put, since each
    // store takes the next item number.
    auto names = tola_test::names_in(cfg.queue("new"));
    names.push_back(tola_test::read_file(cfg.queue("new") + "/.index"));
    return names;
  }
};

TEST_P(NewOverDamagedItem, InvoiceStaysInUse) {
  // bit picks the state's queue, and damage is the kind of harm done to the item.
  const auto &[bit, damage] = GetParam();
  px_xaction_rec x = card("DMG-1");
  ASSERT_TRUE(px_xaction_setcardnum(&x, "4111111111111111"));
  file(bit, x);
  px_queue_item qi = px_queue_find_item(queue(bit), "DMG-1");
  ASSERT_NE(qi, nullptr);
  // The item's file name is copied before the item is closed, and then the file is damaged.
  const std::string item = qi->fname;
  px_queue_item_close(queue(bit), qi);
  damage.apply(item, cfg.queue(queue_name(bit)) + "/i_DMG1XXXX");
  const auto before = new_queue();

  LogCapture cap;
  EXPECT_EQ(px_new(vsess, "DMG-1"), -3);
  EXPECT_EQ(text(), "text {invoice already in use}");
  EXPECT_EQ(new_queue(), before);
  EXPECT_TRUE(cap.contains(std::string("NonFatal error: Transaction DMG-1 in the ") + queue_name(bit) +
                           " queue cannot be read"))
      << cap.dump();
  // Only the text of each captured line is passed on, and an empty result from card_data_in means
  // the number never reached the log.
  std::vector<std::string> lines;
  for (const auto &l : cap.lines()) lines.push_back(l.line);
  EXPECT_EQ(tola_test::card_data_in(lines, {"4111111111111111"}), std::vector<std::string>{});
}

// One case per state and damage kind, named by joining the queue name and the damage kind with an
// underscore.
INSTANTIATE_TEST_SUITE_P(StatesAndKinds, NewOverDamagedItem,
                         testing::Combine(testing::ValuesIn(kAllStates), testing::ValuesIn(tola_test::kItemDamages)),
                         [](const testing::TestParamInfo<std::tuple<int, tola_test::ItemDamage>> &i) {
                           return std::string(queue_name(std::get<0>(i.param))) + "_" + std::get<1>(i.param).kind;
                         });

// A key file that names an item already removed (a delete cut short before
// its key file went) holds nothing: the invoice was deleted and is created
// again, in every state.
TEST_F(NewTest, KeyFileOfARemovedItemFreesTheInvoice) {
  int n = 0;
  for (int bit : kAllStates) {
    SCOPED_TRACE(queue_name(bit));
    const std::string inv = "GONE" + std::to_string(++n);
    file(bit, card(inv.c_str()));
    px_queue_item qi = px_queue_find_item(queue(bit), inv.c_str());
    ASSERT_NE(qi, nullptr);
    ASSERT_EQ(unlink(qi->fname), 0);
    px_queue_item_close(queue(bit), qi);
    ASSERT_TRUE(px_queue_has_key(queue(bit), inv.c_str()));
    // text() is printed so that an unexpected refusal shows its reason.
    EXPECT_EQ(px_new(vsess, inv.c_str()), 0) << text();
    EXPECT_EQ(text(), "");
    EXPECT_TRUE(holds(1, inv.c_str()));
    // The invoice is new again, so the leftover key file from another state did not keep it in
    // that state.
    EXPECT_EQ(px_status(vsess, inv.c_str()), PX_STATE_NEW);
  }
}

// AddTest covers px_add on records that px_new has created.
class AddTest : public ApiTest {};

// One row per argument type: a value that is stored (and what becomes of it)
// and a value that is refused, with its code and text.
struct ArgCase {
  // The PX_ARG_ value that selects the field.
  int argtype;
  // Set as the session's dbtype before px_new, since the record's kind is fixed when it is
  // created.
  int dbtype;
  const char *good;
  // Checks how the good value was stored after conversion, not just that it was accepted.
  std::function<bool(const px_xaction_rec &)> stored;
  // Held as a std::string so that values with control bytes stay intact.
  std::string bad;
  // The refusal code, which is -2 for some fields and 128 for others.
  int code;
  const char *text;
};

TEST_F(AddTest, EveryArgumentType) {
  sess->statecodes = PX_STATECODES_SCAN;  // SCAN's licence state codes, as under demo
  // px_statecode may give null, so it is checked before a std::string is built from it; an empty
  // result stops the test.
  const std::string scan_ca = px_statecode(sess, "CA") ? px_statecode(sess, "CA") : "";
  ASSERT_FALSE(scan_ca.empty());
  // Some conversions the rows expect: "$12." becomes 1200 and "12.5" is refused; "12/05" is stored
  // as "1205"; the zip code loses its hyphen; the comment is upper-cased; the address keeps "123"
  // and sets avsflag; track 1's "0512" is stored as expiry "1205"; a tax of "0" is refused; and
  // "ca" becomes SCAN's code for CA.
  const ArgCase cases[] = {
      {PX_ARG_AMOUNT, 1, "$12.", [](auto &x) { return x.amount == 1200; }, "12.5", 128, "text {could not set amount}"},
      {PX_ARG_CARDNUM, 1, "4111 1111 1111 1111", [](auto &x) { return std::string(x.acc.card.num) == "4111111111111111"; },
       "4111\n1111", 128, "text {could not set card number}"},
      {PX_ARG_EXPDATE, 1, "12/05", [](auto &x) { return std::string(x.acc.card.edate) == "1205"; }, "1/05", 128,
       "text {could not set exp date}"},
      {PX_ARG_ADDRESS, 1, "123 Main St", [](auto &x) { return std::string(x.data.retail.addr) == "123" && x.data.retail.avsflag; },
       "12\t3", -2, "text {could not set address}"},
      {PX_ARG_ZIPCODE, 1, "12345-6789", [](auto &x) { return std::string(x.data.retail.zip) == "123456789"; },
       "12345\r", -2, "text {could not set zip code}"},
      {PX_ARG_COMMENT, 1, "thank you", [](auto &x) { return std::string(x.data.retail.comment) == "THANK YOU"; },
       "a {b}", 128, "text {unable to set comment}"},
      {PX_ARG_TYPE, 1, "ECOMMERCE", [](auto &x) { return x.rtype == 8; }, "wire", 128, "text {invalid type}"},
      {PX_ARG_TROUTNUM, 2, "123456780", [](auto &x) { return std::string(x.acc.check.troutnum) == "123456780"; },
       "1234\x7f", 128, "text {could not set transit/routing number}"},
      {PX_ARG_BANKACCNUM, 2, "98765", [](auto &x) { return std::string(x.acc.check.bankaccnum) == "98765"; }, "9\x1b",
       128, "text {could not set bank account number}"},
      {PX_ARG_CHECKNUM, 2, "1001", [](auto &x) { return std::string(x.acc.check.checknum) == "1001"; }, "10\n", 128,
       "text {could not set check number}"},
      {PX_ARG_LICENSENUM, 2, "D123-456", [](auto &x) { return std::string(x.data.check.licensenum) == "D123456"; },
       "D{1}", -2, "text {could not set drivers license number}"},
      {PX_ARG_LICENSESTATE, 2, "ca", [&](auto &x) { return std::string(x.data.check.licensestate) == scan_ca; }, "ZZ",
       -2, "text {unknown drivers license state}"},
      {PX_ARG_ACCOUNTNAME, 1, "Jane Doe", [](auto &x) { return std::string(x.acc.check.accname) == "Jane Doe"; },
       "Jane}", 128, "text {could not set account name}"},
      {PX_ARG_ACCOUNTTYPE, 3, "savings", [](auto &x) { return x.acc.check.acctype == 2; }, "checking", 128,
       "text {invalid account type}"},
      {PX_ARG_PRODUCT, 1, "Widget", [](auto &x) { return std::string(x.acc.check.product) == "Widget"; }, "W{", 128,
       "text {could not set product}"},
      {PX_ARG_ACODE, 1, "AB1234", [](auto &x) { return std::string(x.authcode) == "AB1234"; }, "A}", -2,
       "text {could not set authorization code}"},
      {PX_ARG_TAX, 1, "1.25", [](auto &x) { return x.tax == 125; }, "0", 128, "text {could not set tax}"},
      {PX_ARG_TRACK1, 1, "B4111111111111111^DOE/JANE^0512101",
       [](auto &x) { return std::string(x.acc.card.num) == "4111111111111111" && std::string(x.acc.card.edate) == "1205"; },
       "%B4111^DOE\n^0512?", -2, "text {could not set track 1}"},
      {PX_ARG_TRACK2, 1, "4111111111111111=0512101",
       [](auto &x) { return std::string(x.track2) == "4111111111111111=0512101"; }, "4111=05\x03", -2,
       "text {could not set track 2}"},
      {PX_ARG_ENTRYSOURCE, 1, "Customer", [](auto &x) { return x.entrysource == 2; }, "shop", -2,
       "text {could not set entry source}"},
      {PX_ARG_PURCHASEORDER, 1, "PO-77", [](auto &x) { return std::string(x.purchaseorder) == "PO-77"; }, "PO{77}", -2,
       "text {could not set purchase order}"},
      {PX_ARG_SHIPZIPCODE, 1, "90210", [](auto &x) { return std::string(x.ship_zip) == "90210"; }, "90210\x01", -2,
       "text {could not set shipping zip code}"},
      {PX_ARG_ENCRYPTION, 1, "YES", [](auto &x) { return x.encryption == 1; }, "maybe", -2,
       "text {could not set cardholder-merchant encryption level}"},
      {PX_ARG_SETMERCHANT, 1, "m-cert", [](auto &x) { return std::string(x.set_merchant) == "m-cert"; }, "m}", -2,
       "text {could not set SET merchant}"},
      {PX_ARG_SETCARDHOLDER, 1, "c-cert", [](auto &x) { return std::string(x.set_cardholder) == "c-cert"; }, "{c", -2,
       "text {could not set SET cardholder}"},
      {PX_ARG_CVV2, 1, "123", [](auto &x) { return x.cvv2.status == 2 && std::string(x.cvv2.val) == "123"; }, "abc", -2,
       "text {could not set CVV2 value}"},
  };
  int n = 0;
  // Each row gets a fresh invoice, so one row's refused value cannot affect another's.
  for (const ArgCase &c : cases) {
    SCOPED_TRACE(c.argtype);
    sess->dbtype = c.dbtype;
    std::string inv = "A" + std::to_string(++n);
    ASSERT_EQ(px_new(vsess, inv.c_str()), 0);
    EXPECT_EQ(px_add(vsess, inv.c_str(), c.argtype, c.good), 0);
    EXPECT_EQ(text(), "");
    bool ok = false;
    px_xaction_rec x = record(1, inv.c_str(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(c.stored(x));
    // A refusal changes nothing: the stored bytes stay as they were.
    std::string before = stored(1, inv.c_str());
    // The refused value is offered to the same record after the good one, and the stored bytes
    // must stay the same.
    EXPECT_EQ(px_add(vsess, inv.c_str(), c.argtype, c.bad.c_str()), c.code);
    EXPECT_EQ(text(), c.text);
    EXPECT_EQ(stored(1, inv.c_str()), before);
  }
}

TEST_F(AddTest, ControlBytesAreRefusedEverywhere) {
  ASSERT_EQ(px_new(vsess, "ctl"), 0);
  std::string before = stored(1, "ctl");
  // Argument types run from 1 to 27; 28 is already unrecognized, as UnknownArgumentTypes expects.
  for (int argtype = 1; argtype <= 27; ++argtype) {
    if (argtype == PX_ARG_STATUS) continue;
    // The split literals keep "1" out of the hex escape, because "\x7f1" would be read as a single
    // escape.
    for (const char *v : {"1\n", "1\x1f", "\x7f" "1", "1\xc2\x9b", "1\x9b", "\xff" "1"}) {
      SCOPED_TRACE(argtype);
      int r = px_add(vsess, "ctl", argtype, v);
      EXPECT_TRUE(r == -2 || r == 128) << r;
      // rfind with position 0 tests that the text starts with "text {", whatever field the refusal
      // names.
      EXPECT_EQ(text().rfind("text {", 0), 0u) << text();
    }
  }
  EXPECT_EQ(stored(1, "ctl"), before);
}

// C1 controls, in UTF-8 and alone, and bytes that are no part of valid
// UTF-8 are refused as C0 is, with the field's own refusal; valid UTF-8
// is stored as it is.
TEST_F(AddTest, C1AndInvalidUtf8AreRefusedWithTheFieldsRefusal) {
  // The good value is read back byte for byte, so multibyte UTF-8 must pass through unchanged.
  const struct {
    int argtype;
    const char *good;
    std::function<std::string(const px_xaction_rec &)> stored;
    int code;
    const char *text;
  } fields[] = {
      {PX_ARG_ACCOUNTNAME, "Jos\xc3\xa9 \xe2\x82\xac", [](auto &x) { return std::string(x.acc.check.accname); }, 128,
       "text {could not set account name}"},
      {PX_ARG_PRODUCT, "Caf\xc3\xa9", [](auto &x) { return std::string(x.acc.check.product); }, 128,
       "text {could not set product}"},
      {PX_ARG_ACODE, "AB1234", [](auto &x) { return std::string(x.authcode); }, -2,
       "text {could not set authorization code}"},
  };
  // All of these are tried on one invoice per field, and each must give that field's own code and
  // text.
  const char *bad[] = {"Jane\xc2\x9b", "Jane\x9b", "Jane\xff", "\xc2\x85", "caf\xe9", "\xe2\x82", "\xc0\xaf"};
  int n = 0;
  for (const auto &f : fields) {
    SCOPED_TRACE(f.argtype);
    const std::string inv = "U" + std::to_string(++n);
    ASSERT_EQ(px_new(vsess, inv.c_str()), 0);
    EXPECT_EQ(px_add(vsess, inv.c_str(), f.argtype, f.good), 0);
    EXPECT_EQ(text(), "");
    bool ok = false;
    // record runs before ok is checked, so ok must be tested after the call.
    EXPECT_EQ(f.stored(record(1, inv.c_str(), &ok)), f.good);
    EXPECT_TRUE(ok);
    const std::string before = stored(1, inv.c_str());
    for (const char *v : bad) {
      // The escaped form makes the failing bytes readable in the trace.
      SCOPED_TRACE(wbz_util_escape(v));
      EXPECT_EQ(px_add(vsess, inv.c_str(), f.argtype, v), f.code);
      EXPECT_EQ(text(), f.text);
    }
    EXPECT_EQ(stored(1, inv.c_str()), before);
  }
}

TEST_F(AddTest, UnknownArgumentTypes) {
  ASSERT_EQ(px_new(vsess, "unk"), 0);
  // The int{} wrappers give the braced list a single element type; END, STATUS, out-of-range and
  // negative types are all unrecognized.
  for (int argtype : {int{PX_ARG_END}, int{PX_ARG_STATUS}, -1, 28, 1000}) {
    EXPECT_EQ(px_add(vsess, "unk", argtype, "x"), -2) << argtype;
    EXPECT_EQ(text(), "text {unrecognized argument type}");
  }
}

TEST_F(AddTest, OnlyNewTransactions) {
  // A missing invoice and an invoice in another state give the same code, -4, but different texts.
  EXPECT_EQ(px_add(vsess, "nobody", PX_ARG_AMOUNT, "1.00"), -4);
  EXPECT_EQ(text(), "text {no such transaction}");
  file(2, card("authed"));
  EXPECT_EQ(px_add(vsess, "authed", PX_ARG_AMOUNT, "1.00"), -4);
  EXPECT_EQ(text(), "text {not valid for this transaction}");
}

TEST_F(AddTest, LicenseStateUnderACardProcessor) {
  // With no state-code table, every license state is unknown, even a valid one.
  sess->statecodes = PX_STATECODES_NONE;  // a card processor (VITAL)
  ASSERT_EQ(px_new(vsess, "lic"), 0);
  EXPECT_EQ(px_add(vsess, "lic", PX_ARG_LICENSESTATE, "CA"), -2);
  EXPECT_EQ(text(), "text {unknown drivers license state}");
}

TEST_F(AddTest, LastValueWinsAndOtherKindsAreLeftAlone) {
  ASSERT_EQ(px_new(vsess, "twice"), 0);
  EXPECT_EQ(px_add(vsess, "twice", PX_ARG_AMOUNT, "1.00"), 0);
  // Spaces and a dollar sign are accepted, and the later value replaces the earlier one: 99.99 is
  // stored as 9999.
  EXPECT_EQ(px_add(vsess, "twice", PX_ARG_AMOUNT, " $ 99.99 "), 0);
  EXPECT_EQ(px_add(vsess, "twice", PX_ARG_TROUTNUM, "123456780"), 0);  // card record: ignored
  px_xaction_rec x = record(1, "twice");
  EXPECT_EQ(x.amount, 9999);
  EXPECT_STREQ(x.acc.check.troutnum, "");
  EXPECT_TRUE(holds(1, "twice"));
}

TEST_F(AddTest, StoredItemUnusable) {
  struct Case {
    const char *inv;
    std::string bytes;
    int code;
    const char *text;
    const char *log;
  };
  const Case cases[] = {
      {"garbled", std::string("TOLADB\0" "1\0" "GARBLEDX\0" "no end", 25), 128, "text {unable to unpack transaction}",
       "NonFatal error: Problem unpacking transaction garbled\n"},
      {"huge", std::string(5000, 'x'), -5, "text {unable to fetch transaction}",
       "NonFatal error: Unable to fetch transaction huge\n"},
  };
  for (const Case &c : cases) {
    // file_raw writes these bytes as the item, bypassing any packing of the record.
    file_raw(1, c.inv, c.bytes);
    // Neither failure may change the new queue.
    auto before = snapshot(1);
    LogCapture cap;
    EXPECT_EQ(px_add(vsess, c.inv, PX_ARG_AMOUNT, "1.00"), c.code);
    EXPECT_EQ(text(), c.text);
    EXPECT_TRUE(cap.contains(c.log)) << cap.dump();
    EXPECT_EQ(snapshot(1), before);
  }
}

TEST_F(AddTest, QueueFailures) {
  ASSERT_EQ(px_new(vsess, "qf"), 0);
  std::string before = stored(1, "qf");
  {
    std::string tmp = cfg.queue("new") + "/.tmp." + std::to_string(getpid());
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tmp + "/x").c_str(), 0700), 0);
    LogCapture cap;
    EXPECT_EQ(px_add(vsess, "qf", PX_ARG_AMOUNT, "1.00"), -5);
    const std::string why = strerror(EEXIST);  // the directory in the way of its file
    EXPECT_EQ(text(), "text {unable to insert transaction into database: " + why + "}");
    EXPECT_TRUE(cap.contains("NonFatal error: " + why + ": Unable to insert transaction qf into database\n"))
        << cap.dump();
    EXPECT_EQ(stored(1, "qf"), before);
    rmdir((tmp + "/x").c_str());
    rmdir(tmp.c_str());
  }
}

// Moved or removed by another process between the state search and the
// lock: found missing under the lock, whether the key files or the full
// search (here forced by a key file of no item in the done queue) said new.
TEST_F(AddTest, GoneBetweenTheSearchAndTheLock) {
  struct Case {
    const char *inv;
    bool full_search;
    bool moved;  // to the auth queue, else removed
  };
  const Case cases[] = {
      {"gone-a", false, false},
      {"gone-b", false, true},
      {"gone-c", true, false},
      {"gone-d", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.inv);
    ASSERT_EQ(px_new(vsess, c.inv), 0);
    std::string before = stored(1, c.inv);
    if (c.full_search) {
      // Room for the key plus its terminating NUL.
      char key[PX_INVOICE_KEY_LEN + 1];
      px_queue_invoicekey(c.inv, key);
      tola_test::write_file(cfg.queue("done") + "/i_" + key, "99\n");
    }
    // Plain copies for the lambdas to capture.
    const char *inv = c.inv;
    const bool moved = c.moved;
    LogCapture cap;
    EXPECT_EQ(race_after_search(1, [&] { return px_add(vsess, inv, PX_ARG_AMOUNT, "1.00"); },
                                [&](px_queue q) {
                                  // The interfering lambda exits with 2, 3 or 4 if it cannot find,
                                  // copy or delete the item.
                                  px_queue_item qi = px_queue_find_item(q, inv);
                                  if (!qi) _exit(2);
                                  // When moved is set, the item's bytes go to queue 2 under the
                                  // same key before the original is deleted.
                                  if (moved && px_queue_put(queue(2), qi->buf, qi->size, qi->primary_key) < 1) _exit(3);
                                  if (px_queue_item_delete(q, qi) != 0) _exit(4);
                                }),
              -5);
    EXPECT_EQ(text(), "text {unable to find transaction}");
    EXPECT_TRUE(cap.contains("NonFatal error: Unable to find transaction " + std::string(inv) + "\n")) << cap.dump();
    EXPECT_FALSE(holds(1, inv));
    // After a move, queue 2 holds the unchanged bytes; after a removal, no queue holds the record.
    EXPECT_EQ(stored(2, inv), moved ? before : "");
  }
}

// A move to the unauth queue that a process killed cut short, its journal
// written: before its put (the key files still say new) or after it.  The
// move is completed, and px_add finds the transaction no longer new: it
// changes nothing, and the record stands in unauth alone.
TEST_F(AddTest, AMoveOutOfNewCutShortIsCompletedFirst) {
  const struct {
    const char *inv;
    bool put;  // the record already put into unauth
  } cases[] = {{"cut-a", false}, {"cut-b", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.inv);
    ASSERT_EQ(px_new(vsess, c.inv), 0);
    const std::string before = stored(1, c.inv);
    // The child writes the move's journal and optionally the put, then exits without finishing, as
    // a process killed mid-move would.
    pid_t pid = fork();
    if (pid == 0) {
      px_queue q = queue(1);
      px_queue_item qi = px_queue_find_item(q, c.inv);
      if (!qi || px_queue_lockqueue(q) != 0) _exit(2);
      const std::string key(qi->primary_key), data(qi->buf, static_cast<size_t>(qi->size));
      // The journal entry names queue 16 as the target and carries the item's key, number, bytes
      // and check.
      if (px_queue_journal_write(q, {{queue_name(16), key, static_cast<long>(qi->indexno), data, nullptr, qi->check}}) !=
          0)
        _exit(3);
      // put returns less than 1 on failure.
      if (c.put && px_queue_put(queue(16), data.data(), qi->size, key.c_str()) < 1) _exit(4);
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // px_add first completes the interrupted move, then finds the record no longer new.
    EXPECT_EQ(px_add(vsess, c.inv, PX_ARG_AMOUNT, "1.00"), -4);
    EXPECT_EQ(text(), "text {not valid for this transaction}");
    EXPECT_FALSE(holds(1, c.inv));
    EXPECT_EQ(stored(16, c.inv), before);
    // An empty journal file shows that the move was completed and its journal cleared.
    EXPECT_EQ(tola_test::read_file(cfg.datadir() + "/new.move"), "");
  }
}

// A key file in the new queue that names no item is no transaction.
TEST_F(AddTest, KeyFileOfNoItem) {
  // By the key rule, "stale" maps to STALEXXX; the key file exists but no item does, so the
  // transaction is reported missing.
  tola_test::write_file(cfg.queue("new") + "/i_STALEXXX", "99\n");
  EXPECT_EQ(px_add(vsess, "stale", PX_ARG_AMOUNT, "1.00"), -4);
  EXPECT_EQ(text(), "text {no such transaction}");
}

// Every stored field puts the record again: it takes the next item number
// and moves to the end of the new queue's order, which px_lookup shows
// (item 1 is the one stored least recently).  A refused field stores
// nothing and moves nothing.
TEST_F(AddTest, EachStoreMovesTheRecordToTheEnd) {
  struct Step {
    char op;  // 'n' px_new, 'a' px_add of an amount, 'r' a refused px_add
    char inv;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::string order;  // px_lookup 1, 2, ... over the new queue
  };
  // For example, "the first one added to" puts A after C, giving BCA; in "one added to twice", A's
  // last store comes after B's, giving BA.
  const Case cases[] = {
      {"created only", {{'n', 'A'}, {'n', 'B'}, {'n', 'C'}}, "ABC"},
      {"the first one added to", {{'n', 'A'}, {'n', 'B'}, {'n', 'C'}, {'a', 'A'}}, "BCA"},
      {"the middle one added to", {{'n', 'A'}, {'n', 'B'}, {'n', 'C'}, {'a', 'B'}}, "ACB"},
      {"the last one added to", {{'n', 'A'}, {'n', 'B'}, {'n', 'C'}, {'a', 'C'}}, "ABC"},
      {"added to in reverse", {{'n', 'A'}, {'n', 'B'}, {'n', 'C'}, {'a', 'C'}, {'a', 'B'}, {'a', 'A'}}, "CBA"},
      {"added to before the next is made", {{'n', 'A'}, {'a', 'A'}, {'n', 'B'}, {'a', 'B'}, {'n', 'C'}}, "ABC"},
      {"one added to twice", {{'n', 'A'}, {'n', 'B'}, {'a', 'A'}, {'a', 'B'}, {'a', 'A'}}, "BA"},
      {"a refused field", {{'n', 'A'}, {'n', 'B'}, {'r', 'A'}}, "AB"},
  };
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The tag keeps each case's invoices apart from the others'.
    const std::string tag = "o" + std::to_string(++round) + "-";
    for (const Step &s : c.steps) {
      const std::string inv = tag + s.inv;
      switch (s.op) {
        case 'n': ASSERT_EQ(px_new(vsess, inv.c_str()), 0); break;
        case 'a': ASSERT_EQ(px_add(vsess, inv.c_str(), PX_ARG_AMOUNT, "2.00"), 0) << text(); break;
        default: ASSERT_EQ(px_add(vsess, inv.c_str(), PX_ARG_AMOUNT, "2.0"), 128); break;
      }
    }
    std::string order;
    // The loop runs one past the expected count so that it can reach the NONE that ends the queue.
    for (int n = 1; n <= static_cast<int>(c.order.size()) + 1; ++n) {
      ASSERT_EQ(px_lookup(vsess, PX_STATE_NEW, n), 0);
      const std::string got = text();
      if (got == "NONE") break;
      // px_lookup's text is an invoice key, so each candidate invoice is turned into its key and
      // compared.
      char key[PX_INVOICE_KEY_LEN + 1];
      for (char i : c.order) {
        px_queue_invoicekey((tag + i).c_str(), key);
        if (got == key) order += i;
      }
    }
    EXPECT_EQ(order, c.order);
    // Emptied for the next case.
    for (char i : c.order) ASSERT_EQ(px_delete(vsess, (tag + i).c_str()), 0);
  }
}

// The item numbers and ".index" after a known sequence in a new queue:
// each store takes the next number, a refused field none.
TEST_F(AddTest, ItemNumbersAndIndexAfterKnownSequence) {
  // Both returns are long, so the lambda has a single return type; -1 means the item was not
  // found.
  auto number = [this](const char *inv) {
    px_queue_item qi = px_queue_find_item(queue(1), inv);
    if (!qi) return -1L;
    long n = static_cast<long>(qi->indexno);
    px_queue_item_close(queue(1), qi);
    return n;
  };
  const std::string dir = cfg.queue("new");
  auto file_exists = [&](const std::string &name) { return access((dir + "/" + name).c_str(), F_OK) == 0; };
  ASSERT_EQ(px_new(vsess, "A"), 0);
  ASSERT_EQ(px_new(vsess, "B"), 0);
  // The first two items take numbers 2 and 3, and ".index" holds the last number used.
  EXPECT_EQ(number("A"), 2);
  EXPECT_EQ(number("B"), 3);
  EXPECT_EQ(tola_test::read_file(dir + "/.index"), "3\n");
  ASSERT_EQ(px_add(vsess, "A", PX_ARG_AMOUNT, "1.00"), 0);
  ASSERT_EQ(px_add(vsess, "A", PX_ARG_CARDNUM, "4111111111111111"), 0);
  ASSERT_EQ(px_add(vsess, "B", PX_ARG_AMOUNT, "1.00"), 0);
  ASSERT_EQ(px_add(vsess, "A", PX_ARG_AMOUNT, "bad"), 128);
  EXPECT_EQ(tola_test::read_file(dir + "/.index"), "6\n");
  EXPECT_EQ(number("A"), 5);
  EXPECT_EQ(number("B"), 6);
  // Each key file holds its item's current number.
  EXPECT_EQ(tola_test::read_file(dir + "/i_AXXXXXXX"), "5\n");
  EXPECT_EQ(tola_test::read_file(dir + "/i_BXXXXXXX"), "6\n");
  // The files of the older numbers are gone, so each store replaces the old item rather than
  // leaving a copy.
  for (const char *gone : {"2", "3", "4"}) EXPECT_FALSE(file_exists(gone)) << gone;
  EXPECT_EQ(px_queue_count(queue(1)), 2);
  EXPECT_EQ(record(1, "A").amount, 100);
  EXPECT_STREQ(record(1, "A").acc.card.num, "4111111111111111");
}

// Two processes adding fields to one transaction at once lose no update:
// each fetch-change-store runs under the new queue's lock.
TEST_F(AddTest, ConcurrentAddsLoseNothing) {
  ASSERT_EQ(px_new(vsess, "many"), 0);
  struct Arg {
    const char *name;
    int argtype;
  };
  const Arg args[] = {{"amount", PX_ARG_AMOUNT}, {"tax", PX_ARG_TAX}, {"product", PX_ARG_PRODUCT}, {"po", PX_ARG_PURCHASEORDER}};
  std::vector<pid_t> kids;
  // Each child stores only its own field; each store rewrites the whole record, so a store made
  // outside the lock could restore another field's older value.
  for (const Arg &a : args) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      void *s = px_init(cfg.name().c_str());
      if (!s) _exit(90);
      for (int i = 1; i <= 25; ++i) {
        // Amount and tax take "1.00" to "25.00"; the text fields take the name followed by 1 to
        // 25.
        std::string v = a.argtype == PX_ARG_AMOUNT || a.argtype == PX_ARG_TAX ? std::to_string(i) + ".00"
                                                                              : std::string(a.name) + std::to_string(i);
        if (px_add(s, "many", a.argtype, v.c_str()) != 0) _exit(91);
      }
      px_done(s);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  px_xaction_rec x = record(1, "many");
  // Each field must hold its child's last value: "25.00" becomes 2500, and the text fields end in
  // 25.
  EXPECT_EQ(x.amount, 2500);
  EXPECT_EQ(x.tax, 2500);
  EXPECT_STREQ(x.acc.check.product, "product25");
  EXPECT_STREQ(x.purchaseorder, "po25");
  // Concurrent stores leave a single item, with no duplicate created.
  EXPECT_EQ(px_queue_count(sess->new_), 1);
}

// No fixture is needed: every call refuses a null session with -7, and px_textvalue gives null.
TEST(ApiNullSession, EveryCallGivesMinusSeven) {
  EXPECT_EQ(px_new(nullptr, "x"), -7);
  EXPECT_EQ(px_add(nullptr, "x", PX_ARG_AMOUNT, "1.00"), -7);
  EXPECT_EQ(px_auth(nullptr, "x"), -7);
  EXPECT_EQ(px_sale(nullptr, "x"), -7);
  EXPECT_EQ(px_return(nullptr, "x"), -7);
  EXPECT_EQ(px_void(nullptr, "x"), -7);
  EXPECT_EQ(px_reverse(nullptr, "x"), -7);
  EXPECT_EQ(px_delete(nullptr, "x"), -7);
  EXPECT_EQ(px_status(nullptr, "x"), -7);
  EXPECT_EQ(px_lookup(nullptr, 1, 1), -7);
  EXPECT_EQ(px_count(nullptr, 255), -7);
  EXPECT_EQ(px_textvalue(nullptr), nullptr);
}

}  // namespace

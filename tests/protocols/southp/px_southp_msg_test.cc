// South Platform messages: requests and batch messages against golden frames
// written by hand from the message tables (sim::frame only adds STX, ETX
// and the LRC), the upload's size bound, and the decoding of replies.
#include "southp/southp_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "px_batch.h"
#include "sim.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_util.h"

namespace {

using namespace std::string_literals;
using tola_test::LogCapture;

const std::string F = "\x1c", U = "\x1f";

// 2007-04-12 15:30:00 and 2007-04-11 14:00:00, read as UTC.
constexpr time_t kNow = 1176391800;
constexpr time_t kAuthTime = 1176300000;

class SouthpMsg : public testing::Test {
 protected:
  // Forces TZ to UTC before each test, because the encoder formats kNow and the authorization time
  // as local date and time fields, and the goldens hold the UTC values. tzset is needed so the C
  // library picks up the changed variable; the prior value is saved so TearDown can put it back.
  void SetUp() override {
    const char *tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    // reset is called here and again at the start of each table case, so a case that changes the
    // entry capability or industry does not leak into the next one.
    reset();
  }
  // The merchant's fields as px_init leaves them for the test merchant.
  void reset() {
    // make_unique with empty parentheses value-initializes the record. Fields not copied below
    // start zeroed, such as the issuers' SE numbers and mercomment.
    s = std::make_unique<px_session_rec>();
    // The merchant and device numbers are sent one after the other in the header: "123456" then
    // "7890" gives the "NB.1234567890" of every golden.
    wbz::copy(s->mercid, "123456");
    wbz::copy(s->devid, "7890");
    // With "U" a keyed card gets field 16 "1009". With "S" it gets "1002" when keyed and "2002"
    // when a track is sent, as the table cases show.
    wbz::copy(s->entrycap, "U");
    // Changing this to "DMOT" turns field 16 into "1809".
    wbz::copy(s->industry, "5999");
  }
  // Restores TZ to exactly what SetUp found: the saved value if there was one, otherwise unset.
  // tzset then makes the restored zone take effect for later tests.
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Takes the transaction by value so the encoder cannot change the caller's copy, and passes the
  // fixed kNow so the date and time fields are fixed. A result of zero or less becomes
  // "<refused>", so refusals compare as strings.
  std::string encode(px_xaction_rec x) {
    char buf[PX_SOUTHP_FRAME_SIZE];
    int n = px_southp_encode_at(buf, &x, s.get(), kNow);
    return n <= 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
  }
  // Held by pointer so reset can replace the whole record with a fresh zeroed one.
  std::unique_ptr<px_session_rec> s;

 private:
  // Kept apart from saved_tz_ so that an unset TZ is unset again afterwards, not set to an empty
  // string.
  bool had_tz_ = false;
  std::string saved_tz_;
};

// Defaults give an authorization of 1234, which shows as field 14 "1234" in the goldens.
px_xaction_rec card(const char *number, int code = PX_CODE_AUTH, int amount = 1234) {
  return tola_test::card_xaction("INV1", number, amount, code);
}

// The header and fields "00" and "01" of each kind, by hand.
const std::string kOnline = "NB.1234567890" + F + "0033312020" + F + "010100";
// Open and close messages share this header. It differs from kOnline in its second and third
// fields only.
const std::string kBatch0500 = "NB.1234567890" + F + "0033321020" + F + "010500";
// Ends in FS so the first item record follows directly. An upload with no item left to send is
// this header alone in its frame. Counting the STX that sim::frame adds, it is the 33 header bytes
// of the size tests.
const std::string kUpload = "NB.1234567890" + F + "0033321020" + F + "010320" + F;
// kNow written as field 17 "041207" and field 18 "153000". kAuthTime appears the same way as
// "041107" and "140000".
const std::string kNowFields = F + "17041207" + F + "18153000";

/* ---- authorization and reversal ---------------------------------------- */

struct AuthCase {
  const char *name;
  // Runs before encoding and may change both the merchant's session and the transaction; a no-op
  // lambda leaves the default keyed VISA authorization.
  std::function<void(px_session_rec &, px_xaction_rec &)> set;
  std::string body;  // between STX and ETX
};

// Every case starts from the reset merchant and a keyed VISA authorization of 1234. The case then
// applies its changes, and the encoded frame must equal its body framed by sim::frame.
TEST_F(SouthpMsg, GoldenAuthorizationsAndReversals) {
  const AuthCase cases[] = {
      {"keyed VISA", [](px_session_rec &, px_xaction_rec &) {},
       kOnline + F + "0200" + F + "084111111111111111" + F + "093012" + F + "141234" + F + "161009" + kNowFields},
      {"a swipe terminal sends track 1 alone",
       [](px_session_rec &s, px_xaction_rec &x) {
         // A swipe-capable merchant sends track data instead of fields 08 and 09.
         wbz::copy(s.entrycap, "S");
         // With both tracks set only track 1 goes out, as field 11; track 2 is not sent.
         px_xaction_settrack1(&x, "B4111111111111111^DOE/JOHN^3012101");
         px_xaction_settrack2(&x, "4111111111111111=3012101");
       },
       kOnline + F + "0200" + F + "11B4111111111111111^DOE/JOHN^3012101" + F + "141234" + F + "162002" + kNowFields},
      {"a swipe terminal sends track 2 when there is no track 1",
       [](px_session_rec &s, px_xaction_rec &x) {
         wbz::copy(s.entrycap, "S");
         // Track 2 alone goes out as field 10.
         px_xaction_settrack2(&x, "4111111111111111=3012101");
       },
       kOnline + F + "0200" + F + "104111111111111111=3012101" + F + "141234" + F + "162002" + kNowFields},
      {"a swipe terminal keys a card without track",
       [](px_session_rec &s, px_xaction_rec &) { wbz::copy(s.entrycap, "S"); },
       kOnline + F + "0200" + F + "084111111111111111" + F + "093012" + F + "141234" + F + "161002" + kNowFields},
      {"a terminal that cannot swipe keys the track's card",
       [](px_session_rec &, px_xaction_rec &x) { px_xaction_settrack2(&x, "4111111111111111=2907101"); },
       kOnline + F + "0200" + F + "084111111111111111" + F + "092907" + F + "141234" + F + "161009" + kNowFields},
      {"mail order",
       [](px_session_rec &s, px_xaction_rec &x) {
         wbz::copy(s.industry, "DMOT");
         // An amount below three digits is zero-padded: 5 is sent as "14005", just as 99 becomes
         // "099" in the uploads.
         x.amount = 5;
       },
       kOnline + F + "0200" + F + "084111111111111111" + F + "093012" + F + "14005" + F + "161809" + kNowFields},
      {"the merchant's SE number for the card type",
       [](px_session_rec &s, px_xaction_rec &) {
         // For this VISA card only the issuer[1] entry is sent, as field 27 after the date and
         // time; the issuer[3] entry is not sent.
         wbz::copy(s.issuer[1].magic, "9876543210");
         wbz::copy(s.issuer[3].magic, "1111111111");
       },
       kOnline + F + "0200" + F + "084111111111111111" + F + "093012" + F + "141234" + F + "161009" + kNowFields + F +
           "279876543210"},
      {"AMEX with AVS",
       [](px_session_rec &, px_xaction_rec &x) {
         px_xaction_setcardnum(&x, "378282246310005");
         x.data.retail.avsflag = 1;
         px_xaction_retail_setzip(&x, "94105");
         // Field 35 carries the address's digits padded with blanks to 35 characters: "123" plus
         // 32 blanks.
         px_xaction_retail_setaddr(&x, "123 MAIN ST");  // its digits are kept
       },
       kOnline + F + "0200" + F + "08378282246310005" + F + "093012" + F + "141234" + F + "161009" + kNowFields + F +
           "3494105" + F + "35" + "123" + std::string(32, ' ')},
      {"JCB with AVS asks none",
       [](px_session_rec &, px_xaction_rec &x) {
         // The same AVS data on a JCB card adds neither field 34 nor 35.
         px_xaction_setcardnum(&x, "3530111333300000");
         x.data.retail.avsflag = 1;
         px_xaction_retail_setzip(&x, "94105");
         px_xaction_retail_setaddr(&x, "1 MAIN ST");
       },
       kOnline + F + "0200" + F + "083530111333300000" + F + "093012" + F + "141234" + F + "161009" + kNowFields},
      {"AVS without a ZIP code asks none",
       [](px_session_rec &, px_xaction_rec &x) {
         x.data.retail.avsflag = 1;
         px_xaction_retail_setaddr(&x, "1 MAIN ST");
       },
       kOnline + F + "0200" + F + "084111111111111111" + F + "093012" + F + "141234" + F + "161009" + kNowFields},
      {"VISA CVV2 not printed: '9' and four blanks", [](px_session_rec &, px_xaction_rec &x) { x.cvv2.status = 4; },
       kOnline + F + "0200" + F + "084111111111111111" + F + "093012" + F + "141234" + F + "161009" + kNowFields + F +
           "B39    "},
      {"VISA CVV2 given",
       [](px_session_rec &, px_xaction_rec &x) {
         // Status 2 sends indicator "1" and the value right-aligned in four characters: "B31 987".
         x.cvv2.status = 2;
         wbz::copy(x.cvv2.val, "987");
       },
       kOnline + F + "0200" + F + "084111111111111111" + F + "093012" + F + "141234" + F + "161009" + kNowFields + F +
           "B31 987"},
      {"CVV2 of a MasterCard is not sent",
       [](px_session_rec &, px_xaction_rec &x) {
         // A MasterCard with the same CVV2 data gets no B3 field.
         px_xaction_setcardnum(&x, "5500000000000004");
         x.cvv2.status = 2;
         wbz::copy(x.cvv2.val, "987");
       },
       kOnline + F + "0200" + F + "085500000000000004" + F + "093012" + F + "141234" + F + "161009" + kNowFields},
      {"reversal: one date of the authorization, its approval code, no AVS or CVV2",
       [](px_session_rec &, px_xaction_rec &x) {
         // A reversal is sent as "0203". It carries the authorization's date, "17041107" from
         // kAuthTime, with no time field, and the approval code as field 41. The AVS and CVV2
         // settings below are dropped.
         x.subtype.code = PX_CODE_REVERSE;
         x.time.auth = kAuthTime;
         wbz::copy(x.authcode, "654321");
         x.data.retail.avsflag = 1;
         px_xaction_retail_setzip(&x, "94105");
         x.cvv2.status = 4;
       },
       kOnline + F + "0203" + F + "084111111111111111" + F + "093012" + F + "141234" + F + "161009" + F + "17041107" +
           F + "41654321"},
      {"reversal without an authorization time or code",
       [](px_session_rec &, px_xaction_rec &x) { x.subtype.code = PX_CODE_REVERSE; },
       kOnline + F + "0203" + F + "084111111111111111" + F + "093012" + F + "141234" + F + "161009"},
  };
  for (const AuthCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh merchant per case, since several cases change entrycap, industry or issuer.
    reset();
    px_xaction_rec x = card("4111111111111111");
    // Zeroed so only the reversal case that sets it has an authorization date. The last case shows
    // that with no time and no code, fields 17 and 41 are left out.
    x.time.auth = 0;
    c.set(*s, x);
    EXPECT_EQ(sim::hex(encode(x)), sim::hex(sim::frame(c.body)));
  }
}

// Each case changes one thing in an otherwise valid VISA authorization. The encoder must refuse it
// and log the given text, which is matched as a substring.
TEST_F(SouthpMsg, WhatCannotBeSentIsRefused) {
  struct Case {
    const char *name;
    std::function<void(px_xaction_rec &)> set;
    // Substring expected in the captured log; the field cases share "cannot be put".
    const char *log;
  } cases[] = {
      {"a check", [](px_xaction_rec &x) { x.dbtype = PX_DBTYPE_CHECK; },
       "southp_encode: This is not a credit-card transaction"},
      {"a sale online", [](px_xaction_rec &x) { x.subtype.code = PX_CODE_SALE; },
       "southp_encode: Unknown code type (3)"},
      {"a void", [](px_xaction_rec &x) { x.subtype.code = PX_CODE_VOID; }, "southp_encode: Unknown code type (5)"},
      {"a control byte in the card number", [](px_xaction_rec &x) { x.acc.card.num[4] = '\x03'; }, "cannot be put"},
      {"no expiry", [](px_xaction_rec &x) { x.acc.card.edate[0] = '\0'; }, "cannot be put"},
      {"an expiry of letters", [](px_xaction_rec &x) { wbz::copy(x.acc.card.edate, "12AB"); }, "cannot be put"},
      {"a negative amount", [](px_xaction_rec &x) { x.amount = -5; }, "cannot be put"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    px_xaction_rec x = card("4111111111111111");
    c.set(x);
    // Captured after the case's change, so only what encode logs is checked.
    LogCapture log;
    EXPECT_EQ(encode(x), "<refused>");
    EXPECT_TRUE(log.contains(c.log)) << log.dump();
  }
  // A control byte in the merchant number refuses the message too. This runs after the loop
  // because s is not reset inside this test.
  wbz::copy(s->mercid,
            "12\x02"
            "456");
  EXPECT_EQ(encode(card("4111111111111111")), "<refused>");
}

/* ---- batch messages ---------------------------------------------------- */

// A batch whose records the test owns.
struct Batch {
  // Each record lives behind its own unique_ptr so that the pointer given to px_batch_pending
  // stays valid while the vector grows.
  std::vector<std::unique_ptr<px_xaction_rec>> items;
  px_batch b = px_batch_create(1);
  // The body runs before the members are destroyed, so the batch is destroyed while the records it
  // points to still exist.
  ~Batch() { px_batch_destroy(b); }
  // Copies the record in and returns the stored one. Changes made through the returned reference
  // after adding reach the batch, as the tax on the MasterCard upload shows.
  px_xaction_rec &add(px_xaction_rec x) {
    items.push_back(std::make_unique<px_xaction_rec>(x));
    px_batch_pending(b, items.back().get());
    return *items.back();
  }
};

// A sale carries kAuthTime and approval code "123456", so its upload record has fields 17, 18 and
// 41. Any other code has neither, and its record takes the time now (kNowFields) and no field 41.
// inum is sent as field 15: 7 gives "157", 9999 gives "159999".
px_xaction_rec sale(const char *number, int amount, int inum, int code = PX_CODE_SALE) {
  px_xaction_rec x = card(number, code, amount);
  x.inum = inum;
  x.time.auth = code == PX_CODE_SALE ? kAuthTime : 0;
  if (code == PX_CODE_SALE) wbz::copy(x.authcode, "123456");
  return x;
}

// Field 90 of the open gives the sale count and total, then the return count and total: two sales
// of 1234 and 2000 give "0002" and "0000003234", the return "0001" and "0000000500". Then come
// eight characters from mercomment and field 95.
TEST_F(SouthpMsg, GoldenOpenWithTheQualificationCode) {
  Batch batch;
  batch.add(sale("4111111111111111", 1234, 1));
  batch.add(sale("5500000000000004", 2000, 2));
  batch.add(sale("4111111111111111", 500, 3, PX_CODE_RETURN));
  px_xaction_rec open{};
  px_xaction_open_init(&open);
  ASSERT_EQ(px_xaction_open_setbatch(&open, batch.b), 1);
  const struct {
    const char *comment, *last;
  } cases[] = {{"12345", "12345000"}, {"", "00000000"}, {"QUALIFIES1", "QUALIFIES1"}, {"12345678", "12345678"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.comment);
    wbz::copy(s->mercomment, c.comment);
    EXPECT_EQ(sim::hex(encode(open)),
              sim::hex(sim::frame(kBatch0500 + F + "0270" + kNowFields + F + "90" + "0002" + "0000003234" + "0001" +
                                  "0000000500" + c.last + F + "95TOLA   090199")));
  }
}

// A close is "0272", and its field 90 has only the counts and totals: one sale of 1234, and two
// returns of 500 and 700 giving "0002" and "0000001200". It has no qualification part and no field
// 95.
TEST_F(SouthpMsg, GoldenClose) {
  Batch batch;
  batch.add(sale("4111111111111111", 1234, 1));
  batch.add(sale("4111111111111111", 500, 2, PX_CODE_RETURN));
  batch.add(sale("4111111111111111", 700, 3, PX_CODE_RETURN));
  // All three are marked sent before the close, and the totals still count every one of them.
  for (int i = 0; i < 3; ++i) px_batch_mark_sent(batch.b, i);
  px_xaction_rec close{};
  px_xaction_close_init(&close);
  ASSERT_EQ(px_xaction_close_setbatch(s.get(), &close, batch.b), 1);
  EXPECT_EQ(sim::hex(encode(close)), sim::hex(sim::frame(kBatch0500 + F + "0272" + kNowFields + F + "90" + "0001" +
                                                         "0000001234" + "0002" + "0000001200")));
}

// Six sales of 2000000000 cents total 12000000000. That needs eleven digits where the total field
// has ten, so encoding must fail instead of truncating.
TEST_F(SouthpMsg, TotalsThatDoNotFitFailTheMessage) {
  Batch batch;
  px_xaction_rec big = sale("4111111111111111", 2000000000, 1);
  batch.add(big);
  batch.add(big);
  batch.add(big);
  batch.add(big);
  batch.add(big);
  batch.add(big);  // 12 000 000 000 cents: eleven digits
  px_xaction_rec open{};
  px_xaction_open_init(&open);
  // The batch is attached directly, so the oversized totals reach the encoder itself.
  open.data.open.vbatch = batch.b;
  EXPECT_EQ(encode(open), "<refused>");
}

// Encodes an upload of b from slot start at the fixed kNow. batchend is set to -1 first so a test
// can see the value the encoder writes: the slot just past the last item it took.
std::string upload(px_session_rec &s, px_batch b, int start) {
  px_xaction_rec x{};
  px_xaction_oparam_init(&x);
  x.data.oparam.vbatch = b;
  s.upload.batchstart = start;
  s.upload.batchend = -1;
  char buf[PX_SOUTHP_FRAME_SIZE];
  int n = px_southp_encode_at(buf, &x, &s, kNow);
  return n <= 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
}

// The sale's record is "0200" with its authorization date, time and code. The return's is "0220"
// with the time now and no field 41. The flagged MasterCard adds tax 12 as "A6012". Records after
// the first are preceded by FS US.
TEST_F(SouthpMsg, GoldenUploadOfThreeItems) {
  Batch batch;
  batch.add(sale("4111111111111111", 1234, 7));
  batch.add(sale("4111111111111111", 500, 8, PX_CODE_RETURN));  // no authorization: the time now
  px_xaction_rec &mc = batch.add(sale("5500000000000004", 99, 9999));
  // Set through the reference after adding; the batch sees it because it holds this record's
  // address.
  mc.tax = 12;
  wbz::copy(mc.cookie2, "1");           // the host flagged the card at authorization
  const std::string golden = kUpload +  //
                             "0200" + F + "084111111111111111" + F + "093012" + F + "141234" + F + "157" +     //
                             F + "161009" + F + "17041107" + F + "18140000" + F + "41123456" +                 //
                             F + U + "0220" + F + "084111111111111111" + F + "093012" + F + "14500" + F +      //
                             "158" + F + "161009" + kNowFields +                                               //
                             F + U + "0200" + F + "085500000000000004" + F + "093012" + F + "14099" + F +      //
                             "159999" + F + "161009" + F + "17041107" + F + "18140000" + F + "41123456" + F +  //
                             "A6012";
  // All three records fit, so batchend becomes 3.
  EXPECT_EQ(sim::hex(upload(*s, batch.b, 0)), sim::hex(sim::frame(golden)));
  EXPECT_EQ(s->upload.batchend, 3);
  // From the second slot on, and with every slot taken: nothing but the frame.
  EXPECT_EQ(
      sim::hex(upload(*s, batch.b, 2)),
      sim::hex(sim::frame(kUpload + "0200" + F + "085500000000000004" + F + "093012" + F + "14099" + F + "159999" + F +
                          "161009" + F + "17041107" + F + "18140000" + F + "41123456" + F + "A6012")));
  // Once every item is marked sent, an upload from 0 holds only the header. batchend still moves
  // to 3 past the skipped items.
  for (int i = 0; i < 3; ++i) px_batch_mark_sent(batch.b, i);
  EXPECT_EQ(sim::hex(upload(*s, batch.b, 0)), sim::hex(sim::frame(kUpload)));
  EXPECT_EQ(s->upload.batchend, 3);
}

// One upload of a single sale per case, with the tail after field 41 varying by card and by the
// fields set.
TEST_F(SouthpMsg, ItemFieldsOfPurchasingCardsTaxAndCommerce) {
  struct Case {
    const char *name;
    const char *number;
    std::function<void(px_xaction_rec &)> set;
    std::string tail;  // after field 41
  } cases[] = {
      {"a VISA card without the host's flag sends its tax", "4111111111111111", [](px_xaction_rec &x) { x.tax = 150; },
       F + "A6150"},
      {"a VISA card flagged '0' sends none", "4111111111111111",
       [](px_xaction_rec &x) {
         // The host's flag "0" stops the A6 tax field on a plain VISA card, where an unset flag
         // sends it.
         x.tax = 150;
         wbz::copy(x.cookie2, "0");
       },
       ""},
      {"a MasterCard without the flag sends none", "5500000000000004", [](px_xaction_rec &x) { x.tax = 150; }, ""},
      {"a VISA purchasing card: order number and tax", "4055011234567890",
       [](px_xaction_rec &x) {
         // This purchasing VISA card sends the order number as A5 and the tax as "A6007", even
         // with the flag at "0".
         x.tax = 7;
         wbz::copy(x.cookie2, "0");
         wbz::copy(x.purchaseorder, "PO-77");
       },
       F + "A5PO-77" + F + "A6007"},
      {"a MasterCard business card sends its tax", "5472060000000007",
       [](px_xaction_rec &x) {
         // This MasterCard sends its tax but not the order number.
         x.tax = 300;
         wbz::copy(x.cookie2, "0");
         wbz::copy(x.purchaseorder, "PO-77");
       },
       F + "A6300"},
      {"no tax, no A6", "5555555555554444", [](px_xaction_rec &) {}, ""},
      {"AMEX: neither", "378282246310005",
       [](px_xaction_rec &x) {
         x.tax = 300;
         wbz::copy(x.purchaseorder, "PO-77");
       },
       ""},
      {"electronic commerce with both certificates", "378282246310005",
       [](px_xaction_rec &x) {
         // Field B0 depends on rtype, encryption and the certificates. rtype 8 with both gives
         // "B05500"; rtype 3 with the merchant's gives "B04600". Encryption alone gives "B00700",
         // and rtype 3 alone sends no B0.
         x.rtype = 8;
         wbz::copy(x.set_merchant, "M");
         wbz::copy(x.set_cardholder, "C");
       },
       F + "B05500"},
      {"recurring with the merchant's certificate", "378282246310005",
       [](px_xaction_rec &x) {
         x.rtype = 3;
         wbz::copy(x.set_merchant, "M");
       },
       F + "B04600"},
      {"encryption alone", "378282246310005", [](px_xaction_rec &x) { x.encryption = 1; }, F + "B00700"},
      {"electronic commerce with the cardholder's certificate alone", "378282246310005",
       [](px_xaction_rec &x) {
         x.rtype = 8;
         x.encryption = 1;
         wbz::copy(x.set_cardholder, "C");
       },
       F + "B05800"},
      {"installment without certificates", "378282246310005",
       [](px_xaction_rec &x) {
         x.rtype = 4;
         x.encryption = 1;
       },
       F + "B04700"},
      {"mail order without commerce data", "378282246310005", [](px_xaction_rec &x) { x.rtype = 3; }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh batch per case, so each upload holds exactly one record, numbered 1 ("151").
    Batch batch;
    px_xaction_rec &x = batch.add(sale(c.number, 1234, 1));
    c.set(x);
    const std::string card = c.number;
    const std::string exp = kUpload + "0200" + F + "08" + card + F + "093012" + F + "141234" + F + "151" + F +
                            "161009" + F + "17041107" + F + "18140000" + F + "41123456" + c.tail;
    EXPECT_EQ(sim::hex(upload(*s, batch.b, 0)), sim::hex(sim::frame(exp)));
  }
  // A return carries none of them.
  Batch batch;
  // A return on a purchasing card with tax, order number, rtype and approval code still sends
  // "0220" with the time now. It has no 41, A5, A6 or B0.
  px_xaction_rec &r = batch.add(sale("4055011234567890", 1234, 1, PX_CODE_RETURN));
  r.tax = 7;
  r.rtype = 8;
  wbz::copy(r.purchaseorder, "PO-77");
  wbz::copy(r.authcode, "123456");
  EXPECT_EQ(sim::hex(upload(*s, batch.b, 0)),
            sim::hex(sim::frame(kUpload + "0220" + F + "084055011234567890" + F + "093012" + F + "141234" + F + "151" +
                                F + "161009" + kNowFields)));
}

// Item records of these lengths, counted by hand from the record table:
// "0200" 4, FS 08 and 16 digits 19, FS 09 7, FS 14 and the amount 3+a,
// FS 15 and the number 3+n, FS 16 7, FS 17 9, FS 18 9; with an approval
// code of 8 FS 41 11, a purchase order of 25 FS A5 28, a tax of 10 digits
// FS A6 13, FS B0 7; FS US before every record but the first.
px_xaction_rec small(int inum) { return sale("4111111111111111", 1000, inum); }
// For an item number of four digits this record is 4+19+7+11+7+7+9+9+11+28+13+7 = 132 bytes; FS US
// adds 2 to each record after the first.
px_xaction_rec largest(int inum) {
  px_xaction_rec x = sale("4055011234567890", 12345678, inum);
  wbz::copy(x.authcode, "ABCD1234");
  wbz::copy(x.purchaseorder, "1234567890123456789012345");
  x.tax = 1234567890;
  x.rtype = 8;
  return x;
}
// FS followed by "0200" only starts the first record, because later records start after FS US.
// Each FS US pair then adds one record. A first record that is not a sale would not be counted.
int records(const std::string &msg) {
  int n = msg.find(
              "\x1c"
              "0200") != std::string::npos
              ? 1
              : 0;
  // Searching again from one past the match keeps each pair from being counted twice.
  for (size_t p = 0; (p = msg.find("\x1c\x1f", p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST_F(SouthpMsg, AnUploadTakesNoFurtherItemPast1065Bytes) {
  // Each record 74 bytes and its number's digits: 75 for item 1, 77 with
  // FS US for items 2-9, 78 from 10 on.  With the 33 bytes of the header,
  // items 1-9 make 724 and items 10-13 1036, which leaves room for one
  // more (1036 + 134 <= 1199); item 14 makes 1114, past 1065: no 15th.
  Batch batch;
  // Twenty small sales numbered 1 to 20, one more than the sizes let into two messages' worth of
  // records beyond item 14.
  for (int i = 1; i <= 20; ++i) batch.add(small(i));
  const std::string first = upload(*s, batch.b, 0);
  EXPECT_EQ(first.size(), 1114u + 2);  // ETX and LRC
  EXPECT_EQ(records(first), 14);
  // The second message must start at slot 14, where this one stopped.
  EXPECT_EQ(s->upload.batchend, 14);
  const std::string second = upload(*s, batch.b, 14);
  EXPECT_EQ(records(second), 6);
  EXPECT_EQ(s->upload.batchend, 20);
  // Item 15's number opens the second message and item 14's is absent, so no item is sent twice.
  EXPECT_NE(second.find(F + "1515" + F), std::string::npos);
  EXPECT_EQ(second.find(F + "1514" + F), std::string::npos);
}

TEST_F(SouthpMsg, AnUploadNeverPasses1199Bytes) {
  // Seven small records numbered from 1000 (69, then 71 each: 528 with the
  // header), then the largest records (132 + 2 each): four make 1064.  The
  // twelfth would fit the 134 bytes kept for it but not its ETX and LRC
  // (1064 + 134 + 2 = 1200): it goes into the next message.
  Batch batch;
  for (int i = 0; i < 7; ++i) {
    px_xaction_rec x = small(1000 + i);
    // Without an approval code field 41 drops out, so each small record is 65 bytes plus its
    // number's digits.
    x.authcode[0] = '\0';
    batch.add(x);
  }
  // Five largest records numbered 1007 to 1011, each 132 bytes plus FS US.
  for (int i = 7; i < 12; ++i) batch.add(largest(1000 + i));
  const std::string first = upload(*s, batch.b, 0);
  // 1064 bytes of header and records, plus ETX and LRC.
  EXPECT_EQ(first.size(), 1066u);
  EXPECT_EQ(records(first), 11);
  EXPECT_EQ(s->upload.batchend, 11);
  const std::string second = upload(*s, batch.b, 11);
  EXPECT_EQ(records(second), 1);
  // The header with STX, one largest record with no FS US, then ETX and LRC.
  EXPECT_EQ(second.size(), 33u + 132 + 2);
  EXPECT_EQ(s->upload.batchend, 12);
}

// One bad item fails the whole upload. The control byte sits in the order number, and the card and
// tax are set so that the record actually sends the order number as A5.
TEST_F(SouthpMsg, AnItemThatCannotBeSentRefusesTheUpload) {
  Batch batch;
  batch.add(small(1));
  px_xaction_rec &bad = batch.add(small(2));
  bad.purchaseorder[0] = '\x1f';
  px_xaction_setcardnum(&bad, "4055011234567890");
  bad.tax = 5;
  LogCapture log;
  EXPECT_EQ(upload(*s, batch.b, 0), "<refused>");
  EXPECT_TRUE(log.contains("cannot be put into an upload")) << log.dump();
}

/* ---- replies ----------------------------------------------------------- */

const std::string kReplyHead = "NB.1234567890" + F + "010110";

struct ReplyCase {
  const char *name;
  int code;  // pending code of the message answered
  const char *card;
  std::string body;  // between STX and ETX
  // Expected acode and rcode; rcode 0 means approved.
  int acode, rcode;
  // Expected rcodec, authcode and text; an empty string means the reply gave none or it was
  // rejected.
  const char *rcodec, *authcode, *text;
  // Expected AVS and CVV2 result characters, 0 when none was given.
  char avs, cvv2;
  // Expected purchasing flag; "0" unless field 47 says otherwise.
  const char *cookie2;
};

// Field 42 approves an authorization only when it is exactly "0AA" and a valid approval code came
// with it; a reversal needs no code. "0ZX" on an open or close sets acode 1. The approval code is
// cut to six characters and rcodec to three. Discover's AVS letters are mapped from the first
// character.
TEST(SouthpDecode, Replies) {
  const ReplyCase cases[] = {
      {"approval", PX_CODE_AUTH, "4111111111111111",
       kReplyHead + F + "41123456" + F + "420AA" + F + "43APPROVED" + F + "45Y" + F + "B4M", 0, 0, "0AA", "123456",
       "APPROVED", 'Y', 'M', "0"},
      {"an approval code cut to six", PX_CODE_AUTH, "4111111111111111", kReplyHead + F + "4112345678" + F + "420AA", 0,
       0, "0AA", "123456", "", 0, 0, "0"},
      {"an approval without its approval code is a decline", PX_CODE_AUTH, "4111111111111111",
       kReplyHead + F + "420AA" + F + "43APPROVED", 0, 1, "0AA", "", "APPROVED", 0, 0, "0"},
      {"a reversal needs none", PX_CODE_REVERSE, "4111111111111111", kReplyHead + F + "420AA", 0, 0, "0AA", "", "", 0,
       0, "0"},
      {"an approval code holding a control byte", PX_CODE_AUTH, "4111111111111111",
       kReplyHead + F +
           "4112\x07"
           "456" +
           F + "420AA",
       0, 1, "0AA", "", "", 0, 0, "0"},
      {"decline", PX_CODE_AUTH, "4111111111111111", kReplyHead + F + "42N05" + F + "43DECLINED", 0, 1, "N05", "",
       "DECLINED", 0, 0, "0"},
      {"a batch code answering an authorization", PX_CODE_AUTH, "4111111111111111",
       kReplyHead + F + "41123456" + F + "420ZC", 0, 1, "0ZC", "123456", "", 0, 0, "0"},
      {"a longer code is not the approval", PX_CODE_AUTH, "4111111111111111",
       kReplyHead + F + "41123456" + F + "420AAX", 0, 1, "0AA", "123456", "", 0, 0, "0"},
      {"a shorter one neither", PX_CODE_AUTH, "4111111111111111", kReplyHead + F + "41123456" + F + "420A", 0, 1, "0A",
       "123456", "", 0, 0, "0"},
      {"no response code", PX_CODE_AUTH, "4111111111111111", kReplyHead + F + "41123456" + F + "43HELLO", 0, 1, "",
       "123456", "HELLO", 0, 0, "0"},
      {"batch accepted", PX_CODE_OPEN, "", kReplyHead + F + "420ZC" + F + "43BATCH OK", 0, 0, "0ZC", "", "BATCH OK", 0,
       0, "0"},
      {"batch asks for the items", PX_CODE_OPEN, "", kReplyHead + F + "420ZX", 1, 0, "0ZX", "", "", 0, 0, "0"},
      {"close asks for the items", PX_CODE_CLOSE, "", kReplyHead + F + "420ZX", 1, 0, "0ZX", "", "", 0, 0, "0"},
      {"upload declined", PX_CODE_PARAM, "", kReplyHead + F + "420ZE" + F + "43BAD ITEM", 0, 1, "0ZE", "", "BAD ITEM",
       0, 0, "0"},
      {"the approval code of an online reply answering a batch", PX_CODE_CLOSE, "", kReplyHead + F + "420AA", 0, 1,
       "0AA", "", "", 0, 0, "0"},
      {"Discover's Y is A", PX_CODE_AUTH, "6011111111111117", kReplyHead + F + "41123456" + F + "420AA" + F + "45Y", 0,
       0, "0AA", "123456", "", 'A', 0, "0"},
      {"Discover's A is Y", PX_CODE_AUTH, "6011111111111117", kReplyHead + F + "41123456" + F + "420AA" + F + "45A", 0,
       0, "0AA", "123456", "", 'Y', 0, "0"},
      {"Discover's W is G", PX_CODE_AUTH, "6011111111111117", kReplyHead + F + "41123456" + F + "420AA" + F + "45WXYZ",
       0, 0, "0AA", "123456", "", 'G', 0, "0"},
      {"VISA's Y stays", PX_CODE_AUTH, "4111111111111111", kReplyHead + F + "41123456" + F + "420AA" + F + "45Y", 0, 0,
       "0AA", "123456", "", 'Y', 0, "0"},
      {"the purchasing-card flag", PX_CODE_AUTH, "4111111111111111",
       kReplyHead + F + "41123456" + F + "420AA" + F + "471XYZ", 0, 0, "0AA", "123456", "", 0, 0, "1"},
      {"an empty CVV2 result", PX_CODE_AUTH, "4111111111111111", kReplyHead + F + "41123456" + F + "420AA" + F + "B4",
       0, 0, "0AA", "123456", "", 0, 0, "0"},
      {"braces and control bytes in the text become blanks", PX_CODE_AUTH, "4111111111111111",
       kReplyHead + F + "43OK {x}\x07" + F + "420AA" + F + "41123456", 0, 0, "0AA", "123456", "OK  x  ", 0, 0, "0"},
      {"unknown fields are skipped", PX_CODE_AUTH, "4111111111111111",
       kReplyHead + F + "99" + F + "Z1ABC" + F + "*4junk" + F + "41123456" + F + "420AA", 0, 0, "0AA", "123456", "", 0,
       0, "0"},
  };
  for (const ReplyCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The pending code decides how the reply is judged, e.g. whether an approval code is required
    // or "0ZC" counts as accepted.
    px_xaction_rec x = card(c.card, c.code);
    px_result_rec r{};
    // Preset to a value no case expects, so every case proves the decoder wrote rcode.
    r.rcode = 77;
    const std::string f = sim::frame(c.body);
    EXPECT_EQ(px_southp_decode_frame(f, &x, &r), 1);
    EXPECT_EQ(r.acode, c.acode);
    EXPECT_EQ(r.rcode, c.rcode);
    EXPECT_STREQ(r.rcodec, c.rcodec);
    EXPECT_STREQ(r.authcode, c.authcode);
    EXPECT_STREQ(r.text, c.text);
    EXPECT_EQ(r.data.retail.avs_code, c.avs);
    EXPECT_EQ(r.cvv2.code, c.cvv2);
    EXPECT_STREQ(r.cookie2, c.cookie2);
  }
}

TEST(SouthpDecode, MalformedReplies) {
  px_xaction_rec x = card("4111111111111111");
  // Shared by all cases and not cleared between them, so each check holds whatever the earlier
  // cases left.
  px_result_rec r{};
  struct Case {
    const char *name;
    std::string frame;
    int ret;
    const char *log;
  } cases[] = {
      {"no FS at position 14", sim::frame("NB.12345678901" + F + "420AA"), 0, "when expecting FS"},
      {"a header too short", sim::frame("NB.12" + F + "420AA"), 0, "when expecting FS"},
      {"nothing but STX", "\x02", 0, "when expecting FS"},
      {"no STX", std::string("X") + sim::frame(kReplyHead + F + "420AA").substr(1), 1, "when expecting STX"},
      {"no ETX: what came is decoded", "\x02" + kReplyHead + F + "41123456" + F + "420AA", 1, "when expecting ETX"},
      {"a field number cut off", "\x02" + kReplyHead + F + "4", 1, "when expecting ETX"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // An exact copy on the heap: a read past its end is caught.
    std::vector<char> bytes(c.frame.begin(), c.frame.end());
    // A header too short or without FS returns 0. A missing STX or ETX still returns 1, and what
    // was read is decoded.
    EXPECT_EQ(px_southp_decode_frame(std::string_view(bytes.data(), bytes.size()), &x, &r), c.ret);
    EXPECT_TRUE(log.contains(c.log)) << log.dump();
    // None of these frames leaves the result approved.
    EXPECT_NE(r.rcode, 0);
  }
  // Without its ETX a reply's fields are kept, but its approval is not.
  std::string cut = "\x02" + kReplyHead + F + "41123456" + F + "420AA";
  // The approval code is stored, yet rcode is 1 although field 42 was "0AA".
  EXPECT_EQ(px_southp_decode_frame(cut, &x, &r), 1);
  EXPECT_STREQ(r.authcode, "123456");
  EXPECT_EQ(r.rcode, 1);
  // Nothing after the ETX is read.
  std::string after = sim::frame(kReplyHead + F + "41123456") + F + "420AA";
  EXPECT_EQ(px_southp_decode_frame(after, &x, &r), 1);
  EXPECT_EQ(r.rcode, 1);
  EXPECT_STREQ(r.rcodec, "");
  // The C entry point reads to the ETX of a NUL-free buffer.
  const std::string whole = sim::frame(kReplyHead + F + "41123456" + F + "420AA");
  // c_str gives the NUL-terminated buffer this entry point reads up to its ETX. A full approval
  // gives rcode 0.
  EXPECT_EQ(px_southp_decode(whole.c_str(), &x, &r, nullptr), 1);
  EXPECT_EQ(r.rcode, 0);
}

}  // namespace

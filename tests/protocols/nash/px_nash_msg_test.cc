// Envoy messages: requests against golden frames written by hand from the
// message layouts, and replies decoded from hand-written frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "wbz_env.h"
#include "nash/nash_codec.h"
#include "px_batch.h"
#include "px_session_server.h"
#include "sim_link.h"
#include "tola_line_session.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using tola_test::LogCapture;

const std::string FS = "\x1c", ESC = "\x1b", ETX = "\x03";
const char kCard[] = "4111111111111111";
const std::string kHead = "VV0" "00000012345" "00000000007";
constexpr time_t kAuthTime = 1700000000;  // 14 November 2023, 22:13:20 UTC

class Messages : public testing::Test {
 protected:
  // Setting TZ to UTC before tzset makes localtime agree between the encoder and these tests, so
  // kAuthTime always shows as month-day 1114 in the detail frames.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    s = tola_test::bare_session("12345");
    // kHead expects the merchant id 12345 and this devid 7 each left-filled with zeros to 11
    // digits.
    snprintf(s->devid, sizeof s->devid, "7");
    snprintf(s->entrycap, sizeof s->entrycap, "M");
    snprintf(s->taxexempt, sizeof s->taxexempt, "U");
  }

  // A non-positive return from px_nash_encode becomes the empty string, so every "is not built"
  // expectation below compares against "".
  std::string encode(px_xaction_rec x) {
    char buf[PX_NASH_FRAME_SIZE];
    const int n = px_nash_encode(buf, &x, s.get());
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // The default amount 1234 shows in the frames as the seven-digit field 0001234.
  static px_xaction_rec auth(int amount = 1234) {
    return tola_test::card_xaction("INV1", kCard, amount, PX_CODE_AUTH);
  }
  // The detail frames carry this record's batch number 12345 as five digits, its record number 1
  // as 00001, and "1234" right-aligned in six characters as "  1234".
  static px_xaction_rec detail(int code = PX_CODE_SALE) {
    px_xaction_rec x = tola_test::card_xaction("INV1", kCard, 1234, code);
    x.bnum = 12345;
    x.inum = 1;
    x.time.auth = kAuthTime;
    snprintf(x.authcode, sizeof x.authcode, "1234");
    return x;
  }

  std::unique_ptr<px_session_rec> s;
};

TEST_F(Messages, Authorizations) {
  struct Case {
    const char *what;
    const char *entrycap;
    std::function<void(px_xaction_rec &)> fill;
    std::string body;
  };
  // The entry capability and rtype change the card field and the four-character field that ends
  // each base frame. Tax and purchase-order data add the FS and ESC blocks.
  const Case cases[] = {
      {"keyed, no type", "M", [](px_xaction_rec &) {},
       kHead + "954" + FS + kCard + FS + "1230" + FS + "0001234" + "000000" + "1143"},
      {"track 2 on a terminal that reads none", "M", [](px_xaction_rec &x) {
         snprintf(x.track2, sizeof x.track2, "4111111111111111=30121010000");
         x.rtype = 6;
       },
       kHead + "954" + FS + kCard + FS + "1230" + FS + "0001234" + "000000" + "1043"},
      {"track 1 swiped, retail", "S", [](px_xaction_rec &x) {
         snprintf(x.track1, sizeof x.track1, "B4111111111111111^DOE/J^3012101");
         snprintf(x.track2, sizeof x.track2, "4111111111111111=30121010000");
         x.rtype = 6;
       },
       kHead + "954" + FS + "B4111111111111111^DOE/J^3012101" + FS + "0001234" + "000000" + "2040"},
      {"track 2 swiped, mail order", "S", [](px_xaction_rec &x) {
         snprintf(x.track2, sizeof x.track2, "4111111111111111=30121010000");
         x.rtype = 1;
       },
       kHead + "954" + FS + "4111111111111111=30121010000" + FS + "0001234" + "000000" + "2140"},
      {"keyed on a swiping terminal, recurring", "S", [](px_xaction_rec &x) { x.rtype = 3; },
       kHead + "954" + FS + kCard + FS + "1230" + FS + "0001234" + "000000" + "1240"},
      {"address and purchase card, installment", "M", [](px_xaction_rec &x) {
         x.rtype = 4;
         x.data.retail.avsflag = 1;
         snprintf(x.data.retail.zip, sizeof x.data.retail.zip, "37203");
         snprintf(x.data.retail.addr, sizeof x.data.retail.addr, "100 MAIN ST");
         x.tax = 100;
       },
       kHead + "954" + FS + kCard + FS + "1230" + FS + "0001234" + "000000" + "1243" + FS + "036" + "0012" + "01" +
           "N" + "37203    " + "100 MAIN ST         " + ESC + "001" + "1" + ESC},
      {"purchase order alone", "M", [](px_xaction_rec &x) {
         snprintf(x.purchaseorder, sizeof x.purchaseorder, "PO1");
       },
       kHead + "954" + FS + kCard + FS + "1230" + FS + "0001234" + "000000" + "1143" + ESC + "001" + "1" + ESC},
      {"test type: the header alone", "S", [](px_xaction_rec &x) { x.rtype = 7; }, kHead + "566"},
  };
  // The session lives for the whole test, so each case must set its own entry capability before
  // encoding.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    snprintf(s->entrycap, sizeof s->entrycap, "%s", c.entrycap);
    px_xaction_rec x = auth();
    c.fill(x);
    EXPECT_EQ(sim::hex(encode(x)), sim::hex(sim::frame(c.body)));
  }
}

// A 13-character merchant id is sent whole, past the 11 digits kHead uses. An 11-character devid
// fills its field exactly.
TEST_F(Messages, MerchantAndTerminalIdsAreZeroFilledOrWhole) {
  snprintf(s->mercid, sizeof s->mercid, "1234567890123");
  snprintf(s->devid, sizeof s->devid, "12345678901");
  px_xaction_rec x = auth();
  x.rtype = 7;
  EXPECT_EQ(sim::hex(encode(x)), sim::hex(sim::frame("VV0" "1234567890123" "12345678901" "566")));
}

// Each case changes one field of an otherwise valid authorization. It must make the encoder refuse
// the whole frame, not send a cut or blanked field.
TEST_F(Messages, WhatCannotBeSentBuildsNothing) {
  struct Case {
    const char *what;
    std::function<void(px_xaction_rec &)> change;
  };
  const Case cases[] = {
      {"a check", [](px_xaction_rec &x) { x.dbtype = PX_DBTYPE_CHECK; }},
      {"an amount past 7 digits", [](px_xaction_rec &x) { x.amount = 10000000; }},
      {"a negative amount", [](px_xaction_rec &x) { x.amount = -1; }},
      {"a control byte in the card number", [](px_xaction_rec &x) { x.acc.card.num[3] = '\x03'; }},
      {"a control byte in the street", [](px_xaction_rec &x) {
         x.data.retail.avsflag = 1;
         snprintf(x.data.retail.addr, sizeof x.data.retail.addr, "1 MAIN\x1c");
       }},
      {"a void", [](px_xaction_rec &x) { x.subtype.code = PX_CODE_VOID; }},
      {"a reversal", [](px_xaction_rec &x) { x.subtype.code = PX_CODE_REVERSE; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    px_xaction_rec x = auth();
    c.change(x);
    LogCapture log;
    EXPECT_EQ(encode(x), "");
  }
  // The merchant id is checked as well: a control byte there also leaves the frame unbuilt.
  snprintf(s->mercid, sizeof s->mercid, "12\x01");
  EXPECT_EQ(encode(auth()), "") << "a control byte in the merchant id";
}

// Letters count as 10 to 35 whatever their case, so A1 gives 10*36+1 = 361. A non-alphanumeric
// byte adds no digit: 1-0 gives 1*36+0 = 36. An empty serial gives all zeros.
TEST_F(Messages, BatchOpenCarriesTheSerialNumberInBase36) {
  struct Case {
    const char *serial;
    const char *digits;
  };
  const Case cases[] = {
      {"", "00000000000"},
      {"A1", "00000000361"},
      {"a1", "00000000361"},
      {"1-0", "00000000036"},
      {"ZZZZZ", "00060466175"},    // 36^5 - 1
      {"ZZZZZZ", "00029298687"},   // 36^6 - 1 = 2176782335, past 31 bits: less 2^31
      {"ZZZZZZZ", "01054752767"},  // 29298687 * 36 + 35
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.serial);
    snprintf(s->serialnum, sizeof s->serialnum, "%s", c.serial);
    // Batch open and parameter requests build the same frame.
    for (int code : {PX_CODE_OPEN, PX_CODE_PARAM}) {
      px_xaction_rec x = {};
      x.subtype.code = code;
      // An authorization with a check type is refused (see WhatCannotBeSentBuildsNothing), but the
      // batch-open frame still comes out, which shows the encoder does not read this field here.
      x.dbtype = PX_DBTYPE_CHECK;  // not read
      EXPECT_EQ(sim::hex(encode(x)),
                sim::hex(sim::frame(kHead + "960" + FS + c.digits + "03.03   " + FS + "9999")));
    }
  }
}

// Sale and return use subtype fields 05 and 06 after the batch number and comment digits. A return
// sends six blanks where a sale sends its approval code right-aligned.
TEST_F(Messages, Details) {
  struct Case {
    const char *what;
    std::function<void(px_xaction_rec &)> fill;
    std::string body;
  };
  // Every detail case shares this run after the approval code. The case bodies differ only before
  // it and in what follows it.
  const std::string tail = "0000000" + FS + "000000" + "1143" + FS;
  const Case cases[] = {
      {"sale with a 4-character approval", [](px_xaction_rec &) {},
       kHead + "966" + "12345" + "0000000000" + "05" + kCard + FS + "1114" + "0001234" + "00001" + "  1234" + tail +
           FS + FS},
      {"return: six blanks for the approval", [](px_xaction_rec &x) { x.subtype.code = PX_CODE_RETURN; },
       kHead + "966" + "12345" + "0000000000" + "06" + kCard + FS + "1114" + "0001234" + "00001" + "      " + tail +
           FS + FS},
      {"comment digits, record number past 9999, reference, AVS", [](px_xaction_rec &x) {
         // Only the digits of the comment are kept, left-aligned and zero-filled to ten:
         // 1234000000.
         snprintf(x.data.retail.comment, sizeof x.data.retail.comment, "ab1-2 3x4");
         // Record number 10001 goes out as 00002, while 9999 in a later case stays 09999.
         x.inum = 10001;
         x.bnum = 7;
         // An eight-character approval code fills the field with no blanks.
         snprintf(x.authcode, sizeof x.authcode, "A1B2C3D4");
         snprintf(x.cookie1, sizeof x.cookie1, "REF0001");
         // With AVS on, the frame ends with FS, the reference, the amount twice and FS, then the
         // valcode YNY.
         x.data.retail.avsflag = 1;
         snprintf(x.valcode, sizeof x.valcode, "YNY");
       },
       kHead + "966" + "00007" + "1234000000" + "05" + kCard + FS + "1114" + "0001234" + "00002" + "A1B2C3D4" + tail +
           FS + "REF0001" + "0001234" + "0001234" + FS + "YNY"},
      {"more than 10 comment digits", [](px_xaction_rec &x) {
         // Twelve digits are cut to the first ten, 1234567890.
         snprintf(x.data.retail.comment, sizeof x.data.retail.comment, "123456789012");
         x.inum = 9999;
       },
       kHead + "966" + "12345" + "1234567890" + "05" + kCard + FS + "1114" + "0001234" + "09999" + "  1234" + tail +
           FS + FS},
      {"purchase card", [](px_xaction_rec &x) {
         // A card type other than 00 with tax brings the block starting 065: tax 0000150, the
         // order padded to 25, the ZIP padded to 9, the card type, the tax-exempt flag (blank for
         // U), then two zero amounts.
         snprintf(x.data.retail.cardtype, sizeof x.data.retail.cardtype, "01");
         x.tax = 150;
         snprintf(x.purchaseorder, sizeof x.purchaseorder, "PO-77");
         snprintf(x.ship_zip, sizeof x.ship_zip, "37201");
       },
       kHead + "966" + "12345" + "0000000000" + "05" + kCard + FS + "1114" + "0001234" + "00001" + "  1234" + tail +
           "065" + "0020" + "02" + "N" + "0000150" + "PO-77                    " + "37201    " + "01" + " " +
           "0000000" + "0000000" + FS + FS},
      {"card type 00 is no purchase card", [](px_xaction_rec &x) {
         // With card type 00 the block is left out even though tax is set, so the frame matches
         // the plain sale.
         snprintf(x.data.retail.cardtype, sizeof x.data.retail.cardtype, "00");
         x.tax = 150;
       },
       kHead + "966" + "12345" + "0000000000" + "05" + kCard + FS + "1114" + "0001234" + "00001" + "  1234" + tail +
           FS + FS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    px_xaction_rec x = detail();
    c.fill(x);
    EXPECT_EQ(sim::hex(encode(x)), sim::hex(sim::frame(c.body)));
  }
}

// The card type of an authorization reply that has no address verification
// characters is kept, so the sale's detail carries its purchase-card block.
TEST_F(Messages, PurchaseCardDetailAfterAReplyWithoutAddressVerification) {
  px_xaction_rec x = auth();
  x.time.auth = kAuthTime;
  x.tax = 150;
  snprintf(x.purchaseorder, sizeof x.purchaseorder, "PO-77");
  snprintf(x.ship_zip, sizeof x.ship_zip, "37201");
  // The reply has an empty address-verification field between the reference and the ESC-tagged
  // card type PC, with no valcode characters.
  const std::string reply = sim::frame("VV000AA123456" + FS + "REF0001" + FS + ESC + "001PC" + FS + ESC);
  px_result_rec r{};
  ASSERT_EQ(px_nash_decode(reply.c_str(), &x, &r, s.get()), 1);
  ASSERT_EQ(r.rcode, 0);
  // Copying the result into the ticket is what places PC in the transaction's card type, which the
  // detail encoder then reads.
  ASSERT_EQ(px_xaction_retail_auth2ticket(&x, &r), 1);
  EXPECT_STREQ(x.data.retail.cardtype, "PC");
  // The batch and record numbers are set only now because the authorization path needs neither.
  // They appear as 00042 and 00003 in the golden frame.
  x.bnum = 42;
  x.inum = 3;
  const std::string golden =
      "VV0" "00000012345" "00000000007" "966" "00042" "0000000000" "05" "4111111111111111" "\x1c"
      "1114" "0001234" "00003" "123456" "0000000" "\x1c" "000000" "1143" "\x1c"
      "065" "0020" "02" "N" "0000150" "PO-77                    " "37201    " "PC" " " "0000000" "0000000" "\x1c"
      "REF0001" "0001234" "0001234" "\x1c";
  EXPECT_EQ(sim::hex(encode(x)), sim::hex(sim::frame(golden)));
}

TEST_F(Messages, TaxExemptFlagOfThePurchaseCardBlock) {
  // Y, N and U map to '1', '0' and a blank in the purchase-card block.
  for (auto [flag, out] : {std::pair{"Y", '1'}, std::pair{"N", '0'}, std::pair{"U", ' '}}) {
    SCOPED_TRACE(flag);
    snprintf(s->taxexempt, sizeof s->taxexempt, "%s", flag);
    px_xaction_rec x = detail();
    snprintf(x.data.retail.cardtype, sizeof x.data.retail.cardtype, "02");
    x.tax = 1;
    const std::string f = encode(x);
    // With no purchase order or ship ZIP, the order (25) and ZIP (9) fields are 34 blanks,
    // followed by card type 02. The flag sits two bytes after the card type, at at+36.
    const size_t at = f.find(std::string(34, ' ') + "02");  // order, ZIP, card type
    ASSERT_NE(at, std::string::npos) << sim::hex(f);
    EXPECT_EQ(f[at + 36], out);
  }
}

TEST_F(Messages, DetailAuthorizedAtNoTimeCarriesToday) {
  px_xaction_rec x = detail();
  // An authorization time of zero makes the encoder use the current date. The clock is read before
  // and after, so a midnight between them still passes.
  x.time.auth = 0;
  const time_t before = wbz::wall();
  const std::string f = encode(x);
  const time_t after = wbz::wall();
  char a[5], b[5];
  strftime(a, sizeof a, "%m%d", localtime(&before));
  strftime(b, sizeof b, "%m%d", localtime(&after));
  // The month-day sits after the STX, the 25-byte head, 3 bytes, the 5-digit batch, the 10 comment
  // digits, 2 subtype bytes, the 16-digit card and an FS: index 63.
  const std::string md = f.substr(1 + kHead.size() + 3 + 5 + 10 + 2 + 16 + 1, 4);
  EXPECT_TRUE(md == a || md == b) << md;
}

TEST_F(Messages, CloseCarriesCountsAndTotals) {
  px_batch_rec b = {};
  b.bnum = 42;
  px_xaction_rec x = {};
  px_xaction_close_init(&x);
  x.data.close.vbatch = &b;
  x.data.close.inumsale = 2;
  x.data.close.amountsale = 3456;
  x.data.close.inumreturn = 1;
  x.data.close.amountreturn = 500;
  // Both readings are needed because a minute can turn over during encoding, changing the
  // yymmddHHMM stamp.
  const time_t before = wbz::wall();
  const std::string f = encode(x);
  const time_t after = wbz::wall();
  char w1[16], w2[16];
  strftime(w1, sizeof w1, "%y%m%d%H%M", localtime(&before));
  strftime(w2, sizeof w2, "%y%m%d%H%M", localtime(&after));
  // Counts are three digits and totals eight: sales 2 and 3456, returns 1 and 500.
  const std::string tail = std::string("002") + "00003456" + "001" + "00000500";
  const std::string g1 = sim::frame(kHead + "968" + "00042" + w1 + tail);
  const std::string g2 = sim::frame(kHead + "968" + "00042" + w2 + tail);
  EXPECT_TRUE(f == g1 || f == g2) << sim::hex(f) << "\n" << sim::hex(g1);

  // A total that does not fit "%08d" is never cut: the close is not built.
  x.data.close.amountsale = 100000000;
  EXPECT_EQ(encode(x), "");
  // 99999999 is the largest total that fits in eight digits, so the frame is built again.
  x.data.close.amountsale = 99999999;
  EXPECT_NE(encode(x), "");
  // Without a batch record the close is refused, even with valid totals.
  x.data.close.vbatch = nullptr;
  EXPECT_EQ(encode(x), "");
}

/* ---- replies ----------------------------------------------------------- */

struct Reply {
  const char *what;
  int code;      // the request's subtype code
  int rtype;
  // The final byte must be the ETX. Decode drops it before framing the rest.
  std::string body;  // after the STX, through the ETX
  int rcode;
  // Expected text fields. An empty string means the decoder must leave the field empty.
  const char *rcodec, *authcode, *text, *cookie1, *valcode;
  // The single-letter AVS result. 0 when no address-verification characters came.
  char avs;
  const char *cardtype;
};

// gtest prints a parameter with this overload, so failures name the case instead of dumping the
// struct bytes.
void PrintTo(const Reply &r, std::ostream *os) { *os << r.what; }

class Replies : public testing::TestWithParam<Reply> {};

TEST_P(Replies, Decode) {
  const Reply &c = GetParam();
  px_xaction_rec x = tola_test::card_xaction("INV1", kCard, 100, c.code);
  // Set again after card_xaction so the decoder picks its reply layout from this code.
  x.subtype.code = c.code;
  // rtype 7 turns an authorization reply into the test-authorization layout.
  x.rtype = c.rtype;
  px_result_rec r;
  memset(&r, 0x55, sizeof r);  // cleared by the decoder
  const std::string frame = sim::frame(c.body.substr(0, c.body.size() - 1));
  LogCapture log;
  // These replies are decoded with no session at all.
  EXPECT_EQ(px_nash_decode(frame.c_str(), &x, &r, nullptr), 1);
  EXPECT_EQ(r.rcode, c.rcode);
  // acode is checked as zero in every case, so the decoder must write it and not leave the 0x55
  // fill.
  EXPECT_EQ(r.acode, 0);
  EXPECT_STREQ(r.rcodec, c.rcodec);
  EXPECT_STREQ(r.authcode, c.authcode);
  EXPECT_STREQ(r.text, c.text);
  EXPECT_STREQ(r.cookie1, c.cookie1);
  EXPECT_STREQ(r.valcode, c.valcode);
  EXPECT_EQ(r.data.retail.avs_code, c.avs);
  EXPECT_STREQ(r.data.retail.cardtype, c.cardtype);
}

const char kUnreadable[] = "unreadable reply from the host";

// The AVS letter comes from the first two valcode characters: YY gives X, NY gives W, YN gives A,
// NN gives N, anything else U. An empty field gives 0. Codes 05 and 12 produce an ERR text, and 98
// keeps the host's own text.
INSTANTIATE_TEST_SUITE_P(
    Nash, Replies,
    testing::Values(
        Reply{"approval", PX_CODE_AUTH, 0, "VV000AA123456" + ETX, 0, "00", "123456", "", "", "", 0, ""},
        Reply{"approval, reference, AVS YY", PX_CODE_AUTH, 0, "VV000AA123456" + FS + "REF0001" + FS + "YYN" + ETX,
              0, "00", "123456", "", "REF0001", "YYN", 'X', ""},
        Reply{"AVS NY", PX_CODE_AUTH, 0, "VV000AA1" + FS + FS + "NYN" + ETX, 0, "00", "1", "", "", "NYN", 'W', ""},
        Reply{"AVS YN", PX_CODE_AUTH, 0, "VV000AA1" + FS + FS + "YNN" + ETX, 0, "00", "1", "", "", "YNN", 'A', ""},
        Reply{"AVS NN", PX_CODE_AUTH, 0, "VV000AA1" + FS + FS + "NNN" + ETX, 0, "00", "1", "", "", "NNN", 'N', ""},
        Reply{"AVS other", PX_CODE_AUTH, 0, "VV000AA1" + FS + FS + "ZZZ" + ETX, 0, "00", "1", "", "", "ZZZ", 'U', ""},
        Reply{"reference cut to 23", PX_CODE_AUTH, 0, "VV000AA1" + FS + "123456789012345678901234567" + ETX, 0, "00",
              "1", "", "12345678901234567890123", "", 0, ""},
        Reply{"card type tag after the approval", PX_CODE_AUTH, 0, "VV000AA654321" + ESC + "00102" + FS + ESC + ETX,
              0, "00", "654321", "", "", "", 0, "02"},
        Reply{"card type tag after AVS, an odd byte logged", PX_CODE_AUTH, 0,
              "VV000AA654321" + FS + "R" + FS + "YYY" + ESC + "00104" + "?" + ESC + ETX, 0, "00", "654321", "", "R",
              "YYY", 'X', "04"},
        Reply{"card type tag after an empty address verification field", PX_CODE_AUTH, 0,
              "VV000AA123456" + FS + "REF0001" + FS + ESC + "001PC" + FS + ESC + ETX, 0, "00", "123456", "",
              "REF0001", "", 0, "PC"},
        Reply{"card type tag after an empty reference and address verification field", PX_CODE_AUTH, 0,
              "VV000AA1" + FS + FS + ESC + "001PC" + FS + ESC + ETX, 0, "00", "1", "", "", "", 0, "PC"},
        Reply{"card type tag after the reference", PX_CODE_AUTH, 0,
              "VV000AA1" + FS + "R" + ESC + "001PC" + ESC + ETX, 0, "00", "1", "", "R", "", 0, "PC"},
        Reply{"declined with code 00", PX_CODE_AUTH, 0, "VV000NODECLINE" + ETX, 1, "00", "DECLINE", "", "", "", 0,
              ""},
        Reply{"code 05: call vendor support", PX_CODE_AUTH, 0, "VV005" + ETX, 1, "05", "",
              "ERR 05 - CALL VENDOR SUPPORT", "", "", 0, ""},
        Reply{"code 98: the host's text", PX_CODE_AUTH, 0, "VV098CALL CENTER" + ETX, 1, "98", "", "CALL CENTER", "",
              "", 0, ""},
        Reply{"code 98: braces shown as blanks", PX_CODE_SALE, 0, "VV098A{B}" + ETX, 1, "98", "", "A B ", "", "", 0,
              ""},
        Reply{"approval without its code", PX_CODE_AUTH, 0, "VV000AA" + ETX, 1, "00", "", kUnreadable, "", "", 0, ""},
        Reply{"approval code too long", PX_CODE_AUTH, 0, "VV000AA123456789" + ETX, 1, "00", "", kUnreadable, "", "",
              0, ""},
        Reply{"approval code with a control byte", PX_CODE_AUTH, 0, "VV000AA12\x01" "4" + ETX, 1, "00", "",
              kUnreadable, "", "", 0, ""},
        Reply{"cut off before AA", PX_CODE_AUTH, 0, "VV000A" + ETX, 1, "00", "", kUnreadable, "", "", 0, ""},
        Reply{"cut off in the code", PX_CODE_AUTH, 0, "VV00" + ETX, 1, "", "", kUnreadable, "", "", 0, ""},
        Reply{"a control byte in the code", PX_CODE_SALE, 0, "VV0\x01" "0" + ETX, 1, "", "", kUnreadable, "", "", 0,
              ""},
        Reply{"test authorization keeps the host's text", PX_CODE_AUTH, 7, "VV000---TEST OK" + FS + "X" + ETX, 0,
              "00", "", "TEST OK", "", "", 0, ""},
        Reply{"detail taken", PX_CODE_SALE, 0, "VV000" + ETX, 0, "00", "", "", "", "", 0, ""},
        Reply{"return refused", PX_CODE_RETURN, 0, "VV012" + ETX, 1, "12", "", "ERR 12 - CALL VENDOR SUPPORT", "", "",
              0, ""},
        Reply{"batch open", PX_CODE_OPEN, 0, "VV00012345" + ETX, 0, "00", "12345", "", "", "", 0, ""},
        Reply{"batch number not digits", PX_CODE_PARAM, 0, "VV0001a345" + ETX, 1, "00", "", kUnreadable, "", "", 0,
              ""},
        Reply{"close accepted", PX_CODE_CLOSE, 0, "VV000C" + ETX, 0, "00", "", "C", "", "", 0, ""},
        Reply{"close refused", PX_CODE_CLOSE, 0, "VV000R" + ETX, 1, "00", "", "R", "", "", 0, ""},
        Reply{"close without its answer", PX_CODE_CLOSE, 0, "VV000" + ETX, 1, "00", "", kUnreadable, "", "", 0, ""}),
    [](const testing::TestParamInfo<Reply> &i) { return tola_test::param_name(i.param.what); });

TEST(NashReplies, TheHostsTextKeepsAtMost255Characters) {
  px_xaction_rec x = tola_test::card_xaction("INV1", kCard, 100, PX_CODE_AUTH);
  px_result_rec r{};
  // The 300-character code-98 text is cut to its first 255 characters, and the reply still counts
  // as a refusal.
  EXPECT_EQ(px_nash_decode(sim::frame("VV098" + std::string(300, 'x')).c_str(), &x, &r, nullptr), 1);
  EXPECT_EQ(std::string(r.text), std::string(255, 'x'));
  EXPECT_EQ(r.rcode, 1);
}

TEST(NashReplies, DecodingStopsAtTheEtx) {
  // What follows the ETX (the LRC, stale bytes) is never read as a field.
  px_xaction_rec x = tola_test::card_xaction("INV1", kCard, 100, PX_CODE_AUTH);
  // The buffer is built by hand with STX and ETX so bytes can follow the ETX. The reference and
  // AVS fields after it must stay empty.
  const std::string buf = "\x02" "VV000AA123456" + ETX + FS + "REF" + FS + "YYY";
  px_result_rec r{};
  EXPECT_EQ(px_nash_decode(buf.c_str(), &x, &r, nullptr), 1);
  EXPECT_STREQ(r.authcode, "123456");
  EXPECT_STREQ(r.cookie1, "");
  EXPECT_STREQ(r.valcode, "");
}

TEST(NashReplies, AnOperationWithoutAReplyLeavesTheResultAlone) {
  px_xaction_rec x = tola_test::card_xaction("INV1", kCard, 100, PX_CODE_VOID);
  x.subtype.code = PX_CODE_VOID;
  px_result_rec r{};
  r.rcode = 77;
  LogCapture log;
  // A void has no reply layout: decode returns 0 and does not touch the result, so the preset 77
  // survives, and it logs the code it could not handle.
  EXPECT_EQ(px_nash_decode(sim::frame("VV000").c_str(), &x, &r, nullptr), 0);
  EXPECT_EQ(r.rcode, 77);
  EXPECT_TRUE(log.contains("nash_decode: Unknown code type (5)")) << log.dump();
}

// The batch-open reply may carry a primary and a secondary dial number after the batch number.
// Each is kept only if it is at most 32 characters of digits, blanks, parentheses or dashes. valid
// becomes 2 when at least one number is kept.
TEST(NashReplies, BatchOpenGivesDialNumbersOnlyWhenDialable) {
  struct Case {
    const char *what;
    std::string body;
    const char *primary, *secondary;
    int valid;
    const char *logged;
  };
  const Case cases[] = {
      {"two numbers", "VV00012345" "5550100" + FS + "1 (615) 555-0111" + FS + "0", "5550100", "1 (615) 555-0111", 2,
       nullptr},
      {"no numbers", "VV00012345", "", "", 0, nullptr},
      {"empty numbers", "VV00012345" + FS + FS + "0", "", "", 0, nullptr},
      {"letters", "VV00012345" "555ABC1" + FS + "5550111" + FS + "0", "", "5550111", 2,
       "refused the host's primary dial number '555ABC1'"},
      {"control bytes masked", "VV00012345" "5550100" + FS + "555\x01\x7f" + FS + "0", "5550100", "", 2,
       "refused the host's secondary dial number '555\\x01\\x7f'"},
      {"longer than 32", "VV00012345" + std::string(33, '5') + FS + FS + "0", "", "", 0, "not dialable"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own session so dial numbers stored by an earlier case cannot carry over.
    auto s = tola_test::bare_session("1");
    px_xaction_rec x = {};
    x.subtype.code = PX_CODE_OPEN;
    px_result_rec r{};
    LogCapture log;
    EXPECT_EQ(px_nash_decode(sim::frame(c.body).c_str(), &x, &r, s.get()), 1);
    EXPECT_EQ(r.rcode, 0);
    EXPECT_STREQ(r.authcode, "12345");
    EXPECT_STREQ(s->dll.phonenum.primary, c.primary);
    EXPECT_STREQ(s->dll.phonenum.secondary, c.secondary);
    EXPECT_EQ(s->dll.phonenum.valid, c.valid);
    // Where a number is refused, the log must name it, with control bytes escaped as \x01 and
    // \x7f.
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << log.dump();
    }
  }
}

}  // namespace

// NDC requests against frames written by hand from the message layout,
// and replies of both forms decoded from tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndc/ndc_codec.h"
#include "sim_link.h"
#include "tola_line_session.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::LogCapture;

// FS is the ASCII field separator. kHead is how every request begins: "*02", the invoice padded
// with X to eight characters, FS, then the bank id 000123 and the twelve-digit id handed to
// bare_session, joined without a separator.
const std::string FS = "\x1c";
const char kVisa[] = "4111111111111111";
const char kAmex[] = "378282246310005";
const char kMc[] = "5500000000000004";
const std::string kTrack1 = "B4111111111111111^DOE/JOHN^30121010000000000000";
const std::string kTrack2 = "4111111111111111=30121010000000000";
const std::string kHead = "*02INV1XXXX" + FS + "000123123456789012" + FS + "WB2";

// card builds invoice INV1. rtype picks the kind of sale that the condition and issuer blocks
// depend on; the case names below use 6 for retail, 1 for mail order, 2 for phone, 3 for recurring
// and 8 for electronic commerce.
px_xaction_rec card(int code, const char *number = kVisa, int amount = 1234, int rtype = 0) {
  px_xaction_rec x = tola_test::card_xaction("INV1", number, amount, code);
  x.rtype = rtype;
  return x;
}

// px_ndc_encode returns the frame's length, or zero or less when it refuses. Refusals come back as
// "<nothing>", which is how NothingToSend tells them apart. force is handed to the session.
std::string encode(px_xaction_rec x, bool force = false) {
  char buf[PX_NDC_FRAME_SIZE];
  auto s = tola_test::bare_session("123456789012", "000123", force);
  int n = px_ndc_encode(buf, &x, s.get());
  return n <= 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
}

/* ---- requests ------------------------------------------------------------ */

TEST(NdcEncode, ZeroAmountAuthorizationByteForByte) {
  // Header, "38" for 0 cents, "30", no force, nothing follows, the block
  // of a keyed transaction of no type, card, expiry as YYMM, amount, tax,
  // "aY" for VISA, no AVS, five FS, CVV2 not given; the LRC by hand.
  const std::string golden = "\x02*02INV1XXXX\x1c" "000123123456789012\x1cWB2383000\x1c" "000010600000\x1c"
                             "4111111111111111\x1c" "3012\x1c" "0\x1c" "0\x1c" "aY\x1c\x1c\x1c\x1c\x1c\x1c" "01    \x03\x5d"s;
  // A zero amount turns the code from "14" into "38" and sends "0" as the amount.
  EXPECT_EQ(sim::hex(encode(card(PX_CODE_AUTH, kVisa, 0))), sim::hex(golden));
}

TEST(NdcEncode, GoldenFrames) {
  struct Case {
    const char *what;
    px_xaction_rec x;
    bool force;
    std::string body;
  };
  std::vector<Case> cases;
  {
    px_xaction_rec x = card(PX_CODE_AUTH, kVisa, 2500, 6);
    px_xaction_settrack2(&x, kTrack2.c_str());
    x.entrysource = 1;
    x.tax = 100;
    x.multi = 1;
    x.data.retail.avsflag = 1;
    snprintf(x.data.retail.zip, sizeof x.data.retail.zip, "12345");
    snprintf(x.data.retail.addr, sizeof x.data.retail.addr, "1 MAIN ST");
    x.cvv2.status = 2;
    snprintf(x.cvv2.val, sizeof x.cvv2.val, "123");
    // With a track the card and expiry fields are replaced by the track alone. force puts '5'
    // before the more flag, giving "51". The AVS field is the zip padded to nine characters, then
    // the address. The last field is six characters: a two-character indicator from cvv2.status,
    // then the value right-aligned in four (" 123").
    cases.push_back({"swiped retail authorization, forced, more to follow", x, true,
                     kHead + "14" + "30" + "51" + FS + "000100200000" + FS + kTrack2 + FS + "2500" + FS + "100" + FS +
                         "aY" + FS + "12345    1 MAIN ST" + FS + FS + FS + FS + FS + "11 123"});
  }
  {
    px_xaction_rec x = card(PX_CODE_AUTH, kMc, 999, 1);
    x.cvv2.status = 4;
    // A MasterCard number leaves the "aY" field empty. cvv2.status 4 yields indicator "91" with no
    // value.
    cases.push_back({"keyed mail order MasterCard authorization", x, false,
                     kHead + "14" + "30" + "00" + FS + "000020610000" + FS + kMc + FS + "3012" + FS + "999" + FS + "0" +
                         FS + FS + FS + FS + FS + FS + FS + "91    "});
  }
  {
    px_xaction_rec x = card(PX_CODE_AUTH, kVisa, 100, 3);
    px_xaction_settrack1(&x, kTrack1.c_str());
    x.cvv2.status = 3;
    // A recurring authorization sends the card number and expiry even though track 1 is set.
    cases.push_back({"recurring with a track sends the card and its expiry", x, false,
                     kHead + "14" + "30" + "00" + FS + "000040620000" + FS + kVisa + FS + "3012" + FS + "100" + FS + "0" +
                         FS + "aY" + FS + FS + FS + FS + FS + FS + "21    "});
  }
  {
    px_xaction_rec x = card(PX_CODE_SALE, kAmex, 4321, 6);
    x.entrysource = 2;
    snprintf(x.authcode, sizeof x.authcode, "654321");
    snprintf(x.datestamp, sizeof x.datestamp, "121430250101");
    snprintf(x.cookie1, sizeof x.cookie1, "REF0001");
    x.bnum = 12;
    x.inum = 3;
    x.data.retail.avs_code = 'Y';
    x.cvv2.code = 'M';
    // The sale carries back the authorization reply's values: amount, authcode, batch 12, item 3,
    // date stamp, cookie. Then come the issuer block "aRd" plus invoice, and the AVS and CVV2
    // codes in the last two fields.
    cases.push_back({"retail AMEX sale", x, false,
                     kHead + "18" + "30" + "00" + FS + "000200600000" + FS + kAmex + FS + "3012" + FS + "4321" + FS +
                         "0" + FS + "4321" + FS + "654321" + FS + "12" + FS + "3" + FS + "121430250101" + FS +
                         "REF0001" + FS + "aRdINV1XXXX" + FS + FS + FS + FS + "Y" + FS + "M"});
  }
  {
    px_xaction_rec x = card(PX_CODE_SALE, kVisa, 500, 8);
    snprintf(x.authcode, sizeof x.authcode, "1");
    snprintf(x.set_merchant, sizeof x.set_merchant, "M");
    snprintf(x.set_cardholder, sizeof x.set_cardholder, "C");
    // With empty AVS and CVV2 codes their fields stay empty. The issuer block gets "k" and the
    // amount.
    cases.push_back({"electronic commerce VISA sale without AVS or CVV2 codes", x, false,
                     kHead + "18" + "30" + "00" + FS + "000550650000" + FS + kVisa + FS + "3012" + FS + "500" + FS + "0" +
                         FS + "500" + FS + "1" + FS + "0" + FS + "0" + FS + FS + FS + "aDcINV1XXXXk500" + FS + FS + FS + FS +
                         FS});
  }
  {
    px_xaction_rec x = card(PX_CODE_RETURN, kVisa, 700, 1);
    cases.push_back({"mail order VISA return", x, false,
                     kHead + "20" + "30" + "00" + FS + "000020610000" + FS + kVisa + FS + "3012" + FS + "700" + FS + "0" +
                         FS + FS + FS + FS + FS + FS + "aDcINV1XXXXk700" + FS + FS + FS});
  }
  {
    px_xaction_rec x = card(PX_CODE_RETURN, kAmex, 700, 2);
    px_xaction_setedate(&x, "0799");
    // The expiry given as MMYY, 0799, is sent as YYMM.
    cases.push_back({"phone AMEX return, expiry 07/99 sent as 9907", x, false,
                     kHead + "20" + "30" + "00" + FS + "000030610000" + FS + kAmex + FS + "9907" + FS + "700" + FS + "0" +
                         FS + FS + FS + FS + FS + FS + "aDdINV1XXXX" + FS + FS + FS});
  }
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(c.x, c.force)), sim::hex(sim::frame(c.body))) << c.what;
}

// Only the twelve-character condition block is written here, through a px_kit_writer, so each row
// isolates how rtype, entry source, encryption, the two e-commerce markers and a track change it.
// Rows 2 and 7 show a track changing the fifth-from-last-but-three digit from 6 to 2. For rtype 3
// the track leaves the block as it is.
TEST(NdcEncode, ConditionBlock) {
  struct Case {
    int rtype, entrysource, encryption;
    const char *set_merchant, *set_cardholder;
    bool track;
    const char *block;
  } cases[] = {
      {6, 1, 0, "", "", true, "000100200000"},  // retail, swiped by the merchant
      {6, 2, 0, "", "", false, "000200600000"},
      {1, 0, 0, "", "", false, "000020610000"},  // mail order, keyed
      {2, 0, 0, "", "", true, "000030210000"},
      {3, 0, 0, "", "", true, "000040620000"},  // recurring: never a track
      {4, 0, 0, "", "", false, "000040600000"},
      {5, 0, 0, "", "", false, "000010600000"},
      {7, 0, 0, "", "", true, "000010200000"},
      {8, 0, 0, "M", "C", false, "000550650000"},
      {8, 0, 0, "M", "", false, "000550660000"},
      {8, 0, 1, "", "", false, "000550670000"},
      {8, 0, 0, "", "", false, "000550680000"},
  };
  for (const Case &c : cases) {
    px_xaction_rec x = card(PX_CODE_AUTH, kVisa, 1, c.rtype);
    x.entrysource = c.entrysource;
    x.encryption = c.encryption;
    snprintf(x.set_merchant, sizeof x.set_merchant, "%s", c.set_merchant);
    snprintf(x.set_cardholder, sizeof x.set_cardholder, "%s", c.set_cardholder);
    if (c.track) px_xaction_settrack2(&x, kTrack2.c_str());
    char buf[16];
    px_kit_writer w(buf);
    px_ndc_encode_poscond(w, x);
    EXPECT_EQ(std::string(buf, w.size()), c.block) << "rtype " << c.rtype;
  }
}

// In these rows an AMEX retail sale gets "aRd" plus the invoice, and an AMEX sale of rtype 0 gets
// "aDd" plus the invoice. A VISA mail order gets "aDc", the invoice, "k" and the amount. The other
// cards get no block.
TEST(NdcEncode, IssuerBlock) {
  struct Case {
    int rtype;
    const char *card;
    const char *block;
  } cases[] = {
      {6, kAmex, "aRdINV1XXXX"}, {6, kVisa, ""},          {1, kVisa, "aDcINV1XXXXk1234"},
      {0, kAmex, "aDdINV1XXXX"}, {8, kMc, ""},            {2, "6011000000000004", ""},
  };
  for (const Case &c : cases) {
    char buf[32];
    px_kit_writer w(buf);
    px_ndc_encode_issuer(w, card(PX_CODE_SALE, c.card, 1234, c.rtype));
    EXPECT_EQ(std::string(buf, w.size()), c.block) << c.rtype << " " << c.card;
  }
}

// A reversal is refused without any log line, while a void is logged as an unknown code type. A
// cookie holding an FS is refused, because it would break the field layout, and so is a keyed
// authorization without an expiry.
TEST(NdcEncode, NothingToSend) {
  LogCapture log;
  EXPECT_EQ(encode(card(PX_CODE_REVERSE)), "<nothing>");
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_EQ(encode(card(PX_CODE_VOID)), "<nothing>");
  EXPECT_TRUE(log.contains("NonFatal error: ndc_encode: Unknown code type (5)")) << log.dump();
  px_xaction_rec x = card(PX_CODE_SALE);
  snprintf(x.cookie1, sizeof x.cookie1, "A\x1c" "B");
  EXPECT_EQ(encode(x), "<nothing>");
  x = card(PX_CODE_AUTH);
  x.acc.card.edate[0] = '\0';  // keyed without an expiry
  EXPECT_EQ(encode(x), "<nothing>");
}

/* ---- replies --------------------------------------------------------------- */

// Long form: fields 1 to 13 (12 FS).
std::string long_body(const std::string &text, const std::string &stamp, const std::string &authcode = "654321",
                      const std::string &avs = "Y", const std::string &cookie = "REF0001",
                      const std::string &tail = FS + "M") {
  // The field order is: "00", text, batch, item, empty, stamp plus approval code, AVS, authcode,
  // two empty fields, cookie. tail adds the FS before field 13 and its value.
  return "00" + FS + text + FS + "12" + FS + "3" + FS + FS + stamp + FS + avs + FS + authcode + FS + FS + FS + cookie +
         FS + tail;
}
// Short form: exactly five FS.
std::string short_body(const std::string &text, const std::string &stamp) {
  // The fields are "00", text and stamp plus code, followed by three empty fields.
  return "00" + FS + text + FS + stamp + FS + FS + FS;
}

// The three characters after the twelve-character stamp decide rcode. Only "000", "0NE", "006" and
// "008" approve; lower case, two characters or nothing decline. The stamp is always cut to twelve
// characters in both forms.
TEST(NdcDecode, ApprovalCodes) {
  struct Case {
    const char *code;
    int rcode;
  } cases[] = {{"000", 0}, {"0NE", 0}, {"006", 0}, {"008", 0}, {"001", 1},
               {"0ne", 1}, {"100", 1}, {"00", 1},  {"", 1}};
  for (const Case &c : cases) {
    for (bool shortf : {false, true}) {
      const std::string stamp = "121430250101" + std::string(c.code);
      px_result_rec r;
      // The 0x5A fill would show through in any field the decoder leaves unset. acode must come
      // back as 0.
      memset(&r, 0x5A, sizeof r);
      px_ndc_decode_frame(sim::frame(shortf ? short_body("OK", stamp) : long_body("OK", stamp)), &r);
      EXPECT_EQ(r.rcode, c.rcode) << c.code << (shortf ? " short" : " long");
      EXPECT_EQ(r.acode, 0);
      EXPECT_STREQ(r.datestamp, "121430250101");
    }
  }
}

TEST(NdcDecode, LongForm) {
  px_result_rec r;
  memset(&r, 0x5A, sizeof r);
  // Characters after the three-character approval code ("XYZ") are ignored.
  px_ndc_decode_frame(sim::frame(long_body("APPROVED", "121430250101000XYZ")), &r);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_STREQ(r.text, "APPROVED");
  EXPECT_EQ(r.batchnum, 12);
  EXPECT_EQ(r.itemnum, 3);
  EXPECT_STREQ(r.datestamp, "121430250101");
  EXPECT_EQ(r.data.retail.avs_code, 'Y');
  EXPECT_STREQ(r.authcode, "654321");
  EXPECT_STREQ(r.cookie1, "REF0001");
  EXPECT_EQ(r.cvv2.code, 'M');
  // valcode and pem are cleared even though the record was filled with 0x5A.
  EXPECT_STREQ(r.valcode, "");  // nothing else is written
  EXPECT_EQ(r.pem, 0);

  // Field 12 ends the body: no CVV2 code.
  px_ndc_decode_frame(sim::frame(long_body("OK", "121430250101000", "1", "", "", "")), &r);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_EQ(r.cvv2.code, 0);
  EXPECT_EQ(r.data.retail.avs_code, 0);
}

// The record is reused without clearing between decodes.
TEST(NdcDecode, TheFormFollowsTheNumberOfSeparators) {
  const std::string stamp = "121430250101000";
  px_result_rec r;
  // Five FS: the short form, where field 3 is the date stamp.
  px_ndc_decode_frame(sim::frame(short_body("OK", stamp)), &r);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_EQ(r.batchnum, 0);
  // Six FS: the long form, where field 6 (empty here) holds it.
  px_ndc_decode_frame(sim::frame(short_body("OK", stamp) + FS), &r);
  EXPECT_EQ(r.rcode, 1);
  // A long form cut after the approval code keeps what it has.
  px_ndc_decode_frame(sim::frame("00" + FS + "OK" + FS + "7" + FS + "8" + FS + FS + stamp + FS + "Y"), &r);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_EQ(r.itemnum, 8);
  EXPECT_STREQ(r.authcode, "");
  // One cut before it declines.
  px_ndc_decode_frame(sim::frame("00" + FS + "APPROVED" + FS + "7" + FS + "8"), &r);
  EXPECT_EQ(r.rcode, 1);
  EXPECT_STREQ(r.text, "APPROVED");
  px_ndc_decode_frame(sim::frame(""), &r);
  EXPECT_EQ(r.rcode, 1);
}

TEST(NdcDecode, ShortFormReadsTextAndStampOnly) {
  px_result_rec r;
  // Five FS make this the short form. The X, Y and Z fields are not read as AVS or authcode.
  px_ndc_decode_frame(sim::frame("00" + FS + "CALL ME" + FS + "1214302501010NE" + FS + "X" + FS + "Y" + FS + "Z"), &r);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_STREQ(r.text, "CALL ME");
  EXPECT_STREQ(r.datestamp, "121430250101");
  EXPECT_EQ(r.data.retail.avs_code, 0);
  EXPECT_STREQ(r.authcode, "");
}

TEST(NdcDecode, OverlongFieldsAreLoggedCutAndDecodingGoesOn) {
  LogCapture log;
  px_result_rec r;
  const std::string text(70, 'T');
  // The 70-character text is cut to 64, the nine-digit authcode to 8, "YN" to 'Y' and the
  // 120-character cookie to 99. Each cut is logged with the offending byte, its offset and the
  // awaited FS.
  px_ndc_decode_frame(sim::frame(long_body(text, "121430250101000", "123456789", "YN", std::string(120, 'c'))), &r);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_EQ(std::string(r.text), std::string(64, 'T'));
  EXPECT_STREQ(r.authcode, "12345678");
  EXPECT_EQ(r.data.retail.avs_code, 'Y');
  EXPECT_EQ(std::string(r.cookie1), std::string(99, 'c'));
  EXPECT_EQ(r.cvv2.code, 'M');
  // Field 2 starts at offset 4 from the STX: its 65th byte is at 68.
  EXPECT_TRUE(log.contains("NonFatal error: ndc_decode got 0x54 [T] at 68 when expecting FS(1)")) << log.dump();
  EXPECT_TRUE(log.contains("when expecting FS(2)")) << log.dump();
  EXPECT_TRUE(log.contains("NonFatal error: ndc_decode got 0x39 [9] at")) << log.dump();
  EXPECT_TRUE(log.contains("when expecting FS(4)")) << log.dump();
}

TEST(NdcDecode, HostValuesThatCannotBeSentBackAreDropped) {
  px_result_rec r;
  // The text keeps its characters, with '{', '}' and '\r' replaced by spaces. A stamp, authcode,
  // AVS or cookie holding such a character is dropped whole. The approval code at offsets 12 to 14
  // ("000") is still read.
  px_ndc_decode_frame(sim::frame(long_body("A {B}\r", "12{430250101000", "12}4", "\x01", "R\x05")), &r);
  EXPECT_EQ(r.rcode, 0);  // the approval code itself is readable
  EXPECT_STREQ(r.text, "A  B  ");
  EXPECT_STREQ(r.datestamp, "");
  EXPECT_STREQ(r.authcode, "");
  EXPECT_EQ(r.data.retail.avs_code, 0);
  EXPECT_STREQ(r.cookie1, "");
}

TEST(NdcDecode, TheCInterfaceReadsOnlyTheFrame) {
  LogCapture log;
  px_result_rec r;
  // A missing STX is logged but the frame is still decoded, so the approval comes through.
  const std::string no_stx = "X00\x1cOK\x1c" "121430250101000\x1c\x1c\x1c\x03"s;
  EXPECT_EQ(px_ndc_decode(no_stx.c_str(), &r, nullptr), &r);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_TRUE(log.contains("NonFatal error: ndc_decode got 0x58 [X] when expecting STX")) << log.dump();
  // The ETX ends the frame: the stamp after it is never read, so the reply declines. A null string
  // also declines.
  const std::string after = "\x02" "00\x1cNO\x03\x1c" "121430250101000\x1c\x1c\x1c"s;
  px_ndc_decode(after.c_str(), &r, nullptr);
  EXPECT_EQ(r.rcode, 1);
  px_ndc_decode(nullptr, &r, nullptr);
  EXPECT_EQ(r.rcode, 1);
}

}  // namespace

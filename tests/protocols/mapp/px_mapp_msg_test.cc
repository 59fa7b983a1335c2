// MAPP requests against frames written by hand from the message layout,
// and replies decoded from a table of texts.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "mapp/mapp_codec.h"
#include "sim_link.h"
#include "tola_line_session.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::LogCapture;

// FS separates the fields, so each expected body below is the exact byte layout that sim::frame
// wraps with STX, ETX and LRC.
const std::string FS = "\x1c";
const char kMerchant[] = "123456789012";
const char kCard[] = "4111111111111111";
const std::string kTrack1 = "B4111111111111111^DOE/JOHN^30121010000000000000";
const std::string kTrack2 = "4111111111111111=30121010000000000";

// 7 March (of 2024), noon local time: "0307" whatever the zone.
time_t march_7() {
  // tm_year counts from 1900 and tm_mon from 0. Setting tm_isdst to -1 lets mktime pick daylight
  // saving itself, so the local date stays 7 March and a sale's date field reads "0307".
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Setting time.auth here gives every sale case the fixed date "0307", whatever day the test runs.
px_xaction_rec card(int code, int amount = 1234) {
  px_xaction_rec x = tola_test::card_xaction("INV1", kCard, amount, code);
  x.time.auth = march_7();
  return x;
}

// An authorization's reply as the engine copies it into the transaction.
void authorized(px_xaction_rec &x, char ind, const char *transid, const char *valcode) {
  // These are the fields the sale encoder reads back: the IND letter in the result, the
  // transaction id, the validation code and authcode "123456".
  x.hasresult = 1;
  x.result.data.retail.authchar = ind;
  snprintf(x.data.retail.trans_id, sizeof x.data.retail.trans_id, "%s", transid);
  snprintf(x.valcode, sizeof x.valcode, "%s", valcode);
  snprintf(x.authcode, sizeof x.authcode, "%s", "123456");
}

// A return of zero or less means the encoder refused the transaction. That maps to "<nothing>", so
// refusals compare as plain strings.
std::string encode(px_xaction_rec x, bool force = false) {
  char buf[PX_MAPP_FRAME_SIZE];
  auto s = tola_test::bare_session(kMerchant, "", force);
  int n = px_mapp_encode(buf, &x, s.get());
  return n <= 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
}

/* ---- requests ------------------------------------------------------------ */

TEST(MappEncode, AuthorizationWithAvsByteForByte) {
  // The AVS flag turns code "08" into "V9" and adds the ZIP, padded to nine characters, and the
  // address.
  px_xaction_rec x = card(PX_CODE_AUTH);
  x.data.retail.avsflag = 1;
  snprintf(x.data.retail.zip, sizeof x.data.retail.zip, "12345");
  snprintf(x.data.retail.addr, sizeof x.data.retail.addr, "1234 ELM STREET APT5");
  // STX, merchant, FS, '$' "V9", FS, card, FS, expiry, FS, amount, FS,
  // ZIP and four blanks, FS, address, ETX, and the LRC worked out by hand.
  const std::string golden = "\x02" "123456789012\x1c$V9\x1c" "4111111111111111\x1c" "1230\x1c" "1234\x1c"
                             "12345    \x1c" "1234 ELM STREET APT5\x03\x6b"s;
  EXPECT_EQ(sim::hex(encode(x)), sim::hex(golden));
}

TEST(MappEncode, GoldenFrames) {
  struct Case {
    const char *what;
    px_xaction_rec x;
    bool force;
    std::string body;
  };
  std::vector<Case> cases;
  {
    px_xaction_rec x = card(PX_CODE_AUTH, 500);
    // Force leaves authorizations alone: no 'F' goes before the card number.
    cases.push_back({"authorization, Force set: no 'F'", x, true,
                     "123456789012" + FS + "$08" + FS + kCard + FS + "1230" + FS + "500" + FS});
  }
  {
    px_xaction_rec x = card(PX_CODE_SALE);
    authorized(x, 'A', "123456789012345", "AB12");
    // The sale's group joins IND, transaction id and validation code with no separator: 'A' +
    // "123456789012345" + "AB12".
    cases.push_back({"sale, Force set: 'F' after the FS that follows the code", x, true,
                     "123456789012" + FS + "$60" + FS + "F" + kCard + FS + "1230" + FS + "1234" + FS + "123456" + FS +
                         "INV1XXXX" + FS + "0307" + FS + "A123456789012345AB12" + FS + "1234"});
  }
  {
    px_xaction_rec x = card(PX_CODE_SALE);
    // With an empty transaction id the group is the IND letter alone.
    authorized(x, 'A', "", "AB12");  // no trans id: no validation code either
    cases.push_back({"sale without Force, group without trans id", x, false,
                     "123456789012" + FS + "$60" + FS + kCard + FS + "1230" + FS + "1234" + FS + "123456" + FS +
                         "INV1XXXX" + FS + "0307" + FS + "A" + FS + "1234"});
  }
  {
    px_xaction_rec x = card(PX_CODE_SALE);
    // A blank IND leaves the group field empty. Track 2 switches the entry byte to '%' and stands
    // in for card and expiry, and AVS turns "60" into "V6" with MSI, comment and AVS code in the
    // trailing fields.
    authorized(x, ' ', "123456789012345", "AB12");  // an IND that is no letter: no group
    px_xaction_settrack2(&x, kTrack2.c_str());
    x.data.retail.avsflag = 1;
    x.data.retail.avs_code = 'Y';
    x.msi = 'X';
    snprintf(x.data.retail.comment, sizeof x.data.retail.comment, "ROOM 12");
    cases.push_back({"sale with AVS from track 2", x, false,
                     "123456789012" + FS + "%V6" + FS + kTrack2 + FS + "1234" + FS + "123456" + FS + "1234" + FS +
                         "INV1XXXX" + FS + "0307" + FS + FS + "X" + FS + "1234" + FS + "ROOM 12" + FS + FS + FS + FS + "Y"});
  }
  {
    px_xaction_rec x = card(PX_CODE_SALE);
    authorized(x, 'N', "42", "");
    x.data.retail.avsflag = 1;
    // A blank MSI and an AVS code that is neither letter nor digit each leave an empty field.
    x.msi = ' ';                   // a blank MSI is left out
    x.data.retail.avs_code = '?';  // neither letter nor digit: left out
    cases.push_back({"sale with AVS, blank MSI", x, false,
                     "123456789012" + FS + "$V6" + FS + kCard + FS + "1230" + FS + "1234" + FS + "123456" + FS + "1234" +
                         FS + "INV1XXXX" + FS + "0307" + FS + "N42" + FS + FS + "1234" + FS + FS + FS + FS + FS});
  }
  {
    px_xaction_rec x = card(PX_CODE_RETURN, 700);
    // A return carries the amount and the invoice after the card fields, and Force adds nothing to
    // it.
    cases.push_back({"return", x, true,
                     "123456789012" + FS + "$30" + FS + kCard + FS + "1230" + FS + "700" + FS + "INV1XXXX" + FS});
  }
  {
    px_xaction_rec x = card(PX_CODE_REVERSE);
    px_xaction_settrack1(&x, kTrack1.c_str());
    px_xaction_settrack2(&x, kTrack2.c_str());
    x.data.retail.authchar = 'A';
    snprintf(x.data.retail.trans_id, sizeof x.data.retail.trans_id, "123456789012345");
    snprintf(x.retref, sizeof x.retref, "987654");
    x.pem = 'P';
    // With both tracks present the reversal sends track 1 under entry '&'. Its fields after the
    // amount are "R", an empty field, IND, transaction id, "0", retref and PEM.
    cases.push_back({"reversal from track 1 (both tracks present)", x, false,
                     "123456789012" + FS + "&V8" + FS + kTrack1 + FS + "1234" + FS + "R" + FS + FS + "A" + FS +
                         "123456789012345" + FS + "0" + FS + "987654" + FS + "P"});
  }
  {
    px_xaction_rec x = card(PX_CODE_REVERSE);
    // Without tracks or authorization data the reversal is keyed ('$') and leaves those fields
    // empty.
    cases.push_back({"reversal without what the authorization gave", x, false,
                     "123456789012" + FS + "$V8" + FS + kCard + FS + "1230" + FS + "1234" + FS + "R" + FS + FS + FS +
                         FS + "0" + FS + FS});
  }
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(c.x, c.force)), sim::hex(sim::frame(c.body))) << c.what;
}

TEST(MappEncode, NothingToSend) {
  // A check transaction is refused with a logged error. The void below is refused as well, but
  // this test checks no log line for it.
  px_xaction_rec check = tola_test::check_xaction("CHK1", "1001", PX_CODE_AUTH);
  LogCapture log;
  EXPECT_EQ(encode(check), "<nothing>");
  EXPECT_TRUE(log.contains("NonFatal error: mapp_encode: This is not a credit-card transaction")) << log.dump();
  EXPECT_EQ(encode(card(PX_CODE_VOID)), "<nothing>");
  // A control byte would end a field or the frame early.
  px_xaction_rec x = card(PX_CODE_RETURN);
  // An FS inside the invoice would split the field, so the encoder refuses the whole request.
  x.data.retail.invoice[2] = '\x1c';
  EXPECT_EQ(encode(x), "<nothing>");
  x = card(PX_CODE_SALE);
  // An ETX inside the transaction id would end the frame early, so this sale is refused too.
  authorized(x, 'A', "12\x03" "4", "");
  EXPECT_EQ(encode(x), "<nothing>");
}

/* ---- replies --------------------------------------------------------------- */

struct Decoded {
  // The char fields default to 0, so a tag the decoder did not find compares as 0.
  int rcode;
  std::string authcode;
  char authchar = 0;
  std::string transid;
  char avs = 0;
  std::string valcode;
  char msi = 0;
  std::string retref;
  char pem = 0;
};

Decoded decode(const std::string &text) {
  px_result_rec r;
  // The fill byte marks every field the decoder does not write. Checking acode and the absent
  // fields against zero shows decode clears them.
  memset(&r, 0x5A, sizeof r);  // decode clears what the driver left
  px_mapp_decode_frame(sim::frame(text), &r);
  EXPECT_EQ(r.acode, 0) << text;
  return {r.rcode,
          r.authcode,
          r.data.retail.authchar,
          r.data.retail.transid,
          r.data.retail.avs_code,
          r.valcode,
          r.data.retail.marketid,
          r.retref,
          r.pem};
}

// rcode is 0 when "APPROVAL" plus a blank appears anywhere in any case, or the text starts with
// "CAPTURE COMPLETE". The authcode is the next word, cut to eight characters ("ABCDEFGHIJKL" gives
// "ABCDEFGH").
TEST(MappDecode, ApprovalTexts) {
  struct Case {
    const char *text;
    int rcode;
    const char *authcode;
  } cases[] = {
      {"APPROVAL 123456", 0, "123456"},
      {"approval 123456", 0, "123456"},
      {"ApPrOvAl    A1B2", 0, "A1B2"},
      {"CARD OK APPROVAL 654321 THANK YOU", 0, "654321"},
      {"APPROVAL ABCDEFGHIJKL", 0, "ABCDEFGH"},  // cut to the field
      {"APPROVAL ", 0, ""},
      {"CAPTURE COMPLETE", 0, ""},
      {"capture completed", 0, ""},
      {"NOT APPROVED", 1, ""},
      {"DECLINED APPROVAL", 1, ""},  // no blank after the word
      {"APPROVALS ARE SUSPENDED", 1, ""},
      {"CALL CENTER", 1, ""},
      {"", 1, ""},
  };
  for (const Case &c : cases) {
    Decoded d = decode(c.text);
    EXPECT_EQ(d.rcode, c.rcode) << c.text;
    EXPECT_EQ(d.authcode, c.authcode) << c.text;
  }
}

TEST(MappDecode, Tags) {
  // The tags are found in any order within one reply.
  Decoded d = decode("APPROVAL 123456 IND=N42 AVS RESPONSE  Z VAL CODE=AB12 MSI=X RET#=987654 PEM=P");
  EXPECT_EQ(d.rcode, 0);
  EXPECT_EQ(d.authchar, 'N');
  EXPECT_EQ(d.transid, "42");
  EXPECT_EQ(d.avs, 'Z');
  EXPECT_EQ(d.valcode, "AB12");
  EXPECT_EQ(d.msi, 'X');
  EXPECT_EQ(d.retref, "987654");
  EXPECT_EQ(d.pem, 'P');

  // Tags match in any case. The transaction id is what follows '>', cut to 15 characters, and
  // "IND=N42" gives both IND 'N' and id "42".
  d = decode("approval 1 ind=A trn id=XX>123456789012345678 val code=9");
  EXPECT_EQ(d.authchar, 'A');
  EXPECT_EQ(d.transid, "123456789012345");
  EXPECT_EQ(d.valcode, "9");  // what there is, at the end of the text

  EXPECT_EQ(decode("IND=A TRN ID=> 12345").transid, "");  // a blank after '>'
  EXPECT_EQ(decode("IND=A TRN ID=12345").transid, "");    // no '>'
  EXPECT_EQ(decode("IND=A").transid, "");
  EXPECT_EQ(decode("IND=").authchar, 0);
  EXPECT_EQ(decode("IND=N4").transid, "4");
  // The tag is "AVS RESPONSE" with two blanks, so one blank finds no AVS code.
  EXPECT_EQ(decode("AVS RESPONSE Y").avs, 0);  // two blanks belong to the tag
  EXPECT_EQ(decode("RET#=12").retref, "12");
  // The first occurrence counts.
  EXPECT_EQ(decode("PEM=1 PEM=2").pem, '1');
}

TEST(MappDecode, ValuesThatCannotBeSentBackAreDropped) {
  LogCapture log;
  // Each value holding a control byte or a brace is dropped whole. The IND letter 'N' survives,
  // but the id "}2" after it does not.
  Decoded d = decode("APPROVAL 1 VAL CODE=A\x1c" "B1 RET#=12{456 MSI=\x01 IND=N}2");
  EXPECT_EQ(d.rcode, 0);
  EXPECT_EQ(d.valcode, "");
  EXPECT_EQ(d.retref, "");
  EXPECT_EQ(d.msi, 0);
  EXPECT_EQ(d.authchar, 'N');
  EXPECT_EQ(d.transid, "");
  EXPECT_TRUE(log.contains("Warning: mapp_decode: the value after 'VAL CODE=' is not printable text; not kept"))
      << log.dump();
}

TEST(MappDecode, TheTextIsKeptAsShownAndCutToItsField) {
  px_result_rec r;
  px_mapp_decode_frame(sim::frame("DECLINED {CALL}\r\nNOW"), &r);
  // Braces, CR and LF each become one blank: "{CALL}\r\nNOW" gives two blanks before CALL and
  // three after.
  EXPECT_STREQ(r.text, "DECLINED  CALL   NOW");
  EXPECT_EQ(r.rcode, 1);
}

TEST(MappDecode, AThousandCharacterReplyIsCutAndStillDecoded) {
  // The tags stand far past the 256 characters the text keeps.
  std::string text = "APPROVAL 777 " + std::string(600, '.') + " RET#=123456 IND=N12 " + std::string(361, '-');
  ASSERT_EQ(text.size(), 995u);
  text += "PEM=9";
  auto r = std::make_unique<px_result_rec>();
  px_mapp_decode_frame(sim::frame(text), r.get());
  EXPECT_EQ(r->rcode, 0);
  EXPECT_STREQ(r->authcode, "777");
  // The text is cut to 256 characters, but the tags are still read from the whole frame.
  EXPECT_EQ(strlen(r->text), 256u);
  EXPECT_EQ(std::string(r->text), text.substr(0, 256));
  EXPECT_STREQ(r->retref, "123456");
  EXPECT_STREQ(r->data.retail.transid, "12");
  EXPECT_EQ(r->pem, '9');
}

TEST(MappDecode, ReadsOnlyTheFrame) {
  LogCapture log;
  px_result_rec r;
  // No STX: logged, the rest decoded as if it were one.
  const std::string no_stx = "XAPPROVAL 1\x03"s;
  // A missing STX is logged, not refused: the call returns 0 and the rest is decoded as a reply.
  EXPECT_EQ(px_mapp_decode(no_stx.c_str(), &r, nullptr), 0);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_TRUE(log.contains("NonFatal error: mapp_decode got 0x58 [X] when expecting STX")) << log.dump();
  // Nothing after the ETX counts.
  const std::string after = "\x02" "DECLINED\x03" "APPROVAL 1"s;
  // Decoding stops at the first ETX, so the APPROVAL after it is never seen.
  px_mapp_decode(after.c_str(), &r, nullptr);
  EXPECT_EQ(r.rcode, 1);
  EXPECT_STREQ(r.text, "DECLINED");
  // A null frame decodes as a refusal, rcode 1.
  px_mapp_decode(nullptr, &r, nullptr);
  EXPECT_EQ(r.rcode, 1);
}

}  // namespace

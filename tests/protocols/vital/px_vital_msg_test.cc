// VITAL messages: online requests and batch records against golden frames
// written by hand from the layouts (sim::frame only adds STX, terminator
// and LRC), and the decoding of online and batch replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "px_batch.h"
#include "sim.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "vital/vital_codec.h"
#include "wbz_util.h"

namespace {

using namespace std::string_literals;
using tola_test::LogCapture;

// F closes each field of the golden online frames and G joins the optional groups after them; both
// are also the bytes the encoder refuses inside card data, as the track 2 case in
// RefusesWhatCannotGoOut shows.
const std::string F = "\x1c", G = "\x1d";
// Passed to sim::frame as the terminator of header, parameter and detail records; the trailer goes
// out with sim::frame's default terminator instead.
const unsigned char ETB = 0x17;

// Merchant fields as px_init leaves them; their request prefix by hand.
std::unique_ptr<px_session_rec> merchant() {
  // Every test builds a fresh session, so no field set by one case carries into the next.
  auto s = std::make_unique<px_session_rec>();
  wbz::copy(s->bankid, "400001");
  wbz::copy(s->agentbank, "000000");
  wbz::copy(s->agentchain, "000000");
  wbz::copy(s->mercid, "700000000123");
  wbz::copy(s->opid, "OP01");
  wbz::copy(s->devid, "0001");
  wbz::copy(s->currency, "840");
  wbz::copy(s->country, "840");
  wbz::copy(s->citycode, "94105    ");
  wbz::copy(s->timezone, "708");
  wbz::copy(s->industry, "5999");
  wbz::copy(s->mercname, "JOE'S DINER");
  wbz::copy(s->cityname, "SAN FRANCISCO");
  wbz::copy(s->statename, "CA");
  return s;
}
// Only some session fields reach an online request: bankid, mercid, opid, devid, currency,
// country, citycode, timezone and industry, with the literals "CD", "00" and "Y" between them; the
// agent fields and names appear only in batch records. The prefix is 6+12+4+4+2+3+3+9+2+3+4+1 = 53
// characters.
const std::string kOnlinePrefix = "400001" "700000000123" "OP01" "0001" "CD" "840" "840" "94105    " "00" "708" "5999" "Y";

// The expiry 1230 is set after the card is built, so keyed frames show "1230" right after the card
// number's field separator.
px_xaction_rec card(int code, int amount) {
  px_xaction_rec x = tola_test::card_xaction("INV1", "4111111111111111", amount, code);
  px_xaction_setedate(&x, "1230");
  return x;
}

// Any result of zero or below becomes "<refused>", so a refusal shows up as readable text in a
// failed comparison instead of as an empty or partial buffer.
std::string encode(px_xaction_rec x) {
  auto s = merchant();
  char buf[PX_VITAL_REQUEST_SIZE];
  int n = px_vital_encode(buf, &x, s.get());
  return n <= 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
}

/* ---- online requests --------------------------------------------------- */

TEST(VitalEncode, GoldenRequests) {
  px_xaction_rec keyed = card(PX_CODE_AUTH, 1234);

  // multi turns "K0." into "K2."; inum 9998 goes out as sequence "9999"; with avsflag the address
  // keeps only its digits "123", a blank and the ZIP, giving "123 94105"; the amount 5 is padded
  // to "005".
  px_xaction_rec track2 = card(PX_CODE_AUTH, 5);
  track2.multi = 1;
  track2.inum = 9998;
  px_xaction_settrack2(&track2, "4111111111111111=30121010000012345");
  track2.data.retail.avsflag = 1;
  px_xaction_retail_setaddr(&track2, "123 Main Street");
  px_xaction_retail_setzip(&track2, "94105");

  // With both tracks set only track 1 is sent; inum 9999 wraps to sequence "0001" and the amount
  // 100000 keeps all its six digits.
  px_xaction_rec track1 = card(PX_CODE_AUTH, 100000);
  track1.inum = 9999;
  px_xaction_settrack1(&track1, "B4111111111111111^DOE/JOHN^30121010000000123000000");
  px_xaction_settrack2(&track1, "4111111111111111=3012");

  // A reversal never carries the groups, whatever the transaction asks.
  px_xaction_rec reversal = card(PX_CODE_REVERSE, 2500);
  // The CVV2 value and rtype would each add a group on an authorization; on a reversal the frame
  // stays "K0." and instead carries "000", the transaction id, the authorization code, the stamp
  // split into "070412" and "153000", and the retrieval reference.
  reversal.cvv2.status = 2;
  wbz::copy(reversal.cvv2.val, "123");
  reversal.rtype = 1;
  wbz::copy(reversal.data.retail.trans_id, "012345678901234");
  wbz::copy(reversal.authcode, "654321");
  wbz::copy(reversal.datestamp, "070412153000");
  wbz::copy(reversal.retref, "000000012345");

  // Any CVV2 status turns the request into a "D0." record with a "007" group; status 1 with no
  // value gives "0" "1" and four blanks.
  px_xaction_rec cvv2_none = card(PX_CODE_AUTH, 99);
  cvv2_none.cvv2.status = 1;

  // A given value is right-aligned in four characters, so "123" becomes " 123" after "1" "1".
  px_xaction_rec cvv2_given = card(PX_CODE_AUTH, 99);
  cvv2_given.cvv2.status = 2;
  wbz::copy(cvv2_given.cvv2.val, "123");

  // rtype 6 alone adds nothing; only with encryption set does the "014" group appear and the
  // record become "D0.".
  px_xaction_rec retail = card(PX_CODE_AUTH, 99);
  retail.rtype = 6;
  px_xaction_rec encrypted = retail;
  encrypted.encryption = 1;

  // When both groups are present the CVV2 group comes first and G separates it from the MOTO/ECI
  // group.
  px_xaction_rec both = card(PX_CODE_AUTH, 99);
  both.cvv2.status = 4;
  both.rtype = 2;

  // The ZIP takes 9 of the field's 29 characters and the blank before it one more, so only 19 of
  // the 20 address digits fit: 19 + 1 + 9 = 29.
  px_xaction_rec address = card(PX_CODE_AUTH, 99);
  address.data.retail.avsflag = 1;
  px_xaction_retail_setaddr(&address, "12345678901234567890 Main Street");  // its 20 digits
  px_xaction_retail_setzip(&address, "941051234");

  // Only the digits "12" of "PO Box 12" go out, followed by a blank and the ZIP.
  px_xaction_rec box = card(PX_CODE_AUTH, 99);
  box.data.retail.avsflag = 1;
  px_xaction_retail_setaddr(&box, "PO Box 12");
  px_xaction_retail_setzip(&box, "94105");

  // Copying the address directly skips the digit filtering, so the stored text goes out as is and,
  // since it ends in a letter, no blank precedes the ZIP.
  px_xaction_rec letters = box;
  wbz::copy(letters.data.retail.addr, "Main Street");
  // Twenty letters plus a 9-digit ZIP exactly fill the 29 characters with no blank, so nothing is
  // cut.
  px_xaction_rec longer = address;
  wbz::copy(longer.data.retail.addr, "ABCDEFGHIJKLMNOPQRST");

  struct Case {
    const char *what;
    px_xaction_rec x;
    std::string golden;
  } cases[] = {
      {"keyed authorization", keyed,
       sim::frame("K0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F + F + F + "1234" + F +
                  F + F + F + F + F)},
      {"track 2, address, 5 cents, another follows", track2,
       sim::frame("K2." + kOnlinePrefix + "9999" "54" "@" "D" "4111111111111111=30121010000012345" + F +
                  "123 94105" + F + F + "005" + F + F + F + F + F + F)},
      {"track 1 wins over track 2; sequence wraps after 9999", track1,
       sim::frame("K0." + kOnlinePrefix + "0001" "54" "@" "H" "B4111111111111111^DOE/JOHN^30121010000000123000000" + F +
                  F + F + "100000" + F + F + F + F + F + F)},
      {"reversal", reversal,
       sim::frame("K0." + kOnlinePrefix + "0001" "59" "N" "@" "4111111111111111" + F + "1230" + F + F + F + F + "2500" +
                  F + "000" + F + F + F + "012345678901234" + F + "654321" "070412" "153000" "000000012345" + F)},
      {"CVV2 status none", cvv2_none,
       sim::frame("D0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F + F + F + "099" + F +
                  F + F + F + F + F + "007" "0" "1" "    ")},
      {"CVV2 value given", cvv2_given,
       sim::frame("D0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F + F + F + "099" + F +
                  F + F + F + F + F + "007" "1" "1" " 123")},
      {"retail without encryption: no group", retail,
       sim::frame("K0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F + F + F + "099" + F +
                  F + F + F + F + F)},
      {"retail with encryption: MOTO/ECI group", encrypted,
       sim::frame("D0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F + F + F + "099" + F +
                  F + F + F + F + F + "014" "7")},
      {"both groups", both,
       sim::frame("D0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F + F + F + "099" + F +
                  F + F + F + F + F + "007" "9" "1" "    " + G + "014" "7")},
      {"address of 20 ending in a digit, ZIP of 9", address,
       sim::frame("K0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F +
                  "1234567890123456789" " " "941051234" + F + F + "099" + F + F + F + F + F + F)},
      {"short address ending in a digit", box,
       sim::frame("K0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F + "12 94105" + F +
                  F + "099" + F + F + F + F + F + F)},
      {"address set as stored: no blank before the ZIP when no digit ends it", letters,
       sim::frame("K0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F +
                  "Main Street" "94105" + F + F + "099" + F + F + F + F + F + F)},
      {"as stored: 20 letters and a ZIP of 9 fill the 29", longer,
       sim::frame("K0." + kOnlinePrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F + F +
                  "ABCDEFGHIJKLMNOPQRST" "941051234" + F + F + "099" + F + F + F + F + F + F)},
  };
  // Comparing hex dumps makes control bytes such as F, G and the LRC visible in a failure message.
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(c.x)), sim::hex(c.golden)) << c.what;
}

TEST(VitalEncode, SequenceNumbers) {
  // The sequence starts after STX, the three characters "K0." and the 53-character prefix, at
  // index 57.
  const size_t at = 1 + 3 + kOnlinePrefix.size();
  const struct {
    int inum;
    const char *seq;
  } cases[] = {{0, "0001"}, {1, "0002"}, {9997, "9998"}, {9998, "9999"}, {9999, "0001"}, {10000, "0002"}, {-1, "9999"}};
  // The cases pin the mapping from inum to the four-digit sequence: 0 gives 0001, 9998 gives 9999,
  // 9999 wraps to 0001, 10000 to 0002, and -1 gives 9999.
  for (const auto &c : cases) {
    px_xaction_rec x = card(PX_CODE_AUTH, 100);
    x.inum = c.inum;
    EXPECT_EQ(encode(x).substr(at, 4), c.seq) << c.inum;
  }
}

// Each refused case must produce no output at all; the final loop checks that none of the logged
// refusals reveals the full card number.
TEST(VitalEncode, RefusesWhatCannotGoOut) {
  LogCapture log;
  px_xaction_rec check = tola_test::check_xaction("CHK1", "1001", PX_CODE_AUTH);
  EXPECT_EQ(encode(check), "<refused>");
  EXPECT_TRUE(log.contains("NonFatal error: vital_encode: This is not a credit-card transaction")) << log.dump();
  px_xaction_rec x = card(PX_CODE_AUTH, 100);
  x.acc.card.num[4] = '\x03';  // would end the frame
  EXPECT_EQ(encode(x), "<refused>");
  x = card(PX_CODE_AUTH, 100);
  // A field separator inside track data would split the frame's fields, so the request is refused.
  px_xaction_settrack2(&x, "4111\x1c" "1111");
  EXPECT_EQ(encode(x), "<refused>");
  x = card(PX_CODE_SALE, 100);  // a batch detail, not a request
  EXPECT_EQ(encode(x), "<refused>");
  // A negative amount is refused for online requests just as for batch records.
  x = card(PX_CODE_AUTH, -100);
  EXPECT_EQ(encode(x), "<refused>");
  for (const auto &l : log.lines()) EXPECT_EQ(l.line.find("4111111111111111"), std::string::npos) << l.line;
}

/* ---- online replies ---------------------------------------------------- */

// An online reply body laid out by position (STX at 0 is added by frame()).
std::string reply(const std::string &kind, const std::string &code, const std::string &approval,
                  const std::string &tail) {
  // The kind is "L" or "E"; only an "E" reply has its G-separated groups read from the tail.
  // Positions count from 1 because STX sits at 0, so a position p is index p-1 of this string.
  return kind +               // 1
         "00" "A" "00000000"  // 2-3, characteristics at 4, 5-12
         "5" "0000" +         // source at 13, 14-17
         code + approval +    // 18-19, 20-25
         "070412153000"       // 26-37
         "APPROVED        "   // 38-53
         "Y"                  // 54
         "000000012345"       // 55-66
         "0" +                // 67
         tail;                // 68 on
}

// Replies with codes 00 and 85 give rcode 0 and any other code gives 1; a reply too short for its
// fixed fields, or an approval code holding a control byte or a brace, also gives 1. The decoder
// cuts the identifier to 15 and the validation code to 4, and takes the CVV2 result only from an
// "E" record's group starting with "007". That group may come after others, and when it is empty
// the result stays 0.
TEST(VitalDecode, Replies) {
  // The tail's transaction identifier and validation code each end with F; a shorter reply keeps
  // whatever it reaches before a missing F.
  const std::string ids = "012345678901234" + F + "AB12" + F;
  struct Case {
    const char *what;
    std::string frame;
    int rcode;
    const char *rcodec, *authcode, *transid, *valcode;
    char cvv2;
  } cases[] = {
      {"approval", sim::frame(reply("L", "00", "123456", ids)), 0, "00", "123456", "012345678901234", "AB12", 0},
      {"85 approves", sim::frame(reply("L", "85", "123456", ids)), 0, "85", "123456", "012345678901234", "AB12", 0},
      {"05 declines", sim::frame(reply("L", "05", "      ", ids)), 1, "05", "      ", "012345678901234", "AB12", 0},
      {"E record with the CVV2 group", sim::frame(reply("E", "00", "123456", ids + "007M")), 0, "00", "123456",
       "012345678901234", "AB12", 'M'},
      {"E record, CVV2 group after another", sim::frame(reply("E", "00", "123456", ids + "001XY" + G + "007N" + G + "009")),
       0, "00", "123456", "012345678901234", "AB12", 'N'},
      {"E record, empty CVV2 group", sim::frame(reply("E", "00", "123456", ids + "007" + G + "001")), 0, "00", "123456",
       "012345678901234", "AB12", 0},
      {"L record carries no groups", sim::frame(reply("L", "00", "123456", ids + "007M")), 0, "00", "123456",
       "012345678901234", "AB12", 0},
      {"long identifier and validation code are cut",
       sim::frame(reply("L", "00", "123456", "01234567890123456789" + F + "ABCDEF" + F)), 0, "00", "123456",
       "012345678901234", "ABCD", 0},
      {"no separators after the identifier", sim::frame(reply("L", "00", "123456", "0123456")), 0, "00", "123456",
       "0123456", "", 0},
      {"nothing after position 67", sim::frame(reply("L", "00", "123456", "")), 0, "00", "123456", "", "", 0},
      {"cut before the retrieval reference", sim::frame(reply("L", "00", "123456", "").substr(0, 60)), 1, "00", "123456",
       "", "", 0},
      {"cut inside the approval code", sim::frame(reply("L", "00", "123456", "").substr(0, 22)), 1, "00", "123", "", "",
       0},
      {"an approval code with a control byte", sim::frame(reply("L", "00", "12\x1f" "456", ids)), 1, "00", "",
       "012345678901234", "AB12", 0},
      {"an approval code with a brace", sim::frame(reply("L", "00", "12}456", ids)), 1, "00", "", "012345678901234", "AB12",
       0},
      {"no ETX: what follows is not read", "\x02"s + reply("L", "00", "123456", ids), 0, "00", "123456",
       "012345678901234", "AB12", 0},
      {"only STX and ETX", sim::frame(""), 1, "", "", "", "", 0},
  };
  for (const Case &c : cases) {
    px_result_rec r;
    memset(&r, 0x5A, sizeof r);  // decode clears what the driver left
    // The frame decoder returns 1 for every case here, even an empty or cut frame, so success
    // shows only through rcode.
    EXPECT_EQ(px_vital_decode_frame(c.frame, &r), 1) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    // None of these replies sets acode; it must come out 0 even from the 0x5A fill.
    EXPECT_EQ(r.acode, 0) << c.what;
    EXPECT_STREQ(r.rcodec, c.rcodec) << c.what;
    EXPECT_STREQ(r.authcode, c.authcode) << c.what;
    EXPECT_STREQ(r.data.retail.transid, c.transid) << c.what;
    EXPECT_STREQ(r.valcode, c.valcode) << c.what;
    EXPECT_EQ(r.cvv2.code, c.cvv2) << c.what;
  }
}

// Checks the fixed fields by position: characteristics at 4, source at 13, stamp 26-37, text
// 38-53, AVS at 54 and retrieval reference 55-66.
TEST(VitalDecode, FixedFields) {
  px_result_rec r;
  px_vital_decode_frame(sim::frame(reply("L", "00", "123456", "012345678901234" + F + "AB12" + F)), &r);
  EXPECT_EQ(r.data.retail.authchar, 'A');
  EXPECT_EQ(r.data.retail.authsrcchar, '5');
  EXPECT_STREQ(r.datestamp, "070412153000");
  EXPECT_STREQ(r.text, "APPROVED        ");
  EXPECT_EQ(r.data.retail.avs_code, 'Y');
  EXPECT_STREQ(r.retref, "000000012345");
  // Braces and control bytes never reach a result text.
  std::string b = reply("L", "05", "      ", "");
  // Index 37 of the unframed body is position 38, the first byte of the 16-character text.
  b.replace(37, 16, "NO {WAY}\r\n      ");  // positions 38-53
  px_vital_decode_frame(sim::frame(b), &r);
  // Both braces and the CR and LF become blanks, so the text keeps its 16 characters: "NO", two
  // blanks, "WAY" and nine blanks.
  EXPECT_STREQ(r.text, "NO  WAY         ");
  EXPECT_EQ(r.rcode, 1);
}

TEST(VitalDecode, OdditiesAreLogged) {
  LogCapture log;
  px_result_rec r;
  std::string b = reply("X", "00", "123456", "");
  // Replacing STX with 'A' and using kind 'X' shows that decoding goes on after the first oddity:
  // both are logged from the same frame.
  px_vital_decode_frame("A" + sim::frame(b).substr(1), &r);
  EXPECT_TRUE(log.contains("NonFatal error: vital_decode got 0x41 [A] when expecting STX")) << log.dump();
  EXPECT_TRUE(log.contains("NonFatal error: vital_decode got 0x58 [X] when expecting L or E")) << log.dump();
  log.clear();
  // Without ETX the decoder logs the byte it found where ETX should be and still fills the result.
  px_vital_decode_frame("\x02"s + reply("L", "00", "123456", "12"), &r);
  EXPECT_TRUE(log.contains("NonFatal error: vital_decode got 0x32 [2] when expecting ETX")) << log.dump();
}

TEST(VitalDecode, TheCInterfaceStopsAtEtxOrNul) {
  px_result_rec r;
  // The bytes after ETX must be ignored, so the validation code is still "VC".
  std::string f = sim::frame(reply("L", "00", "123456", "ID" + F + "VC" + F)) + "garbage";
  EXPECT_EQ(px_vital_decode(f.c_str(), &r, nullptr), 1);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_STREQ(r.valcode, "VC");
  // The body cut after 30 characters ends inside the stamp, before the retrieval reference, so the
  // result is a failure.
  f = "\x02"s + reply("L", "00", "123456", "").substr(0, 30);  // a NUL ends it
  EXPECT_EQ(px_vital_decode(f.c_str(), &r, nullptr), 1);
  EXPECT_EQ(r.rcode, 1);
  // A null frame still returns 1 but marks the result failed.
  EXPECT_EQ(px_vital_decode(nullptr, &r, nullptr), 1);
  EXPECT_EQ(r.rcode, 1);
}

/* ---- batch records ----------------------------------------------------- */

// 2024-07-04 12:34:56 UTC.
constexpr time_t kNow = 1720096496;

// Records fixes TZ to UTC for each test and puts back the caller's value, or removes it,
// afterwards; tzset makes the C library reread it. With UTC, kNow gives the date "0704" and the
// time "123456", and the sale's authorization time gives "0701".
class Records : public testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string encode(px_xaction_rec x) {
    char buf[PX_VITAL_REQUEST_SIZE];
    // Passing kNow as the clock makes each date and time taken from the current moment fixed in
    // the golden records.
    int n = px_vitaloff_encode_at(buf, &x, s.get(), kNow);
    return n <= 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
  }
  // One merchant per test, shared by every encode call in it.
  std::unique_ptr<px_session_rec> s = merchant();

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// A sale authorized on 2024-07-01 12:00 UTC, as the online pass files it.
px_xaction_rec authorized_sale(int amount) {
  // The result and retail fields set here are the ones a detail record copies: code "00",
  // approval, validation code, transaction id, the characteristics 'A', source '5' and AVS 'Y',
  // and the time "153000" from the last six characters of the 12-character stamp.
  px_xaction_rec x = card(PX_CODE_SALE, amount);
  x.time.auth = 1719835200;
  x.hasresult = 1;
  wbz::copy(x.result.rcodec, "00");
  wbz::copy(x.result.datestamp, "070412153000");
  wbz::copy(x.authcode, "123456");
  wbz::copy(x.valcode, "AB12");
  wbz::copy(x.data.retail.trans_id, "012345678901234");
  x.data.retail.authchar = 'A';
  x.data.retail.authsrcchar = '5';
  x.data.retail.avs_code = 'Y';
  px_xaction_retail_setcomment(&x, "TABLE 5");
  x.inum = 1;
  return x;
}

// The header carries the agent bank and chain, unlike an online request, followed by kNow's date
// "0704" and bnum 7 as "007".
TEST_F(Records, Header) {
  px_xaction_rec x{};
  px_xaction_open_init(&x);
  x.bnum = 7;
  EXPECT_EQ(sim::hex(encode(x)),
            sim::hex(sim::frame("K1.ZH" "@@@@" "400001" "000000" "000000" "700000000123" "OP01" "0001" "CD" "840" "00"
                                "708" "0704" "007" "0",
                                ETB)));
  x.bnum = 1000;  // does not fit its three digits
  EXPECT_EQ(encode(x), "<refused>");
}

TEST_F(Records, Parameter) {
  px_xaction_rec x{};
  px_xaction_oparam_init(&x);
  // The merchant name is padded to 25 characters; the city name and state go out as stored.
  EXPECT_EQ(sim::hex(encode(x)),
            sim::hex(sim::frame("K1.ZP" "@@@@" "840" "94105    " "5999" "JOE'S DINER              " "SAN FRANCISCO" "CA"
                                "00001" "00000001",
                                ETB)));
}

// The record sequence shows inum + 2: items 1 to 4 give "0003" to "0006". A return or a
// never-authorized sale has no authorization, so its code and approval are blank, the date and
// time come from kNow, and only the first amount is set; the source shows "9" for the return and
// "E" for the sale. A stamp of only 6 characters also makes the time come from kNow.
TEST_F(Records, Details) {
  px_xaction_rec sale = authorized_sale(1234);

  px_xaction_rec ret = card(PX_CODE_RETURN, 2500);  // the edge case: a return
  px_xaction_settrack2(&ret, "4111111111111111=3012");
  ret.inum = 2;

  px_xaction_rec six = authorized_sale(100);  // a stamp of only 6 characters
  wbz::copy(six.result.datestamp, "070412");
  six.inum = 3;

  px_xaction_rec never = card(PX_CODE_SALE, 700);  // never authorized online
  never.inum = 4;

  px_xaction_rec mail = authorized_sale(1234);
  mail.rtype = 1;
  mail.tax = 100;
  px_xaction_setpurchaseorder(&mail, "PO123");
  px_xaction_rec web = authorized_sale(1234);
  web.rtype = 8;

  // Card numbers are padded to 22 and comments to 25; a detail without a comment gets 25 blanks.
  const std::string card22 = "4111111111111111      ";
  const std::string comment = "TABLE 5                  ";
  const std::string blank25(25, ' ');
  struct Case {
    const char *what;
    px_xaction_rec x;
    std::string golden;
  } cases[] = {
      {"keyed sale", sale,
       sim::frame("K1.ZD" "@@@" "D" "56" "N" "@" + card22 + "Y" "A" "5" "0003" "00" "123456" "0701" "153000" "Y"
                  "012345678901234" "AB12" " 000" "000000001234" "000000001234" "000000001234" "1" + comment,
                  ETB)},
      {"return", ret,
       sim::frame("K1.ZD" "@@@" "D" "CR" "@" "D" + card22 + "Y" " " "9" "0004" "  " "      " "0704" "123456" "0"
                  "000000000000000" "    " " 000" "000000002500" "000000000000" "000000000000" "1" + blank25,
                  ETB)},
      {"a 6-character stamp takes the current time", six,
       sim::frame("K1.ZD" "@@@" "D" "56" "N" "@" + card22 + "Y" "A" "5" "0005" "00" "123456" "0701" "123456" "Y"
                  "012345678901234" "AB12" " 000" "000000000100" "000000000100" "000000000100" "1" + comment,
                  ETB)},
      {"never authorized", never,
       sim::frame("K1.ZD" "@@@" "D" "56" "N" "@" + card22 + "Y" " " "E" "0006" "  " "      " "0704" "123456" "0"
                  "000000000000000" "    " " 000" "000000000700" "000000000000" "000000000000" "1" + blank25,
                  ETB)},
      {"mail order with purchasing-card data", mail,
       sim::frame("K1.ZD" "H@`" "D" "56" "N" "@" + card22 + "Y" "A" "5" "0003" "00" "123456" "0701" "153000" "Y"
                  "012345678901234" "AB12" " 000" "000000001234" "000000001234" "000000001234" "1" + comment + "0101" "1" +
                      "1" "000000000100" "PO123            ",
                  ETB)},
      {"electronic commerce", web,
       sim::frame("K1.ZD" "@@`" "D" "56" "N" "@" + card22 + "Y" "A" "5" "0003" "00" "123456" "0701" "153000" "Y"
                  "012345678901234" "AB12" " 000" "000000001234" "000000001234" "000000001234" "1" + comment + "0101" "7",
                  ETB)},
  };
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(c.x)), sim::hex(c.golden)) << c.what;
}

// The table maps rtype to the indicator after "0101": 1 and 2 give '1', 3 '2', 4 '3', 5 and 7 '4',
// 8 '7'. Encryption, or the merchant setting "CERT", gives '7' even where rtype alone gives
// another value or none.
TEST_F(Records, MotoIndicators) {
  const struct {
    int rtype, encryption;
    const char *merchant;
    char indicator;
  } cases[] = {{1, 0, "", '1'}, {2, 0, "", '1'}, {3, 0, "", '2'}, {4, 0, "", '3'}, {5, 0, "", '4'},
               {7, 0, "", '4'}, {8, 0, "", '7'}, {6, 1, "", '7'}, {6, 0, "CERT", '7'}, {2, 1, "", '7'}};
  for (const auto &c : cases) {
    px_xaction_rec x = authorized_sale(100);
    x.rtype = c.rtype;
    x.encryption = c.encryption;
    px_xaction_setsetmerchant(&x, c.merchant);
    const std::string f = encode(x);
    ASSERT_GT(f.size(), 8u);
    // Index 8 is the third of the three characters after "ZD" (STX, "K1." and "ZD" fill 0 to 5);
    // any indicator group sets it to '`'.
    EXPECT_EQ(f[6 + 2], '`') << c.rtype;
    // The five characters of the group end 7 before the end because the terminator and the LRC
    // follow them.
    EXPECT_EQ(f.substr(f.size() - 7, 5), "0101"s + c.indicator) << c.rtype;
  }
}

// With 2 items the count field shows 5; sales and returns 1000 + 2500 give 3500 in the first
// amount, and the net of -1500 appears in the last one as 1500.
TEST_F(Records, TrailerWithANegativeNet) {
  px_xaction_rec x{};
  px_xaction_close_init(&x);
  x.data.close.bnum = 7;
  x.data.close.inum = 2;
  x.data.close.amountsale = 1000;
  x.data.close.amountreturn = 2500;
  x.amount = -1500;
  EXPECT_EQ(sim::hex(encode(x)),
            sim::hex(sim::frame("K1.ZT" "@@@@" "0704" "007" "000000005" "0000000000003500" "0000000000000000"
                                "0000000000001500")));
}

// A void, code 5, is not a batch detail and is logged with its code; an ETB in the validation code
// or an ETX in the comment would end the record early, and a negative amount is refused as well.
TEST_F(Records, RefusesWhatCannotGoOut) {
  LogCapture log;
  px_xaction_rec x = tola_test::check_xaction("CHK1", "1001");
  EXPECT_EQ(encode(x), "<refused>");
  EXPECT_TRUE(log.contains("NonFatal error: vitaloff_encode: This is not a credit-card transaction")) << log.dump();
  x = card(PX_CODE_VOID, 100);
  EXPECT_EQ(encode(x), "<refused>");
  EXPECT_TRUE(log.contains("NonFatal error: vitaloff_encode: Unknown transaction code (5)")) << log.dump();
  x = authorized_sale(100);
  wbz::copy(x.valcode, "A\x17");  // an ETB would end the record
  EXPECT_EQ(encode(x), "<refused>");
  x = authorized_sale(100);
  wbz::copy(x.data.retail.comment, "x\x03y");
  EXPECT_EQ(encode(x), "<refused>");
  x = authorized_sale(-1);
  EXPECT_EQ(encode(x), "<refused>");
}

/* ---- batch replies ----------------------------------------------------- */

// A batch reply body by position: 'K' at 1, 2-34, code 35-36, 37-38,
// batch number 39-41, text from 42.
std::string batch_reply(const std::string &code, const std::string &batch, const std::string &text) {
  // The 33 zeros fill positions 2 to 34, and "00" fills 37-38 between the code and the batch
  // number.
  return "K" + std::string(33, '0') + code + "00" + batch + text;
}

TEST(VitalBatchReply, AcceptedAndRefused) {
  px_result_rec r;
  memset(&r, 0x5A, sizeof r);
  // An acceptance gives the batch number both as the integer 7 and as the string "007".
  EXPECT_EQ(px_vitaloff_decode_frame(sim::frame(batch_reply("GB", "007", "BATCH ACCEPTED")), &r), 1);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_EQ(r.acode, 0);
  EXPECT_STREQ(r.rcodec, "GB");
  EXPECT_EQ(r.batchnum, 7);
  EXPECT_STREQ(r.data.close.batchidnum, "007");
  EXPECT_STREQ(r.text, "BATCH ACCEPTED");

  memset(&r, 0x5A, sizeof r);
  // After the batch number a refusal carries an error digit, a four-digit record number, the
  // record's letter and a two-digit field; the decoder formats them into the text and also keeps
  // the record number as 4 in icookie1 and the letter in cookie1.
  px_vitaloff_decode_frame(sim::frame(batch_reply("RB", "007", "2" "0004" "D" "07" "INVALID AMOUNT")), &r);
  EXPECT_EQ(r.rcode, 1);
  EXPECT_EQ(r.acode, 0);
  EXPECT_STREQ(r.rcodec, "RB");
  EXPECT_STREQ(r.text, "ERROR 2: record 0004-D, field 07: INVALID AMOUNT");
  EXPECT_EQ(r.icookie1, 4);
  EXPECT_STREQ(r.cookie1, "D");
}

// Both a refusal's formatted text and an acceptance's plain text stop one byte short of the
// buffer, leaving room for the terminating NUL.
TEST(VitalBatchReply, RefusalTextIsBounded) {
  px_result_rec r;
  const std::string rest(600, 'x');
  px_vitaloff_decode_frame(sim::frame(batch_reply("RB", "001", "1" "0002" "P" "03" + rest)), &r);
  EXPECT_EQ(strlen(r.text), sizeof r.text - 1);
  EXPECT_EQ(std::string(r.text).substr(0, 34), "ERROR 1: record 0002-P, field 03: ");
  EXPECT_EQ(r.icookie1, 2);
  EXPECT_STREQ(r.cookie1, "P");
  px_vitaloff_decode_frame(sim::frame(batch_reply("GB", "001", std::string(600, 'y'))), &r);
  EXPECT_EQ(strlen(r.text), sizeof r.text - 1);
  EXPECT_EQ(r.rcode, 0);
}

// Short replies fail with an empty text. When the record number is not all digits, icookie1 stays
// 0 but the text still shows the digits as received. Braces become blanks, and only an upper-case
// "GB" counts as acceptance.
TEST(VitalBatchReply, ShortOrOddReplies) {
  struct Case {
    const char *what;
    std::string frame;
    int rcode, icookie1;
    const char *text;
  } cases[] = {
      {"cut before the code", sim::frame(batch_reply("GB", "007", "").substr(0, 30)), 1, 0, ""},
      {"cut inside the code", sim::frame(batch_reply("GB", "007", "").substr(0, 35)), 1, 0, ""},
      {"no text after the batch number", sim::frame(batch_reply("RB", "007", "")), 1, 0, ""},
      {"a record number that is not digits", sim::frame(batch_reply("RB", "007", "20X04D07")), 1, 0,
       "ERROR 2: record 0X04-D, field 07: "},
      {"braces in an accepted text", sim::frame(batch_reply("GB", "007", "OK {X}")), 0, 0, "OK  X "},
      {"gb in lower case is no acceptance", sim::frame(batch_reply("gb", "007", "")), 1, 0, ""},
  };
  for (const Case &c : cases) {
    px_result_rec r;
    px_vitaloff_decode_frame(c.frame, &r);
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.icookie1, c.icookie1) << c.what;
    EXPECT_STREQ(r.text, c.text) << c.what;
  }
  LogCapture log;
  px_result_rec r;
  // A reply starting with anything but 'K' is logged with the byte found.
  px_vitaloff_decode_frame(sim::frame("L" + batch_reply("GB", "007", "").substr(1)), &r);
  EXPECT_TRUE(log.contains("NonFatal error: vitaloff_decode got 0x4C [L] when expecting K")) << log.dump();
  std::string f = "\x02"s + batch_reply("GB", "007", "OK");
  // The C interface reads a frame that has no ETX and still returns 1, but logs the byte where it
  // expected ETX.
  EXPECT_EQ(px_vitaloff_decode(f.c_str(), &r, nullptr), 1);
  EXPECT_TRUE(log.contains("NonFatal error: vitaloff_decode got 0x4B [K] when expecting ETX")) << log.dump();
}

}  // namespace

// UTF online messages: request frames against hand-written goldens, the
// merchant identifier, the transaction counter kept in the globals queue,
// and reply decoding (approvals only from a complete, readable reply).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "px_dll.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "utf/utf_link.h"
#include "utf/utf_codec.h"
#include "utf_fixture.h"

namespace {

using namespace std::string_literals;
using tola_test::ConfigDir;
using tola_test::LogCapture;

using utf_test::fs;
using utf_test::kFs;
using utf_test::kRetail;

// Adds two ways to build a request on the fixture's session `s`: with a counter chosen by the
// test, or with the next counter from the globals queue. Both helpers turn a refusal into the text
// "<refused>", so a test compares plain strings.
class UtfMsg : public utf_test::UtfSession {
 protected:
  // snprintf with "%s" cuts the value to the size of `s->industry` and ends it with a NUL. The
  // golden cases show that this setting picks the merchant identifier, the invoice width and the
  // industry block.
  void industry(const char *v) { snprintf(s->industry, sizeof s->industry, "%s", v); }
  // The counter is passed straight to px_utf_encode_counter, so the stored TRANSNUM record is
  // neither read nor changed. A result of zero or less becomes "<refused>" before the length is
  // cast to size_t.
  std::string encode(px_xaction_rec x, int counter) {
    char buf[PX_UTF_REQUEST_SIZE];
    int n = px_utf_encode_counter(buf, sizeof buf, &x, s, counter);
    return n <= 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
  }
  // px_utf_encode gets no buffer size, so the buffer must be PX_UTF_REQUEST_SIZE bytes. It takes
  // its counter from the TRANSNUM record in the globals queue and advances that record, as the
  // counter tests below check.
  std::string encode_next(px_xaction_rec x) {
    char buf[PX_UTF_REQUEST_SIZE];
    int n = px_utf_encode(buf, &x, s);
    return n <= 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
  }
};

// Builds a keyed card authorization for invoice INV1 on the test card. The default of 1234 appears
// as "12.34" in the request.
px_xaction_rec auth(int amount = 1234) {
  return tola_test::card_xaction("INV1", "4111111111111111", amount, PX_CODE_AUTH);
}

/* ---- request frames ---------------------------------------------------- */

TEST_F(UtfMsg, KeyedRetailAuthorizationWrittenOut) {
  // LRC worked out by hand over the bytes after STX through ETX: 0x4C 'L'.
  const std::string golden =
      "\x02K.A02000" "0001" "1234" "77" "1" "000" "002" "F" "02" "2" "02" "4111111111111111\x1c" "1230\x1c"
      "12.34\x1c" "00000000\x1c\x1c\x1c" "00400000000000000000000000000" "\x1c\x1c\x1c\x1c\x1c\x1c\x03L"s;
  // Both sides are compared as hex, so a mismatch in the STX, FS or ETX bytes is readable in the
  // failure output. The counter 2 is written as "002".
  EXPECT_EQ(sim::hex(encode(auth(), 2)), sim::hex(golden));
}

// Each case sets the industry and encodes with its own counter. Its body is compared with
// `sim::frame(body)`, which supplies the framing bytes around the body.
TEST_F(UtfMsg, GoldenRequests) {
  struct Case {
    const char *what;
    const char *industry;
    px_xaction_rec x;
    int counter;
    std::string body;  // between STX and ETX
  };
  // The track 1 case sets every optional block at once: multi, merchant descriptor, AVS address
  // and zip, and CVV2. Its golden shows the multi flag as "2", the zip padded to nine places, and
  // "CVPI1VF3123" for the CVV2.
  auto track1 = auth(1000);
  px_xaction_settrack1(&track1, "%B4111111111111111^DOE/JOHN^3012101?");
  track1.multi = 1;
  snprintf(track1.set_merchant, sizeof track1.set_merchant, "SHOP");
  track1.data.retail.avsflag = 1;
  px_xaction_retail_setaddr(&track1, "12 Main St");
  px_xaction_retail_setzip(&track1, "12345");
  px_xaction_setcvv2(&track1, "123");
  auto track2 = auth(5);
  px_xaction_settrack2(&track2, ";4111111111111111=30121010000000000000?");
  track2.rtype = 3;  // recurring: no address data even when asked
  track2.data.retail.avsflag = 1;
  px_xaction_retail_setaddr(&track2, "12 Main St");
  px_xaction_retail_setzip(&track2, "12345");
  // A CVV2 status of 4 with no value gives "CVPI9" in the golden, with nothing after the
  // indicator.
  track2.cvv2.status = 4;
  // The golden for this reversal carries the amount as "0.00", even though the record holds 4321.
  // The authcode "654321" follows the "1" marker. No address or CVV2 block appears, although both
  // are set.
  auto reversal = tola_test::card_xaction("INV1", "4111111111111111", 4321, PX_CODE_REVERSE);
  snprintf(reversal.authcode, sizeof reversal.authcode, "654321");
  reversal.data.retail.avsflag = 1;
  px_xaction_retail_setaddr(&reversal, "12 Main St");
  px_xaction_setcvv2(&reversal, "123");
  // rtype 4 gives the same "2" marker as the recurring case.
  auto installment = auth(99);
  installment.rtype = 4;
  // The only setting that differs from a plain e-commerce auth is `encryption`. Its golden ends
  // the industry block with "07".
  auto encrypted = auth(100);
  encrypted.encryption = 1;
  // A CVV2 status of 3 gives "08" in the industry block and "CVPI2" at the end.
  auto plain_ecom = auth(100);
  plain_ecom.cvv2.status = 3;

  // The merchant identifier is "1234" for industries E and 5999, and "567890" for D. Industry E
  // pads the invoice to 16 places, and the other industries pad it to 9.
  const Case cases[] = {
      {"track 1, e-commerce with a merchant descriptor, address and CVV2", "E", track1, 17,
       "K.A02000" "0001" "1234" "77" "2" "000" "017" "F" "02" "2" "04" "%B4111111111111111^DOE/JOHN^3012101?" + kFs +
           "10.00" + kFs + "00000000" + fs(3) + "013" "INV1XXXX        " "07" + fs(3) + "12" + kFs +
           "12345    " + kFs + kFs + "CVPI1VF3123" + kFs},
      {"track 2, other industry, recurring with address asked, CVV2 not printed", "5999", track2, 999,
       "K.A02000" "0001" "1234" "77" "1" "000" "999" "F" "02" "2" "03" ";4111111111111111=30121010000000000000?" + kFs +
           "0.05" + kFs + "00000000" + fs(3) + "007" "INV1XXXX " "2" + fs(3) + fs(2) + kFs + "CVPI9" + kFs},
      {"reversal of a direct-marketing merchant", "D", reversal, 5,
       "K.A02000" "0001" "567890" "77" "1" "000" "005" "F" "09" "2" "02" "4111111111111111" + kFs + "1230" + kFs +
           "0.00" + kFs + "00000000" + fs(3) + "007" "INV1XXXX " "1" + kFs + "654321" + kFs + kFs},
      {"installment, other industry", "D", installment, 1,
       "K.A02000" "0001" "567890" "77" "1" "000" "001" "F" "02" "2" "02" "4111111111111111" + kFs + "1230" + kFs +
           "0.99" + kFs + "00000000" + fs(3) + "007" "INV1XXXX " "2" + fs(6)},
      {"e-commerce with encryption", "E", encrypted, 100,
       "K.A02000" "0001" "1234" "77" "1" "000" "100" "F" "02" "2" "02" "4111111111111111" + kFs + "1230" + kFs +
           "1.00" + kFs + "00000000" + fs(3) + "013" "INV1XXXX        " "07" + fs(6)},
      {"e-commerce, CVV2 illegible", "E", plain_ecom, 2,
       "K.A02000" "0001" "1234" "77" "1" "000" "002" "F" "02" "2" "02" "4111111111111111" + kFs + "1230" + kFs +
           "1.00" + kFs + "00000000" + fs(3) + "013" "INV1XXXX        " "08" + fs(6) + "CVPI2" + kFs},
  };
  // The industry is set again in every pass, so a case never inherits the previous case's
  // industry.
  for (const Case &c : cases) {
    industry(c.industry);
    EXPECT_EQ(sim::hex(encode(c.x, c.counter)), sim::hex(sim::frame(c.body))) << c.what;
  }
}

// Per the table, R and E take the part before the first slash and D takes everything after it:
// "1/2/3" gives "2/3". A number without a slash is cut to 12 characters for either segment. An
// empty segment ("/99" for R, "12/" for D) gives "".
TEST_F(UtfMsg, MerchantIdentifierBySegment) {
  struct Case {
    const char *mercid, *industry, *id;
  } cases[] = {
      {"1234/567890", "R", "1234"},        {"1234/567890", "D", "567890"},
      {"1234/567890", "E", "1234"},        {"1234567890123456", "R", "123456789012"},
      {"1234567890123456", "D", "123456789012"}, {"1/2/3", "D", "2/3"},
      {"/99", "R", ""},                    {"12/", "D", ""},
  };
  for (const Case &c : cases) {
    snprintf(s->mercid, sizeof s->mercid, "%s", c.mercid);
    industry(c.industry);
    char id[PX_UTF_MERCHANT_ID_MAX + 1];
    // Filling the buffer with 'Z' means an identifier that px_utf_merchant_id does not end with a
    // NUL fails EXPECT_STREQ. Leftover zeros cannot make it pass.
    memset(id, 'Z', sizeof id);
    px_utf_merchant_id(id, nullptr, s);
    EXPECT_STREQ(id, c.id) << c.mercid << " " << c.industry;
  }
}

// A check transaction is refused with a NonFatal line in the log. Bytes that would frame the
// message are refused inside an encoded field. In none of these cases may the card number reach
// the log.
TEST_F(UtfMsg, RefusedRequests) {
  LogCapture log;
  auto check = tola_test::check_xaction("CHK1", "1001", PX_CODE_AUTH);
  EXPECT_EQ(encode(check, 1), "<refused>");
  EXPECT_TRUE(log.contains("NonFatal error: utf_encode: This is not a credit-card transaction")) << log.dump();
  // A separator inside a field would shift every field after it.
  auto x = auth();
  // The address is placed in the request only because avsflag is set. Without avsflag, the FS in
  // the address would not reach the frame.
  x.data.retail.addr[0] = '\x1c';
  x.data.retail.avsflag = 1;
  EXPECT_EQ(encode(x, 1), "<refused>");
  x = auth();
  // An ETX inside the card number is refused just as an FS in the address is.
  x.acc.card.num[2] = '\x03';
  EXPECT_EQ(encode(x, 1), "<refused>");
  EXPECT_FALSE(log.contains("4111111111111111")) << log.dump();
}

/* ---- the transaction counter ------------------------------------------- */

TEST_F(UtfMsg, CounterRunsToNineHundredNinetyNineThenOne) {
  // The record holds the last counter used, as text ending in a NUL. From 998 the next three
  // requests use 999, then wrap to 001 rather than 000, then 002. The record is stored without
  // leading zeros.
  tola_test::queue_put_raw(s->globals, "TRANSNUM", "998\0"s);
  std::vector<std::string> counters;
  // Offset 23 is the counter in a retail request: STX (1), "K.A02000" (8), operator (4), merchant
  // "1234" (4), device (2), one flag byte and "000" (4). That makes 1+8+4+4+2+4 = 23.
  for (int i = 0; i < 3; ++i) counters.push_back(encode_next(auth()).substr(23, 3));
  EXPECT_EQ(counters, (std::vector<std::string>{"999", "001", "002"}));
  EXPECT_EQ(stored("TRANSNUM"), "2\0"s);
}

// The first request in this session carries "002". After the record is overwritten with "40", the
// next request carries 041. That proves the counter is reread from the queue each time rather than
// taken from `s->dll.counters.transnum`, which only follows the record afterwards.
TEST_F(UtfMsg, CounterIsTakenFromTheStoredRecordEachTime) {
  // Another program advanced the record since this session last looked.
  EXPECT_EQ(encode_next(auth()).substr(23, 3), "002");
  tola_test::queue_put_raw(s->globals, "TRANSNUM", "40\0"s);
  EXPECT_EQ(encode_next(auth()).substr(23, 3), "041");
  EXPECT_EQ(stored("TRANSNUM"), "41\0"s);
  EXPECT_EQ(s->dll.counters.transnum, 41);
}

/* ---- replies ----------------------------------------------------------- */

struct Decoded {
  // These are the expected values for each field that the reply decoder fills. A 0 char means the
  // field is expected to be empty.
  int rcode;
  const char *authcode, *text, *retref, *cardtype, *network;
  char avs, source, cvv;
};

// The decoder returns 1 for declines too, so the outcome is read from `rcode`: 0 for an approval,
// 1 for a decline. `acode` is expected to be 0 in every case.
void expect_decoded(const std::string &frame, const Decoded &d, const std::string &what) {
  px_result_rec r;
  memset(&r, 0x5A, sizeof r);  // the decoder clears what the driver left
  EXPECT_EQ(px_utf_decode_frame(frame, &r), 1) << what;
  EXPECT_EQ(r.rcode, d.rcode) << what;
  EXPECT_EQ(r.acode, 0) << what;
  EXPECT_STREQ(r.authcode, d.authcode) << what;
  EXPECT_STREQ(r.text, d.text) << what;
  EXPECT_STREQ(r.retref, d.retref) << what;
  EXPECT_STREQ(r.data.retail.cardtype, d.cardtype) << what;
  EXPECT_STREQ(r.data.retail.authnetid, d.network) << what;
  EXPECT_EQ(r.data.retail.avs_code, d.avs) << what;
  EXPECT_EQ(r.data.retail.authsrcchar, d.source) << what;
  EXPECT_EQ(r.cvv2.code, d.cvv) << what;
}

// The text "APPROVED  {X}" comes back as "APPROVED   X". Each brace becomes a space, and trailing
// spaces are trimmed. The network "08" follows the FS after position 64, the source is 'E', and
// the CVV2 code 'N' comes from the tagged field "CVVRN". The tagged field "XX1" leaves no expected
// trace.
TEST(UtfDecode, ReplyWrittenOut) {
  // Positions from the STX at 0: 1 'A', 2 AVS, 3-8 approval, 9-14, 15-22
  // reference, 23-28, 29-60 text, 61-62 card type, 63, 64 on to the FS,
  // network, source, two bytes, FS, five bytes, tagged fields.
  const std::string body = "A" "Z" "A1B2C3" "000000" "98765432" "000000" "APPROVED  {X}                   "
                           "MC" "0" "77\x1c" "08" "E" "00\x1c" "00000" "XX1\x1c" "CVVRN\x1c"s;
  // body.find counts from the first byte after the STX, so 60 here is position 61 of the frame.
  ASSERT_EQ(body.find("MC"), 60u);  // position 61 counting the STX
  expect_decoded(sim::frame(body), {0, "A1B2C3", "APPROVED   X", "98765432", "MC", "08", 'Z', 'E', 'N'},
                 "written out");
}

TEST(UtfDecode, Replies) {
  namespace su = sim::utf;
  // The default OnlineReply gives approval 123456, reference REF00001, card type VI, network 02,
  // AVS 'Y', source '5' and CVV2 'M', as the approval case shows.
  su::OnlineReply ok;
  su::OnlineReply declined = ok;
  // Response 'E' is a decline. The empty approval comes back as six spaces, which are kept, while
  // the text is trimmed.
  declined.response = 'E';
  declined.text = "DECLINED";
  declined.approval = "";
  su::OnlineReply no_cvv = ok;
  no_cvv.cvv = 0;
  const std::string full = su::online_reply(ok);
  // With 62 bytes, the reply ends right after the card type. It is still an approval, but the
  // network, source and CVV2 stay empty.
  const std::string fixed_only = full.substr(0, 62);  // through the card type
  struct Case {
    const char *what;
    std::string frame;
    Decoded d;
  } cases[] = {
      {"approval", sim::frame(full), {0, "123456", "APPROVED", "REF00001", "VI", "02", 'Y', '5', 'M'}},
      {"decline", sim::frame(su::online_reply(declined)),
       {1, "      ", "DECLINED", "REF00001", "VI", "02", 'Y', '5', 'M'}},
      {"no CVV2 field", sim::frame(su::online_reply(no_cvv)),
       {0, "123456", "APPROVED", "REF00001", "VI", "02", 'Y', '5', 0}},
      {"the fixed part only", sim::frame(fixed_only), {0, "123456", "APPROVED", "REF00001", "VI", "", 'Y', 0, 0}},
      {"ends before the card type", sim::frame(full.substr(0, 61)),
       {1, "123456", "APPROVED", "REF00001", "", "", 'Y', 0, 0}},
      {"approval code cut off", sim::frame("AY123"), {1, "", "", "", "", "", 'Y', 0, 0}},
      {"nothing but the response", sim::frame("A"), {1, "", "", "", "", "", 0, 0, 0}},
      {"a control byte in the approval code", sim::frame("AY12\x01" "456" + full.substr(8)),
       {1, "", "APPROVED", "REF00001", "VI", "02", 'Y', '5', 'M'}},
      {"a brace in the approval code", sim::frame("AY12}456" + full.substr(8)),
       {1, "", "APPROVED", "REF00001", "VI", "02", 'Y', '5', 'M'}},
      {"no FS after position 64", sim::frame(full.substr(0, 66)), {0, "123456", "APPROVED", "REF00001", "VI", "", 'Y', 0, 0}},
      {"no ETX", "\x02" + full, {0, "123456", "APPROVED", "REF00001", "VI", "02", 'Y', '5', 'M'}},
      {"no STX", full + "\x03", {1, "", "", "", "", "", 0, 0, 0}},
      {"empty", "", {1, "", "", "", "", "", 0, 0, 0}},
  };
  // Reading the cases together: a reply that stops before the card type is a decline, yet keeps
  // the fields it did hold. An unreadable approval code (a control byte or a brace) declines with
  // an empty authcode, while the other fields are still decoded. A missing STX or an empty frame
  // decodes nothing. A missing ETX still decodes in full.
  for (const Case &c : cases) expect_decoded(c.frame, c.d, c.what);
}

// Each malformed reply must leave its own NonFatal line. Only the log is checked here, so the
// return value and `r` are ignored.
TEST(UtfDecode, MalformedRepliesAreLogged) {
  const std::string full = sim::utf::online_reply({});
  struct Case {
    std::string frame;
    const char *line;
  } cases[] = {
      {"A\x03"s, "NonFatal error: utf_decode got 0x41 [A] when expecting STX"},
      {"\x02" + full, "NonFatal error: utf_decode got 0x1C [<FS>] when expecting ETX"},
      {sim::frame("AY1"), "NonFatal error: utf_decode: reply of 4 bytes ends before its card type; taken as a decline"},
      {sim::frame("AY\x7f" + full.substr(3)), "NonFatal error: utf_decode: the approval code cannot be read"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    px_result_rec r;
    px_utf_decode_frame(c.frame, &r);
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
}

// The C entry point reads up to the ETX and ignores whatever follows it. A NUL ends the reply
// wherever it falls, and a null pointer is taken as a decline while still returning 1.
TEST(UtfDecode, TheCInterfaceStopsAtEtxOrNul) {
  const std::string full = sim::utf::online_reply({});
  px_result_rec r;
  std::string f = "\x02" + full + "\x03" + "garbage after the ETX";
  EXPECT_EQ(px_utf_decode(f.c_str(), &r), 1);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_EQ(r.cvv2.code, 'M');
  // A NUL inside the fixed part ends the reply there: a decline.
  f = "\x02" + full.substr(0, 20);
  EXPECT_EQ(px_utf_decode(f.c_str(), &r), 1);
  EXPECT_EQ(r.rcode, 1);
  EXPECT_EQ(px_utf_decode(nullptr, &r), 1);
  EXPECT_EQ(r.rcode, 1);
}

}  // namespace

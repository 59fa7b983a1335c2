// NOVA messages: requests and batch records against golden frames written
// by hand from the layouts (sim::frame only adds STX, terminator and LRC;
// the TCP/IP headers are spelled out byte by byte), and the decoding of
// authorization, batch and unexpected replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "nova/nova_codec.h"
#include "px_batch.h"
#include "sim.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_util.h"

namespace {

using namespace std::string_literals;

const std::string F = "\x1c", R = "\x1e";
// Dial-up batch records end with ETB, passed to sim::frame in place of its default terminator.
const unsigned char ETB = 0x17;
// 2023-11-14 22:13:20 UTC
const time_t kNow = 1700000000;

// Dates in these tests are UTC.
class Utc {
 public:
  // The encoder's local time must come out as UTC for the golden dates, so TZ is set and tzset()
  // applied for the object's lifetime.
  Utc() {
    // had_ tells an unset TZ apart from a set one, so the destructor unsets it rather than writing
    // back a value.
    if (const char *tz = getenv("TZ")) saved_ = tz, had_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~Utc() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Only bank, merchant and industry are set; id() spells "412345", "8000123" and the "R" industry
// into every block.
std::unique_ptr<px_session_rec> merchant() {
  auto s = std::make_unique<px_session_rec>();
  wbz::copy(s->bankid, "412345");
  wbz::copy(s->mercid, "8000123");
  wbz::copy(s->industry, "R");
  return s;
}
// The identification block of kind `k` for merchant().
std::string id(const char *k) { return "NV"s + "0000" + k + "0NB" + "57" + "V" + "R" + "T" + " " + "412345" + "8000123"; }

px_xaction_rec card(int code, int amount) { return tola_test::card_xaction("INV1", "4111111111111111", amount, code); }

// A sale as the online pass leaves it after an approval.
px_xaction_rec sale(int amount, int inum) {
  px_xaction_rec x = card(PX_CODE_SALE, amount);
  wbz::copy(x.datestamp, "230412153045");
  wbz::copy(x.authcode, "123456");
  wbz::copy(x.cookie1, "REF0001");
  x.data.retail.authsrcchar = '5';
  x.data.retail.avs_code = 'Y';
  x.inum = inum;
  return x;
}

// The encoding runs under UTC at the fixed time kNow, and a zero or negative byte count becomes
// "<refused>" so refusals compare as strings.
std::string encode(px_xaction_rec x, int framing = PX_NOVA_DIALUP) {
  Utc utc;
  auto s = merchant();
  char buf[PX_NOVA_REQUEST_SIZE];
  const int n = px_nova_encode_at(buf, &x, s.get(), framing, kNow);
  return n <= 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
}

/* ---- authorizations ---------------------------------------------------- */

struct AuthCase {
  const char *name;
  void (*prepare)(px_xaction_rec &);
  std::string body;
};

// The cases show these rules: multi = 1 turns "*A" into "#A"; a track sets the kind to "02" and
// track 1 wins; the AVS part is "0" alone, "3" FS zip, or "1" street FS zip; a reversal encodes
// like an authorization.
const AuthCase kAuths[] = {
    {"KeyedAloneNoAvs", [](px_xaction_rec &) {},
     "*A" + id("03") + F + "4111111111111111=1230" + F + "1000" + F + "000" + F + "    INV1XXXX" + F + R + "0" + R},
    {"TrackTwoWithAnotherToFollow",
     [](px_xaction_rec &x) {
       px_xaction_settrack2(&x, "4111111111111111=30121010000");
       x.multi = 1;
     },
     "#A" + id("02") + F + "4111111111111111=30121010000" + F + "1000" + F + "000" + F + "    INV1XXXX" + F + R +
         "0" + R},
    {"TrackOneWinsOverTrackTwo",
     [](px_xaction_rec &x) {
       px_xaction_settrack1(&x, "B4111111111111111^DOE/J^3012101");
       px_xaction_settrack2(&x, "4111111111111111=3012101");
     },
     "*A" + id("02") + F + "B4111111111111111^DOE/J^3012101" + F + "1000" + F + "000" + F + "    INV1XXXX" + F + R +
         "0" + R},
    {"AvsWithZipOnly",
     [](px_xaction_rec &x) { px_xaction_retail_setzip(&x, "94105"); },
     "*A" + id("03") + F + "4111111111111111=1230" + F + "1000" + F + "000" + F + "    INV1XXXX" + F + R + "3" + F +
         "94105" + R},
    {"AvsWithStreetAndZip",
     [](px_xaction_rec &x) {
       wbz::copy(x.data.retail.addr, "1 MAIN ST");
       px_xaction_retail_setzip(&x, "94105");
     },
     "*A" + id("03") + F + "4111111111111111=1230" + F + "1000" + F + "000" + F + "    INV1XXXX" + F + R + "1" +
         "1 MAIN ST" + F + "94105" + R},
    {"Reversal", [](px_xaction_rec &x) { x.subtype.code = PX_CODE_REVERSE; },
     "*A" + id("03") + F + "4111111111111111=1230" + F + "1000" + F + "000" + F + "    INV1XXXX" + F + R + "0" + R},
};

class Auths : public testing::TestWithParam<AuthCase> {};

// Every case starts from a 1000 authorization and compares hex dumps, so a mismatch shows the
// differing bytes.
TEST_P(Auths, DialUpFrame) {
  px_xaction_rec x = card(PX_CODE_AUTH, 1000);
  GetParam().prepare(x);
  EXPECT_EQ(sim::hex(encode(x)), sim::hex(sim::frame(GetParam().body)));
}

INSTANTIATE_TEST_SUITE_P(Nova, Auths, testing::ValuesIn(kAuths),
                         [](const testing::TestParamInfo<AuthCase> &i) { return std::string(i.param.name); });

TEST(NovaTcp, RequestCarriesTheHeaderWithItsLengthAndEndsWithEtxAlone) {
  const std::string body =
      "*A" + id("03") + F + "4111111111111111=1230" + F + "1000" + F + "000" + F + "    INV1XXXX" + F + R + "0" + R;
  // The length arithmetic below depends on this 80-byte size.
  ASSERT_EQ(body.size(), 80u);
  // 14 + 80 + 1 = 95 bytes; the length field counts 93 (0x5D).
  const std::string golden = "\xAA\x55\x5D\x00\x31\x00"s + std::string(8, '\0') + body + "\x03";
  EXPECT_EQ(sim::hex(encode(card(PX_CODE_AUTH, 1000), PX_NOVA_TCPIP)), sim::hex(golden));
}

TEST(NovaTcp, LengthFieldIsTheFrameLessTwo) {
  // A body of exactly 100 bytes: the frame is 115 bytes, its length 113.
  px_xaction_rec x = card(PX_CODE_AUTH, 1000);
  wbz::copy(x.data.retail.addr, "123 OAK AVENUE");  // 80, and 14 + FS + 5 more
  px_xaction_retail_setzip(&x, "94105");
  const std::string f = encode(x, PX_NOVA_TCPIP);
  ASSERT_EQ(f.size(), 115u);
  // 113 is below 256, so the high length byte is 0.
  EXPECT_EQ(static_cast<unsigned char>(f[2]), 113);
  EXPECT_EQ(static_cast<unsigned char>(f[3]), 0);
}

TEST(NovaTcp, KeepaliveIsTheHeaderAndEtx) {
  char buf[32];
  // A keepalive needs no transaction; nullptr is passed and 15 bytes come back.
  const int n = px_nova_encode_keepalive(buf, nullptr);
  const std::string golden = "\xAA\x55\x0D\x00\x11\x00"s + std::string(8, '\0') + "\x03";
  ASSERT_EQ(n, 15);
  EXPECT_EQ(sim::hex(std::string(buf, 15)), sim::hex(golden));
}

/* ---- batch records ----------------------------------------------------- */

struct DetailCase {
  const char *name;
  px_xaction_rec (*make)();
  std::string body;
};

// The common tail of the details below: record number 2, invoice, amount.
const std::string kCard = "4111111111111111=1230";

// The record number is inum + 1 in four digits: 1 gives "0002", 950 "0951", and 9999 wraps to
// "0001". The stamp "230412153045" becomes "04121530", month to minute. A return gets type "6" and
// six blanks in place of its approval code.
const DetailCase kDetails[] = {
    {"KeyedSale", [] { return sale(1234, 1); },
     "@E" + id("94") + F + R + "5" + "04121530" + "0" + "5" + "Y" + " " + "@" + kCard + F + "0002" + F + "123456" + F +
         "    INV1XXXX" + F + "1234" + F + "1234" + F + "REF0001" + F},
    {"Return",
     [] {
       px_xaction_rec x = sale(500, 3);
       x.subtype.code = PX_CODE_RETURN;
       return x;
     },
     "@E" + id("94") + F + R + "6" + "04121530" + "0" + "9" + "0" + " " + "@" + kCard + F + "0004" + F + "      " + F +
         "    INV1XXXX" + F + "500" + F + "500" + F + "REF0001" + F},
    {"SwipedWithShortApprovalAvsTaxAndOrder",
     [] {
       // This case shows a track 2 card marked "2" and "N" where the keyed one has "0" and "@".
       // The four-digit approval code is padded with two NUL bytes, the order number cut to 17
       // after "001", and the tax "75" is added last.
       px_xaction_rec x = sale(1234, 950);
       px_xaction_settrack2(&x, "4111111111111111=3012101");
       wbz::copy(x.authcode, "1234");
       px_xaction_retail_setzip(&x, "94105");
       px_xaction_setpurchaseorder(&x, "POABCDEFGHIJKLMNOPQ");  // cut to 17
       x.tax = 75;
       return x;
     },
     "@E" + id("94") + F + R + "5" + "04121530" + "2" + "5" + "Y" + " " + "N" + kCard + F + "0951" + F + "1234\0\0"s + F +
         "    INV1XXXX" + F + "1234" + F + "1234" + F + "REF0001" + F + "001" + "POABCDEFGHIJKLMNO" + F + "75"},
    {"NoStampTakesTheLocalTimeAndDefaultSources",
     [] {
       px_xaction_rec x = sale(100, 1);
       // With no stamp the encoder uses kNow, 2023-11-14 22:13 UTC, giving "11142213". Empty
       // sources give "E" and "0", and an empty reference an empty field.
       x.datestamp[0] = '\0';
       x.data.retail.authsrcchar = '\0';
       x.data.retail.avs_code = '\0';
       x.cookie1[0] = '\0';
       return x;
     },
     "@E" + id("94") + F + R + "5" + "11142213" + "0" + "E" + "0" + " " + "@" + kCard + F + "0002" + F + "123456" + F +
         "    INV1XXXX" + F + "100" + F + "100" + F + F},
    {"RecordNumberWrapsAt9999", [] { return sale(100, 9999); },
     "@E" + id("94") + F + R + "5" + "04121530" + "0" + "5" + "Y" + " " + "@" + kCard + F + "0001" + F + "123456" + F +
         "    INV1XXXX" + F + "100" + F + "100" + F + "REF0001" + F},
};

class Details : public testing::TestWithParam<DetailCase> {};

TEST_P(Details, DialUpFrameEndsWithEtb) {
  // Details are framed with ETB, unlike authorizations.
  EXPECT_EQ(sim::hex(encode(GetParam().make())), sim::hex(sim::frame(GetParam().body, ETB)));
}

INSTANTIATE_TEST_SUITE_P(Nova, Details, testing::ValuesIn(kDetails),
                         [](const testing::TestParamInfo<DetailCase> &i) { return std::string(i.param.name); });

// The three sales total 1000 + 2000 + 3500 = 6500, which both the header and the trailer carry.
TEST(NovaBatch, HeaderDetailsAndTrailerOfThreeSales) {
  px_batch b = px_batch_create(1);
  ASSERT_NE(b, nullptr);
  px_xaction_rec s1 = sale(1000, 0), s2 = sale(2000, 0), s3 = sale(3500, 0);
  for (px_xaction_rec *x : {&s1, &s2, &s3}) ASSERT_NE(px_batch_pending(b, x), 0);

  px_xaction_rec open{};
  px_xaction_open_init(&open);
  ASSERT_EQ(px_xaction_open_setbatch(&open, b), 1);
  open.dbtype = PX_DBTYPE_CARD;
  EXPECT_EQ(sim::hex(encode(open)),
            sim::hex(sim::frame("@E" + id("92") + F + F + "5" + F + "6500" + F + "0", ETB)));

  // Each item gets its place number before it is marked sent, so s3 (place 3) encodes as record
  // "0004".
  for (int i = 0; i < 3; ++i) {
    px_xaction x = b->items[i];
    x->inum = i + 1;
    ASSERT_NE(px_batch_mark_sent(b, i), 0);
  }
  EXPECT_EQ(sim::hex(encode(s3)),
            sim::hex(sim::frame("@E" + id("94") + F + R + "5" + "04121530" + "0" + "5" + "Y" + " " + "@" + kCard + F +
                                    "0004" + F + "123456" + F + "    INV1XXXX" + F + "3500" + F + "3500" + F +
                                    "REF0001" + F,
                                ETB)));

  px_xaction_rec close{};
  px_xaction_close_init(&close);
  ASSERT_EQ(px_xaction_close_setbatch(nullptr, &close, b), 1);
  close.dbtype = PX_DBTYPE_CARD;
  // The trailer takes the default terminator, not ETB, and "1114" matches kNow's month and day in
  // UTC.
  EXPECT_EQ(sim::hex(encode(close)),
            sim::hex(sim::frame("@E" + id("96") + F + F + "1114" + F + "5" + F + "6500" + F + "6500")));
  px_batch_destroy(b);
}

// Any one of these faults makes the encoder return zero or less. Separately, an empty industry
// makes px_nova_encode return exactly 0.
TEST(NovaEncode, RefusesWhatItCannotSend) {
  struct Case {
    const char *name;
    void (*spoil)(px_xaction_rec &);
  } cases[] = {
      {"not a card", [](px_xaction_rec &x) { x.dbtype = PX_DBTYPE_CHECK; }},
      {"void", [](px_xaction_rec &x) { x.subtype.code = PX_CODE_VOID; }},
      {"control byte in the invoice", [](px_xaction_rec &x) { x.data.retail.invoice[2] = '\x03'; }},
      {"control byte in the reference", [](px_xaction_rec &x) { wbz::copy(x.cookie1, "A\x1c" "B"); }},
  };
  for (const Case &c : cases) {
    px_xaction_rec x = sale(100, 1);
    c.spoil(x);
    EXPECT_EQ(encode(x), "<refused>") << c.name;
  }
  auto s = merchant();
  s->industry[0] = '\0';
  px_xaction_rec x = card(PX_CODE_AUTH, 100);
  char buf[PX_NOVA_REQUEST_SIZE];
  EXPECT_EQ(px_nova_encode(buf, &x, s.get(), PX_NOVA_DIALUP), 0) << "no industry";
}

/* ---- replies ----------------------------------------------------------- */

// A reply as received: dial-up (STX body ETX LRC) or TCP/IP (header body ETX).
std::string reply(const std::string &body, int framing) {
  if (framing == PX_NOVA_DIALUP) return sim::frame(body);
  // The TCP/IP length is computed as for requests, the header size plus body plus ETX less two,
  // with reply type 0x30.
  const size_t len = PX_NOVA_TCP_HEADER + body.size() + 1 - 2;
  return "\xAA\x55"s + static_cast<char>(len & 0xFF) + static_cast<char>(len >> 8) + "\x30\x00"s +
         std::string(8, '\0') + body + "\x03";
}

// Offsets in kApproval: code 0-1, source 2, approval code 5-10, stamp 11-22, "TID" 23-25, AVS 26,
// then FILLER, FS text, FS reference, RS. So substr(11) starts at the stamp and substr(0, 28) ends
// before FILLER.
const std::string kApproval = "AA" "5" "xx" "123456" "230412153045" "TID" "Y" " " "FILLER" + F + "APPROVED" + F +
                              "REF0001" + R + "MORE";

struct AuthReply {
  const char *name;
  std::string body;
  int rcode;
  const char *rcodec, *authcode, *datestamp, *text, *cookie1;
};

// Any code other than "AA" declines but still decodes the fields. A 15-byte body is all text, and
// a code with a control byte is emptied and declines. Blank codes decline too, a bad stamp is
// dropped while the approval stands, and text is cut to 256 bytes.
const AuthReply kAuthReplies[] = {
    {"Approval", kApproval, 0, "AA", "123456", "230412153045", "APPROVED", "REF0001"},
    {"Decline", "ND" + kApproval.substr(2), 1, "ND", "123456", "230412153045", "APPROVED", "REF0001"},
    {"ShortReplyOfFifteen", "DECLINED 05 XYZ", 1, "", "", "", "DECLINED 05 XYZ", ""},
    {"TooShortForItsFieldsIsNoApproval", "AA5xx123456230412", 1, "", "", "", "AA5xx123456230412", ""},
    {"UnreadableApprovalCode", "AA5xx12\x01" "456" + kApproval.substr(11), 1, "AA", "", "230412153045", "APPROVED",
     "REF0001"},
    {"BlankApprovalCode", "AA5xx      " + kApproval.substr(11), 1, "AA", "      ", "230412153045", "APPROVED", "REF0001"},
    {"NoSeparatorsKeepsNoText", kApproval.substr(0, 28) + "TAIL", 0, "AA", "123456", "230412153045", "", ""},
    {"StampNotDigitsIsDropped", "AA5xx123456" "23041215304X" + kApproval.substr(23), 0, "AA", "123456", "", "APPROVED",
     "REF0001"},
    {"TextCutToItsField", kApproval.substr(0, 28) + F + std::string(300, 'T') + F + "R1" + R, 0, "AA", "123456",
     "230412153045", nullptr, "R1"},
};

// Each body is paired with both framings, so both decoding paths must give the same fields.
class AuthReplies : public testing::TestWithParam<std::tuple<AuthReply, int>> {};

TEST_P(AuthReplies, Decoded) {
  const auto &[c, framing] = GetParam();
  // The buffer is zeroed so the bytes after the frame read as NUL.
  char buf[PX_NOVA_REPLY_SIZE] = {};
  const std::string f = reply(c.body, framing);
  memcpy(buf, f.data(), f.size());
  px_result_rec r;
  memset(&r, 0x5A, sizeof r);  // cleared by the decoder
  EXPECT_EQ(px_nova_decode(buf, &r, nullptr, framing), 1);
  EXPECT_EQ(r.rcode, c.rcode);
  EXPECT_EQ(r.acode, 0);
  EXPECT_STREQ(r.rcodec, c.rcodec);
  EXPECT_STREQ(r.authcode, c.authcode);
  EXPECT_STREQ(r.datestamp, c.datestamp);
  EXPECT_STREQ(r.cookie1, c.cookie1);
  if (c.text) {
    EXPECT_STREQ(r.text, c.text);
  } else {
    // A null text in the case means the 300-byte text must come back cut to 256 'T's.
    EXPECT_EQ(std::string(r.text), std::string(256, 'T'));
  }
  // The retail fields are checked only for approvals, since declines and short replies need not
  // carry them.
  if (c.rcode == 0) {
    EXPECT_EQ(r.data.retail.authsrcchar, '5');
    EXPECT_STREQ(r.data.retail.transid, "TID");
    EXPECT_EQ(r.data.retail.avs_code, 'Y');
  }
}

INSTANTIATE_TEST_SUITE_P(Nova, AuthReplies,
                         testing::Combine(testing::ValuesIn(kAuthReplies),
                                          testing::Values(PX_NOVA_DIALUP, PX_NOVA_TCPIP)),
                         [](const testing::TestParamInfo<std::tuple<AuthReply, int>> &i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) == PX_NOVA_TCPIP ? "Tcp" : "Dial");
                         });

TEST(NovaReplies, BatchReply) {
  // Batch replies need 13 separators after the batch number; with only 5 nothing is decoded. "GB"
  // gives rcode 0 and "RB" 1, and the 15-byte body starting with GB is still handled as a short
  // reply.
  const std::string seps = std::string(13, '\x1c');
  struct Case {
    std::string body;
    int rcode;
    const char *batchid, *rcodec, *text;
  } cases[] = {
      {"B" + F + "042" + seps + "GB" + "BATCH OK", 0, "042", "GB", "BATCH OK"},
      {"B" + F + "042" + seps + "RB" + "OUT OF BALANCE", 1, "042", "RB", "OUT OF BALANCE"},
      {"B" + F + "042" + std::string(5, '\x1c') + "GB", 1, "", "", nullptr},  // cut short
      {"NO BATCH HERE", 1, "", "", "NO BATCH HERE"},
      {"GB SHORT REPLY!", 1, "", "", "GB SHORT REPLY!"},  // the short reply of 15
  };
  for (int framing : {PX_NOVA_DIALUP, PX_NOVA_TCPIP})
    for (const Case &c : cases) {
      char buf[PX_NOVA_REPLY_SIZE] = {};
      const std::string f = reply(c.body, framing);
      memcpy(buf, f.data(), f.size());
      px_result_rec r{};
      px_nova_decode_close(buf, &r, nullptr, framing);
      EXPECT_EQ(r.rcode, c.rcode) << sim::hex(c.body);
      EXPECT_STREQ(r.data.close.batchidnum, c.batchid);
      EXPECT_STREQ(r.rcodec, c.rcodec);
      if (c.text) {
        EXPECT_STREQ(r.text, c.text);
      }
    }
}

TEST(NovaReplies, AMessageInPlaceOfAnAcknowledgementDeclinesTheRecord) {
  char buf[PX_NOVA_REPLY_SIZE] = {};
  const std::string f = sim::frame("RECORD REFUSED\x1c" "07{x}");
  memcpy(buf, f.data(), f.size());
  px_result_rec r{};
  px_nova_decode_interrupt(buf, &r, nullptr, PX_NOVA_DIALUP);
  EXPECT_EQ(r.rcode, 1);
  // FS, '{' and '}' each become a space: "REFUSED" FS "07" '{' "x" '}' gives "REFUSED 07 x ".
  EXPECT_STREQ(r.text, "RECORD REFUSED 07 x ");
}

TEST(NovaReplies, ALengthFieldPastTheBufferIsReadNoFurther) {
  char buf[PX_NOVA_REPLY_SIZE];
  // The 'N' fill makes a read within the buffer visible, which the two-letter code "NN" shows.
  memset(buf, 'N', sizeof buf);
  buf[0] = '\xAA';
  buf[1] = '\x55';
  buf[2] = '\xE8';  // 65000
  buf[3] = '\xFD';
  px_result_rec r{};
  px_nova_decode(buf, &r, nullptr, PX_NOVA_TCPIP);  // ASan: no read past buf
  EXPECT_EQ(r.rcode, 1);
  EXPECT_STREQ(r.rcodec, "NN");
}

}  // namespace

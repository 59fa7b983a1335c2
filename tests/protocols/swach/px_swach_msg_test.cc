// SWACH messages: request frames against hand-written goldens (their CRC-16
// check fields and LRCs worked out from the bytes), the refusals of the
// encoder, and the reply table of the decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "px_session.h"
#include "sim.h"
#include "swach/swach_link.h"
#include "tola_queue_fixture.h"
#include "tola_line_session.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::ach_xaction;
using tola_test::LogCapture;

// Separator between the fields of a reply.
const std::string kFs = "\x1c";

// The session fields the encoder reads, as the configuration sets them.
std::unique_ptr<px_session_rec> session(const char *transtype, const char *taxid = "987654321",
                                        const char *mercid = "123456789012") {
  // bare_session supplies the merchant number; transtype and taxid are copied cut to their array
  // size minus one.
  auto s = tola_test::bare_session(mercid);
  // Cut to the fields, as the configuration's reader cuts them.
  std::string_view(transtype).substr(0, sizeof s->transtype - 1).copy(s->transtype, sizeof s->transtype - 1);
  std::string_view(taxid).substr(0, sizeof s->taxid - 1).copy(s->taxid, sizeof s->taxid - 1);
  return s;
}

// Account type 1 is checking and 2 is savings; amount is in cents; inum becomes the six-digit
// sequence in field D.
px_xaction_rec item(int acctype, int amount, int inum, const std::string &name = "JOHN Q PUBLIC",
                    const std::string &account = "12345678") {
  px_xaction_rec x = ach_xaction("INV1", account, amount, acctype, name);
  x.inum = inum;
  return x;
}

// A negative return from px_swach_encode_why becomes "<refused>", with the reason in *why when one
// is passed. Otherwise exactly n bytes of buf are taken, so the binary LRC byte is kept whatever
// its value.
std::string encode(px_xaction_rec x, px_session_rec *s, std::string *why = nullptr) {
  char buf[PX_SWACH_REQUEST_SIZE];
  int n = px_swach_encode_why(buf, &x, s, why);
  return n < 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
}

/* ---- request frames ---------------------------------------------------- */

TEST(SwachEncode, GoldenFrames) {
  // Besides the goldens, the cases show that a code without '/' serves savings too, that account
  // type 3 gets the checking code, and that amounts print with two decimals (1 → 0.01, 123456 →
  // 1234.56).
  struct Case {
    const char *what;
    const char *transtype;
    const char *taxid;
    px_xaction_rec x;
    std::string golden;
  } cases[] = {
      // Check field: CRC-16/ARC of "@27" FS ... "G987654321" FS = 0x1CEA;
      // LRC of the bytes after STX through ETX = 0x5A.
      {"checking account of a \"cc/ss\" code, sequence 42", "27/37", "987654321", item(1, 1234, 42),
       "\x02@27\x1c" "A011000015\x1c" "B12345678\x1c" "C12.34\x1c" "D123456789012000042\x1c"
       "EJOHN Q PUBLIC\x1c" "F123456789012\x1c" "G987654321\x1c" "X00001CEA\x03\x5a"s},
      // CRC 0xDE52, LRC 0x5C; one cent, sequence 0, a name of 22.
      {"savings account of a \"cc/ss\" code", "27/37", "987654321", item(2, 1, 0, "ABCDEFGHIJKLMNOPQRSTUV"),
       "\x02@37\x1c" "A011000015\x1c" "B12345678\x1c" "C0.01\x1c" "D123456789012000000\x1c"
       "EABCDEFGHIJKLMNOPQRSTUV\x1c" "F123456789012\x1c" "G987654321\x1c" "X0000DE52\x03\x5c"s},
      // CRC 0x9192, LRC 0x2F; no TaxpayerID, the last sequence number.
      {"savings account of a code without '/'", "27", "", item(2, 123456, 999999, "DOE JANE", "9876543210"),
       "\x02@27\x1c" "A011000015\x1c" "B9876543210\x1c" "C1234.56\x1c" "D123456789012999999\x1c"
       "EDOE JANE\x1c" "F123456789012\x1c" "G\x1c" "X00009192\x03\x2f"s},
      {"checking account of a code without '/'", "27", "987654321", item(1, 1234, 42),
       sim::swach::request("27", "011000015", "12345678", "12.34", "123456789012", "000042", "JOHN Q PUBLIC",
                           "987654321")},
      {"account type other than savings is checking", "22/32", "1", item(3, 100, 7),
       sim::swach::request("22", "011000015", "12345678", "1.00", "123456789012", "000007", "JOHN Q PUBLIC", "1")},
  };
  for (const Case &c : cases) {
    // A fresh session for each case, since transtype and taxid differ from case to case.
    auto s = session(c.transtype, c.taxid);
    EXPECT_EQ(sim::hex(encode(c.x, s.get())), sim::hex(c.golden)) << c.what;
  }
}

TEST(SwachEncode, TheHostsCrcIsCrc16Arc) {
  // The published check value of CRC-16/ARC, and the field of the first golden.
  EXPECT_EQ(sim::swach::crc16("123456789"), 0xBB3D);
  // The CRC covers everything from after STX through the FS that ends field G, so not the X field,
  // ETX or LRC.
  const std::string covered = "@27\x1c" "A011000015\x1c" "B12345678\x1c" "C12.34\x1c" "D123456789012000042\x1c"
                              "EJOHN Q PUBLIC\x1c" "F123456789012\x1c" "G987654321\x1c"s;
  EXPECT_EQ(sim::swach::crc16(covered), 0x1CEA);
}

TEST(SwachEncode, RefusesWhatCannotBeSentIntact) {
  struct Case {
    const char *what;
    const char *transtype;
    px_xaction_rec x;
    const char *why;  // part of the reason
  };
  // Starts from a valid item and lets f change a stored field directly, getting round the setters.
  auto with = [](auto f) {
    px_xaction_rec x = item(1, 1234, 42);
    f(x);
    return x;
  };
  // Framing bytes (FS, ETX), bytes above 0x7E or DEL, empty required fields, malformed codes, a
  // zero amount, and sequences outside 0..999999 are all refused.
  const Case cases[] = {
      {"an FS in the name", "27", item(1, 1234, 42, "DOE\x1cJOHN"), "account name"},
      // As stored, whatever the setters would have let in.
      {"an ETX in the account", "27", with([](px_xaction_rec &x) { memcpy(x.acc.check.bankaccnum, "12\x03" "4", 5); }),
       "account number"},
      {"a byte above 0x7E in the name", "27", item(1, 1234, 42, "D\xc3\x9cRER"), "account name"},
      {"a DEL in the name", "27", item(1, 1234, 42, "DOE\x7f"), "account name"},
      {"no name", "27", item(1, 1234, 42, ""), "account name"},
      {"no account", "27", item(1, 1234, 42, "DOE", ""), "account number"},
      {"no routing number", "27", with([](px_xaction_rec &x) { x.acc.check.troutnum[0] = '\0'; }), "routing"},
      {"a code of one digit", "2", item(1, 1234, 42), "TransactionCode"},
      {"a code of letters", "AB/CD", item(1, 1234, 42), "TransactionCode"},
      {"no savings code", "27/", item(2, 1234, 42), "TransactionCode"},
      {"a savings code of one digit", "27/3", item(2, 1234, 42), "TransactionCode"},
      {"no amount", "27", item(1, 0, 42), "amount"},
      {"a negative sequence number", "27", item(1, 1234, -1), "sequence"},
      {"a sequence number of seven digits", "27", item(1, 1234, 1000000), "sequence"},
  };
  for (const Case &c : cases) {
    auto s = session(c.transtype);
    std::string why;
    EXPECT_EQ(encode(c.x, s.get(), &why), "<refused>") << c.what;
    // The reason only has to contain the phrase given in the case.
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }
  // The session's own fields are checked too: an FS inside TaxpayerID, then an STX inside the
  // merchant number.
  auto s = session("27", "98765\x1c" "4321");
  EXPECT_EQ(encode(item(1, 1234, 42), s.get()), "<refused>");
  s = session("27", "987654321", "1234\x02");
  EXPECT_EQ(encode(item(1, 1234, 42), s.get()), "<refused>");
  char buf[PX_SWACH_REQUEST_SIZE];
  px_xaction_rec x = item(1, 1234, 42);
  // Without the why argument, px_swach_encode returns -1 for a null session or a null buffer.
  EXPECT_EQ(px_swach_encode(buf, &x, nullptr), -1);
  EXPECT_EQ(px_swach_encode(nullptr, &x, s.get()), -1);
}

/* ---- reply decoding ---------------------------------------------------- */

TEST(SwachDecode, Replies) {
  // 64 is the longest text accepted; the case with 65 fails with "couldn't decode a field".
  const std::string k64(64, 't');
  struct Case {
    const char *what;
    std::string frame;
    int ret;
    int rcode;
    std::string text;
  };
  // The cases show the decoder's rules. Fields may come in any order. A non-digit or empty code
  // gives rcode 1 and return 0 with the text kept. A later code overrides an earlier one, except
  // that an unreadable later code keeps an earlier refusal. Extra characters in the code, an
  // unknown field, or bad framing return 1. Braces and control bytes in the text become blanks.
  std::vector<Case> cases = {
      {"accepted", sim::frame("@0" + kFs + "AACCEPTED"), 0, 0, "ACCEPTED"},
      {"code only", sim::frame("@0"), 0, 0, ""},
      {"fields in another order", sim::frame("AOK" + kFs + "@0"), 0, 0, "OK"},
      {"text of 64", sim::frame("@0" + kFs + "A" + k64), 0, 0, k64},
      {"an empty text", sim::frame("@0" + kFs + "A"), 0, 0, ""},
      // A code that is no digit refuses; the host's text after it is kept.
      {"a letter for a code", sim::frame("@A" + kFs + "AACCEPTED"), 0, 1, "ACCEPTED"},
      {"a letter for a code, the host's reason", sim::frame("@A" + kFs + "AREVIEW LATER"), 0, 1, "REVIEW LATER"},
      {"an empty code, the host's reason", sim::frame("@" + kFs + "ANO CODE"), 0, 1, "NO CODE"},
      {"the reason before a letter for a code", sim::frame("AREVIEW LATER" + kFs + "@A"), 0, 1, "REVIEW LATER"},
      {"a small letter for a code", sim::frame("@o" + kFs + "AACCEPTED"), 0, 1, "ACCEPTED"},
      {"a blank for a code", sim::frame("@ " + kFs + "AACCEPTED"), 0, 1, "ACCEPTED"},
      {"a control byte for a code", sim::frame("@\x7f" + kFs + "AREFUSED"), 0, 1, "REFUSED"},
      {"an empty code", sim::frame("@" + kFs + "AACCEPTED"), 0, 1, "ACCEPTED"},
      {"an empty code, nothing else", sim::frame("@"), 0, 1, ""},
      {"a letter for a code, then an unknown field", sim::frame("@A" + kFs + "AWHY" + kFs + "ZZZ"), 1, 1, "WHY"},
      {"a code with a second digit", sim::frame("@00" + kFs + "AACCEPTED"), 1, 1, ""},
      {"a code with a trailing blank", sim::frame("@0 " + kFs + "AACCEPTED"), 1, 1, ""},
      {"a later unreadable code refuses", sim::frame("@0" + kFs + "@X"), 0, 1, ""},
      {"a later unreadable code keeps an earlier refusal", sim::frame("@5" + kFs + "@X"), 0, 5, ""},
      {"a later code decides", sim::frame("@0" + kFs + "@4"), 0, 4, ""},
      {"text only: refused", sim::frame("ATEXT ONLY"), 0, 1, "TEXT ONLY"},
      {"too short: no fields", sim::frame(""), 1, 1, ""},
      {"too short: no ETX", "\x02@0"s, 1, 1, ""},
      {"too short: nothing", "", 1, 1, ""},
      {"no STX", "@0\x03"s, 1, 1, ""},
      // Past a readable code the reply is taken with what was read.
      {"text of 65 after an accepting code", sim::frame("@0" + kFs + "A" + std::string(65, 't')), 1, 0, ""},
      {"unknown field after an accepting code", sim::frame("@0" + kFs + "ZZZ"), 1, 0, ""},
      {"unknown field first", sim::frame("ZZZ" + kFs + "@0"), 1, 1, ""},
      {"braces and control bytes in the text", sim::frame("@0" + kFs + "AOK} x {\x7f\r"), 0, 0, "OK  x    "},
  };
  // Each code 1 to 9 is a refusal whose rcode is that digit.
  for (int code = 1; code <= 9; ++code)
    cases.push_back({"refusing code", sim::frame("@" + std::to_string(code) + kFs + "AREFUSED"), 0, code, "REFUSED"});
  for (const Case &c : cases) {
    px_result_rec r;
    memset(&r, 0x5A, sizeof r);  // decode clears what the driver left
    EXPECT_EQ(px_swach_decode_frame(c.frame, &r), c.ret) << c.what << " " << c.rcode;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    // acode stays 0 in every reply this decoder reads.
    EXPECT_EQ(r.acode, 0) << c.what;
    EXPECT_EQ(std::string(r.text), c.text) << c.what;
  }
}

TEST(SwachDecode, FailuresAreLogged) {
  struct Case {
    std::string frame;
    int ret;
    const char *line;
  } cases[] = {
      {sim::frame("@0" + kFs + "Zx"), 1, "NonFatal error: swach_decode got an unknown field (Z)."},
      {sim::frame("@0" + kFs + "A" + std::string(65, 't')), 1, "NonFatal error: swach_decode couldn't decode a field."},
      {sim::frame("@A"), 0, "NonFatal error: swach_decode got a response code that is not a digit."},
      {"A\x03"s, 1, "NonFatal error: swach_decode got a reply without STX."},
  };
  for (const Case &c : cases) {
    // A fresh capture per case, so one case's log line cannot satisfy another.
    LogCapture log;
    px_result_rec r;
    EXPECT_EQ(px_swach_decode_frame(c.frame, &r), c.ret);
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
}

TEST(SwachDecode, TheCInterface) {
  // The frame ends at its ETX (px_kit_frame_len); the LRC and anything
  // after it are not read.
  px_result_rec r;
  // \x7f stands where the LRC goes, and junk follows it; neither is read.
  const std::string f = "\x02@0\x1c" "AOK\x03" "\x7f" "garbage"s;
  EXPECT_EQ(px_swach_decode(f.c_str(), &r, nullptr), 0);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_STREQ(r.text, "OK");
  // A null frame returns 1 with rcode 1.
  EXPECT_EQ(px_swach_decode(nullptr, &r, nullptr), 1);
  EXPECT_EQ(r.rcode, 1);
  // A field of one: the response code's reader.
  char code[2];
  const std::string reply = "@00\x1c" "AOK";
  // At "00" the one-byte field runs on past its width, so null is returned. At "0" followed by FS
  // the code "0" is written NUL-terminated and the pointer to that FS (reply + 3) is returned.
  EXPECT_EQ(px_swach_decode_field(code, reply.c_str() + 1, 1), nullptr);
  EXPECT_EQ(px_swach_decode_field(code, reply.c_str() + 2, 1), reply.c_str() + 3);
  EXPECT_STREQ(code, "0");
}

}  // namespace

// Royal Bank requests against golden frames written by hand from the
// message layouts (the LRC by sim::frame, not by the encoder).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "px_batch.h"
#include "rbank/rbank_codec_request.h"
#include "sim.h"
#include "tola_queue_fixture.h"

namespace {

using namespace std::string_literals;

// Encodes Royal Bank transaction, completion, batch close and initialisation requests for one
// fixed session. Each is compared byte for byte, in hex, with a frame built from the layouts and
// closed by sim::frame. Every frame starts with kLead, then an operator field, then twelve zeros,
// followed by the message code and the tagged fields. In these cases the operator appears only on
// online authorizations and reversals. An encoder result of zero or less is shown as "<nothing>";
// the tests expect it whenever a field would carry a frame byte or a number would not fit.
const std::string F = "\x1c";
// Header parts, positions 1-38, of terminal 12345678.
const std::string kLead = "9.0012345678        ";
const std::string kOp = "OP1   ";
const std::string kNoOp = "      ";
const std::string kZeros = "000000000000";

// The counters give the 'h' value of kTail: batch 1 and transaction 5 become "h0010010050". The
// dial attempts give the first digit after "aB".
std::unique_ptr<px_session_rec> session() {
  auto s = std::make_unique<px_session_rec>();
  snprintf(s->devid, sizeof s->devid, "12345678");
  snprintf(s->opid, sizeof s->opid, "OP1");
  snprintf(s->mercid, sizeof s->mercid, "4500012345");
  s->dialattempts = 1;
  s->dll.counters.batchnum = 1;
  s->dll.counters.transnum = 5;
  s->dll.flags.needs_init = 4;
  return s;
}

px_xaction_rec card(int code, int amount, const char *approval = "") {
  px_xaction_rec x = tola_test::card_xaction("INV1", "4111111111111111", amount, code);
  snprintf(x.authcode, sizeof x.authcode, "%s", approval);
  return x;
}

// The transaction is copied in and, when out is given, copied back. This shows what the encoder
// stored in it, such as bnum and inum.
std::string encode(px_session_rec *s, px_xaction_rec x, px_xaction_rec *out = nullptr) {
  char buf[PX_RBANK_FRAME_SIZE];
  int n = px_rbank_encode(buf, &x, s);
  if (out) *out = x;
  return n <= 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
}

// A keyed card: 'M', the number, '=', the expiry and '?'.
const std::string kKeyed = F + "qM4111111111111111=3012?";
// "aB10000" is dial attempt 1 followed by a response time of 0000.
const std::string kTail = F + "U3" + F + "aB10000" + F + "h0010010050" + kKeyed;

// The message codes are FO010 for an authorization (FO011 with multi set), FF021 for an offline
// sale, FO041 for a return and FO121 for a void. Only the sale carries its approval code in F; the
// void carries C and a T holding the code, even an empty one.
TEST(RbankEncode, TransactionRequests) {
  auto s = session();
  px_xaction_rec track = card(PX_CODE_AUTH, 100);
  px_xaction_settrack2(&track, "4111111111111111=30121010000000000000");
  px_xaction_rec multi = card(PX_CODE_AUTH, 1234);
  multi.multi = 1;
  struct Case {
    const char *what;
    px_xaction_rec x;
    std::string golden;
  } cases[] = {
      {"online authorization of 12.34, multi clear", card(PX_CODE_AUTH, 1234),
       sim::frame(kLead + kOp + kZeros + "FO" "010" "00" "000" + F + "B1234" + F + "D4" + kTail)},
      {"online authorization with multi set", multi,
       sim::frame(kLead + kOp + kZeros + "FO" "011" "00" "000" + F + "B1234" + F + "D4" + kTail)},
      {"reversal", card(PX_CODE_REVERSE, 1234, "654321"),
       sim::frame(kLead + kOp + kZeros + "FO" "010" "00" "000" + F + "B1234" + F + "D4" + kTail)},
      {"offline sale with an approval code", card(PX_CODE_SALE, 1234, "123456"),
       sim::frame(kLead + kNoOp + kZeros + "FF" "021" "00" "000" + F + "B1234" + F + "D4" + F + "F123456" + kTail)},
      {"offline sale without an approval code", card(PX_CODE_SALE, 1234),
       sim::frame(kLead + kNoOp + kZeros + "FF" "021" "00" "000" + F + "B1234" + F + "D4" + kTail)},
      {"return: no F, no T", card(PX_CODE_RETURN, 2500, "123456"),
       sim::frame(kLead + kNoOp + kZeros + "FO" "041" "00" "000" + F + "B2500" + F + "D4" + kTail)},
      {"void: C and T", card(PX_CODE_VOID, 2500, "123456"),
       sim::frame(kLead + kNoOp + kZeros + "FO" "121" "00" "000" + F + "B2500" + F + "C000000000" + F + "D4" + F +
                  "T123456" + kTail)},
      {"void without an approval code keeps an empty T", card(PX_CODE_VOID, 2500),
       sim::frame(kLead + kNoOp + kZeros + "FO" "121" "00" "000" + F + "B2500" + F + "C000000000" + F + "D4" + F +
                  "T" + kTail)},
      {"5 cents as three digits", card(PX_CODE_SALE, 5),
       sim::frame(kLead + kNoOp + kZeros + "FF" "021" "00" "000" + F + "B005" + F + "D4" + kTail)},
      {"track 2 instead of the card", track,
       sim::frame(kLead + kOp + kZeros + "FO" "010" "00" "000" + F + "B100" + F + "D4" + F + "U3" + F + "aB10000" +
                  F + "h0010010050" + F + "q;4111111111111111=30121010000000000000?")},
  };
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(s.get(), c.x)), sim::hex(c.golden)) << c.what;
}

// Batch 12 and transaction 999 appear as "h0010129990", and the encoder copies them into bnum and
// inum. "aB20012" is dial attempt 2 followed by a last response time of 12 as four digits.
TEST(RbankEncode, NumbersTimingAndDialDigit) {
  auto s = session();
  s->dll.counters.batchnum = 12;
  s->dll.counters.transnum = 999;
  s->dialattempts = 2;
  s->dll.timing_data.active = 1;
  s->dll.timing_data.last_response_dur = 12;
  px_xaction_rec sent;
  const std::string body = kLead + kNoOp + kZeros + "FF" "021" "00" "000" + F + "B1234" + F + "D4" + F + "U3" + F +
                           "aB20012" + F + "h0010129990" + kKeyed;
  EXPECT_EQ(sim::hex(encode(s.get(), card(PX_CODE_SALE, 1234), &sent)), sim::hex(sim::frame(body)));
  EXPECT_EQ(sent.bnum, 12);
  EXPECT_EQ(sent.inum, 999);

  // The response time is held at 9999. It is sent as 0000 when timing is off or the time is
  // negative. The dial digit stops at 9.
  struct Case {
    long dur;
    int active, attempts;
    const char *a;
  } cases[] = {
      {12000, 1, 1, "aB19999"},  // held at 9999
      {12, 0, 1, "aB10000"},     // timing off
      {-3, 1, 1, "aB10000"},     // a clock that went back
      {0, 0, 0, "aB00000"},
      {0, 0, 14, "aB90000"},     // never past '9'
  };
  for (const Case &c : cases) {
    s->dll.timing_data.last_response_dur = c.dur;
    s->dll.timing_data.active = c.active;
    s->dialattempts = c.attempts;
    EXPECT_NE(encode(s.get(), card(PX_CODE_SALE, 1)).find(F + c.a + F), std::string::npos) << c.a;
  }
}

// A check transaction, an FS in the approval code, an ETX in the card number, and a negative
// amount each produce no frame.
TEST(RbankEncode, NothingIsSentThatWouldBreakTheFrame) {
  auto s = session();
  px_xaction_rec check = card(PX_CODE_AUTH, 100);
  check.dbtype = PX_DBTYPE_CHECK;
  px_xaction_rec fs_in_code = card(PX_CODE_SALE, 100, "12\x1c" "4");
  px_xaction_rec etx_in_card = card(PX_CODE_SALE, 100);
  etx_in_card.acc.card.num[4] = '\x03';
  px_xaction_rec negative = card(PX_CODE_SALE, -100);
  for (const px_xaction_rec &x : {check, fs_in_code, etx_in_card, negative}) EXPECT_EQ(encode(s.get(), x), "<nothing>");
  // Counters outside 0..999 fail the request instead of wrapping.
  s->dll.counters.transnum = 1000;
  EXPECT_EQ(encode(s.get(), card(PX_CODE_SALE, 100)), "<nothing>");
  s->dll.counters.transnum = 1;
  // An STX in the operator id would break the header, so nothing is sent.
  snprintf(s->opid, sizeof s->opid, "O\x02");
  EXPECT_EQ(encode(s.get(), card(PX_CODE_AUTH, 100)), "<nothing>");
}

// The kept reply in result.buf is sent back with its STX and ETX removed, and the 'O' at position
// 40 becomes 'C' (the second of the seven bytes). sim::frame gives the golden frame a fresh LRC.
TEST(RbankEncode, CompletionIsTheKeptReplyWithEntryFlagC) {
  auto s = session();
  // A reply: echo of the header (1-26), date stamp, 7 bytes, code, fields.
  const std::string reply = "\x02" + kLead + kOp + "000327142205" + "FO010" "00" + "80Q" + F + "F123456" + F + "gOK" +
                            "\x03";
  px_xaction_rec x = card(PX_CODE_AUTH, 1234);
  x.subtype.type = 6;
  snprintf(x.result.buf, sizeof x.result.buf, "%s", reply.c_str());
  const std::string golden =
      sim::frame(kLead + kOp + "000327142205" + "FC010" "00" + "80Q" + F + "F123456" + F + "gOK");
  EXPECT_EQ(sim::hex(encode(s.get(), x)), sim::hex(golden));
  // Nothing else of the transaction is read: not the counters, not the card.
  s->dll.counters.transnum = 77;
  px_xaction_setcardnum(&x, "5500000000000004");
  EXPECT_EQ(sim::hex(encode(s.get(), x)), sim::hex(golden));
  // No kept reply, or one too short for the entry flag: nothing.
  x.result.buf[0] = '\0';
  EXPECT_EQ(encode(s.get(), x), "<nothing>");
  snprintf(x.result.buf, sizeof x.result.buf, "\x02" "9.00\x03");
  EXPECT_EQ(encode(s.get(), x), "<nothing>");
}

// The close record is copied in whole, so each test sets only the closebat fields it needs.
std::string close_frame(px_session_rec *s, const closebat &c) {
  px_xaction_rec x{};
  px_xaction_close_init(&x);
  x.data.close = c;
  char buf[PX_RBANK_FRAME_SIZE];
  int n = px_rbank_encode_close(buf, &x, s);
  return n <= 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
}

// Phase 1 sends AO651 with 'z': two digits of lastservice, three of bnum and two of numservice.
// Phase 2 sends AO600 with 'l'. After "l001" and the three batch digits come sales, returns and
// corrections, each a four-digit count, a sign and an 18-digit amount. When the totals do not
// match, every group becomes 9999+999999999999999999.
TEST(RbankEncode, BatchCloseRequests) {
  auto s = session();
  closebat c{};
  c.phase = 1;
  c.lastservice = 1;
  EXPECT_EQ(sim::hex(close_frame(s.get(), c)),
            sim::hex(sim::frame(kLead + kNoOp + kZeros + "AO" "651" "00" "000" + F + "U3" + F + "aB10000" + F +
                                "z0100000")));
  c.lastservice = 3;
  c.bnum = 17;
  c.numservice = 2;
  EXPECT_EQ(sim::hex(close_frame(s.get(), c)),
            sim::hex(sim::frame(kLead + kNoOp + kZeros + "AO" "651" "00" "000" + F + "U3" + F + "aB10000" + F +
                                "z0301702")));
  c.phase = 2;
  c.totalsmatch = 1;
  c.inumsale = 3;
  c.amountsale = 123456;
  c.inumreturn = 1;
  c.amountreturn = 500;
  EXPECT_EQ(sim::hex(close_frame(s.get(), c)),
            sim::hex(sim::frame(kLead + kNoOp + kZeros + "AO" "600" "00" "000" + F + "U3" + F + "aB10000" + F +
                                "l001017" "0003+000000000000123456" "0001+000000000000000500" "0000+000000000000000000")));
  c.totalsmatch = 0;
  EXPECT_EQ(sim::hex(close_frame(s.get(), c)),
            sim::hex(sim::frame(kLead + kNoOp + kZeros + "AO" "600" "00" "000" + F + "U3" + F + "aB10000" + F +
                                "l001017" "9999+999999999999999999" "9999+999999999999999999"
                                "9999+999999999999999999")));
  // A count that does not fit four digits fails the close; never wraps.
  c.totalsmatch = 1;
  // A count of 10000, a negative amount, or phase 0 each produce no frame.
  c.inumsale = 10000;
  EXPECT_EQ(close_frame(s.get(), c), "<nothing>");
  c.inumsale = 1;
  c.amountsale = -5;
  EXPECT_EQ(close_frame(s.get(), c), "<nothing>");
  c.phase = 0;
  EXPECT_EQ(close_frame(s.get(), c), "<nothing>");
}

std::string init_frame(px_session_rec *s) {
  char buf[PX_RBANK_FRAME_SIZE];
  int n = px_rbank_encode_init(buf, s);
  return n <= 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
}

// Phases 0 and 1 send AO901 with the V codes and the merchant id. Phase 2 sends a bare AO951, and
// phase 3 sends AO500 with the timing field but no FS before it. Phase 4 sends the header and "AO"
// only. The access code and processing code stand after "V00", so '1' and '0' give
// "V00100000000000".
TEST(RbankEncode, InitialisationRequests) {
  auto s = session();
  s->dll.init_state.access_code = '1';
  s->dll.init_state.processing_code = '0';
  const std::string ninety = kLead + kNoOp + kZeros + "AO" "901" "00" "000" + F + "U3" + F + "V00100000000000" + F +
                             "a4500012345=====E0303 :B10000";
  struct Case {
    int phase;
    std::string golden;
  } cases[] = {
      {0, sim::frame(ninety)},
      {1, sim::frame(ninety)},
      {2, sim::frame(kLead + kNoOp + kZeros + "AO" "951" "00" "000")},
      {3, sim::frame(kLead + kNoOp + kZeros + "AO" "500" "00" "000" "aB10000")},
      {4, sim::frame(kLead + kNoOp + kZeros + "AO")},
  };
  for (const Case &c : cases) {
    s->dll.flags.needs_init = c.phase;
    EXPECT_EQ(sim::hex(init_frame(s.get())), sim::hex(c.golden)) << "phase " << c.phase;
  }
  // After a download the host's codes are sent.
  s->dll.flags.needs_init = 1;
  s->dll.init_state.access_code = '2';
  s->dll.init_state.processing_code = '5';
  EXPECT_NE(init_frame(s.get()).find(F + "V00250000000000" + F), std::string::npos);
  // With no access code there is no initialisation request.
  s->dll.init_state.access_code = '\0';
  EXPECT_EQ(init_frame(s.get()), "<nothing>");
}

}  // namespace

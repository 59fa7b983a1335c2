// SCAN: request frames against hand-written goldens, reply decoding, and
// the state handlers driven by px_session_transact over an in-memory line
// with a virtual clock (time-outs without real waiting).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "px_bathan.h"
#include "px_fsm_conn.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "scan/scan_link.h"
#include "scan/scan_codec.h"
#include "sim_link.h"
#include "sim_memline.h"
#include "tola.h"
#include "tola_enq_flows.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::ConfigDir;
using tola_test::LogCapture;

// The byte that separates the fields of a request; the goldens built with sim::frame put it
// between the merchant identifier, the check's routing/account/number field, the licence, the
// state and the amount.
const std::string kFs = "\x1c";
// The handler writes kAck after the reply to the last check of a call, so the written bytes can be
// compared with the requests plus this one byte.
const std::string kAck = "\x06", kNak = "\x15";

// A check for verification: routing 011000015, account 12345678, check 101.
px_xaction_rec check(int amount, const char *licence = nullptr, const char *state = nullptr) {
  // The amount is in cents and goes out with a point and two decimals, e.g. 1234 is sent as
  // "12.34", 500 as "5.00" and 5 as "0.05".
  px_xaction_rec x = tola_test::check_xaction("CHK1", "101", PX_CODE_AUTH);
  x.amount = amount;
  // Licence and state are set only when given, so check(n) yields a record without a licence and
  // the encoder takes the first identifier.
  if (licence) px_xaction_check_setlicensenum(&x, licence);
  if (state) px_xaction_check_setlicensestate(&x, state);
  return x;
}

// Encodes one request with a fresh session whose merchant id is mercid; a negative length from
// px_scan_encode becomes "<refused>", so refusals compare as plain strings.
std::string encode(px_xaction_rec x, const char *mercid) {
  auto s = tola_test::bare_session(mercid);
  char buf[PX_SCAN_REQUEST_SIZE];
  const int n = px_scan_encode(buf, &x, s.get());
  return n < 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
}

/* ---- request frames ---------------------------------------------------- */

TEST(ScanEncode, GoldenFrames) {
  // Each case fixes the merchant id, because the identifier sent depends on it: before the first
  // '/' without a licence and after it with one, and each is cut to 8 characters.
  struct Case {
    const char *what;
    px_xaction_rec x;
    const char *mercid;
    std::string golden;
  } cases[] = {
      {"no licence: the first identifier, LRC written out", check(1234), "12345678/87654321",
       "\x02" "12345678\x1c[011000015T12345678A101\x1c" "12.34\x03\x63"s},
      {"licence: the second identifier, LRC written out", check(1234, "D1234567", "05"), "12345678/87654321",
       "\x02" "87654321\x1c[011000015T12345678A101\x1c" "D1234567\x1c" "05\x1c" "12.34\x03\x12"s},
      {"one identifier without licence, cut to 8", check(500), "MERCHANT99",
       sim::frame("MERCHANT" + kFs + "[011000015T12345678A101" + kFs + "5.00")},
      {"one identifier with licence, cut to 8", check(500, "X9", "43"), "MERCHANT99",
       sim::frame("MERCHANT" + kFs + "[011000015T12345678A101" + kFs + "X9" + kFs + "43" + kFs + "5.00")},
      {"each half cut to 8", check(5), "ABCDEFGHIJ/KLMNOPQRST",
       sim::frame("ABCDEFGH" + kFs + "[011000015T12345678A101" + kFs + "0.05")},
      {"only the first '/' splits", check(5, "Z1", "01"), "A/B/C",
       sim::frame("B/C" + kFs + "[011000015T12345678A101" + kFs + "Z1" + kFs + "01" + kFs + "0.05")},
      {"a '*' in the licence is sent as it is", check(9999999, "AB*12", "64"), "1/2",
       sim::frame("2" + kFs + "[011000015T12345678A101" + kFs + "AB*12" + kFs + "64" + kFs + "99999.99")},
  };
  // Comparing hex dumps shows control bytes and the LRC readably when a frame differs.
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(c.x, c.mercid)), sim::hex(c.golden)) << c.what;
}

// The operation code does not enter the frame: an auth, sale, return and void of the same check
// all give one golden.
TEST(ScanEncode, EveryCheckIsTheSameRequestWhateverItsOperation) {
  const std::string golden = sim::frame("M" + kFs + "[011000015T12345678A101" + kFs + "25.00");
  for (int code : {PX_CODE_AUTH, PX_CODE_SALE, PX_CODE_RETURN, PX_CODE_VOID}) {
    px_xaction_rec x = tola_test::check_xaction("CHK1", "101", code);
    EXPECT_EQ(sim::hex(encode(x, "M")), sim::hex(golden)) << code;
  }
}

// With the format set to ACH the licence and state are left out and the first identifier "A" of
// "A/B" is sent, as for a check without a licence.
TEST(ScanEncode, ALicenceCountsOnlyOnACheckRecord) {
  px_xaction_rec x = check(100, "D1", "05");
  x.subtype.format = PX_FORMAT_ACH;
  EXPECT_EQ(sim::hex(encode(x, "A/B")), sim::hex(sim::frame("A" + kFs + "[011000015T12345678A101" + kFs + "1.00")));
}

// A frame control byte in the account number, in the licence or in the merchant id makes
// px_scan_encode refuse instead of writing a broken frame.
TEST(ScanEncode, ControlBytesNeverReachTheFrame) {
  px_xaction_rec x = check(100);
  x.acc.check.bankaccnum[2] = '\x03';
  EXPECT_EQ(encode(x, "M"), "<refused>");
  x = check(100, "D\x1c" "1", "05");
  x.data.check.licensenum[1] = '\x1c';
  EXPECT_EQ(encode(x, "M"), "<refused>");
  EXPECT_EQ(encode(check(100), "M\x02"), "<refused>");
}

/* ---- replies ----------------------------------------------------------- */

TEST(ScanDecode, Replies) {
  // The reply's text is kept to 256 characters: head has the approval at its start, tail has it
  // past the cut, so both show that decoding reads the whole reply, not the kept text.
  const std::string head = "APPROVED 7777 " + std::string(986, '.');  // 1000 characters
  const std::string tail = std::string(980, '.') + " APPROVED 55XY";
  struct Case {
    const char *what;
    std::string text;
    int rcode;
    const char *authcode;
    std::string shown;  // the result's text; "" for the reply's text
  } cases[] = {
      {"approval", "APPROVED 1234", 0, "1234", ""},
      {"lower case, as the host may write it", "approved 12AB", 0, "12AB", ""},
      {"inside a longer text", "CHECK APPROVED  9Z. THANK YOU", 0, "9Z", ""},
      {"no code", "APPROVED", 0, "", ""},
      {"a code run of exactly the field's 8", "APPROVED 12345678", 0, "12345678", ""},
      {"a longer code run is cut to the field", "APPROVED 123456789ABC", 0, "12345678", ""},
      {"a code run ends at a byte that is not a letter or digit", "APPROVED AB-12", 0, "AB", ""},
      {"decline", "DECLINED - CALL 800-555-1212", 1, "", ""},
      {"NOT APPROVED is a decline", "NOT APPROVED", 1, "", ""},
      {"not approved, in any case", "Check not approved 1234", 1, "", ""},
      {"DISAPPROVED is a decline", "DISAPPROVED 1234", 1, "", ""},
      {"APPROVE alone is no approval", "APPROVE 1", 1, "", ""},
      {"empty", "", 1, "", ""},
      {"braces and control bytes are shown as blanks", "APPROVED {1}\r", 0, "", "APPROVED  1  "},
      {"1000 characters: cut, decoded", head, 0, "7777", head.substr(0, 256)},
      {"1000 characters, the word past the cut", tail, 0, "55XY", tail.substr(0, 256)},
  };
  // Filling the result with 0x5A first proves that decoding clears every field it does not set
  // (acode 0, retref empty, a NUL-terminated authcode).
  for (const Case &c : cases) {
    px_result_rec r;
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(px_scan_decode_frame(sim::frame(c.text), &r), 0) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.acode, 0) << c.what;
    EXPECT_STREQ(r.authcode, c.authcode) << c.what;
    EXPECT_EQ(r.text, c.shown.empty() ? c.text : c.shown) << c.what;
    EXPECT_EQ(r.retref[0], '\0') << c.what;  // nothing else is left from before
  }
}

// The C-string interface ends the reply at ETX; the second approval after it is never read, and a
// reply with no ETX, or a null pointer, is a decline returning 1.
TEST(ScanDecode, TheCInterfaceStopsAtEtxOrNul) {
  px_result_rec r;
  std::string f = "\x02" "APPROVED 12\x03" "\x7f" "APPROVED 99"s;
  EXPECT_EQ(px_scan_decode(f.c_str(), &r, nullptr), 0);
  EXPECT_STREQ(r.text, "APPROVED 12");
  EXPECT_STREQ(r.authcode, "12");
  f = "\x02" "APPROVED 12"s;  // no ETX before the NUL: a decline
  EXPECT_EQ(px_scan_decode(f.c_str(), &r, nullptr), 1);
  EXPECT_EQ(r.rcode, 1);
  EXPECT_EQ(px_scan_decode(nullptr, &r, nullptr), 1);
  EXPECT_EQ(r.rcode, 1);
}

// A wrong first byte does not stop the decode: it is logged by hex value and name and the rest is
// decoded as usual.
TEST(ScanDecode, AFirstByteOtherThanStxIsLoggedAndPassedOver) {
  LogCapture log;
  px_result_rec r;
  EXPECT_EQ(px_scan_decode_frame("\x15" "APPROVED 1\x03"s, &r), 0);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_STREQ(r.authcode, "1");
  EXPECT_TRUE(log.contains("NonFatal error: scan_decode got 0x15 [<NAK>] when expecting STX")) << log.dump();
}

/* ---- the set-up -------------------------------------------------------- */

TEST(ScanSetup, InstallsItsHandlersOverTheConnection) {
  // A configuration with only a phone number is enough for px_sinit to build a SCAN session.
  ConfigDir cfg("SCAN");
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CHECK);
  EXPECT_EQ(s->protocol, 3);
  // Serial set-up and dialling come from the shared handlers; only the states after the connection
  // use the SCAN ones, and ONLINEDONE reuses the transmit handler.
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_scan_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_scan_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_scan_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_scan_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_scan_awaitrepl);
  // There is no offline sending, so that state has no handler.
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDOFFLINE], nullptr);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->fsm.hangup, &px_fsm_serial_hangup);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_oldstyle);
  px_done(s);
}

/* ---- the handlers over an in-memory line ------------------------------- */

const std::string kReq = "\x02" "12345678\x1c[011000015T12345678A101\x1c" "12.34\x03\x63"s;
// The approval reply the host script sends, framed with STX, ETX and its LRC.
const std::string kApproved = sim::frame("APPROVED 1234");

class Handlers : public tola_test::EnqHandlers {
 protected:
  // The two-part merchant id makes a check without a licence go out under 12345678, which is what
  // kReq holds.
  Handlers() : EnqHandlers("SCAN", "12345678/87654321") {}
  using EnqHandlers::transact;
  // One exchange of the check for 12.34 (multi 0 unless said).
  px_result transact(int multi = 0, px_xaction_rec x = check(1234)) {
    // A non-zero multi tells the handlers another check follows on the same call.
    x.multi = multi;
    return transact(x);
  }
};

class ScanFlows : public Handlers, public testing::WithParamInterface<tola_test::EnqFlow> {};

// The common ENQ flows (approval, decline and the line faults) run against the SCAN request and
// reply texts.
TEST_P(ScanFlows, Exchange) { tola_test::run_enq_flow(GetParam(), s, line, check(1234)); }

INSTANTIATE_TEST_SUITE_P(Scan, ScanFlows,
                         testing::ValuesIn(tola_test::enq_flows("scan", kReq, "APPROVED 1234", "DECLINED")),
                         tola_test::enq_flow_name);

TEST_F(Handlers, NoAckWhenAnotherCheckFollows) {
  const std::string kReq2 = sim::frame("87654321" + kFs + "[011000015T12345678A101" + kFs + "D1" + kFs + "05" +
                                       kFs + "0.99");
  // The host script: after the first reply it expects the second request at once, since multi 1
  // left the call open without an ACK.
  line.start([&](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    l.send(kApproved);
    l.expect(kReq2);  // at once, no ACK and no ENQ
    l.send_frame("NOT APPROVED");
    // The second transaction has multi 0, so its reply is the one acknowledged.
    l.expect_byte(sim::ACK);
  });
  px_result r1 = transact(1);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 0);
  EXPECT_STREQ(r1->authcode, "1234");
  px_result r2 = transact(0, check(99, "D1", "05"));
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->rcode, 1);
  EXPECT_STREQ(r2->text, "NOT APPROVED");
  px_result_destroy(r1);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  // Both checks travel on one call.
  EXPECT_EQ(connects(), 1);
  EXPECT_EQ(sim::hex(line.written()), sim::hex(kReq + kReq2 + kAck));
}

TEST_F(Handlers, UnexpectedBytesAreLoggedByName) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    // Three stray bytes before the reply's STX; each is logged and passed over and the approval
    // after them is still taken.
    l.send("A\r\x06");
    l.send(kApproved);
    l.expect_byte(sim::ACK);
  });
  LogCapture log;
  px_result r = transact();
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("Warning: scan_awaitrepl: expected STX or NAK, got 0x41 [A]")) << log.dump();
  EXPECT_TRUE(log.contains("Warning: scan_awaitrepl: expected STX or NAK, got 0x0D [<CR>]")) << log.dump();
  EXPECT_TRUE(log.contains("Warning: scan_awaitrepl: expected STX or NAK, got 0x06 [<ACK>]")) << log.dump();
}

}  // namespace

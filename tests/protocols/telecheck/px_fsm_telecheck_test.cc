// TeleCheck: request frames against hand-written goldens, reply decoding,
// and the state handlers driven by px_session_transact over an in-memory
// line with a virtual clock (time-outs without real waiting).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "px_bathan.h"
#include "px_fsm_conn.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim_link.h"
#include "sim_memline.h"
#include "telecheck/telecheck_link.h"
#include "telecheck/telecheck_codec.h"
#include "tola.h"
#include "tola_enq_flows.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::ConfigDir;
using tola_test::LogCapture;

const std::string kFs = "\x1c";
const std::string kAck = "\x06", kNak = "\x15";

// A check: routing 011000015, account 12345678 (unless `micr` is false),
// check number 101, and the licence when given.
px_xaction_rec check(int amount, const char *licence = nullptr, const char *state = nullptr, bool micr = true) {
  // The helper supplies the check with the auth operation code. The amount, MICR and licence lines
  // below override its fields, so each golden differs from kReq only where a case asks it to.
  px_xaction_rec x = tola_test::check_xaction("CHK1", "101", PX_CODE_AUTH);
  x.amount = amount;
  // Clearing the first byte of both MICR numbers empties them. The encoder then sends the licence
  // and state under tags 1 and 2 instead of the MICR field and tags 3 and 4.
  if (!micr) {
    x.acc.check.troutnum[0] = '\0';
    x.acc.check.bankaccnum[0] = '\0';
  }
  // The setters run only when a value is given, so a null leaves whatever licence fields the
  // helper filled in.
  if (licence) px_xaction_check_setlicensenum(&x, licence);
  if (state) px_xaction_check_setlicensestate(&x, state);
  return x;
}

// Setting multi turns the request's "R@" field into "RB" in the goldens, marking that another
// check follows on the same call.
px_xaction_rec more(px_xaction_rec x) {
  x.multi = 1;
  return x;
}

// The merchant id becomes the frame's "B-" prefix field. A negative return from
// px_telecheck_encode is mapped to the string "<refused>" so tests can compare refusals as plain
// strings.
std::string encode(px_xaction_rec x, const char *mercid = "TC000123") {
  auto s = tola_test::bare_session(mercid);
  char buf[PX_TELECHECK_REQUEST_SIZE];
  const int n = px_telecheck_encode(buf, &x, s.get());
  return n < 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
}

/* ---- request frames ---------------------------------------------------- */

TEST(TelecheckEncode, GoldenFrames) {
  // Some goldens are spelled out byte for byte, final byte included; the rest are built with
  // sim::frame from kFs-joined fields.
  struct Case {
    const char *what;
    px_xaction_rec x;
    std::string golden;
  } cases[] = {
      {"MICR data, no licence, the last of the call; LRC written out", check(2500),
       "\x02" "B-TC000123\x1cR@\x1c" "7101\x1c" "101100001512345678\x1c" "218\x1c" "025.00\x03\x5d"s},
      {"a licence without MICR data: tags 1 and 2; LRC written out", check(1234, "D1234567", "23", false),
       "\x02" "B-TC000123\x1cR@\x1c" "7101\x1c" "1D1234567\x1c" "223\x1c" "012.34\x03\x1e"s},
      {"MICR data and a licence with '*': tags 3 and 4, 'Z' for '*', more to follow; LRC written out",
       more(check(2500, "AB*12*", "89")),
       "\x02" "B-TC000123\x1cRB\x1c" "7101\x1c" "101100001512345678\x1c" "218\x1c" "3ABZ12Z\x1c" "489\x1c"
       "025.00\x03\x59"s},
      {"a licence with '*' and no MICR data", check(5, "*1*", "71", false),
       sim::frame("B-TC000123" + kFs + "R@" + kFs + "7101" + kFs + "1Z1Z" + kFs + "271" + kFs + "00.05")},
      {"more to follow", more(check(99999999)),
       sim::frame("B-TC000123" + kFs + "RB" + kFs + "7101" + kFs + "101100001512345678" + kFs + "218" + kFs +
                  "0999999.99")},
  };
  // Both sides are compared as hex so a differing control byte is readable in the failure, and
  // c.what names the case.
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(c.x)), sim::hex(c.golden)) << c.what;
}

// A routing number alone or an account number alone counts as no MICR data. Both halves expect the
// same licence-only frame with tags 1 and 2.
TEST(TelecheckEncode, MicrDataNeedsBothNumbers) {
  px_xaction_rec x = check(100, "D1", "23");
  x.acc.check.bankaccnum[0] = '\0';  // routing number alone
  EXPECT_EQ(sim::hex(encode(x)), sim::hex(sim::frame("B-TC000123" + kFs + "R@" + kFs + "7101" + kFs + "1D1" + kFs +
                                                     "223" + kFs + "01.00")));
  x = check(100, "D1", "23");
  x.acc.check.troutnum[0] = '\0';  // account number alone
  EXPECT_EQ(sim::hex(encode(x)), sim::hex(sim::frame("B-TC000123" + kFs + "R@" + kFs + "7101" + kFs + "1D1" + kFs +
                                                     "223" + kFs + "01.00")));
}

// The operation code does not appear in the request. Auth, sale, return and void all give "R@"
// with the same fields, so one golden serves all four.
TEST(TelecheckEncode, EveryCheckIsTheSameRequestWhateverItsOperation) {
  const std::string golden = sim::frame("B-M" + kFs + "R@" + kFs + "7101" + kFs + "101100001512345678" + kFs + "218" +
                                        kFs + "025.00");
  for (int code : {PX_CODE_AUTH, PX_CODE_SALE, PX_CODE_RETURN, PX_CODE_VOID}) {
    px_xaction_rec x = tola_test::check_xaction("CHK1", "101", code);
    EXPECT_EQ(sim::hex(encode(x, "M")), sim::hex(golden)) << code;
  }
}

// A byte that ends or splits fields refuses the whole request rather than being copied into the
// frame. The cases are the byte ending each golden inside the check number, the separator in the
// licence state, and the same end byte in the merchant id.
TEST(TelecheckEncode, ControlBytesNeverReachTheFrame) {
  px_xaction_rec x = check(100);
  x.acc.check.checknum[1] = '\x03';
  EXPECT_EQ(encode(x), "<refused>");
  x = check(100, "D12", "23");
  x.data.check.licensestate[0] = '\x1c';
  EXPECT_EQ(encode(x), "<refused>");
  EXPECT_EQ(encode(check(100), "TC\x03"), "<refused>");
}

/* ---- replies ----------------------------------------------------------- */

TEST(TelecheckDecode, Replies) {
  // 990 dots plus " APRVD 12" make 999 characters. The result's text keeps only the first 256, yet
  // the approval and code 12 are still found, so the word search covers the whole reply.
  const std::string longer = std::string(990, '.') + " APRVD 12";  // 999 characters
  struct Case {
    const char *what;
    std::string text;
    int rcode;
    const char *authcode;
    std::string shown;  // the result's text; "" for the reply's text
  } cases[] = {
      {"APPROVED", "APPROVED 123456", 0, "123456", ""},
      {"APRVD", "APRVD 77", 0, "77", ""},
      {"APVD", "CHECK APVD 88 OK", 0, "88", ""},
      {"PREFERRED", "PREFERRED 99", 0, "99", ""},
      {"PREF", "PREF 42", 0, "42", ""},
      {"PREFERRED before PREF, the code cut at 6", "PREFERRED A1+B2C3D", 0, "A1+B2C", ""},
      {"aprvd in lower case", "aprvd 5", 0, "5", ""},
      {"the words in their order, not in the text's", "PREF 1 APRVD 2", 0, "2", ""},
      {"a code of exactly 6", "APPROVED ABC+12", 0, "ABC+12", ""},
      {"a code ends at a byte that is not a letter, digit or '+'", "APPROVED 12-34", 0, "12", ""},
      {"no code", "APPROVED", 0, "", ""},
      {"NOT APPROVED is a decline", "NOT APPROVED", 1, "", ""},
      {"a negated word declines whatever follows", "NOT APPROVED - PREF 1", 1, "", ""},
      {"none of the words", "CALL TELECHECK 800-555-1212", 1, "", ""},
      {"a word inside another word", "UNAPPROVED 12", 1, "", ""},
      {"empty", "", 1, "", ""},
      {"a 999-character reply: cut, decoded", longer, 0, "12", longer.substr(0, 256)},
  };
  for (const Case &c : cases) {
    px_result_rec r;
    // Filling the result with 0x5A first shows that every field checked below was written by the
    // decoder rather than left zeroed.
    memset(&r, 0x5A, sizeof r);
    // The frame decoder returns 0 for every reply here, declines included; the approve or decline
    // decision is carried in rcode alone.
    EXPECT_EQ(px_telecheck_decode_frame(sim::frame(c.text), &r), 0) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.acode, 0) << c.what;
    EXPECT_STREQ(r.authcode, c.authcode) << c.what;
    EXPECT_EQ(r.text, c.shown.empty() ? c.text : c.shown) << c.what;
    EXPECT_EQ(r.retref[0], '\0') << c.what;
  }
}

TEST(TelecheckDecode, TheCInterfaceStopsAtEtxOrNul) {
  px_result_rec r;
  // The C interface reads up to the NUL, stops at the first end byte, and ignores the second
  // approval behind it. Without that end byte it returns 1 and sets rcode 1.
  std::string f = "\x02" "APVD 12\x03" "\x7f" "PREF 99"s;
  EXPECT_EQ(px_telecheck_decode(f.c_str(), &r, nullptr), 0);
  EXPECT_STREQ(r.text, "APVD 12");
  EXPECT_STREQ(r.authcode, "12");
  f = "\x02" "APVD 12"s;
  EXPECT_EQ(px_telecheck_decode(f.c_str(), &r, nullptr), 1);
  EXPECT_EQ(r.rcode, 1);
}

// A wrong first byte is logged as a NonFatal error showing its hex and printable form. Decoding
// carries on, so "PREF 1" is still an approval.
TEST(TelecheckDecode, AFirstByteOtherThanStxIsLoggedAndPassedOver) {
  LogCapture log;
  px_result_rec r;
  EXPECT_EQ(px_telecheck_decode_frame("@PREF 1\x03"s, &r), 0);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_TRUE(log.contains("NonFatal error: telecheck_decode got 0x40 [@] when expecting STX")) << log.dump();
}

/* ---- the set-up -------------------------------------------------------- */

TEST(TelecheckSetup, InstallsItsHandlersOverTheConnection) {
  // The configuration holds only a phone number; px_sinit reads it from the directory.
  ConfigDir cfg("TeleCheck");
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CHECK);
  EXPECT_EQ(s->protocol, 4);
  // Serial init and dial connect are the shared connection handlers. TeleCheck's own handlers take
  // over from the connected state, and ONLINEDONE reuses xmit so a following check can be sent on
  // the same call.
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_telecheck_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_telecheck_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_telecheck_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_telecheck_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_telecheck_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->fsm.hangup, &px_fsm_serial_hangup);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_oldstyle);
  // The session made by px_sinit is released with px_done.
  px_done(s);
}

/* ---- the handlers over an in-memory line ------------------------------- */

const std::string kReq = "\x02" "B-TC000123\x1cR@\x1c" "7101\x1c" "101100001512345678\x1c" "218\x1c" "025.00\x03\x5d"s;
const std::string kApproved = sim::frame("APPROVED 123456");

// The fixture is the shared ENQ fixture with the TeleCheck configuration and merchant TC000123.
// transact() with no argument sends check(2500), whose request is exactly kReq.
class Handlers : public tola_test::EnqHandlers {
 protected:
  Handlers() : EnqHandlers("TeleCheck", "TC000123") {}
  using EnqHandlers::transact;
  px_result transact() { return transact(check(2500)); }
};

class TelecheckFlows : public Handlers, public testing::WithParamInterface<tola_test::EnqFlow> {};

TEST_P(TelecheckFlows, Exchange) { tola_test::run_enq_flow(GetParam(), s, line, check(2500)); }

// The shared ENQ flows are run with this protocol's request frame, an approval text and a decline
// text.
INSTANTIATE_TEST_SUITE_P(Telecheck, TelecheckFlows,
                         testing::ValuesIn(tola_test::enq_flows("telecheck", kReq, "APPROVED 123456", "CODE 4 - DO NOT ACCEPT")),
                         tola_test::enq_flow_name);

// The first check carries multi, so its request has "RB". After ACKing its reply, the handler
// sends the second request straight away with no new ENQ, and both transactions use one call.
TEST_F(Handlers, EveryReplyIsAcknowledgedAndTheNextCheckFollows) {
  const auto first = more(check(2500));
  const auto second = check(1234, "D1234567", "23", false);
  const std::string kReq1 = sim::frame("B-TC000123" + kFs + "RB" + kFs + "7101" + kFs + "101100001512345678" + kFs +
                                       "218" + kFs + "025.00");
  const std::string kReq2 = "\x02" "B-TC000123\x1cR@\x1c" "7101\x1c" "1D1234567\x1c" "223\x1c" "012.34\x03\x1e"s;
  // The scripted host runs against the handlers. line.finish() returns "" only if every
  // expectation in the script was met.
  line.start([&](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq1);
    l.send_frame("APRVD 1");
    l.expect_byte(sim::ACK);
    l.expect(kReq2);  // right after the ACK, no ENQ
    l.send_frame("NOT APPROVED");
    l.expect_byte(sim::ACK);
  });
  px_result r1 = transact(first);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 0);
  EXPECT_STREQ(r1->authcode, "1");
  px_result r2 = transact(second);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->rcode, 1);
  px_result_destroy(r1);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  // One connect shows the second transaction reused the open call.
  EXPECT_EQ(connects(), 1);
  // The line carries only the two requests, each followed by the ACK of its reply.
  EXPECT_EQ(sim::hex(line.written()), sim::hex(kReq1 + kAck + kReq2 + kAck));
}

TEST_F(Handlers, OtherBytesBeforeTheReplyArePassedOverWithoutAWord) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    // Stray bytes, among them an ACK and an ENQ byte, arrive before the reply frame and must be
    // skipped.
    l.send("A\r\x06\x05");
    l.send(kApproved);
    l.expect_byte(sim::ACK);
  });
  LogCapture log;
  px_result r = transact();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  // Skipping those bytes writes no log line at all.
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace

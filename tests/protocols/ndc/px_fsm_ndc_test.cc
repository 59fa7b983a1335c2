// NDC: the set-up, and the state handlers driven by px_session_transact
// over an in-memory line with a virtual clock (time-outs without real
// waiting), against the host's bytes written by hand.
#include <gtest/gtest.h>

#include <string>

#include "ndc/ndc_link.h"
#include "px_bathan.h"
#include "px_fsm_conn.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim_link.h"
#include "sim_memline.h"
#include "tola.h"
#include "tola_line_session.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::ConfigDir;
using tola_test::Flow;
using tola_test::LogCapture;

// FS is the ASCII field separator between every request and reply field. kAck and kNak are the
// single bytes the engine writes after it reads a reply; the expected written bytes of the flows
// are built from them.
const std::string FS = "\x1c";
const std::string kAck = "\x06", kNak = "\x15";

// Keyed authorizations of 12.34 (more: '0' or '1') and 0.05, as the layout
// has them; the bank id is the configuration's default.
std::string auth_frame(char more, const char *card = "4111111111111111", const char *amount = "1234",
                       const char *visa = "aY") {
  // The digit after "0" in the fourth group is the more flag, so kAuthMore differs from kAuth only
  // in that byte and in the frame's check byte. The invoice INV1 is padded with X to eight
  // characters.
  return sim::frame("*02INV1XXXX" + FS + "000000123456789012" + FS + "WB2" + "14" + "30" + "0" + std::string(1, more) + FS +
                    "000010600000" + FS + card + FS + "3012" + FS + amount + FS + "0" + FS + visa + FS + FS + FS + FS +
                    FS + FS + "01    ");
}
const std::string kAuth = auth_frame('0');
const std::string kAuthMore = auth_frame('1');
// A 0.05 authorization on the MasterCard number: the amount field is "5" cents, and the field that
// holds "aY" for a VISA number is left empty.
const std::string kAuth2 = auth_frame('0', "5500000000000004", "5", "");

// A long-form reply. The approval code follows the twelve-character date stamp in field 6, "Y" is
// the AVS code, "654321" the authorization code and "M" the CVV2 code. "000" decodes to rcode 0
// and "051" to rcode 1, as the decline flows expect.
std::string reply(const std::string &code, const std::string &text = "APPROVED") {
  return sim::frame("00" + FS + text + FS + "12" + FS + "3" + FS + FS + "121430250101" + code + FS + "Y" + FS + "654321" +
                    FS + FS + FS + "REF0001" + FS + FS + "M");
}
const std::string kApproval = reply("000");
const std::string kDecline = reply("051", "DECLINED");

// card_xaction builds invoice INV1 as an authorization of 1234 cents, which matches auth_frame's
// default amount. multi = 1 is what puts '1' in the more flag, as kAuthMore expects.
px_xaction_rec auth(int multi = 0, const char *card = "4111111111111111", int amount = 1234) {
  px_xaction_rec x = tola_test::card_xaction("INV1", card, amount, PX_CODE_AUTH);
  x.multi = multi;
  return x;
}

TEST(NdcSetup, InstallsItsHandlersOverTheConnection) {
  ConfigDir cfg("NDC");
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  EXPECT_EQ(s->protocol, 13);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_ndc_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_ndc_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_ndc_recv);
  // ONLINEDONE maps back to awaitenq. After an answered transaction the engine therefore waits for
  // the host's next ENQ on the same call instead of dialing again.
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_ndc_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_ndc_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_oldstyle);
  EXPECT_EQ(s->upload.style, nullptr);
  px_done(s);
}

// LineSession supplies the in-memory line with its virtual clock, the session s, transact,
// connects and hangups that the tests below use.
class Handlers : public tola_test::LineSession {
 protected:
  Handlers() : LineSession("NDC") {}
};

class HandlerFlows : public Handlers, public testing::WithParamInterface<Flow> {};

TEST_P(HandlerFlows, Exchange) { run(GetParam(), auth()); }

INSTANTIATE_TEST_SUITE_P(
    Ndc, HandlerFlows,
    testing::ValuesIn(tola_test::with(
        tola_test::unanswered_flows(kAuth, kApproval, "\x02" "00\x1c", {30000, 30000, 30000}),
        {
        Flow{"approval",
             [](sim::Link &l) {
               // The plain exchange: ENQ, request, reply, then the engine's ACK. The engine writes
               // only kAuth and kAck.
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 0},
        Flow{"decline",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send(kDecline);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 1, 0},
        Flow{"other bytes are passed over before the ENQ and logged before the reply",
             [](sim::Link &l) {
               // Modem text and a stray ACK before the ENQ are skipped while the engine waits for
               // the ENQ. The ENQ and '?' after the request are passed over before the reply is
               // read.
               l.send("\r\nCONNECT 2400\r\n\x06");
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send("\x05?");
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 0},
        Flow{"a NAK resends the request",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // A NAK makes the engine write the same request again, so kAuth appears twice in
               // what it wrote.
               l.send_byte(sim::NAK);
               l.expect(kAuth);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAuth + kAck, 1, true, 0, 0},
        Flow{"a bad LRC is answered with NAK and the repeated reply taken",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // The last byte of the frame is replaced with 0x7f, so the reply fails its check.
               // The engine writes a NAK and then takes the repeated reply.
               l.send(kApproval.substr(0, kApproval.size() - 1) + "\x7f");
               l.expect_byte(sim::NAK);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kNak + kAck, 1, true, 0, 0},
        Flow{"EOT in place of the ENQ: a new call",
             [](sim::Link &l) {
               // EOT where an ENQ is awaited ends the call. The engine dials again, so two
               // connects are counted.
               l.send_byte(sim::EOT);
               l.send_byte(sim::ENQ);  // the second call
               l.expect(kAuth);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 2, true, 0, 0},
        Flow{"EOT in place of the reply: a new call and the same request",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send_byte(sim::EOT);
               l.send_byte(sim::ENQ);  // the second call
               l.expect(kAuth);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAuth + kAck, 2, true, 0, 0},
        Flow{"EOT on every call ends after three calls",
             [](sim::Link &l) {
               // The host ends all three calls with EOT. The engine then stops without an answer
               // and never writes an ACK.
               for (int i = 0; i < 3; ++i) {
                 l.send_byte(sim::ENQ);
                 l.expect(kAuth);
                 l.send_byte(sim::EOT);
               }
             },
             kAuth + kAuth + kAuth, 3, false, 0, 0},
        Flow{"29 seconds between the bytes of a reply",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // Each reply byte arrives 29 s after the previous one. The reply is still accepted,
               // and the virtual clock ends at 29000 ms times the reply's length.
               for (char c : kApproval) {
                 l.pause(29000);
                 l.send(std::string(1, c));
               }
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 29000LL * static_cast<long long>(kApproval.size())},
        Flow{"a host that chatters without ENQ", [](sim::Link &l) { l.send(std::string(5000, 'z')); }, "", 1, false,
             0, 0}})),
    tola_test::flow_name);

// The first request carries more = 1 and is still ACKed on its own. The second request waits out
// the host's 10 s pause for its own ENQ on the same call: one connect, clock at 10000.
TEST_F(Handlers, EveryRequestWaitsForItsEnq) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuthMore);
    l.send(kApproval);
    l.expect_byte(sim::ACK);  // acknowledged although more follows
    l.pause(10000);
    l.send_byte(sim::ENQ);
    l.expect(kAuth2);
    l.send(kDecline);
    l.expect_byte(sim::ACK);
  });
  px_result r1 = transact(auth(1));
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 0);
  px_result r2 = transact(auth(0, "5500000000000004", 5));
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->rcode, 1);
  EXPECT_STREQ(r2->text, "DECLINED");
  px_result_destroy(r1);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(connects(), 1);
  EXPECT_EQ(line.now_ms(), 10000);
  EXPECT_EQ(sim::hex(line.written()), sim::hex(kAuthMore + kAck + kAuth2 + kAck));
}

// EOT where the next transaction's ENQ belongs makes that transaction place a second call.
TEST_F(Handlers, EotInPlaceOfTheNextEnqCallsAgainForTheNextTransaction) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuthMore);
    l.send(kApproval);
    l.expect_byte(sim::ACK);
    l.send_byte(sim::EOT);
    l.send_byte(sim::ENQ);  // the second call
    l.expect(kAuth2);
    l.send(kApproval);
    l.expect_byte(sim::ACK);
  });
  px_result r1 = transact(auth(1));
  ASSERT_NE(r1, nullptr);
  px_result r2 = transact(auth(0, "5500000000000004", 5));
  ASSERT_NE(r2, nullptr);
  px_result_destroy(r1);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(connects(), 2);
}

// A reply read whole is the host's answer: when its ACK cannot be written
// the answer is still returned (and filed by the caller), the call is hung
// up, and the next transaction places a call of its own.
TEST_F(Handlers, AnAnswerWhoseAckCannotBeWrittenIsKept) {
  // The host script holds the line so it can make the engine's writes fail with -17
  // (PX_KIT_CTL_TRIES times) just before the approval arrives. This means the ACK is never
  // written.
  sim::MemLine &ml = line;
  line.start([&ml](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuthMore);
    ml.fail_writes(-17, PX_KIT_CTL_TRIES);
    l.send(kApproval);
    l.send_byte(sim::ENQ);  // on the next call
    l.expect(kAuth2);
    l.send(kDecline);
    l.expect_byte(sim::ACK);
  });
  LogCapture log;
  px_result r1 = transact(auth(1));
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 0);
  EXPECT_STREQ(r1->authcode, "654321");
  // Despite the failed ACK the session ends in ONLINEDONE with the line hung up, so the next
  // transact dials anew.
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  EXPECT_EQ(hangups(), 1);
  EXPECT_TRUE(log.contains("NonFatal error: ndc_recv write(ACK): ")) << log.dump();
  px_result r2 = transact(auth(0, "5500000000000004", 5));
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->rcode, 1);
  px_result_destroy(r1);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(connects(), 2);
  // No ACK follows kAuthMore, which shows the failed write left nothing on the line.
  EXPECT_EQ(sim::hex(line.written()), sim::hex(kAuthMore + kAuth2 + kAck));
}

// A bad frame calls for a NAK. When that NAK cannot be written, transact returns null and the line
// is hung up instead of the reply being waited for.
TEST_F(Handlers, AFailedNakEndsTheExchange) {
  sim::MemLine &ml = line;
  line.start([&ml](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    ml.fail_writes(-17, PX_KIT_CTL_TRIES);
    l.send(sim::bad_frame("00"));
    l.expect_hangup();
  });
  LogCapture log;
  EXPECT_EQ(transact(auth()), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: ndc_recv write(NAK) error ")) << log.dump();
}

TEST_F(Handlers, AFailedOrShortWriteOfTheRequestEndsTheExchange) {
  // -17 is a failed write and 10 a short one, ten bytes of a longer request. Both end the exchange
  // well before 30 s of virtual time, each with its own log text.
  for (int code : {-17, 10}) {
    sim::MemLine ml;
    // Each pass plugs a fresh MemLine into the session so that the two cases do not share line
    // state.
    plug(ml);
    ml.start([&ml, code](sim::Link &l) {
      ml.fail_writes(code);
      l.send_byte(sim::ENQ);
      l.expect_hangup();
    });
    LogCapture log;
    EXPECT_EQ(transact(auth()), nullptr);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_LT(ml.now_ms(), 30000);
    EXPECT_TRUE(log.contains(code < 0 ? "NonFatal error: ndc_xmit write error " : "ndc_xmit very strange write error"))
        << log.dump();
  }
}

TEST_F(Handlers, ReadErrorsAreRecorded) {
  // The expected log lines name the four reading steps that report a read error: awaitenq,
  // awaitrepl, recv and the LRC read in recv. The session's fsm.error keeps -17 afterwards.
  expect_read_errors(auth(), kAuth, kApproval,
                     {"NonFatal error: ndc_awaitenq read error ", "NonFatal error: ndc_awaitrepl read error ",
                      "NonFatal error: ndc_recv read error ", "NonFatal error: ndc_recv read(lrc) error "});
  EXPECT_EQ(s->fsm.error, -17);
}

// A reversal is answered by hanging up after the ENQ. Nothing is written, and it ends before 30 s
// of virtual time.
TEST_F(Handlers, AReversalIsNotSent) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect_hangup();
  });
  px_xaction_rec x = auth();
  x.subtype.code = PX_CODE_REVERSE;
  EXPECT_EQ(transact(x), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.written(), "");
  EXPECT_LT(line.now_ms(), 30000);
}

TEST_F(Handlers, NoTransactionIsAnError) {
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  LogCapture log;
  // A null transaction is logged and refused with a null result instead of being dereferenced.
  EXPECT_EQ(px_session_transact(s, nullptr), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: Tried to send null transaction!")) << log.dump();
}

}  // namespace

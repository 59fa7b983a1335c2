// MAPP: the set-up, and the state handlers driven by px_session_transact
// over an in-memory line with a virtual clock (time-outs without real
// waiting), against the host's bytes written by hand.
#include <gtest/gtest.h>

#include <string>

#include "mapp/mapp_link.h"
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

// FS separates every field of the hand-built requests. kAck and kNak are the single bytes the
// handlers write after a reply, so an expected written stream reads like kAuth + kNak + kAck.
const std::string FS = "\x1c";
const std::string kAck = "\x06", kNak = "\x15";

// Keyed authorizations of 12.34 and 0.05, as the layout has them.
const std::string kAuth =
    sim::frame("123456789012" + FS + "$08" + FS + "4111111111111111" + FS + "1230" + FS + "1234" + FS);
// The amounts go out in cents without leading zeros: 12.34 becomes "1234" and 0.05 becomes "5".
const std::string kAuth2 =
    sim::frame("123456789012" + FS + "$08" + FS + "5500000000000004" + FS + "1230" + FS + "5" + FS);
// The handlers turn kApproval into rcode 0 with authcode "123456", and kDecline into rcode 1 with
// text "DECLINED", as MultiSendsTheNextRequestInPlaceOfTheAck checks.
const std::string kApproval = sim::frame("APPROVAL 123456");
const std::string kDecline = sim::frame("DECLINED");

// A nonzero multi marks a request as followed by another on the same call, so its reply is
// answered by the next request instead of an ACK.
px_xaction_rec auth(int multi = 0, const char *card = "4111111111111111", int amount = 1234) {
  px_xaction_rec x = tola_test::card_xaction("INV1", card, amount, PX_CODE_AUTH);
  x.multi = multi;
  return x;
}

// ONLINEDONE maps to px_fsm_mapp_xmit as SENDONLINE does. That is how a multi call goes straight
// on to write its next request.
TEST(MappSetup, InstallsItsHandlersOverTheConnection) {
  ConfigDir cfg("MAPP");
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  EXPECT_EQ(s->protocol, 2);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_mapp_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_mapp_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_mapp_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_mapp_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_mapp_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->fsm.hangup, &px_fsm_serial_hangup);
  // Settlement: one exchange per ready item.
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_oldstyle);
  EXPECT_EQ(s->upload.style, nullptr);
  // px_done releases the session that px_sinit built; the test must call it even after failed
  // expectations.
  px_done(s);
}

// LineSession supplies the session s, the in-memory line, transact(), connects() and plug(), all
// opened with a MAPP configuration.
class Handlers : public tola_test::LineSession {
 protected:
  Handlers() : LineSession("MAPP") {}
};

class HandlerFlows : public Handlers, public testing::WithParamInterface<Flow> {};

// Every flow exchanges auth() with a scripted host. The expected written bytes follow the script,
// and the last number is virtual milliseconds, e.g. 17 pauses of 29000 in the slow-reply flow.
TEST_P(HandlerFlows, Exchange) { run(GetParam(), auth()); }

// tola_test::with joins the shared unanswered flows to the MAPP-specific ones below. The shared
// flows are built from the request, a reply, a reply cut off before its ETX, and waits of 20000,
// 20000 and 30000 ms.
INSTANTIATE_TEST_SUITE_P(
    Mapp, HandlerFlows,
    testing::ValuesIn(tola_test::with(
        tola_test::unanswered_flows(kAuth, kApproval, "\x02" "APPROVAL 1 ", {20000, 20000, 30000}),
        {
        Flow{"approval",
             [](sim::Link &l) {
               // The handler writes nothing until the host's ENQ arrives. kAuth is expected only
               // after it.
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
        Flow{"noise before ENQ is passed over, other bytes before the reply are logged",
             [](sim::Link &l) {
               // The modem text and the stray ACK before ENQ are skipped by the ENQ wait, and none
               // of them changes what is written.
               l.send("\r\nCONNECT\x06");
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // EOT, ACK and '?' arrive where STX or NAK is expected. Each is logged and passed
               // over, then the real reply is read and acknowledged.
               l.send("\x04\x06?");
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 0},
        Flow{"NAKs resend the very same request",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               // Three NAKs make four identical copies of kAuth in the written stream.
               for (int i = 0; i < 3; ++i) {
                 l.expect(kAuth);
                 l.send_byte(sim::NAK);
               }
               l.expect(kAuth);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAuth + kAuth + kAuth + kAck, 1, true, 0, 0},
        Flow{"a bad LRC is answered with NAK and the repeated reply taken",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // The handler answers the frame whose LRC fails with one NAK, then reads the
               // repeated frame and acknowledges it. The written stream is kAuth + kNak + kAck.
               l.send(sim::bad_frame("APPROVAL 123456"));
               l.expect_byte(sim::NAK);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kNak + kAck, 1, true, 0, 0},
        Flow{"a reply of 1000 characters fits",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // "APPROVAL 1 " is 11 characters, and 989 more make a text of exactly 1000.
               l.send(sim::frame("APPROVAL 1 " + std::string(989, 'x')));
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 0},
        Flow{"29 seconds between the bytes of a reply",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send_byte(sim::STX);
               // After STX, each of the 17 remaining bytes of kApproval (text, ETX, LRC) waits
               // 29000 ms. No gap reaches the time-out, and the total of 493000 ms is the flow's
               // last field.
               for (char c : kApproval.substr(1)) {
                 l.pause(29000);
                 l.send(std::string(1, c));
               }
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 29000LL * 17},
        Flow{"EOT in place of the reply is logged, and the silence ends the call",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // No ACK is written after the EOT. The exchange ends after the 20000 ms of silence
               // that follow.
               l.send_byte(sim::EOT);
             },
             kAuth, 1, false, 0, 20000},
        Flow{"a read error while the answer is awaited",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // The read error ends the exchange at once, so no virtual time passes.
               l.inject_read_error(-17);
             },
             kAuth, 1, false, 0, 0},
        Flow{"a reply refused for its LRC at most five times",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // The first five bad frames each get a NAK. The sixth ends the exchange with no ACK
               // and no result.
               for (int i = 0; i < 6; ++i) l.send(sim::bad_frame("APPROVAL 1"));
             },
             kAuth + kNak + kNak + kNak + kNak + kNak, 1, false, 0, 0},
        Flow{"a host that chatters without ENQ", [](sim::Link &l) { l.send(std::string(5000, 'z')); }, "", 1, false,
             0, 0}})),
    tola_test::flow_name);

TEST_F(Handlers, MultiSendsTheNextRequestInPlaceOfTheAck) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    l.send(kApproval);
    // No ACK and no new ENQ come between the reply and the next request: the host expects kAuth2
    // directly.
    l.expect(kAuth2);  // at once: no ACK, no ENQ
    l.send(kDecline);
    l.expect_byte(sim::ACK);
  });
  px_result r1 = transact(auth(1));
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 0);
  EXPECT_STREQ(r1->authcode, "123456");
  // The session stays connected in ONLINEDONE, so the second transact writes kAuth2 on the same
  // call.
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  px_result r2 = transact(auth(0, "5500000000000004", 5));
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->rcode, 1);
  EXPECT_STREQ(r2->text, "DECLINED");
  px_result_destroy(r1);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  // Both exchanges share one call, and only the last reply is acknowledged in the written stream.
  EXPECT_EQ(connects(), 1);
  EXPECT_EQ(sim::hex(line.written()), sim::hex(kAuth + kAuth2 + kAck));
}

TEST_F(Handlers, UnexpectedBytesAreLoggedByName) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    l.send("\x04" "A");
    l.send(kApproval);
    l.expect_byte(sim::ACK);
  });
  LogCapture log;
  px_result r = transact(auth());
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  // Each unexpected byte is logged in hex with a bracketed name: control bytes by mnemonic
  // (<EOT>), printable ones as themselves.
  EXPECT_TRUE(log.contains("Warning: mapp_awaitrepl: expected STX or NAK, got 0x04 [<EOT>]")) << log.dump();
  EXPECT_TRUE(log.contains("Warning: mapp_awaitrepl: expected STX or NAK, got 0x41 [A]")) << log.dump();
}

TEST_F(Handlers, ABadLrcIsLoggedWithTheInvoice) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    l.send(sim::bad_frame("APPROVAL 1"));
    l.expect_byte(sim::NAK);
    l.send(kApproval);
    l.expect_byte(sim::ACK);
  });
  LogCapture log;
  px_result r = transact(auth());
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  // The invoice appears as INV1XXXX, padded to eight characters with 'X', the same form the
  // end-to-end queues show.
  EXPECT_TRUE(log.contains("Warning: bad LRC on response to transaction INV1XXXX, sending NAK")) << log.dump();
}

// A request that did not go out whole was not sent: the exchange fails at
// once, without waiting for an answer that cannot come.
TEST_F(Handlers, AFailedOrShortWriteOfTheRequestEndsTheExchange) {
  // Each case makes the request's write return either an error or too few bytes.
  struct Case {
    int code;  // what the write returns
    const char *line;
  } cases[] = {{-17, "NonFatal error: mapp:xmit write error "}, {10, "NonFatal error: mapp:xmit very strange write error"}};
  for (const Case &c : cases) {
    // A fresh line is plugged in for each case, so every case starts on a new call.
    sim::MemLine ml;
    plug(ml);
    ml.start([&ml, &c](sim::Link &l) {
      // The failure is armed before ENQ, so the request's own write is the one that fails.
      ml.fail_writes(c.code);
      l.send_byte(sim::ENQ);
      l.expect_hangup();
    });
    LogCapture log;
    EXPECT_EQ(transact(auth()), nullptr);
    EXPECT_EQ(ml.finish(), "");
    // Staying under 20000 virtual ms shows no reply was waited for.
    EXPECT_LT(ml.now_ms(), 20000);
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
}

TEST_F(Handlers, AFailedAckIsLoggedAndTheAnswerKept) {
  sim::MemLine &ml = line;
  line.start([&ml](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    // The failure is armed after the request is read, so the write that fails is the handler's ACK
    // for this reply.
    ml.fail_writes(-17, 100);
    l.send(kApproval);
  });
  LogCapture log;
  px_result r = transact(auth());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: mapp_recv:write(ACK): ")) << log.dump();
}

TEST_F(Handlers, ReadErrorsAreRecorded) {
  // The listed lines name the read points in order: awaiting ENQ, awaiting the start of the reply,
  // reading the body and reading the LRC. The -17 given to the injected reads is kept as the
  // session's error.
  expect_read_errors(auth(), kAuth, kApproval,
                     {"NonFatal error: mapp:awaitenq read error ", "NonFatal error: mapp:awaitrepl read error ",
                      "NonFatal error: mapp:recv read error ", "NonFatal error: mapp:recv read(lrc) error "});
  EXPECT_EQ(s->fsm.error, -17);
}

TEST_F(Handlers, SilenceInsideTheReplyIsLogged) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    // The reply stops just before its LRC byte. The read for it times out, which sets fsm.error to
    // -1 and returns no result.
    l.send(kApproval.substr(0, kApproval.size() - 1));
  });
  LogCapture log;
  EXPECT_EQ(transact(auth()), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(s->fsm.error, -1);
  EXPECT_TRUE(log.contains("NonFatal error: mapp:read timeout reading LRC")) << log.dump();
}

TEST_F(Handlers, WhatCannotBeSentEndsTheExchangeAtOnce) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect_hangup();
  });
  px_xaction_rec x = auth();
  // A void has no MAPP encoding, so nothing is written and the call is hung up without any wait.
  x.subtype.code = PX_CODE_VOID;
  EXPECT_EQ(transact(x), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.written(), "");
  EXPECT_LT(line.now_ms(), 20000);
}

TEST_F(Handlers, NoTransactionIsAnError) {
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  LogCapture log;
  // A null transaction is logged and gives no result; the host's ENQ is all it ever sends.
  EXPECT_EQ(px_session_transact(s, nullptr), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: Tried to send null transaction!")) << log.dump();
}

}  // namespace

// NOVA dial-up: the set-up, and the state handlers driven by
// px_session_transact over an in-memory line with a virtual clock
// (time-outs without real waiting), against the host's bytes written by
// hand.
#include <gtest/gtest.h>

#include <string>

#include "nova/nova_settle.h"
#include "nova/nova_link.h"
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

// Separators placed between the fields and records of the frame bodies below.
const std::string F = "\x1c", R = "\x1e";
// The terminal's ACK and NAK as strings, so the bytes each Flow expects to be written can be built
// by concatenation.
const std::string kAck = "\x06", kNak = "\x15";

// The identification block of the test configuration (bank and industry
// as px_init defaults them).
std::string id(const char *kind) { return "NV0000"s + kind + "0NB57V" + "5" + "T " + "000000" + "123456789012"; }

// The lead byte marks the request: '*' for a single transaction and '#' for one that another
// follows on the same call (auth(1)). The invoice goes out as "    INV1XXXX".
std::string auth_frame(char lead) {
  return sim::frame(std::string(1, lead) + "A" + id("03") + F + "4111111111111111=1230" + F + "1234" + F + "000" + F +
                    "    INV1XXXX" + F + R + "0" + R);
}
const std::string kAuth = auth_frame('*'), kAuthMulti = auth_frame('#');
// The body is kept unframed so send_bad_frame can wrap it with a wrong LRC. Its "REF9" field
// becomes the result's cookie1.
const std::string kApprovalBody =
    "AA" "5" "  " "654321" "230412153045" "TID" "Y" " " "X" + F + "APPROVED" + F + "REF9" + R;
const std::string kApproval = sim::frame(kApprovalBody);
// The decline carries blanks for the approval code, and the flows expect its result code to be 1.
const std::string kDecline = sim::frame("ND" "5" "  " "      " "230412153045" "TID" "N" " " "X" + F + "DECLINED" + F + R);

px_xaction_rec auth(int multi = 0) {
  px_xaction_rec x = tola_test::card_xaction("INV1", "4111111111111111", 1234, PX_CODE_AUTH);
  x.multi = multi;
  return x;
}

TEST(NovaSetup, InstallsItsHandlersOverTheConnection) {
  ConfigDir cfg("NOVA");
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  EXPECT_EQ(s->protocol, 12);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_nova_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_nova_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_nova_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_nova_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_OFFLINEDONE], &px_fsm_nova_donehangup);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_nova_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKOFFLINE], &px_fsm_nova_awaitackbel);
  EXPECT_EQ(s->fsm.f[PX_FSM_CLEAREDXACTION], &px_fsm_nova_awaitenq2);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_batch);
  EXPECT_EQ(s->upload.initbatch, &px_bathan_nova_initbatch);
  EXPECT_EQ(s->upload.performbatch, &px_bathan_nova_performbatch);
  int limit = 0;
  // initbatch accepts a null batch here and reports the batch size limit through the pointer: 950.
  EXPECT_EQ(s->upload.initbatch(s, nullptr, &limit), 0);
  EXPECT_EQ(limit, 950);
  px_done(s);
}

class Handlers : public tola_test::LineSession {
 protected:
  Handlers() : LineSession("NOVA") {}
};

class HandlerFlows : public Handlers, public testing::WithParamInterface<Flow> {};

TEST_P(HandlerFlows, Exchange) { run(GetParam(), auth()); }

// This opening is shared by most flows: the host invites with ENQ and then reads the complete
// request frame.
void until_request(sim::Link &l) {
  l.send_byte(sim::ENQ);
  l.expect(kAuth);
}

// Each Flow gives a host script and the bytes the terminal must have written over the whole
// exchange; each NAK of the request adds one more copy of kAuth.
INSTANTIATE_TEST_SUITE_P(
    Nova, HandlerFlows,
    testing::Values(
        Flow{"approval then EOT",
             [](sim::Link &l) {
               until_request(l);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
               l.send_byte(sim::EOT);
             },
             kAuth + kAck, 1, true, 0, 0},
        Flow{"decline",
             [](sim::Link &l) {
               until_request(l);
               l.send(kDecline);
               l.expect_byte(sim::ACK);
               l.send_byte(sim::EOT);
             },
             kAuth + kAck, 1, true, 1, 0},
        Flow{"noise before ENQ is passed over, other bytes before the reply are read past",
             [](sim::Link &l) {
               // The noise includes an ACK byte, which must not be taken for the invitation.
               l.send("\r\nCONNECT\x06");
               until_request(l);
               // Stray bytes, an ACK among them, arrive between the request and the reply frame
               // and must not end the wait.
               l.send("\x06?");
               l.send(kApproval);
               l.expect_byte(sim::ACK);
               l.send_byte(sim::EOT);
             },
             kAuth + kAck, 1, true, 0, 0},
        Flow{"NAK sends the very same request again",
             [](sim::Link &l) {
               until_request(l);
               l.send_byte(sim::NAK);
               l.expect(kAuth);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
               l.send_byte(sim::EOT);
             },
             kAuth + kAuth + kAck, 1, true, 0, 0},
        Flow{"a bad LRC is NAKed and the repeated reply taken",
             [](sim::Link &l) {
               until_request(l);
               // The bad LRC is NAKed, and the host's second, good copy is the one taken.
               l.send_bad_frame(kApprovalBody);
               l.expect_byte(sim::NAK);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
               l.send_byte(sim::EOT);
             },
             kAuth + kNak + kAck, 1, true, 0, 0},
        Flow{"silence instead of EOT only warns: the result stands",
             [](sim::Link &l) {
               until_request(l);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 5000},
        Flow{"a wrong byte instead of EOT only warns",
             [](sim::Link &l) {
               until_request(l);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
               l.send("?");
             },
             kAuth + kAck, 1, true, 0, 0},
        Flow{"no ENQ in 20 s",
             [](sim::Link &l) { l.expect_hangup(); }, "", 1, false, 0, 20000},
        Flow{"EOT instead of ENQ", [](sim::Link &l) { l.send_byte(sim::EOT); }, "", 1, false, 0, 0},
        Flow{"EOT instead of the reply",
             [](sim::Link &l) {
               until_request(l);
               l.send_byte(sim::EOT);
             },
             kAuth, 1, false, 0, 0},
        Flow{"no reply in 30 s",
             [](sim::Link &l) {
               until_request(l);
               // The host waits 40 s, longer than the terminal's 30 s limit, so the terminal's own
               // time-out must end the call.
               l.expect_hangup(40000);
             },
             kAuth, 1, false, 0, 30000},
        Flow{"the reply stops after STX for 30 s",
             [](sim::Link &l) {
               until_request(l);
               // Only the first nine bytes of the reply arrive, so the time-out fires in the
               // middle of a frame.
               l.send(kApproval.substr(0, 9));
               l.expect_hangup(40000);
             },
             kAuth, 1, false, 0, 30000},
        Flow{"the line drops in the middle of the reply",
             [](sim::Link &l) {
               until_request(l);
               l.send(kApproval.substr(0, 9));
               l.drop();
             },
             kAuth, 1, false, 0, -1},
        Flow{"a host that NAKs without end is given up after five resends",
             [](sim::Link &l) {
               until_request(l);
               // Five NAKs are each answered with a resend, making six sendings in all; the sixth
               // NAK makes the terminal hang up.
               for (int i = 0; i < 5; ++i) {
                 l.send_byte(sim::NAK);
                 l.expect(kAuth);
               }
               l.send_byte(sim::NAK);
               l.expect_hangup();
             },
             kAuth + kAuth + kAuth + kAuth + kAuth + kAuth, 1, false, 0, -1},
        Flow{"a reply that does not end within the buffer",
             [](sim::Link &l) {
               until_request(l);
               // A frame that opens and runs 1100 bytes without an end must end the call rather
               // than be read on.
               l.send("\x02" + std::string(1100, 'A'));
               l.expect_hangup();
             },
             kAuth, 1, false, 0, -1}),
    tola_test::flow_name);

TEST_F(Handlers, ReadErrorsEndTheExchangeWithTheirLines) {
  // The four expected lines name the read points: waiting for ENQ, waiting for the reply, inside
  // the reply and at its LRC.
  expect_read_errors(auth(), kAuth, kApproval,
                     {"nova_awaitenq read error", "nova_awaitrepl read error", "nova_recv read error",
                      "nova_recv read(lrc) error"});
}

TEST_F(Handlers, AFailedWriteIsNeverCountedAsSent) {
  // A negative write code and a positive one each count as a failed write, and each is logged with
  // its own line.
  for (int code : {-5, 10}) {
    SCOPED_TRACE(code);
    sim::MemLine ml;
    plug(ml);
    ml.start([](sim::Link &l) {
      l.send_byte(sim::ENQ);
      // The host sees no request at all: the failed write must be followed by a hang-up, not by a
      // resend or a wait for a reply.
      l.expect_hangup();
    });
    ml.fail_writes(code);
    LogCapture log;
    EXPECT_EQ(transact(auth()), nullptr);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_TRUE(log.contains(code < 0 ? "nova_xmit write error" : "nova_xmit very strange write error")) << log.dump();
  }
}

/* ---- several transactions on one call ---------------------------------- */

TEST_F(Handlers, EnqAfterTheReplySendsTheNextOnTheSameCall) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    // auth(1) is sent with the '#' lead; the second ENQ invites the next transaction on the same
    // call.
    l.expect(kAuthMulti);
    l.send(kApproval);
    l.expect_byte(sim::ACK);
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    l.send(kDecline);
    l.expect_byte(sim::ACK);
    l.send_byte(sim::EOT);
  });
  px_result a = transact(auth(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rcode, 0);
  EXPECT_STREQ(a->authcode, "654321");
  EXPECT_STREQ(a->cookie1, "REF9");
  // The call stays up after the first reply, ready for the next transaction.
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  px_result b = transact(auth(0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->rcode, 1);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(connects(), 1);
  // transact hands its results to the caller, who destroys them.
  px_result_destroy(a);
  px_result_destroy(b);
}

// After the reply of a transaction that another follows: what the host
// does next, and what becomes of this one and of the next.
struct AfterReply {
  const char *name;
  sim::Script rest;  // after the terminal's ACK of the first reply
  // Whether the first transact returns a result.
  bool first_answered;
  long long ms;  // virtual time when the first exchange ended
  int calls;     // calls placed for both
};

class AfterReplies : public Handlers, public testing::WithParamInterface<AfterReply> {};

TEST_P(AfterReplies, Exchange) {
  const AfterReply &c = GetParam();
  line.start([&c](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuthMulti);
    l.send(kApproval);
    l.expect_byte(sim::ACK);
    c.rest(l);
    // The second transaction, on a new call where the first one ended.
    if (c.calls == 2) {
      l.send_byte(sim::ENQ);
      l.expect(kAuth);
      l.send(kApproval);
      l.expect_byte(sim::ACK);
      l.send_byte(sim::EOT);
    }
  });
  LogCapture log;
  px_result a = transact(auth(1));
  EXPECT_EQ(a != nullptr, c.first_answered) << log.dump();
  if (a) {
    EXPECT_EQ(a->rcode, 0);
    // Unlike a call that goes on, the first exchange ends with the call finished.
    EXPECT_EQ(s->state, PX_FSM_OFFLINEDONE);
  }
  // A negative ms leaves the virtual time unchecked.
  if (c.ms >= 0) {
    EXPECT_EQ(line.now_ms(), c.ms);
  }
  if (c.calls == 2) {
    px_result b = transact(auth(0));
    EXPECT_NE(b, nullptr);
    px_result_destroy(b);
  }
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(connects(), c.calls);
  // The first request went out once.
  EXPECT_EQ(line.written().find(kAuthMulti, line.written().find(kAuthMulti) + 1), std::string::npos);
  px_result_destroy(a);
}

INSTANTIATE_TEST_SUITE_P(
    Nova, AfterReplies,
    testing::Values(
        AfterReply{"EotCompletesAndTheNextDialsAgain", [](sim::Link &l) { l.send_byte(sim::EOT); }, true, 0, 2},
        AfterReply{"NoEnqIn3sHangsUpAndKeepsTheResult", [](sim::Link &l) { l.pause(3500); }, true, 3000, 2},
        AfterReply{"AReadErrorKeepsTheResultAndNeverSendsItAgain",
                   [](sim::Link &l) { l.inject_read_error(-17); }, true, 0, 2},
        AfterReply{"OneRepeatedReplyIsAckedAgainThenEotCompletes",
                   [](sim::Link &l) {
                     l.send(kApproval);
                     l.expect_byte(sim::ACK);
                     l.send_byte(sim::EOT);
                   },
                   true, 0, 2},
        AfterReply{"TwoRepeatedRepliesThenEotMeanTheHostNeverTookTheAck",
                   [](sim::Link &l) {
                     for (int i = 0; i < 2; ++i) {
                       l.send(kApproval);
                       l.expect_byte(sim::ACK);
                     }
                     l.send_byte(sim::EOT);
                     l.expect_hangup();
                   },
                   false, -1, 1}),
    [](const testing::TestParamInfo<AfterReply> &i) { return std::string(i.param.name); });

/* ---- batch records ----------------------------------------------------- */

px_xaction_rec sale(const char *invoice, int amount) {
  px_xaction_rec x = tola_test::card_xaction(invoice, "4111111111111111", amount, PX_CODE_SALE);
  snprintf(x.authcode, sizeof x.authcode, "%s", "123456");
  snprintf(x.datestamp, sizeof x.datestamp, "%s", "230412153045");
  return x;
}

// The record number is zero-padded to four digits (2 gives "0002"), the invoice is preceded by
// four spaces, and the amount is written twice.
std::string detail_body(const char *invoice, int amount, int record) {
  char rec[8];
  snprintf(rec, sizeof rec, "%04d", record);
  return "@E" + id("94") + F + R + "5" + "04121530" + "0" + "E" + "0" + " " + "@" + "4111111111111111=1230" + F + rec +
         F + "123456" + F + "    " + invoice + F + std::to_string(amount) + F + std::to_string(amount) + F + F;
}

// The host's reply to the trailer: thirteen separators come before the "GB" code that files the
// batch.
const std::string kBatchOk = "B" + F + "001" + std::string(13, '\x1c') + "GB" + "BATCH ACCEPTED";

class Batch : public Handlers {
 protected:
  void SetUp() override {
    Handlers::SetUp();
    b = px_batch_create(1);
    // px_batch_pending returns nonzero when it takes the item, so both sales are pending before
    // any test starts.
    for (px_xaction_rec *x : {&s1, &s2}) ASSERT_NE(px_batch_pending(b, x), 0);
  }
  void TearDown() override {
    px_batch_destroy(b);
    Handlers::TearDown();
  }
  px_xaction_rec s1 = sale("S1", 1000), s2 = sale("S2", 2500);
  px_batch b = nullptr;
};

TEST_F(Batch, HeaderDetailsAndTrailerOnOneCall) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    // The header is sent with ETB; 4 matches the header, two details and trailer, and 3500 is 1000
    // + 2500.
    l.expect(sim::frame("@E" + id("92") + F + F + "4" + F + "3500" + F + "0", sim::ETB));
    l.send_byte(sim::ACK);
    l.expect(sim::frame(detail_body("S1XXXXXX", 1000, 2), sim::ETB));
    l.send_byte(0x07);  // BEL acknowledges as well
    l.expect(sim::frame(detail_body("S2XXXXXX", 2500, 3), sim::ETB));
    l.send_byte(sim::NAK);  // sent again
    l.expect(sim::frame(detail_body("S2XXXXXX", 2500, 3), sim::ETB));
    l.send_byte(sim::ACK);
    const std::string trailer = l.read_frame();
    // The trailer must have six fields: the record count 4 and the total 3500, which appears
    // twice.
    const auto fields = sim::split(sim::unframe(trailer, "trailer"));
    if (fields.size() != 6 || fields[3] != "4" || fields[4] != "3500" || fields[5] != "3500")
      throw sim::Failure("trailer: " + sim::hex(trailer));
    l.send_frame(kBatchOk);
    l.expect_byte(sim::ACK);
    l.send_byte(sim::EOT);
    l.expect_hangup();
  });
  px_result r = px_bathan_nova_performbatch(s, b);
  EXPECT_EQ(line.finish(), "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  EXPECT_STREQ(r->rcodec, "GB");
  // Both details count as sent, and the items are numbered 1 and 2 in the order they went out.
  EXPECT_EQ(b->snum, 2);
  EXPECT_EQ(s1.inum, 1);
  EXPECT_EQ(s2.inum, 2);
  EXPECT_EQ(connects(), 1);
  px_result_destroy(r);
}

TEST_F(Batch, ARecordAnsweredWithAMessageIsDeclinedAndTheBatchGoesOn) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_frame();
    l.send_byte(sim::ACK);
    l.read_frame();
    // A text frame in place of an ACK answers this detail. The terminal ACKs it and, at the host's
    // next ENQ, goes on with the next record.
    l.send_frame("DUPLICATE ITEM");
    l.expect_byte(sim::ACK);
    l.send_byte(sim::ENQ);
    l.read_frame();
    l.send_byte(sim::ACK);
    l.read_frame();
    l.send_frame(kBatchOk);
    l.expect_byte(sim::ACK);
    l.send_byte(sim::EOT);
  });
  px_result r = px_bathan_nova_performbatch(s, b);
  EXPECT_EQ(line.finish(), "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  // The message becomes the declined detail's result text, while the other detail stays accepted.
  EXPECT_EQ(s1.result.rcode, 1);
  EXPECT_STREQ(s1.result.text, "DUPLICATE ITEM");
  EXPECT_EQ(s2.result.rcode, 0);
  px_result_destroy(r);
}

// Every way the call can end before the trailer's reply: no result, the
// line hung up, no record sent on a second call.
TEST_F(Batch, ACallLostAnywhereGivesNoResult) {
  const sim::Script cases[] = {
      [](sim::Link &l) {  // the header is refused in silence
        l.send_byte(sim::ENQ);
        l.read_frame();
        // The header gets no answer; the host waits 40 s, so the terminal's time-out ends the
        // call.
        l.expect_hangup(40000);
      },
      [](sim::Link &l) {  // EOT in place of a detail's acknowledgement
        l.send_byte(sim::ENQ);
        l.read_frame();
        l.send_byte(sim::ACK);
        l.read_frame();
        l.send_byte(sim::EOT);
      },
      [](sim::Link &l) {  // a message for a detail, then the host ends the call
        l.send_byte(sim::ENQ);
        l.read_frame();
        l.send_byte(sim::ACK);
        l.read_frame();
        l.send_frame("NO");
        l.expect_byte(sim::ACK);
        l.send_byte(sim::EOT);
      },
      [](sim::Link &l) {  // the line drops after the trailer
        l.send_byte(sim::ENQ);
        for (int i = 0; i < 3; ++i) {
          l.read_frame();
          l.send_byte(sim::ACK);
        }
        l.read_frame();
        l.drop();
      },
  };
  for (const auto &host : cases) {
    sim::MemLine ml;
    plug(ml);
    ml.start(host);
    // Each case must place exactly one call, with no second call sending any record again.
    const int before = connects();
    EXPECT_EQ(px_bathan_nova_performbatch(s, b), nullptr);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(connects() - before, 1);
    // The state returns to UNINITIALIZED, so the next pass dials anew.
    EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
    // Put the batch back as a new pass would find it.
    for (int i = 0; i < b->snum; ++i) b->sent[i] = nullptr;
    b->snum = 0;
    b->items[0] = &s1;
    b->items[1] = &s2;
    b->inum = b->pnum = 2;
  }
}

TEST_F(Batch, ARefusedHeaderIsTheBatchsAnswer) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_frame();
    // A text frame answering the header is the batch's refusal, and no detail is sent after it.
    l.send_frame("BATCH NOT OPEN");
    l.expect_byte(sim::ACK);
    l.send_byte(sim::EOT);
  });
  px_result r = px_bathan_nova_performbatch(s, b);
  EXPECT_EQ(line.finish(), "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 1);
  EXPECT_EQ(b->snum, 0);
  px_result_destroy(r);
}

TEST_F(Batch, AnEmptyBatchIsRefused) {
  // The empty batch fails before any exchange, so no line script is started.
  px_batch e = px_batch_create(1);
  LogCapture log;
  EXPECT_EQ(px_bathan_nova_performbatch(s, e), nullptr);
  EXPECT_TRUE(log.contains("Attempted to close empty batch!"));
  px_batch_destroy(e);
}

}  // namespace

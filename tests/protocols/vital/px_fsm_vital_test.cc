// VITAL state handlers driven by px_session_transact over an in-memory line
// with a virtual clock: the online exchange with its waits, resends and
// faults, and the wait for a batch record's acknowledgement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "px_bathan.h"
#include "px_batch.h"
#include "px_fsm_conn.h"
#include "px_session_server.h"
#include "tola_flow.h"
#include "tola_queue_fixture.h"
#include "vital/vital_settle.h"
#include "vital/vital_link.h"
#include "vital_session.h"
#include "wbz_env.h"
#include "wbz_util.h"

namespace {

using namespace std::string_literals;
using namespace vital_test;
using tola_test::ConfigDir;
using tola_test::Flow;
using tola_test::LogCapture;

/* ---- the set-up -------------------------------------------------------- */

TEST(VitalSetup, InstallsItsHandlersAndHooksOverTheConnection) {
  // The configuration must be written to its directory before px_sinit reads it. On failure
  // px_sinit returns null and leaves the reason in px_initerror.
  ConfigDir cfg("VITAL");
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  EXPECT_EQ(s->protocol, 6);
  // Start-up, dialling, hang-up and error are the shared serial handlers; the rest are the VITAL
  // ones. CONNECTED and ONLINEDONE share the ENQ wait, so a following online request waits for the
  // host's next ENQ. SENDOFFLINE and OFFLINEDONE share xmit, so after an acknowledged detail the
  // next record goes out without one.
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_vital_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_vital_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_vital_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDOFFLINE], &px_fsm_vital_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_OFFLINEDONE], &px_fsm_vital_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_vital_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVOFFLINE], &px_fsm_vital_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_vitalon_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKOFFLINE], &px_fsm_vitaloff_awaitrepl);
  // A cleared batch goes straight to hang-up, the same handler as fsm.hangup.
  EXPECT_EQ(s->fsm.f[PX_FSM_CLEAREDBATCH], &px_fsm_serial_hangup);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->fsm.hangup, &px_fsm_serial_hangup);
  // The batch hooks pair the common batch handler and batch selection with VITAL's own batch
  // set-up and run.
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_batch);
  EXPECT_EQ(s->upload.initbatch, &px_bathan_vital_initbatch);
  EXPECT_EQ(s->upload.performbatch, &px_bathan_vital_performbatch);
  EXPECT_EQ(s->upload.batchselect, &px_bathan_batch_batchselect);
  px_done(s);
}

/* ---- online ------------------------------------------------------------ */

px_xaction_rec auth() { return tola_test::card_xaction("INV1", "4111111111111111", 1234, PX_CODE_AUTH); }

class Online : public Session {
 protected:
  // The record is taken by value, so only this copy gets multi. With multi 1 the call stays up
  // after the reply, with no DLE EOT. With multi 0 the engine ends it with DLE EOT.
  px_result transact(int multi = 0, px_xaction_rec x = auth()) {
    x.multi = multi;
    return px_session_transact(s, &x);
  }
};

class OnlineFlows : public Online, public testing::WithParamInterface<Flow> {};

TEST_P(OnlineFlows, Exchange) {
  LogCapture log;
  // run_flow plays the host script against the engine and checks the Flow's expected values.
  tola_test::run_flow(GetParam(), line, s, [&] { return transact(); });
  // No card number may reach the log in any flow.
  expect_no_card_numbers(log);
}

// The frame for a request with multi 0. The first of two requests on one call is
// auth_request(true), as FollowingRequestsWaitForTheNextEnq shows.
const std::string kReq = auth_request();

// The host's side of a good ending: the reply, the engine's ACK, EOT, and
// the engine's DLE EOT.
void answer(sim::Link &l, const std::string &code = "00") {
  // The engine's DLE EOT comes only after the host's EOT here; without an EOT it comes after a
  // wait of about 2 s.
  l.send(reply(code));
  l.expect_byte(sim::ACK);
  l.send_byte(sim::EOT);
  l.expect(kDleEot);
}

INSTANTIATE_TEST_SUITE_P(
    Vital, OnlineFlows,
    testing::Values(
        Flow{"approval",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               answer(l);
             },
             kReq + kAck + kDleEot, 1, true, 0},
        Flow{"85 approves",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               answer(l, "85");
             },
             kReq + kAck + kDleEot, 1, true, 0},
        Flow{"05 declines",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               answer(l, "05");
             },
             kReq + kAck + kDleEot, 1, true, 1},
        Flow{"a NAK invites the request like ENQ",
             [](sim::Link &l) {
               // The noise before the NAK is skipped, and NAK invites the first request just as
               // ENQ does.
               l.send("xyz");
               l.send_byte(sim::NAK);
               l.expect(kReq);
               answer(l);
             },
             kReq + kAck + kDleEot, 1, true, 0},
        Flow{"ACKs and noise before the reply",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               // Stray ACKs and an unknown line are passed over while the engine waits for the
               // reply's STX.
               l.send(kAck + kAck + "?\r");
               answer(l);
             },
             kReq + kAck + kDleEot, 1, true, 0},
        Flow{"no EOT from the host: DLE EOT after 2 s",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               l.send(reply("00"));
               l.expect_byte(sim::ACK);
               // With no EOT, the engine ends the call on its own once its 2 s wait runs out. 2100
               // ms leaves room past that limit.
               l.expect(kDleEot, 2100);
             },
             kReq + kAck + kDleEot, 1, true, 0},
        Flow{"bad LRC answered with NAK, the resent reply taken",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               std::string bad = reply("00");
               // XOR with 0x5A changes the last byte, the LRC, so the check fails while the rest
               // of the frame stays intact.
               bad.back() ^= 0x5A;
               l.send(bad);
               l.expect_byte(sim::NAK);
               answer(l);
             },
             kReq + kNak + kAck + kDleEot, 1, true, 0},
        Flow{"NAK and ENQ from the host resend the request",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               l.send_byte(sim::NAK);
               l.expect(kReq);
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               answer(l);
             },
             kReq + kReq + kReq + kAck + kDleEot, 1, true, 0},
        Flow{"EOT instead of a reply: a second call with the same request",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               // An EOT in place of the reply ends call 0 without a DLE EOT from the engine. The
               // engine dials again and sends the same request, so two calls are counted.
               l.send_byte(sim::EOT);
               l.send_byte(sim::ENQ);  // the second call
               l.expect(kReq);
               answer(l);
             },
             kReq + kReq + kAck + kDleEot, 2, true, 0},
        Flow{"the third bad LRC: NAK, DLE EOT, a new call",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               // The engine NAKs each bad reply. After the third it gives up on this call with DLE
               // EOT and dials a second time.
               for (int i = 0; i < 3; ++i) {
                 std::string bad = reply("00");
                 bad.back() ^= 0x5A;
                 l.send(bad);
                 l.expect_byte(sim::NAK);
               }
               l.expect(kDleEot);
               l.send_byte(sim::ENQ);  // the second call
               l.expect(kReq);
               answer(l);
             },
             kReq + kNak + kNak + kNak + kDleEot + kReq + kAck + kDleEot, 2, true, 0},
        Flow{"silent host: no ENQ", [](sim::Link &) {}, kDleEot, 1, false, 0},
        Flow{"silent host: no reply",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
             },
             kReq + kDleEot, 1, false, 0},
        Flow{"host stops in the middle of the reply",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               l.send(reply("00").substr(0, 20));
             },
             kReq + kDleEot, 1, false, 0},
        Flow{"the LRC never comes",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               const std::string r = reply("00");
               // Every byte but the final LRC arrives, so the engine times out waiting for the LRC
               // and sends DLE EOT.
               l.send(r.substr(0, r.size() - 1));
             },
             kReq + kDleEot, 1, false, 0},
        Flow{"a reply without ETX within the buffer",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               // The frame starts with STX but has no ETX, and is longer than the engine will
               // take, so it ends the call without a result.
               l.send("\x02L" + std::string(1100, 'x'));
             },
             kReq + kDleEot, 1, false, 0},
        Flow{"the line drops mid-frame",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               l.send(reply("00").substr(0, 30));
               // With the line gone, the engine writes no DLE EOT, so kReq alone is written.
               l.drop();
             },
             kReq, 1, false, 0},
        Flow{"a read error while waiting for the reply",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kReq);
               // A read error of -17 while waiting for the reply ends the call with DLE EOT and no
               // result.
               l.inject_read_error(-17);
             },
             kReq + kDleEot, 1, false, 0},
        Flow{"the request is sent six times at most",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               // Each NAK brings one more send, up to six. After the sixth NAK the engine ends the
               // call with DLE EOT instead of a seventh send.
               for (int i = 0; i < 6; ++i) {
                 l.expect(kReq);
                 l.send_byte(sim::NAK);
               }
               l.expect(kDleEot);
             },
             kReq + kReq + kReq + kReq + kReq + kReq + kDleEot, 1, false, 0},
        Flow{"EOT on every call ends after three calls",
             [](sim::Link &l) {
               // Each call ends in EOT with no DLE EOT from the engine. After the third call it
               // stops dialling and returns no result.
               for (int i = 0; i < 3; ++i) {
                 l.send_byte(sim::ENQ);
                 l.expect(kReq);
                 l.send_byte(sim::EOT);
               }
             },
             kReq + kReq + kReq, 3, false, 0},
        Flow{"a host that chatters without ENQ", [](sim::Link &l) { l.send(std::string(5000, 'z')); }, kDleEot, 1,
             false, 0}),
    tola_test::flow_name);

TEST_F(Online, WaitsAreTimedOnTheVirtualClock) {
  struct Case {
    const char *what;
    sim::Script host;
    long long ms;
  };
  // Each ms is the total on the virtual clock before the engine gives up. The ACKs case is 17600 +
  // 1000 + 17500 = 36100: the first 17.5 s wait has timed out at 17.5 s, and the wait that runs
  // from the second ACK, at 18600, is the second and last one.
  const Case cases[] = {
      {"15 s for the ENQ", [](sim::Link &) {}, 15000},
      {"two waits of 17.5 s for the reply",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
       },
       35000},
      // ACKs do not start the count of time-outs again: after the first
      // time-out, the next ends the wait however many ACKs came between.
      {"ACKs after a time-out",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
         l.pause(17600);
         l.send_byte(sim::ACK);
         l.pause(1000);
         l.send_byte(sim::ACK);
       },
       17600 + 1000 + 17500},
      {"17.5 s for each byte of the reply",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
         l.send(reply("00").substr(0, 10));
       },
       17500},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::MemLine ml;
    ml.plug(s);
    // Each case gets its own MemLine, starting at 0 ms, and the state goes back to UNINITIALIZED
    // so that the engine dials afresh on it. now_ms is then exactly the time spent waiting.
    s->state = PX_FSM_UNINITIALIZED;
    ml.start(c.host);
    EXPECT_EQ(transact(), nullptr);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(ml.now_ms(), c.ms);
  }
}

TEST_F(Online, SlowBytesWithinTheirWaitKeepTheExchangeGoing) {
  line.start([](sim::Link &l) {
    // The ENQ comes at 14 s, inside the 15 s wait. The ACK comes 17 s after the request, inside
    // the first 17.5 s wait. The 34 s to the first reply byte spend one time-out and end inside
    // the second wait. Each later byte comes 17 s after the one before, under the 17.5 s limit per
    // byte.
    l.pause(14000);
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    l.pause(17000);
    l.send_byte(sim::ACK);
    l.pause(17000);
    for (char c : reply("00")) {
      l.pause(17000);
      l.send(std::string(1, c));
    }
    l.expect_byte(sim::ACK);
  });
  px_result r = transact();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
}

TEST_F(Online, FollowingRequestsWaitForTheNextEnq) {
  const std::string second = auth_request();
  line.start([&](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(auth_request(true));
    l.send(reply("00"));
    l.expect_byte(sim::ACK);
    l.expect_silence(1000);  // no DLE EOT: the call goes on
    l.send_byte(sim::ENQ);
    l.expect(second);
    answer(l, "05");
  });
  // With multi 1 the engine ACKs the reply but keeps the call and stops in ONLINEDONE. The second
  // transact then waits for the host's next ENQ on the same call, so only one connect is counted.
  px_result r1 = transact(1);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 0);
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  px_result r2 = transact(0);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->rcode, 1);
  px_result_destroy(r1);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.connects(), 1);
}

TEST_F(Online, LogsNameWhatWentWrong) {
  // The four prefixes name the handler, and the read, that failed at each point: the ENQ wait, the
  // reply wait, the reply body, and its LRC.
  expect_read_errors(auth(), kReq, reply("00"),
                     {"NonFatal error: vital_awaitenq:read: ", "NonFatal error: vital_awaitrepl:read: ",
                      "NonFatal error: vital_recv:read: ", "NonFatal error: vital_recv:read(lrc): "});
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    // The unexpected CR is named in the warning, yet the exchange still completes with the good
    // reply that follows.
    l.send("A\r");
    answer(l);
  });
  LogCapture log;
  px_result_destroy(transact());
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("Warning: vital_awaitrepl: expected ACK, STX or NAK, got 0x0D [<CR>]")) << log.dump();
}

TEST_F(Online, AShortWriteIsNeverSent) {
  sim::MemLine &ml = line;
  line.start([&ml](sim::Link &l) {
    // Only the first 10 bytes of the request get out. The engine must neither send the rest within
    // 60 s nor dial again, and it returns no result.
    ml.fail_writes(10);  // 10 bytes of the request go out
    l.send_byte(sim::ENQ);
    l.expect(kReq.substr(0, 10));
    l.expect_silence(60000);
  });
  LogCapture log;
  EXPECT_EQ(transact(), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: vital_xmit:write: ")) << log.dump();
  EXPECT_EQ(line.connects(), 1);
}

TEST_F(Online, FailedAckWritesAreRetriedAndTheReplyKept) {
  sim::MemLine &ml = line;
  line.start([&ml](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    // The first two writes of the ACK fail with -17. The engine retries, the host still gets its
    // ACK, and the reply already read is returned with rcode 0.
    ml.fail_writes(-17, 2);  // the first two writes of the ACK fail
    answer(l);
  });
  px_result r = transact();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
}

TEST_F(Online, ATransactionThatCannotBeEncodedSendsNothing) {
  px_xaction_rec x = auth();
  // A control byte in the card number leaves the request unencodable. After the ENQ the engine
  // writes only DLE EOT, and nothing of the request.
  x.acc.card.num[3] = '\x03';
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kDleEot);
  });
  EXPECT_EQ(transact(0, x), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(sim::hex(line.written()), sim::hex(kDleEot));
}

TEST_F(Online, NoTransactionIsAnError) {
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  LogCapture log;
  // A null transaction gives a null result and a logged error, not a send.
  EXPECT_EQ(px_session_transact(s, nullptr), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: Tried to send null transaction!")) << log.dump();
}

/* ---- a batch record's acknowledgement ---------------------------------- */

// Sends one batch record on a call already up (as after the header), the
// transaction numbered as detail `inum`.
class Acks : public Session {
 protected:
  // multi 1 keeps the call up after the record. inum decides which acknowledgement the detail
  // expects: ACK for odd numbers and BEL for even ones, as the cases below show.
  px_result send_detail(int inum) {
    px_xaction_rec x = tola_test::card_xaction("INV1", "4111111111111111", 1234, PX_CODE_SALE);
    x.inum = inum;
    x.multi = 1;
    // Authorized, as a detail is: its date and time are the answer's, so
    // that a record sent again is the same bytes whatever the clock says.
    x.time.auth = 1765000000;
    wbz::copy(x.result.datestamp, "251203101112");
    return px_session_transact(s, &x);
  }
  // The trailer closes batch 1 with one item of 1234 as its sale total. Unlike a detail, it is
  // accepted only by a batch reply frame.
  px_result send_trailer() {
    px_xaction_rec x{};
    px_xaction_close_init(&x);
    x.data.close.bnum = 1;
    x.data.close.inum = 1;
    x.data.close.amountsale = 1234;
    x.amount = 1234;
    return px_session_transact(s, &x);
  }
};

TEST_F(Acks, DetailsAlternateAckAndBel) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_frame();
    l.send(kAck);
    l.read_frame();
    l.send(kBel);
    l.read_frame();
    l.send(kAck);
  });
  // The host sends ENQ once. The three details then follow each other on the same call,
  // acknowledged ACK, BEL, ACK by their inum.
  for (int inum = 1; inum <= 3; ++inum) {
    px_result r = send_detail(inum);
    ASSERT_NE(r, nullptr) << inum;
    EXPECT_EQ(r->rcode, 0);
    EXPECT_EQ(s->state, PX_FSM_OFFLINEDONE);
    px_result_destroy(r);
  }
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.connects(), 1);
}

struct AckFlow {
  const char *name;
  int inum;  // of the detail
  sim::Script host;
  bool answered;
  long long ms;  // on the virtual clock
  // The expected number of hang-ups on the line.
  int hangups;
};
// gtest prints a failing parameter by its name through this overload.
void PrintTo(const AckFlow &f, std::ostream *os) { *os << f.name; }

class AckFlows : public Acks, public testing::WithParamInterface<AckFlow> {};

TEST_P(AckFlows, Wait) {
  const AckFlow &f = GetParam();
  line.start(f.host);
  px_result r = send_detail(f.inum);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.line_failures(), "");
  EXPECT_EQ(r != nullptr, f.answered);
  if (r) {
    EXPECT_EQ(r->rcode, 0);
  }
  px_result_destroy(r);
  EXPECT_EQ(line.now_ms(), f.ms);
  EXPECT_EQ(line.connects(), 1);  // a batch record never goes on a new call
  EXPECT_EQ(line.hangups(), f.hangups);
}

INSTANTIATE_TEST_SUITE_P(
    Vital, AckFlows,
    testing::Values(
        AckFlow{"silence: ENQ after 16 s, then 4 s", 1,
                [](sim::Link &l) {
                  // With no acknowledgement, the engine sends ENQ at 16 s, waits 4 s more, then
                  // sends DLE EOT, for 20000 ms in all.
                  l.send_byte(sim::ENQ);
                  l.read_frame();
                  l.expect_byte(sim::ENQ, 16100);
                  l.expect(kDleEot, 4100);
                },
                false, 20000, 2},
        AckFlow{"the acknowledgement after our ENQ", 1,
                [](sim::Link &l) {
                  l.send_byte(sim::ENQ);
                  l.read_frame();
                  // The ACK at 3 s after the engine's ENQ is accepted: 16000 + 3000 = 19000.
                  l.expect_byte(sim::ENQ, 16100);
                  l.pause(3000);
                  l.send(kAck);
                },
                true, 19000, 0},
        AckFlow{"two DC2s give 3 s each", 1,
                [](sim::Link &l) {
                  l.send_byte(sim::ENQ);
                  l.read_frame();
                  // The DC2s come before the time-out and do not move the ENQ at 16 s. Each adds 3
                  // s to the wait after it, so that wait becomes 4 + 3 + 3 = 10 s: 26000 ms in
                  // all.
                  l.send("\x12\x12");
                  l.expect_byte(sim::ENQ, 16100);
                  l.expect(kDleEot, 10100);
                },
                false, 16000 + 4000 + 3000 + 3000, 2},
        AckFlow{"the wrong acknowledgement before a time-out ends the call", 1,
                [](sim::Link &l) {
                  l.send_byte(sim::ENQ);
                  l.read_frame();
                  // BEL is the wrong acknowledgement for odd detail 1. Before any time-out it ends
                  // the call at once, at 0 ms.
                  l.send(kBel);
                  l.expect(kDleEot);
                },
                false, 0, 2},
        AckFlow{"the wrong acknowledgement after a time-out: the record again", 1,
                [](sim::Link &l) {
                  l.send_byte(sim::ENQ);
                  const std::string f = l.read_frame();
                  l.expect_byte(sim::ENQ, 16100);
                  // After the ENQ sent on the time-out, the same wrong acknowledgement instead
                  // brings the same record again, which the host then ACKs.
                  l.send(kBel);
                  l.expect(f);
                  l.send(kAck);
                },
                true, 16000, 0},
        AckFlow{"even details expect BEL", 2,
                [](sim::Link &l) {
                  l.send_byte(sim::ENQ);
                  l.read_frame();
                  l.send(kBel);
                },
                true, 0, 0},
        AckFlow{"NAK: the same record again", 1,
                [](sim::Link &l) {
                  l.send_byte(sim::ENQ);
                  const std::string f = l.read_frame();
                  // NAK and ENQ each bring the same bytes again.
                  l.send(kNak);
                  l.expect(f);
                  l.send(kEnq);
                  l.expect(f);
                  l.send(kAck);
                },
                true, 0, 0},
        AckFlow{"EOT ends the call and the batch", 1,
                [](sim::Link &l) {
                  l.send_byte(sim::ENQ);
                  l.read_frame();
                  // An EOT ends the wait with no result and no DLE EOT written.
                  l.send_byte(sim::EOT);
                  l.expect_silence(60000);
                },
                false, 0, 2},
        AckFlow{"a read error ends the wait", 1,
                [](sim::Link &l) {
                  l.send_byte(sim::ENQ);
                  l.read_frame();
                  l.inject_read_error(-17);
                  l.expect(kDleEot);
                },
                false, 0, 2}),
    [](const testing::TestParamInfo<AckFlow> &i) { return tola_test::param_name(i.param.name); });

// A detail without the answer's date and time is stamped with the clock's;
// asked for again after the clock passed a second, it goes out as it went
// the first time.
const sim::MemLine *g_wall_line = nullptr;
constexpr time_t kSentAt = 1765015919;  // 2025-12-06 10:11:59 UTC
// The wall clock moves with the virtual clock in whole seconds. The 1.5 s pause below therefore
// moves it to the next second, so a record stamped again would differ from the golden one.
time_t line_wall() { return kSentAt + g_wall_line->now_ms() / 1000; }

TEST_F(Acks, ARecordAskedForAgainIsTheSameBytes) {
  // TZ is set to UTC so that the time in the record does not depend on the machine. The old value
  // is put back at the end.
  const char *tz = getenv("TZ");
  const std::string old_tz = tz ? tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  g_wall_line = &line;
  // The copy of the environment differs only in its wall clock. wbz_env_install returns the
  // previous environment, which is restored afterwards.
  wbz_env env = *wbz_env_get();
  env.wall = line_wall;
  const wbz_env *before = wbz_env_install(&env);

  const std::string golden = sim::frame("K1.ZD" "@@@D" "56" "N" "@" "4111111111111111      " "Y" " " "E" "0003"
                                        "  " "      " "1206" "101159" "0" "000000000000000" "    " " 000"
                                        "000000001234" "000000000000" "000000000000" "1" +
                                            std::string(25, ' '),
                                        sim::ETB);
  // The resend after the NAK must be byte for byte the golden frame, although the clock has passed
  // a second by then.
  line.start([golden](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(golden);
    l.pause(1500);
    l.send(kNak);
    l.expect(golden);
    l.send(kAck);
  });
  // Unlike send_detail, this detail has no answer datestamp, so the engine stamps it from the wall
  // clock.
  px_xaction_rec x = tola_test::card_xaction("INV1", "4111111111111111", 1234, PX_CODE_SALE);
  x.inum = 1;
  x.multi = 1;
  px_result r = px_session_transact(s, &x);
  EXPECT_EQ(line.finish(), "");
  EXPECT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_GE(line.now_ms(), 1500);

  wbz_env_install(before);
  g_wall_line = nullptr;
  if (tz)
    setenv("TZ", old_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(Acks, TheTrailerIsAcceptedOnlyByTheBatchReply) {
  // ACK (and BEL) after the trailer are read past; silence then ends the call.
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_frame();
    l.send(kAck + kBel);
    l.expect_byte(sim::ENQ, 16100);
    l.expect(kDleEot, 4100);
  });
  EXPECT_EQ(send_trailer(), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.now_ms(), 20000);

  // A fresh line, with the state reset, so the trailer goes on a new call.
  sim::MemLine ml;
  ml.plug(s);
  s->state = PX_FSM_UNINITIALIZED;
  ml.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_frame();
    l.send(kAck);
    // Only the batch reply frame accepts the trailer. The engine ACKs it, and after the host's EOT
    // it ends with DLE EOT. rcodec takes the reply's "GB".
    l.send_frame(sim::vital::batch_reply_body("GB", "001", "ACCEPTED"));
    l.expect_byte(sim::ACK);
    l.send_byte(sim::EOT);
    l.expect(kDleEot);
  });
  px_result r = send_trailer();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  EXPECT_STREQ(r->rcodec, "GB");
  px_result_destroy(r);
  EXPECT_EQ(ml.finish(), "");
}

TEST_F(Acks, ABatchReplyWithABadLrcIsAskedForAgain) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_frame();
    // A batch reply with a bad LRC is NAKed, and the good copy that follows is taken.
    l.send_bad_frame(sim::vital::batch_reply_body("GB", "001", "ACCEPTED"));
    l.expect_byte(sim::NAK);
    l.send_frame(sim::vital::batch_reply_body("GB", "001", "ACCEPTED"));
    l.expect_byte(sim::ACK);
    l.send_byte(sim::EOT);
    l.expect(kDleEot);
  });
  px_result r = send_trailer();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
}

}  // namespace

// South Platform state handlers driven by px_session_transact over an
// in-memory line with a virtual clock: the exchange with its waits, resends
// and faults, acknowledgement and its pause, several requests on one call,
// and the item counter kept by the connect and hang-up overrides.
#include <gtest/gtest.h>

#include <string>

#include "px_bathan.h"
#include "px_dll.h"
#include "px_fsm_conn.h"
#include "px_session_server.h"
#include "southp/southp_settle.h"
#include "southp_session.h"
#include "tola_flow.h"

namespace {

using namespace std::string_literals;
using namespace southp_test;
using tola_test::ConfigDir;
using tola_test::Flow;
using tola_test::LogCapture;

/* ---- the set-up -------------------------------------------------------- */

TEST(SouthpSetup, InstallsItsHandlersAndParksTheConnections) {
  // The configuration directory holds only a phone number; px_sinit reads it, and a null session
  // means setup failed, with px_initerror holding the reason streamed by the assertion.
  ConfigDir cfg("SouthP");
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  EXPECT_EQ(s->protocol, 15);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  // The connect and hang-up overrides occupy the session's own slots, while the connection's
  // handlers are parked in dll.connectslot and dll.hangupslot, where the overrides can reach them.
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_southp_connectoverride);
  EXPECT_EQ(s->dll.connectslot, &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.hangup, &px_fsm_southp_hangupoverride);
  EXPECT_EQ(s->dll.hangupslot, &px_fsm_serial_hangup);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_southp_awaitenq);
  // SENDONLINE and ONLINEDONE share xmit, so a transact started from ONLINEDONE sends its request
  // at once without awaiting another ENQ, as the multi-request test shows.
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_southp_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_southp_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_southp_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_southp_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_batch);
  EXPECT_EQ(s->upload.initbatch, &px_bathan_southp_initbatch);
  EXPECT_EQ(s->upload.preparebatch, &px_bathan_southp_preparebatch);
  EXPECT_EQ(s->upload.performbatch, &px_bathan_southp_performbatch);
  EXPECT_EQ(s->upload.batchselect, &px_bathan_batch_batchselect);
  // transvalid 0 means the item counter has not been loaded yet; the connect override loads it on
  // its first call.
  EXPECT_EQ(s->dll.counters.transvalid, 0);
  // Set up again, it parks the connection's handlers, never its own.
  px_fsm_southp_setup(s);
  // If a second setup parked the overrides here, the connect override, which calls
  // dll.connectslot, would end up calling itself.
  EXPECT_EQ(s->dll.connectslot, &px_fsm_dial_connect);
  EXPECT_EQ(s->dll.hangupslot, &px_fsm_serial_hangup);
  px_done(s);
}

/* ---- one exchange ------------------------------------------------------ */

class Online : public Session {
 protected:
  // The transaction is taken by value, so each call edits its own copy; multi 0 ends the exchange
  // with an ACK and a pause, while a nonzero multi leaves the call open for the next request.
  px_result transact(int multi = 0, px_xaction_rec x = reversal()) {
    x.multi = multi;
    return px_session_transact(s, &x);
  }
};

// Each parameter pairs one scripted host with one transact call on the fixture's line.
class OnlineFlows : public Online, public testing::WithParamInterface<Flow> {};

TEST_P(OnlineFlows, Exchange) {
  LogCapture log;
  // run_flow starts the host script on the line, makes the call, and checks the outcome against
  // the Flow's remaining fields.
  tola_test::run_flow(GetParam(), line, s, [&] { return transact(); });
  // Whatever path the flow takes, no card number may appear in any logged line.
  expect_no_card_numbers(log);
}

// Every flow expects exactly these request bytes after the ENQ, because each one transacts the
// fixture's default reversal.
const std::string kReq = kReversal;

// The host's side of a good ending: the reply and the engine's ACK.
void answer(sim::Link &l, const std::string &code = "0AA") {
  // The flows show the mapping to rcode: "0AA" gives rcode 0 and "N05" gives rcode 1.
  l.send(reply(code));
  // The ACK comes only after the engine has read, checked and decoded the whole reply.
  l.expect_byte(sim::ACK);
}

std::string bad_lrc(std::string frame) {
  // Any nonzero XOR changes the byte, so the last byte, which is the LRC, can never match its
  // correct value.
  frame.back() ^= 0x5A;
  return frame;
}

// Each Flow gives a name, the host script, the bytes the engine must have written in order, a 1
// that every flow passes, whether a result comes back, and the expected rcode.
INSTANTIATE_TEST_SUITE_P(Southp, OnlineFlows,
                         testing::Values(Flow{"approval",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                answer(l);
                                              },
                                              kReq + kAck, 1, true, 0},
                                         Flow{"decline",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                answer(l, "N05");
                                              },
                                              kReq + kAck, 1, true, 1},
                                         Flow{"bytes before the ENQ are skipped",
                                              [](sim::Link &l) {
                                                // awaitenq discards everything before the ENQ,
                                                // including a byte that equals ACK, so the written
                                                // bytes are the same as in a plain approval.
                                                l.send("\r\nCONNECT\r\n"s + kAck);
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                answer(l);
                                              },
                                              kReq + kAck, 1, true, 0},
                                         Flow{"noise before the reply is read past",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                // awaitrepl skips the stray bytes, among them an
                                                // ACK, until the reply's first byte arrives.
                                                l.send("xy"s + kAck);
                                                answer(l);
                                              },
                                              kReq + kAck, 1, true, 0},
                                         Flow{"a NAK: the same request again",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                // A NAK after the request makes the engine send the
                                                // whole request again, so kReq appears twice in the
                                                // written bytes.
                                                l.send_byte(sim::NAK);
                                                l.expect(kReq);
                                                answer(l);
                                              },
                                              kReq + kReq + kAck, 1, true, 0},
                                         Flow{"a bad LRC is answered with NAK and the reply sent again taken",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                // A reply with a bad LRC is answered with NAK and
                                                // the engine waits for it again; two bad replies
                                                // give two NAKs before the ACK.
                                                l.send(bad_lrc(reply("0AA")));
                                                l.expect_byte(sim::NAK);
                                                l.send(bad_lrc(reply("0AA")));
                                                l.expect_byte(sim::NAK);
                                                answer(l);
                                              },
                                              kReq + kNak + kNak + kAck, 1, true, 0},
                                         Flow{"EOT in place of the ENQ", [](sim::Link &l) { l.send_byte(sim::EOT); },
                                              "", 1, false, 0},
                                         Flow{"EOT in place of the reply",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                // An EOT in place of the reply ends the exchange
                                                // with only the request written: no NAK and no ACK.
                                                l.send_byte(sim::EOT);
                                              },
                                              kReq, 1, false, 0},
                                         Flow{"silent host: no ENQ", [](sim::Link &) {}, "", 1, false, 0},
                                         Flow{"silent host: no reply",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                              },
                                              kReq, 1, false, 0},
                                         Flow{"the host stops in the middle of its reply",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                // The reply stops after 20 bytes, so the wait
                                                // between bytes runs out inside recv.
                                                l.send(reply("0AA").substr(0, 20));
                                              },
                                              kReq, 1, false, 0},
                                         Flow{"the LRC never comes",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                const std::string r = reply("0AA");
                                                // Every byte but the last arrives, so the LRC wait
                                                // runs out.
                                                l.send(r.substr(0, r.size() - 1));
                                              },
                                              kReq, 1, false, 0},
                                         Flow{"a reply without ETX within the buffer",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                // An STX followed by 5000 bytes with no ETX ends the
                                                // exchange without a NAK, so only the request is
                                                // written.
                                                l.send("\x02" + std::string(5000, 'x'));
                                              },
                                              kReq, 1, false, 0},
                                         Flow{"the line drops mid-reply",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                l.send(reply("0AA").substr(0, 30));
                                                // The line drops after 30 bytes of the reply, so the
                                                // exchange fails with only the request written.
                                                l.drop();
                                              },
                                              kReq, 1, false, 0},
                                         Flow{"a read error while waiting for the reply",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                // A negative result from a read while awaiting the
                                                // reply ends the call with no result.
                                                l.inject_read_error(-17);
                                              },
                                              kReq, 1, false, 0},
                                         Flow{"a read error inside the reply ends the exchange",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                const std::string r = reply("0AA");
                                                l.send(r.substr(0, 10));
                                                // After the read error the exchange is already over,
                                                // so the rest of the reply sent afterwards is never
                                                // taken.
                                                l.inject_read_error(-17);
                                                l.send(r.substr(10));
                                              },
                                              kReq, 1, false, 0},
                                         Flow{"a reply whose fields are not in place is not acknowledged",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                // The bytes arrive framed but their fields fail to
                                                // decode, so the engine sends neither ACK nor NAK,
                                                // as with the undecodable reply in the logging test.
                                                l.send(sim::frame("NB.12345" + F + "420AA" + F + "41123456"));
                                              },
                                              kReq, 1, false, 0},
                                         Flow{"the request is sent six times at most",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                // The request goes out once and is resent five
                                                // times; after the sixth NAK the engine writes
                                                // nothing for 60 s of virtual time.
                                                for (int i = 0; i < 6; ++i) {
                                                  l.expect(kReq);
                                                  l.send_byte(sim::NAK);
                                                }
                                                l.expect_silence(60000);
                                              },
                                              kReq + kReq + kReq + kReq + kReq + kReq, 1, false, 0},
                                         Flow{"a reply is asked for again five times at most",
                                              [](sim::Link &l) {
                                                l.send_byte(sim::ENQ);
                                                l.expect(kReq);
                                                // Each of the first five bad replies gets a NAK; the
                                                // sixth gets none, so the written bytes hold five
                                                // kNak.
                                                for (int i = 0; i < 5; ++i) {
                                                  l.send(bad_lrc(reply("0AA")));
                                                  l.expect_byte(sim::NAK);
                                                }
                                                l.send(bad_lrc(reply("0AA")));
                                                l.expect_silence(60000);
                                              },
                                              kReq + kNak + kNak + kNak + kNak + kNak, 1, false, 0},
                                         Flow{"a host that chatters without ENQ",
                                              [](sim::Link &l) { l.send(std::string(5000, 'z')); }, "", 1, false, 0}),
                         tola_test::flow_name);

TEST_F(Online, WaitsAreTimedOnTheVirtualClock) {
  // Each case gives a host script and the virtual milliseconds the failed call must have used.
  struct Case {
    const char *what;
    sim::Script host;
    long long ms;
  };
  const Case cases[] = {
      {"30 s for the ENQ", [](sim::Link &) {}, 30000},
      {"30 s for the reply",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
       },
       30000},
      {"30 s for each byte of the reply",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
         // Each 29 s pause is under the 30 s limit, so the timer restarts after every byte; the
         // total is 29000 + 29000 + 30000 = 88000 ms.
         l.pause(29000);
         l.send(reply("0AA").substr(0, 10));
         l.pause(29000);
         l.send(reply("0AA").substr(10, 1));
       },
       29000 + 29000 + 30000},
      {"30 s for the LRC",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
         const std::string r = reply("0AA");
         l.send(r.substr(0, r.size() - 1));
       },
       30000},
      {"a request that cannot be encoded waits for nothing", [](sim::Link &l) { l.send_byte(sim::ENQ); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh line for each case starts its clock at zero; plug attaches the fixture's session to
    // it.
    sim::MemLine ml;
    plug(ml);
    ml.start(c.host);
    px_xaction_rec x = reversal();
    // Clearing the first character of edate makes the request fail to encode, so after the ENQ
    // nothing is sent and no time passes.
    if (c.ms == 0) x.acc.card.edate[0] = '\0';
    EXPECT_EQ(transact(0, x), nullptr);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(ml.now_ms(), c.ms);
  }
}

TEST_F(Online, TheAckIsFollowedByHalfASecond) {
  // A plain approval checks only the 500 ms pause after the ACK, and that no other wait consumed
  // virtual time.
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    answer(l);
  });
  px_result r = transact();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  EXPECT_EQ(line.now_ms(), 500);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
}

TEST_F(Online, WithMoreToComeTheNextRequestIsTheAnswer) {
  // No ACK and no pause after the first reply: the second request follows
  // at once in state 7; the last reply is acknowledged.
  px_xaction_rec second = reversal("INV2");
  // The second request's bytes are the same as the first's, so the host cannot tell the two
  // requests apart by their bytes.
  const std::string kSecond = kReq;  // the invoice is not sent
  line.start([&](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    l.send(reply("0AA"));
    l.expect(kSecond);
    l.send(reply("N05"));
    l.expect_byte(sim::ACK);
  });
  // With multi 1 the first reply is read but neither acknowledged nor followed by a pause, so the
  // clock stays at 0.
  px_result r1 = transact(1);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 0);
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  EXPECT_EQ(line.now_ms(), 0);
  // The session is in ONLINEDONE, so xmit sends the second request directly and the host sends no
  // second ENQ.
  px_result r2 = transact(0, second);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->rcode, 1);
  px_result_destroy(r1);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(sim::hex(line.written()), sim::hex(kReq + kSecond + kAck));
  // Both requests travel on one call, and the line stays up after the last reply.
  EXPECT_EQ(line.connects(), 1);
  EXPECT_EQ(line.hangups(), 0);
  // The 500 ms counted here is the single pause that follows the final ACK.
  EXPECT_EQ(line.now_ms(), 500);
}

TEST_F(Online, AnAuthorizationCarriesTheTimeItIsSent) {
  // The 1234 passed here must come back as field 14 of the parsed request.
  px_xaction_rec x = tola_test::card_xaction("INV1", "4111111111111111", 1234, PX_CODE_AUTH);
  std::string got;
  line.start([&](sim::Link &l) {
    l.send_byte(sim::ENQ);
    // The request is read whole and parsed below, not compared against fixed bytes as the reversal
    // tests do.
    got = l.read_frame();
    answer(l);
  });
  px_result r = transact(0, x);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  // The approval code comes from the reply built by answer's default "0AA".
  EXPECT_STREQ(r->authcode, "123456");
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  const sim::southp::Message m = sim::southp::parse(got, kMerchant);
  EXPECT_EQ(m.kind, sim::southp::Message::auth);
  // numbers lists the field numbers present in the request, in order.
  EXPECT_EQ(sim::southp::numbers(m.fields), "02 08 09 14 16 17 18");
  EXPECT_EQ(m.get("14"), "1234");
}

TEST_F(Online, ABatchOpenIsAcknowledgedOnlyWhenAccepted) {
  // Sent with `multi` set, as settlement sends it.
  struct Case {
    const char *code;
    bool acked;
  } cases[] = {{"0ZC", true}, {"0ZX", false}, {"0ZE", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    sim::MemLine ml;
    plug(ml);
    // The batch holds one pending item, so the open request has something to carry.
    px_batch b = px_batch_create(1);
    px_xaction_rec item = tola_test::card_xaction("INV1");
    px_batch_pending(b, &item);
    px_xaction_rec open{};
    px_xaction_open_init(&open);
    px_xaction_open_setbatch(&open, b);
    // Unlike the reversal sent with multi set, an accepted batch open still gets its ACK and the
    // 500 ms pause.
    open.multi = 1;
    const std::string code = c.code;
    std::string request;
    ml.start([code, &request](sim::Link &l) {
      l.send_byte(sim::ENQ);
      request = l.read_frame();
      sim::southp::Reply r;
      r.code = code;
      l.send_frame(sim::southp::reply_body(r, kMerchant));
    });
    px_result r = px_session_transact(s, &open);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ml.finish(), "");
    // The request's LRC may itself be 06: only a byte after it is an ACK.
    const std::string w = ml.written();
    ASSERT_FALSE(request.empty());
    // The written bytes are compared in full instead of searched for 0x06, since the request
    // itself may end in that byte.
    EXPECT_EQ(w, c.acked ? request + "\x06" : request) << sim::hex(w);
    EXPECT_EQ(ml.now_ms(), c.acked ? 500 : 0);
    // Accepted or not, the session ends in ONLINEDONE, ready for the next request.
    EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
    px_result_destroy(r);
    px_batch_destroy(b);
  }
}

TEST_F(Online, LogsNameWhatWentWrong) {
  // The helper checks the log line for each read site: awaitenq, awaitrepl, the reply body in
  // recv, and the LRC read.
  expect_read_errors(reversal(), kReq, reply("0AA"),
                     {"NonFatal error: southp:awaitenq read error ", "NonFatal error: southp:awaitrepl read error ",
                      "NonFatal error: southp:recv read error ", "NonFatal error: southp:recv read(lrc) error "});
  struct Case {
    const char *what;
    sim::Script host;
    const char *line;
  };
  const Case cases[] = {
      {"an unexpected byte awaiting the reply",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
         // A lone CR before the reply is logged as a warning showing both its hex value and its
         // name, and the exchange then goes on to a normal approval.
         l.send("\r");
         answer(l);
       },
       "Warning: southp_awaitrepl: expected STX or NAK, got 0x0D [<CR>]"},
      {"silence after the STX",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
         l.send(reply("0AA").substr(0, 5));
       },
       "NonFatal error: southp_recv read timeout after STX"},
      {"silence before the LRC",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
         const std::string r = reply("0AA");
         l.send(r.substr(0, r.size() - 1));
       },
       "NonFatal error: southp_recv timeout reading LRC"},
      {"a reply that cannot be decoded",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq);
         l.send(sim::frame("NB.1"));
       },
       "NonFatal error: southp_recv: fatal problem in packet decode."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::MemLine ml;
    plug(ml);
    ml.start(c.host);
    LogCapture log;
    // Each case checks only the logged line, so the result is dropped whatever it is.
    px_result_destroy(transact());
    EXPECT_EQ(ml.finish(), "");
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
}

TEST_F(Online, AFailedOrShortWriteIsNeverSent) {
  struct Case {
    int code;
    const char *log;
  } cases[] = {{10, "NonFatal error: southp:xmit very strange write error"},
               {-17, "NonFatal error: southp:xmit write error"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.log);
    sim::MemLine ml;
    plug(ml);
    const int code = c.code;
    ml.start([&ml, code](sim::Link &l) {
      // Write failures are armed inside the script before the ENQ, so the very first write, the
      // request, is the one affected.
      ml.fail_writes(code);
      l.send_byte(sim::ENQ);
      // After a short write the host sees only the first code bytes and then nothing more.
      if (code > 0) l.expect(kReq.substr(0, static_cast<size_t>(code)));
      l.expect_silence(60000);
    });
    LogCapture log;
    EXPECT_EQ(transact(), nullptr);
    EXPECT_EQ(ml.now_ms(), 0);  // hung up at once, no reply awaited
    EXPECT_EQ(ml.finish(), "");
    EXPECT_TRUE(log.contains(c.log)) << log.dump();
    EXPECT_EQ(ml.connects(), 1);
    // The call connected once and hung up at least once after the failed write.
    EXPECT_GE(ml.hangups(), 1);
  }
}

TEST_F(Online, AFailedNakEndsTheExchange) {
  sim::MemLine &ml = line;
  line.start([&ml](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    // Five failing writes exceed the retries an ACK write gets in the next test; the NAK write
    // fails and ends the exchange with no result.
    ml.fail_writes(-17, 5);
    l.send(bad_lrc(reply("0AA")));
    l.expect_silence(60000);
  });
  LogCapture log;
  EXPECT_EQ(transact(), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: southp:recv write(NAK) error ")) << log.dump();
}

TEST_F(Online, FailedAckWritesAreRetriedAndTheReplyKept) {
  sim::MemLine &ml = line;
  line.start([&ml](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq);
    ml.fail_writes(-17, 2);  // the first two writes of the ACK fail
    answer(l);
  });
  // The reply survives its failed ACK writes: the call still returns rcode 0.
  px_result r = transact();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
}

TEST_F(Online, NoTransactionIsAnError) {
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  LogCapture log;
  // A null transaction returns no result and logs its own error; the host's ENQ goes unread.
  EXPECT_EQ(px_session_transact(s, nullptr), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: Tried to send null transaction!")) << log.dump();
}

/* ---- the item counter -------------------------------------------------- */

int connected(px_session s, px_xaction, px_result) {
  // This handler replaces the parked connect handler; it only moves the session to CONNECTED and
  // returns that state, so the override runs without dialing.
  s->state = PX_FSM_CONNECTED;
  return s->state;
}

std::string stored_transnum(px_session s) {
  auto raw = tola_test::queue_get_raw(s->globals, "TRANSNUM");
  return raw ? *raw : "<none>";
}

TEST_F(Online, TheConnectOverrideLoadsTheCounterOnTheFirstCallOnly) {
  // The value is stored with a trailing NUL, in the same form the hang-up override writes it.
  tola_test::queue_put_raw(s->globals, "TRANSNUM", "41"s + '\0');
  s->dll.connectslot = connected;
  // The override returns whatever state the parked handler returns.
  EXPECT_EQ(px_fsm_southp_connectoverride(s, nullptr, nullptr), PX_FSM_CONNECTED);
  EXPECT_EQ(s->dll.counters.transnum, 41);
  EXPECT_EQ(s->dll.counters.transvalid, 1);
  // Once transvalid is set, a later call skips the load, so a changed stored value is ignored and
  // transnum stays 41.
  tola_test::queue_put_raw(s->globals, "TRANSNUM", "50"s + '\0');
  px_fsm_southp_connectoverride(s, nullptr, nullptr);
  EXPECT_EQ(s->dll.counters.transnum, 41);
}

TEST_F(Online, TheHangupOverrideStoresOnlyAChangedCounter) {
  // transvalid 1 marks a counter loaded but unchanged, so this hang-up stores nothing.
  s->dll.counters.transnum = 77;
  s->dll.counters.transvalid = 1;
  px_session_hangup(s);
  EXPECT_EQ(stored_transnum(s), "<none>");
  EXPECT_EQ(line.hangups(), 1);  // the parked hang-up ran
  // transvalid 2 marks a changed counter: the hang-up stores "77" with its NUL and sets transvalid
  // back to 1.
  s->dll.counters.transvalid = 2;
  px_session_hangup(s);
  EXPECT_EQ(stored_transnum(s), "77"s + '\0');
  EXPECT_EQ(s->dll.counters.transvalid, 1);
  // After the hang-up the session is back in UNINITIALIZED.
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
}

}  // namespace

// UTF state handlers driven by px_session_transact over in-memory lines
// with a virtual clock: the online exchange, its faults and time-outs,
// several requests on one call, and the counters across sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "px_bathan.h"
#include "px_fsm_conn.h"
#include "tola_queue_fixture.h"
#include "tola_flow.h"
#include "utf_fixture.h"

namespace {

using namespace std::string_literals;
using tola_test::ConfigDir;
using tola_test::LogCapture;
using utf_test::UtfCalls;
using utf_test::UtfSession;

// The one-byte ACK and NAK answers the terminal writes. The flows state the whole written stream
// as a concatenation of these and kAuth, so any extra or missing answer byte fails the comparison.
const std::string kAck = "\x06", kNak = "\x15";

// The first request of a new configuration: keyed retail authorization of
// 12.34, transaction counter 002, last of its call.
const std::string kAuth =
    "\x02K.A02000" "0001" "1234" "77" "1" "000" "002" "F" "02" "2" "02" "4111111111111111\x1c" "1230\x1c"
    "12.34\x1c" "00000000\x1c\x1c\x1c" "00400000000000000000000000000" "\x1c\x1c\x1c\x1c\x1c\x1c\x03L"s;
// The default approved body is kept unframed so that sim::bad_frame can wrap the very same body
// with a wrong LRC. It is framed once as kApproved for the good case.
const std::string kApprovedBody = sim::utf::online_reply({});
const std::string kApproved = sim::frame(kApprovedBody);
// Differs from the default reply only in response 'E' and the text.
// TheNextRequestOfTheCallWaitsFiveSecondsForEnq expects it to come back as rcode 1 with text
// "DECLINED".
std::string declined() {
  sim::utf::OnlineReply r;
  r.response = 'E';
  r.text = "DECLINED";
  return sim::frame(sim::utf::online_reply(r));
}

// With TRANSNUM stored as 1, this transaction encodes to kAuth byte for byte. A nonzero multi
// marks more requests to follow on the call: the host script at 428 expects multi field '2' for
// auth(1) and '1' for multi 0.
px_xaction_rec auth(int multi = 0) {
  auto x = tola_test::card_xaction("INV1", "4111111111111111", 1234, PX_CODE_AUTH);
  x.multi = multi;
  return x;
}

/* ---- the set-up -------------------------------------------------------- */

// The connect override wraps the step that reaches the host: the dialling
// step of a modem, the start of a TCP line (which has none).
TEST(UtfSetup, InstallsItsHandlersOverEveryConnection) {
  // For each connection type the table gives the FSM step the connect override must take over and
  // the handler expected parked in connectslot. It also gives the start handler to check (null
  // where none is checked) and the hangup handler parked behind the hangup override.
  struct Case {
    const char *connection;
    int step;
    px_fsm_handler parked, start, hangup;
  } cases[] = {
      {"DirectDial", PX_FSM_INITIALIZED, px_fsm_dial_connect, px_fsm_serial_init, px_fsm_serial_hangup},
      {"DirectDialDyn", PX_FSM_INITIALIZED, px_fsm_dialdyn_connect, px_fsm_serial_init, px_fsm_serial_hangup},
      {"SprintNet", PX_FSM_INITIALIZED, px_fsm_sprint_connect, px_fsm_serial_init, px_fsm_serial_hangup},
      {"TCP", PX_FSM_UNINITIALIZED, px_fsm_tcp_init, nullptr, px_fsm_tcp_hangup},
      {"RTCP", PX_FSM_UNINITIALIZED, px_fsm_tcp_init, nullptr, px_fsm_tcp_hangup},
  };
  // Each case writes a fresh configuration and runs px_sinit. Besides the wrapping, it checks the
  // fixed UTF state table, the old-style batch handler with its upload style, and both counters.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.connection);
    ConfigDir cfg("UTF");
    cfg.set("ConfigConnection", c.connection);
    cfg.set("PhoneNumber", "5551212");
    cfg.set("NetLogin", "31106");
    // Only the TCP-style connections, whose wrapped step is UNINITIALIZED, get a host:port
    // ModemPort.
    if (c.step == PX_FSM_UNINITIALIZED) cfg.set("ModemPort", "127.0.0.1:9");
    cfg.write();
    px_session s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
    EXPECT_EQ(s->protocol, 9);
    // The wrapped step now points at the override while the connection's own handler sits in
    // connectslot, where the override reaches it.
    EXPECT_EQ(s->fsm.f[c.step], &px_fsm_utf_connectoverride);
    EXPECT_EQ(s->dll.connectslot, c.parked);
    // The TCP cases have no start entry because their connect handler is itself the UNINITIALIZED
    // step, which the override now holds.
    if (c.start) {
      EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], c.start);
    }
    EXPECT_EQ(s->fsm.hangup, &px_fsm_utf_hangupoverride);
    EXPECT_EQ(s->dll.hangupslot, c.hangup);
    // CONNECTED and ONLINEDONE both lead to awaitenq, so the first request of a call and every
    // later request on the same call begin by waiting for the host's ENQ.
    EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_utf_awaitenq);
    EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_utf_awaitenq);
    EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_utf_xmit);
    EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_utf_awaitrepl);
    EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_utf_recv);
    EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
    EXPECT_EQ(s->upload.batchhandler, &px_bathan_oldstyle);
    ASSERT_NE(s->upload.style, nullptr);
    EXPECT_EQ(s->upload.style->open_first, 1);
    EXPECT_EQ(s->upload.style->one_batch, 1);
    EXPECT_EQ(s->upload.style->limit, 0);
    EXPECT_EQ(s->upload.style->last_single, 0);
    // A configuration with nothing stored in its globals starts both the batch and transaction
    // counters at 1.
    EXPECT_EQ(s->dll.counters.batchnum, 1);
    EXPECT_EQ(s->dll.counters.transnum, 1);
    px_done(s);
  }
}

// A 70-character ModemPort makes the TCP connection refuse its settings. The test checks only that
// px_sinit then returns null.
TEST(UtfSetup, AConnectionThatRefusedItsSettingsIsNotWrapped) {
  ConfigDir cfg("UTF");
  cfg.set("ConfigConnection", "TCP");
  cfg.set("ModemPort", std::string(70, '1'));
  cfg.write();
  EXPECT_EQ(px_sinit(cfg.name().c_str()), nullptr);
}

/* ---- one exchange ------------------------------------------------------ */

class UtfFlows : public UtfCalls, public testing::WithParamInterface<tola_test::Flow> {};

// Performs by hand the same parking px_sinit does, but around the memory line's handlers. run_flow
// then plays the host script and checks the bytes written, whether a result came back, and its
// code.
TEST_P(UtfFlows, Exchange) {
  // One in-memory line stands in for the connection, inside the UTF
  // overrides.
  sim::MemLine line;
  // plug must come first: it installs the line's connect and hangup handlers, and the next lines
  // park those handlers behind the UTF overrides.
  line.plug(s);
  s->dll.connectslot = s->fsm.f[PX_FSM_UNINITIALIZED];
  s->fsm.f[PX_FSM_UNINITIALIZED] = px_fsm_utf_connectoverride;
  s->dll.hangupslot = s->fsm.hangup;
  s->fsm.hangup = px_fsm_utf_hangupoverride;
  auto x = auth();
  tola_test::run_flow(GetParam(), line, s, [&] { return px_session_transact(s, &x); });
  // The request took one counter value, however often it went out (none
  // when it never went out).
  EXPECT_EQ(stored("TRANSNUM"), GetParam().written.empty() ? "<none>" : "2\0"s);
}

// Each Flow pairs a host script with the exact bytes the terminal must write. The true/false field
// says whether a result is returned, and the last field is 1 only for the decline, matching its
// rcode.
INSTANTIATE_TEST_SUITE_P(
    Utf, UtfFlows,
    testing::Values(
        tola_test::Flow{"approval",
             [](sim::Link &l) {
               // The plain exchange: the host sends ENQ, the terminal sends kAuth, the host
               // replies, and the terminal acknowledges with a single ACK.
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send(kApproved);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0},
        tola_test::Flow{"decline",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send(declined());
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 1},
        tola_test::Flow{"NAK: the same bytes again, the same counter",
             [](sim::Link &l) {
               // Each NAK makes the terminal write kAuth again unchanged, three sends in all. The
               // Exchange check still finds TRANSNUM at 2, so resends take no new counter.
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send_byte(sim::NAK);
               l.expect(kAuth);
               l.send_byte(sim::NAK);
               l.expect(kAuth);
               l.send(kApproved);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAuth + kAuth + kAck, 1, true, 0},
        tola_test::Flow{"bad LRC answered with NAK, the resent reply taken",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // The first reply carries a wrong LRC and draws a NAK; the resent, correct frame is
               // accepted. The terminal therefore writes kAuth, NAK, ACK.
               l.send(sim::bad_frame(kApprovedBody));
               l.expect_byte(sim::NAK);
               l.send(kApproved);
               l.expect_byte(sim::ACK);
             },
             kAuth + kNak + kAck, 1, true, 0},
        tola_test::Flow{"noise before ENQ, an ACK and noise before the reply",
             [](sim::Link &l) {
               // Bytes before ENQ are skipped while waiting for it. After the request, a stray ACK
               // and '?' are skipped until the reply's STX, and none of them gets an answer byte.
               l.send("\r\n+");
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send(kAck + "?");
               l.send(kApproved);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0},
        tola_test::Flow{"EOT instead of a reply ends the exchange without a new call",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // EOT in place of a reply makes the terminal hang up with nothing written after the
               // request and no result returned.
               l.send_byte(sim::EOT);
               l.expect_hangup();
             },
             kAuth, 1, false, 0},
        tola_test::Flow{"EOT instead of ENQ",
             [](sim::Link &l) {
               // The terminal writes nothing at all: EOT ends the wait for ENQ and the call is
               // hung up.
               l.send_byte(sim::EOT);
               l.expect_hangup();
             },
             "", 1, false, 0},
        tola_test::Flow{"silent host: no ENQ", [](sim::Link &) {}, "", 1, false, 0},
        tola_test::Flow{"silent host: no answer to the request",
             [](sim::Link &l) {
               // After the request the host stays silent; the wait for an answer runs out and no
               // result is returned.
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
             },
             kAuth, 1, false, 0},
        tola_test::Flow{"host stops in the middle of the reply",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // Only the first 20 bytes of the approved frame arrive. The terminal neither ACKs
               // nor NAKs the partial frame.
               l.send(kApproved.substr(0, 20));
             },
             kAuth, 1, false, 0},
        tola_test::Flow{"the LRC never comes",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // Everything but the LRC arrives; the LRC read runs out and nothing is written
               // after the request.
               l.send(kApproved.substr(0, kApproved.size() - 1));
             },
             kAuth, 1, false, 0},
        tola_test::Flow{"a reply without ETX within the buffer",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // An STX frame of 1100 bytes with no ETX. The terminal gives up on it without
               // writing an answer byte.
               l.send("\x02" "A" + std::string(1100, 'x'));
             },
             kAuth, 1, false, 0},
        tola_test::Flow{"the line drops mid-frame",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send(kApproved.substr(0, 30));
               // The line ends 30 bytes into the reply; no answer byte is written and no result
               // returned.
               l.drop();
             },
             kAuth, 1, false, 0},
        tola_test::Flow{"a read error while waiting for the answer",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // Read error -17 while waiting for the answer. ReadErrorsNameWhatWasAwaited shows
               // this code ends up in s->fsm.error.
               l.inject_read_error(-17);
             },
             kAuth, 1, false, 0},
        tola_test::Flow{"the request is resent at most five times",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               // Six NAKs for six sends: the first send plus five resends. After the sixth NAK the
               // terminal hangs up instead of sending a seventh time.
               for (int i = 0; i < 6; ++i) {
                 l.expect(kAuth);
                 l.send_byte(sim::NAK);
               }
               l.expect_hangup();
             },
             kAuth + kAuth + kAuth + kAuth + kAuth + kAuth, 1, false, 0},
        tola_test::Flow{"a reply refused for its LRC at most five times",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // Six frames with a bad LRC: the terminal NAKs five of them and hangs up on the
               // sixth without writing anything further.
               for (int i = 0; i < 6; ++i) l.send(sim::bad_frame(kApprovedBody));
               l.expect_hangup();
             },
             kAuth + kNak + kNak + kNak + kNak + kNak, 1, false, 0},
        tola_test::Flow{"a host that chatters without ENQ", [](sim::Link &l) { l.send(std::string(5000, 'z')); }, "", 1, false,
             0}),
    tola_test::flow_name);

/* ---- waits, on the virtual clock --------------------------------------- */

TEST_F(UtfCalls, WaitsOfTheExchange) {
  // Each case gives the host script, whether a result is expected, the virtual clock reading when
  // the transaction returns, and a log line that must appear (empty for none).
  struct Case {
    const char *what;
    sim::Script host;
    bool answered;
    long long ms;  // virtual time at the end
    const char *line;
  };
  // ENQ at 3.9 s falls inside the 4 s ENQ wait, so the run ends at 3900. Missing ENQ ends at 4000,
  // a missing answer at 20000, and silence inside the reply or before the LRC at 30000, since no
  // earlier step took virtual time.
  const Case cases[] = {
      {"ENQ after 3.9 s", [](sim::Link &l) {
         // pause advances only the line's virtual clock; the test does not sleep.
         l.pause(3900);
         l.send_byte(sim::ENQ);
         l.expect(kAuth);
         l.send(kApproved);
         l.expect_byte(sim::ACK);
       }, true, 3900, ""},
      {"no ENQ within 4 s", [](sim::Link &l) { l.expect_hangup(60000); }, false, 4000,
       "NonFatal error: utf_awaitenq: no ENQ from the host"},
      {"no answer within 20 s", [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kAuth);
       }, false, 20000, "NonFatal error: utf_awaitrepl: no answer from the host"},
      {"29 s between bytes of the reply", [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kAuth);
         l.send("\x02");
         // For kApproved this loop runs three times, so the reply finishes at 3 × 29000 = 87000
         // ms. No gap reaches the 30 s wait that ends a reply.
         for (size_t i = 1; i < kApproved.size(); i += 40) {
           l.pause(29000);
           l.send(kApproved.substr(i, 40));
         }
         l.expect_byte(sim::ACK);
       }, true, 29000LL * 3, ""},
      {"30 s of silence in the middle of the reply", [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kAuth);
         l.send(kApproved.substr(0, 10));
         // expect_hangup's 60000 ms is longer than the terminal's 30 s wait, so it is the
         // terminal's time-out, at 30000, that ends the call.
         l.expect_hangup(60000);
       }, false, 30000, "NonFatal error: utf_recv read timeout after STX"},
      {"30 s of silence before the LRC", [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kAuth);
         l.send(kApproved.substr(0, kApproved.size() - 1));
         l.expect_hangup(60000);
       }, false, 30000, "NonFatal error: utf_recv timeout reading LRC"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    // Hangs up whatever call the previous case left, so each case begins a new call with its own
    // wait for ENQ.
    px_session_hangup(s);
    tola_test::queue_put_raw(s->globals, "TRANSNUM", "1\0"s);  // the request is kAuth again
    sim::MemLine &line = call(c.host);
    LogCapture log;
    auto x = auth();
    px_result r = px_session_transact(s, &x);
    EXPECT_EQ(r != nullptr, c.answered);
    px_result_destroy(r);
    EXPECT_EQ(line.now_ms(), c.ms);
    EXPECT_EQ(finish(), "");
    if (*c.line) {
      EXPECT_TRUE(log.contains(c.line)) << log.dump();
    }
  }
}

// 'A', CR and ACK all arrive before the reply's STX. Each is logged as a warning with its hex
// value and a printable name, skipped, and the exchange still completes with a result.
TEST_F(UtfCalls, UnexpectedBytesAreLoggedByName) {
  call([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    l.send("A\r" + kAck);
    l.send(kApproved);
    l.expect_byte(sim::ACK);
  });
  LogCapture log;
  auto x = auth();
  px_result r = px_session_transact(s, &x);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(finish(), "");
  for (const char *l : {"Warning: utf_awaitrepl: expected STX or NAK, got 0x41 [A]",
                        "Warning: utf_awaitrepl: expected STX or NAK, got 0x0D [<CR>]",
                        "Warning: utf_awaitrepl: expected STX or NAK, got 0x06 [<ACK>]"})
    EXPECT_TRUE(log.contains(l)) << log.dump();
}

// The same read error, -17, is injected at four different waits. It must end in a null result with
// the code kept in s->fsm.error, and a log line naming the step that was reading.
TEST_F(UtfCalls, ReadErrorsNameWhatWasAwaited) {
  struct Case {
    const char *what;
    sim::Script host;
    const char *line;
  };
  const Case cases[] = {
      {"the ENQ", [](sim::Link &l) { l.inject_read_error(-17); }, "NonFatal error: utf:awaitenq read error "},
      {"the answer",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kAuth);
         l.inject_read_error(-17);
       },
       "NonFatal error: utf:awaitrepl read error "},
      {"the reply's body",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kAuth);
         l.send(kApproved.substr(0, 4));
         l.inject_read_error(-17);
       },
       "NonFatal error: utf:recv read error "},
      {"the reply's LRC",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kAuth);
         l.send(kApproved.substr(0, kApproved.size() - 1));
         l.inject_read_error(-17);
       },
       "NonFatal error: utf:recv read(lrc) error "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    // TRANSNUM is reset so every case sends the same request.
    tola_test::queue_put_raw(s->globals, "TRANSNUM", "1\0"s);
    call(c.host);
    LogCapture log;
    auto x = auth();
    EXPECT_EQ(px_session_transact(s, &x), nullptr);
    EXPECT_EQ(s->fsm.error, -17);
    EXPECT_EQ(finish(), "");
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
}

// A negative write result (-17) and a positive but short one (10 bytes of a longer request) both
// count as not sent. No answer is awaited, so the clock stays at 0, and no second call is placed.
TEST_F(UtfCalls, FailedOrShortWriteIsNeverTakenAsSent) {
  for (int code : {-17, 10}) {
    SCOPED_TRACE(code);
    calls.clear();
    sim::MemLine &line = call([](sim::Link &l) {
      l.send_byte(sim::ENQ);
      l.expect_hangup();
    });
    // fail_writes is set after call() on the returned line, so it takes effect on the write of the
    // request that follows the ENQ.
    line.fail_writes(code);
    LogCapture log;
    auto x = auth();
    EXPECT_EQ(px_session_transact(s, &x), nullptr);
    EXPECT_EQ(line.now_ms(), 0);  // no answer was awaited
    EXPECT_EQ(finish(), "");
    // The two write results are logged differently: a negative code as a write error, a short
    // count as a very strange write error.
    EXPECT_TRUE(log.contains(code < 0 ? "NonFatal error: utf:xmit write error"
                                      : "NonFatal error: utf:xmit very strange write error"))
        << log.dump();
    EXPECT_EQ(calls.placed(), 1u);
  }
}

// With a null transaction, transact returns null and logs the error. The host's ENQ is read, but
// nothing is written before the hang-up.
TEST_F(UtfCalls, NoTransactionIsAnError) {
  call([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect_hangup();
  });
  LogCapture log;
  EXPECT_EQ(px_session_transact(s, nullptr), nullptr);
  EXPECT_EQ(finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: Tried to send null transaction!")) << log.dump();
}

/* ---- several requests on one call -------------------------------------- */

TEST_F(UtfCalls, TheNextRequestOfTheCallWaitsFiveSecondsForEnq) {
  // The second request uses another card and amount, so the host can tell the two requests apart
  // by their parsed fields.
  auto second = tola_test::card_xaction("INV2", "5500000000000004", 500, PX_CODE_AUTH);
  // The host parses each frame rather than comparing bytes. The first request must carry multi '2'
  // and counter 2; the second must carry multi '1', counter 3 and the second card.
  sim::MemLine &line = call([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    sim::utf::Record q = sim::utf::parse(l.read_frame(), utf_test::kTerminal);
    if (q.multi != '2' || q.counter != 2) throw sim::Failure("first request: " + sim::hex(q.frame));
    l.send(kApproved);
    l.expect_byte(sim::ACK);
    l.pause(4900);  // past the first request's 4 s, within 5 s
    l.send_byte(sim::ENQ);
    q = sim::utf::parse(l.read_frame(), utf_test::kTerminal);
    if (q.multi != '1' || q.counter != 3 || q.card != "5500000000000004") throw sim::Failure("second: " + q.frame);
    l.send(declined());
    l.expect_byte(sim::ACK);
  });
  // auth(1) keeps the call up after the approval, so the next transact goes back to waiting for
  // ENQ. That wait allows 5 s, and ENQ comes at 4.9 s.
  auto first = auth(1);
  px_result r1 = px_session_transact(s, &first);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 0);
  EXPECT_STREQ(r1->authcode, "123456");
  px_result r2 = px_session_transact(s, &second);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->rcode, 1);
  EXPECT_STREQ(r2->text, "DECLINED");
  px_result_destroy(r1);
  px_result_destroy(r2);
  // Only the host's pause took virtual time, so both requests finish at 4900 ms.
  EXPECT_EQ(line.now_ms(), 4900);
  EXPECT_EQ(finish(), "");
  // Both requests went over one call. Stored TRANSNUM is the counter of the last request sent: 2
  // after the first, 3 after the second.
  EXPECT_EQ(calls.placed(), 1u);
  EXPECT_EQ(stored("TRANSNUM"), "3\0"s);
}

/* ---- sessions side by side --------------------------------------------- */

// A NAK sends the session's own request again, byte for byte, though
// another session sent a request of its own in between.
TEST_F(UtfSession, AResendIsTheRequestOfItsOwnSession) {
  // The second session is built with px_init and px_fsm_utf_setup rather than px_sinit, so it gets
  // the UTF handlers without the connection wrapping.
  px_session other = static_cast<px_session>(px_init(cfg.name().c_str()));
  ASSERT_NE(other, nullptr) << px_initerror;
  px_fsm_utf_setup(other);
  sim::MemLine mine, theirs;
  mine.install(s);
  theirs.install(other);
  // The host reads the first frame, NAKs it, and then demands exactly the same bytes again.
  mine.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    const std::string first = l.read_frame();
    l.send_byte(sim::NAK);
    l.expect(first);
  });
  theirs.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_frame();
  });
  // The states are stepped by hand to interleave the sessions. s sends and gets its NAK, the other
  // session sends its own request, and only then does s resend, which mine's script checks against
  // s's first frame.
  auto x = auth(), y = auth();
  px_result_rec r{}, q{};
  EXPECT_EQ(px_fsm_utf_awaitenq(s, &x, &r), PX_FSM_SENDONLINE);
  EXPECT_EQ(px_fsm_utf_xmit(s, &x, &r), PX_FSM_AWAITACKONLINE);
  EXPECT_EQ(px_fsm_utf_awaitrepl(s, &x, &r), PX_FSM_SENDONLINE);  // the NAK
  EXPECT_EQ(px_fsm_utf_awaitenq(other, &y, &q), PX_FSM_SENDONLINE);
  EXPECT_EQ(px_fsm_utf_xmit(other, &y, &q), PX_FSM_AWAITACKONLINE);
  EXPECT_EQ(px_fsm_utf_xmit(s, &x, &r), PX_FSM_AWAITACKONLINE);
  EXPECT_EQ(mine.finish(), "");
  EXPECT_EQ(theirs.finish(), "");
  px_done(other);
}

/* ---- counters across sessions ------------------------------------------ */

TEST_F(UtfCalls, CountersStoredAtHangUpAreReadByTheNextSession) {
  host_calls(1);
  auto x = auth();
  px_result r = px_session_transact(s, &x);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  // The counters are stored at hang-up; stored TRANSNUM is then 2, the counter of the one request
  // sent.
  px_session_hangup(s);
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(stored("TRANSNUM"), "2\0"s);

  // Another program on the same configuration.
  px_session other = px_sinit(cfg.name().c_str());
  ASSERT_NE(other, nullptr);
  // The second session gets the same test call slots, so its request reaches the same host log.
  calls.install_slots(other);
  host_calls(1);
  x = auth();
  r = px_session_transact(other, &x);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  px_session_hangup(other);
  px_done(other);
  EXPECT_EQ(finish(), "");
  // The host log holds one request per session. The second carries counter 3, so the new session
  // read the 2 stored at the first session's hang-up rather than starting again at 1.
  auto e = log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].request.counter, 2);
  EXPECT_EQ(e[1].request.counter, 3);
  EXPECT_EQ(stored("TRANSNUM"), "3\0"s);
}

}  // namespace

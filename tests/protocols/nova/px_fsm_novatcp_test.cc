// NOVA over TCP/IP: the set-up (and its refusal of a 7-bit connection),
// and the state handlers over an in-memory line with a virtual clock:
// keepalives through silences, frames read by their length field, and the
// pauses between batch records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nova/nova_settle.h"
#include "nova/nova_link.h"
#include "px_bathan.h"
#include "px_fsm_conn.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim_link.h"
#include "sim_memline.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_line_session.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::ConfigDir;
using tola_test::Flow;
using tola_test::LogCapture;

// F (0x1c) and R (0x1e) are the field and record separators that join the fields of a request or
// reply body.
const std::string F = "\x1c", R = "\x1e";

// Only the two kind digits vary from one use to the next; kAuth passes "03".
std::string id(const char *kind) { return "NV0000"s + kind + "0NB57V" + "5" + "T " + "000000" + "123456789012"; }

// A TCP/IP frame of `type` around `body`, its length by hand.
std::string tcp(const std::string &body, unsigned char type = 0x31) {
  // The frame is the 14-byte header, the body and one ETX byte, and the count leaves out the two
  // sync bytes. An empty body gives 14 + 0 + 1 - 2 = 13, the 0x0D in kKeepalive; the body "?"
  // gives 14.
  const size_t len = 14 + body.size() + 1 - 2;
  // The length goes low byte first, then the type byte, a zero, eight zero bytes, the body and
  // ETX. The default type 0x31 is the request's; the approval below uses 0x30.
  return "\xAA\x55"s + static_cast<char>(len & 0xFF) + static_cast<char>(len >> 8) + static_cast<char>(type) + '\0' +
         std::string(8, '\0') + body + "\x03";
}
// kKeepalive is a bare header of type 0x11 plus ETX, 15 bytes in all. The engine sends it and the
// host script sends the same bytes back.
const std::string kKeepalive = "\xAA\x55\x0D\x00\x11\x00"s + std::string(8, '\0') + "\x03";
// kAuth is the exact frame the engine must write for auth(); the 1234 in it is that transaction's
// amount.
const std::string kAuth = tcp("*A" + id("03") + F + "4111111111111111=1230" + F + "1234" + F + "000" + F +
                              "    INV1XXXX" + F + R + "0" + R);
// kApproval is a type-0x30 reply, and its "654321" is the approval code that r->authcode must
// show.
const std::string kApproval =
    tcp("AA" "5" "  " "654321" "230412153045" "TID" "Y" " " "X" + F + "APPROVED" + F + "REF9" + R, 0x30);

// auth() is the authorization of 1234 on card 4111111111111111, invoice INV1, that every flow
// sends.
px_xaction_rec auth() { return tola_test::card_xaction("INV1", "4111111111111111", 1234, PX_CODE_AUTH); }

// With ConfigConnection RTCP, px_sinit selects protocol 14 and fills the handler table state by
// state. PX_FSM_CONNECTED and PX_FSM_DELAYING both get px_fsm_novatcp_xmit, so the next record
// after a pause goes out through the same send handler as the first.
TEST(NovaTcpSetup, InstallsItsHandlersOverAnEightBitConnection) {
  ConfigDir cfg("NOVA-TCP");
  cfg.set("ConfigConnection", "RTCP");
  cfg.set("ModemPort", "127.0.0.1:9");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->protocol, 14);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_tcp_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_novatcp_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDOFFLINE], &px_fsm_novatcp_xmitkeepalive);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_novatcp_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_novatcp_delay);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_novatcp_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_DELAYING], &px_fsm_novatcp_xmit);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_batch);
  EXPECT_EQ(s->upload.performbatch, &px_bathan_nova_performbatch);
  px_done(s);
}

// Each ModemPort is well formed for its connection type (host:port for TCP, a device for
// DirectDial), so init fails on the connection type alone, and the message names RTCP as the value
// to use.
TEST(NovaTcpSetup, RefusesAConnectionThatStripsTheEighthBit) {
  for (const char *conn : {"TCP", "DirectDial"}) {
    ConfigDir cfg("NOVA-TCP");
    cfg.set("ConfigConnection", conn);
    cfg.set("ModemPort", std::string(conn) == "TCP" ? "127.0.0.1:9" : "ttyS0");
    cfg.write();
    EXPECT_EQ(px_sinit(cfg.name().c_str()), nullptr) << conn;
    EXPECT_NE(std::string(px_initerror).find("ConfigConnection to 'RTCP'"), std::string::npos) << px_initerror;
  }
}

class TcpHandlers : public tola_test::LineSession {
 protected:
  TcpHandlers() : LineSession("NOVA-TCP", "RTCP") {}
};

// Each Flow holds a host script, the whole byte stream the engine must have written and its
// outcome. Its last number is the virtual clock in ms when the exchange ends, e.g. 30 + 30 + 10 s
// = 70000.
class TcpFlows : public TcpHandlers, public testing::WithParamInterface<Flow> {};

TEST_P(TcpFlows, Exchange) { run(GetParam(), auth()); }

INSTANTIATE_TEST_SUITE_P(
    NovaTcp, TcpFlows,
    testing::Values(
        Flow{"approval at once, nothing sent back",
             [](sim::Link &l) {
               l.expect(kAuth);
               l.send(kApproval);
               // No bytes may follow the approval for a second, so the engine sends nothing to
               // acknowledge it.
               l.expect_silence(1000);
             },
             kAuth, 1, true, 0, -1},
        Flow{"a reply after 70 s: two keepalives went out",
             [](sim::Link &l) {
               l.expect(kAuth);
               // A keepalive is due after 30 s of silence; the 31000 ms wait leaves one second of
               // slack.
               l.expect(kKeepalive, 31000);
               l.expect(kKeepalive, 31000);
               l.pause(10000);
               l.send(kApproval);
             },
             kAuth + kKeepalive + kKeepalive, 1, true, 0, 70000},
        Flow{"the host's keepalive starts the count again",
             [](sim::Link &l) {
               l.expect(kAuth);
               l.expect(kKeepalive, 31000);  // at 30 s
               l.pause(10000);
               l.send(kKeepalive);  // at 40 s
               l.expect(kKeepalive, 31000);  // at 70 s
               l.expect(kKeepalive, 31000);  // at 100 s: without the reset, failed at 90 s
               l.pause(10000);
               l.send(kApproval);
             },
             kAuth + kKeepalive + kKeepalive + kKeepalive, 1, true, 0, 110000},
        Flow{"a packet of another type is skipped and starts the count again",
             [](sim::Link &l) {
               l.expect(kAuth);
               // The type-0x42 frame (length 14) is read whole and discarded, so the approval
               // right after it is read at time 0.
               l.send(tcp("?", 0x42));
               l.send(kApproval);
             },
             kAuth, 1, true, 0, 0},
        Flow{"bytes before the frame are read past",
             [](sim::Link &l) {
               l.expect(kAuth);
               l.send("\r\n");
               l.send(kApproval);
             },
             kAuth, 1, true, 0, 0},
        Flow{"the third silence fails the exchange",
             [](sim::Link &l) {
               l.expect(kAuth);
               l.expect(kKeepalive, 31000);
               l.expect(kKeepalive, 31000);
               // The third 30 s silence, at 90 s, ends the exchange with a hang-up instead of a
               // third keepalive.
               l.expect_hangup(40000);
             },
             kAuth + kKeepalive + kKeepalive, 1, false, 0, 90000},
        Flow{"a length field of 65000 is refused without reading on",
             [](sim::Link &l) {
               l.expect(kAuth);
               // The length bytes E8 FD read low byte first as 0xFDE8 = 65000; the 2000 bytes
               // after them must not be taken in before the hang-up.
               l.send("\xAA\x55\xE8\xFD\x30\x00"s + std::string(2000, 'A'));
               l.expect_hangup();
             },
             kAuth, 1, false, 0, 0},
        Flow{"a frame that does not end with ETX",
             [](sim::Link &l) {
               l.expect(kAuth);
               std::string f = kApproval;
               // Only the last byte changes, so the length still matches and the whole frame is
               // read before its ending is checked.
               f.back() = 'X';
               l.send(f);
               l.expect_hangup();
             },
             kAuth, 1, false, 0, 0},
        Flow{"120 s without the next byte of a frame",
             [](sim::Link &l) {
               l.expect(kAuth);
               // 20 bytes are the 14-byte header and 6 body bytes. Mid-frame no keepalive goes out
               // and the 30 s limit does not apply: only kAuth is written and the run ends at
               // 120000, not 90000.
               l.send(kApproval.substr(0, 20));
               l.expect_hangup(130000);
             },
             kAuth, 1, false, 0, 120000},
        Flow{"the connection drops inside a frame",
             [](sim::Link &l) {
               l.expect(kAuth);
               l.send(kApproval.substr(0, 20));
               l.drop();
             },
             kAuth, 1, false, 0, -1}),
    tola_test::flow_name);

TEST_F(TcpHandlers, AShortLengthFieldStillReadsFifteenBytes) {
  // Length 5 (below 13): the frame is complete after 15 bytes, here the
  // host's keepalive with a wrong length, then the reply.
  const std::string odd = "\xAA\x55\x05\x00\x11\x00"s + std::string(8, '\0') + "\x03";
  // The approval is still decoded after the odd frame, so its bytes were not taken as part of the
  // odd frame.
  line.start([odd](sim::Link &l) {
    l.expect(kAuth);
    l.send(odd);
    l.send(kApproval);
  });
  px_result r = transact(auth());
  EXPECT_EQ(line.finish(), "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  EXPECT_STREQ(r->authcode, "654321");
  px_result_destroy(r);
}

TEST_F(TcpHandlers, AFailedKeepaliveEndsTheExchange) {
  // The pointer is captured so the host script can make the engine's next write, the keepalive,
  // fail.
  sim::MemLine *ml = &line;
  line.start([ml](sim::Link &l) {
    l.expect(kAuth);
    ml->fail_writes(-32);  // the keepalive's
    l.expect_hangup(40000);
  });
  LogCapture log;
  px_result r = transact(auth());
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(line.finish(), "");
  // The engine gives up at 30 s, when the failed keepalive is written, without waiting out the 40
  // s hang-up window.
  EXPECT_EQ(line.now_ms(), 30000);
  EXPECT_TRUE(log.contains("novatcp_xmitkeepalive write error")) << log.dump();
}

/* ---- records on one connection ----------------------------------------- */

// The engine's pauses on the line, in microseconds.
std::vector<long> g_pauses;
// The sleep hook reports milliseconds; they are kept in microseconds, so 250 ms is stored as
// 250000.
void record_pause(long long ms) { g_pauses.push_back(static_cast<long>(ms) * 1000); }

class TcpBatch : public TcpHandlers {
 protected:
  // g_pauses is cleared for each test, and TearDown removes the hook before the base teardown so
  // later sleeps are not recorded.
  void SetUp() override {
    TcpHandlers::SetUp();
    g_pauses.clear();
    tola_test::on_sleep(record_pause);
  }
  void TearDown() override {
    tola_test::on_sleep(nullptr);
    TcpHandlers::TearDown();
  }
};

// The auth code "123456" is set as a prior approval leaves it.
px_xaction_rec sale(const char *invoice, int amount) {
  px_xaction_rec x = tola_test::card_xaction(invoice, "4111111111111111", amount, PX_CODE_SALE);
  snprintf(x.authcode, sizeof x.authcode, "%s", "123456");
  return x;
}

// kBatchOk is a batch reply: "B", FS, batch "001", 13 separators, then code "GB" and text.
const std::string kBatchOk = tcp("B" + F + "001" + std::string(13, '\x1c') + "GB" + "OK", 0x30);

TEST_F(TcpBatch, RecordsArePacedAndOnlyTheTrailerIsAnswered) {
  px_batch b = px_batch_create(1);
  px_xaction_rec s1 = sale("S1", 1000), s2 = sale("S2", 2500);
  ASSERT_NE(px_batch_pending(b, &s1), 0);
  ASSERT_NE(px_batch_pending(b, &s2), 0);
  // The host reads all four records, header 92, two details 94 and trailer 96, and replies only
  // after the trailer.
  line.start([](sim::Link &l) {
    for (int i = 0; i < 4; ++i) {
      // Each record: the header, its length, the body, ETX.
      std::string head;
      for (int k = 0; k < 4; ++k) head += static_cast<char>(l.read_byte());
      // The length field is read low byte first, and a frame is that many bytes plus the two sync
      // bytes, so the loop reads up to len + 2.
      const size_t len = static_cast<unsigned char>(head[2]) | (static_cast<unsigned char>(head[3]) << 8);
      std::string rest;
      for (size_t k = 4; k < len + 2; ++k) rest += static_cast<char>(l.read_byte());
      if (head.substr(0, 2) != "\xAA\x55" || rest.back() != '\x03') throw sim::Failure("not a frame");
      // rest begins at header byte 4, so the body starts at index 10; skipping "@E" and "NV0000"
      // lands on the two kind digits.
      const std::string kind = rest.substr(10 + 2 + 6, 2);  // after the header, "@E", "NV0000"
      const char *want[] = {"92", "94", "94", "96"};
      if (kind != want[i]) throw sim::Failure("record " + std::to_string(i) + " is " + kind);
    }
    l.send(kBatchOk);
  });
  px_result r = px_bathan_nova_performbatch(s, b);
  EXPECT_EQ(line.finish(), "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  // Four records bring three pauses, 250 ms, 250 ms and finally 1 s.
  EXPECT_EQ(g_pauses, (std::vector<long>{250000, 250000, 1000000}));
  px_result_destroy(r);
  px_batch_destroy(b);
}

TEST_F(TcpBatch, AnAuthorizationOrHeaderOnAConnectionStillUpGoesWithoutAPause) {
  for (int code : {PX_CODE_AUTH, PX_CODE_REVERSE, PX_CODE_OPEN}) {
    px_xaction_rec x = auth();
    x.subtype.code = code;
    // The state is set back before each call, so every code is judged from PX_FSM_ONLINEDONE.
    s->state = PX_FSM_ONLINEDONE;
    EXPECT_EQ(px_fsm_novatcp_delay(s, &x, nullptr), PX_FSM_DELAYING);
  }
  EXPECT_TRUE(g_pauses.empty());
}

}  // namespace

// tola_enq_flows: the ENQ exchange's flows, for any protocol on it.
#include "tola_enq_flows.h"

#include "px_session_server.h"
#include "tola.h"

namespace tola_test {

// gtest prints a row by its name alone.
void PrintTo(const EnqFlow &f, std::ostream *os) { *os << f.name; }

// param_name turns the row's title into the name of the test.
std::string enq_flow_name(const testing::TestParamInfo<EnqFlow> &i) { return param_name(i.param.name); }

// Rows are name, host script, bytes written, calls, rcode (-1 for no result), virtual ms (-1 for
// unchecked) and one log text ("" for none). Unlike the dialogue table, no EOT follows the ACK,
// and the wait after a reply's last byte is 30 s.
std::vector<EnqFlow> enq_flows(const std::string &name, const std::string &request, const std::string &approve,
                               const std::string &decline) {
  const std::string req = request;
  const std::string ok = sim::frame(approve);
  const std::string ack = "\x06", nak = "\x15";
  // The host's side up to the request.
  auto asked = [req](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(req);
  };
  return {
      {"approval",
       [=](sim::Link &l) {
         asked(l);
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       req + ack, 1, 0, -1, ""},
      {"decline",
       [=](sim::Link &l) {
         asked(l);
         l.send_frame(decline);
         l.expect_byte(sim::ACK);
       },
       req + ack, 1, 1, -1, ""},
      {"noise before the ENQ and before the reply",
       [=](sim::Link &l) {
         // None of the noise, before the ENQ or after the request (ACK, '?', ENQ), makes the
         // library write anything: the bytes written stay req + ack.
         l.send("\r\nCONNECT\r\n");
         asked(l);
         l.send("\x06?\x05");
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       req + ack, 1, 0, -1, ""},
      {"bad LRC: NAK, and the resent reply is taken",
       [=](sim::Link &l) {
         asked(l);
         // sim::bad_frame gives the approval with an LRC that fails; the NAK written is checked
         // with the bytes.
         l.send(sim::bad_frame(approve));
         l.expect_byte(sim::NAK);
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       req + nak + ack, 1, 0, -1, ""},
      {"host NAK: the same request again",
       [=](sim::Link &l) {
         asked(l);
         l.send_byte(sim::NAK);
         l.expect(req);
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       req + req + ack, 1, 0, -1, ""},
      {"EOT instead of the reply: a second call with the same request",
       [=](sim::Link &l) {
         asked(l);
         l.send_byte(sim::EOT);
         // The second call gets ENQ and the same request again, so connects is 2.
         asked(l);  // the second call
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       req + req + ack, 2, 0, -1, ""},
      {"EOT on every call ends after three calls",
       [=](sim::Link &l) {
         // After the third EOT no call follows and no result comes back, so rcode is -1.
         for (int i = 0; i < 3; ++i) {
           asked(l);
           l.send_byte(sim::EOT);
         }
       },
       req + req + req, 3, -1, -1, ""},
      {"the line echoes the request before the answer: the answer is taken",
       [=](sim::Link &l) {
         asked(l);
         l.send(req);
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       req + ack, 1, 0, -1, "the line echoed the frame just sent"},
      {"the line echoes the request and nothing comes from the host",
       [=](sim::Link &l) {
         // The echo counts as the start of a reply, so the call ends at the 30 s time-out for a
         // reply's body, not at 20 s.
         asked(l);
         l.send(req);
       },
       req, 1, -1, 30000, name + "_recv: the host stopped in the middle of its reply"},
      {"silent host: no ENQ within 20 s", [](sim::Link &) {}, "", 1, -1, 20000, name + "_awaitenq: no ENQ"},
      {"silent host: no answer within 20 s", asked, req, 1, -1, 20000, name + "_awaitrepl: no answer"},
      {"a host that stops after half a reply: 30 s after its last byte",
       [=](sim::Link &l) {
         asked(l);
         // 2000 ms before the half reply plus 30000 ms after its last byte give the 32000 ms
         // expected.
         l.pause(2000);
         l.send(ok.substr(0, ok.size() / 2));
       },
       req, 1, -1, 32000, name + "_recv: the host stopped in the middle of its reply"},
      {"the LRC never comes",
       [=](sim::Link &l) {
         asked(l);
         l.send(ok.substr(0, ok.size() - 1));
       },
       req, 1, -1, 30000, name + "_recv: the host stopped in the middle of its reply"},
      {"the line drops in the middle of the reply",
       [=](sim::Link &l) {
         asked(l);
         l.send(ok.substr(0, 5));
         l.drop();
       },
       req, 1, -1, -1, ""},
      {"a read error while waiting for the ENQ", [](sim::Link &l) { l.inject_read_error(-17); }, "", 1, -1, 0,
       name + "_awaitenq:read: "},
      {"a read error while waiting for the answer",
       [=](sim::Link &l) {
         asked(l);
         l.inject_read_error(-17);
       },
       req, 1, -1, 0, name + "_awaitrepl:read: "},
      {"a read error in the reply's body",
       [=](sim::Link &l) {
         asked(l);
         l.send(ok.substr(0, 4));
         l.inject_read_error(-17);
       },
       req, 1, -1, 0, name + "_recv:read: "},
      {"a read error for the reply's LRC",
       [=](sim::Link &l) {
         asked(l);
         l.send(ok.substr(0, ok.size() - 1));
         l.inject_read_error(-17);
       },
       req, 1, -1, 0, name + "_recv:read(lrc): "},
      {"a reply of 1000 characters",
       [=](sim::Link &l) {
         asked(l);
         // Padded with dots to 1000 characters: a 30-character approval gets 970 dots. It is still
         // accepted with ACK.
         l.send_frame(approve + std::string(1000 - approve.size(), '.'));
         l.expect_byte(sim::ACK);
       },
       req + ack, 1, 0, -1, ""},
      {"a reply that does not end within its buffer",
       [=](sim::Link &l) {
         asked(l);
         // STX and 1100 bytes with no ETX overrun the 1024-byte buffer; the time is not checked.
         l.send("\x02" + std::string(1100, 'x'));
       },
       req, 1, -1, -1, name + "_recv: the reply does not end within 1024 bytes"},
  };
}

// x is taken by value, so the pointer handed to px_session_transact points at this call's own
// copy.
void run_enq_flow(const EnqFlow &f, px_session s, sim::MemLine &line, px_xaction_rec x) {
  line.start(f.host);
  LogCapture log;
  px_result r = px_session_transact(s, &x);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.line_failures(), "");
  EXPECT_EQ(sim::hex(line.written()), sim::hex(f.written));
  EXPECT_EQ(line.connects(), f.connects);
  // ms of -1 leaves the clock unchecked; 0 requires that no virtual time passed.
  if (f.ms >= 0) {
    EXPECT_EQ(line.now_ms(), f.ms);
  }
  if (!f.log.empty()) {
    EXPECT_TRUE(log.contains(f.log)) << log.dump();
  }
  // With an rcode the exchange must answer and leave the session ONLINEDONE. Without one, the
  // result must be null, the session back to UNINITIALIZED, and at least one hang-up seen for each
  // call.
  if (f.rcode >= 0) {
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_EQ(r->rcode, f.rcode);
    }
    EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  } else {
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);  // hung up
    EXPECT_GE(line.hangups(), f.connects);
  }
  // The result is destroyed after every check has read it.
  px_result_destroy(r);
}

}  // namespace tola_test

// tola_dialogue: the exchanges every processor on the ENQ dialogue is
// tested against.
#include "tola_dialogue.h"

#include "px_session_server.h"
#include "tola.h"
#include "tola_test.h"

namespace tola_test {

// Each row pairs a host script with what the library must write (the request q, ACK 0x06, NAK
// 0x15, EOT 0x04), the calls made, whether an answer comes back, its rcode, the virtual
// milliseconds and the expected log lines. ok and no are the framed reply bodies; bad is the
// accepted body framed with an LRC that fails.
std::vector<DialogueFlow> dialogue_flows(const DialogueFrames &f) {
  const std::string q = f.request, ok = sim::frame(f.accepted), no = sim::frame(f.refused);
  const std::string bad = sim::bad_frame(f.accepted);
  const std::string ack = "\x06", nak = "\x15", eot = "\x04";
  const std::string p = f.name;
  // Captured by value, like every [=] script below, so each row's std::function holds its own
  // copies of the strings and can run after dialogue_flows has returned.
  auto enq_then_request = [q](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(q);
  };
  std::vector<DialogueFlow> v = {
      {"accepted",
       [=](sim::Link &l) {
         enq_then_request(l);
         l.send(ok);
         l.expect_byte(sim::ACK);
         l.expect_byte(sim::EOT);
       },
       q + ack + eot, 1, true, 0},
      {"refused",
       [=](sim::Link &l) {
         enq_then_request(l);
         l.send(no);
         l.expect_byte(sim::ACK);
         l.expect_byte(sim::EOT);
       },
       q + ack + eot, 1, true, f.refused_rcode},
      {"noise before ENQ, ACKs and noise before the reply are passed over and logged",
       [=](sim::Link &l) {
         // None of the noise, before the ENQ or after the request, makes the library write
         // anything: the bytes written stay q + ack + eot. The 'A' (0x41) and the CR (0x0D) are
         // each logged as a warning, and the two stray ACKs log nothing.
         l.send("\r\nxyz");
         enq_then_request(l);
         l.send(ack + ack + "A\r");
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       q + ack + eot, 1, true, 0, -1,
       {"Warning: " + p + "_awaitrepl: expected ACK or NAK, got 0x41 [A]",
        "Warning: " + p + "_awaitrepl: expected ACK or NAK, got 0x0D [<CR>]"}},
      {"the line echoes the request before the reply: the reply is taken",
       [=](sim::Link &l) {
         enq_then_request(l);
         // The echoed request is passed over and the reply after it is still answered with ACK,
         // with one warning in the log.
         l.send(q);
         l.send(ok);
         l.expect_byte(sim::ACK);
         l.expect_byte(sim::EOT);
       },
       q + ack + eot, 1, true, 0, -1, {"the line echoed the frame just sent"}},
      {"the line echoes the request and nothing comes from the host",
       [=](sim::Link &l) {
         enq_then_request(l);
         // The echo followed by silence is logged by _recv, not _awaitrepl, so the echoed frame
         // counts as a reply already begun; the call ends 20000 ms later.
         l.send(q);
       },
       q, 1, false, 0, 20000, {"NonFatal error: " + p + "_recv: the host stopped in the middle of its reply"}},
      {"bad LRC answered with NAK, the resent reply taken",
       [=](sim::Link &l) {
         enq_then_request(l);
         // A reply whose LRC fails is answered with NAK and the resent reply with ACK, so the
         // bytes written are q + nak + ack + eot.
         l.send(bad);
         l.expect_byte(sim::NAK);
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       q + nak + ack + eot, 1, true, 0},
      {"NAK and ENQ from the host resend the very same request",
       [=](sim::Link &l) {
         enq_then_request(l);
         // A NAK and then an ENQ from the host each bring one more copy of q: three copies in all,
         // on one call.
         l.send_byte(sim::NAK);
         l.expect(q);
         l.send_byte(sim::ENQ);
         l.expect(q);
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       q + q + q + ack + eot, 1, true, 0},
      {"EOT instead of a reply: a second call with the same request",
       [=](sim::Link &l) {
         enq_then_request(l);
         // EOT ends the call and a second call is made with the same request, so connects is 2 and
         // q is written twice.
         l.send_byte(sim::EOT);
         enq_then_request(l);  // the second call
         l.send(ok);
         l.expect_byte(sim::ACK);
       },
       q + q + ack + eot, 2, true, 0},
      {"each byte of the reply has its own time-out",
       [=](sim::Link &l) {
         enq_then_request(l);
         // Each byte arrives 19000 ms after the last, under the 20 s limit, so the reply is taken
         // and the clock ends at 19000 times the frame's length; a 10-byte frame gives 190000 ms.
         for (char c : ok) {
           l.pause(19000);
           l.send(std::string(1, c));
         }
         l.expect_byte(sim::ACK);
       },
       q + ack + eot, 1, true, 0, 19000LL * static_cast<long long>(ok.size())},
      {"silent host: no ENQ within 20 s of its last byte",
       [](sim::Link &l) {
         // The stray byte at 19000 ms restarts the wait for the ENQ, so the give-up comes 20000 ms
         // later, at 39000 ms.
         l.pause(19000);
         l.send("x");
       },
       "", 1, false, 0, 39000, {"NonFatal error: " + p + "_awaitenq: no ENQ from the host"}},
      {"silent host: no answer within 20 s", enq_then_request, q, 1, false, 0, 20000,
       {"NonFatal error: " + p + "_awaitrepl: no answer from the host", "Fatal error: protocol error"}},
      {"host stops in the middle of the reply",
       [=](sim::Link &l) {
         enq_then_request(l);
         // Four bytes and then silence: the time-out at 20000 ms is the one for the body of a
         // reply.
         l.send(ok.substr(0, 4));
       },
       q, 1, false, 0, 20000, {"NonFatal error: " + p + "_recv: the host stopped in the middle of its reply"}},
      {"the LRC never comes",
       [=](sim::Link &l) {
         enq_then_request(l);
         // Everything but the last byte, the LRC, is sent.
         l.send(ok.substr(0, ok.size() - 1));
       },
       q, 1, false, 0, 20000},
      {"a reply without ETX within the buffer",
       [=](sim::Link &l) {
         enq_then_request(l);
         // STX and 1100 bytes with no ETX overrun the 1024-byte reply buffer; no time is given for
         // this row.
         l.send("\x02" + std::string(1100, 'x'));
       },
       q, 1, false, 0, -1, {"NonFatal error: " + p + "_recv: the reply does not end within 1024 bytes"}},
      {"the line drops mid-frame",
       [=](sim::Link &l) {
         enq_then_request(l);
         l.send(ok.substr(0, 5));
         l.drop();
       },
       q, 1, false, 0},
      {"a read error while waiting for the ENQ", [](sim::Link &l) { l.inject_read_error(-17); }, "", 1, false, 0,
       -1, {"NonFatal error: " + p + "_awaitenq:read: "}},
      {"a read error while waiting for the answer",
       [=](sim::Link &l) {
         enq_then_request(l);
         // The same read error as in the row above, injected after the request, so the log names
         // _awaitrepl.
         l.inject_read_error(-17);
       },
       q, 1, false, 0, -1, {"NonFatal error: " + p + "_awaitrepl:read: "}},
      {"a read error in the reply's body",
       [=](sim::Link &l) {
         enq_then_request(l);
         l.send(ok.substr(0, 4));
         l.inject_read_error(-17);
       },
       q, 1, false, 0, -1, {"NonFatal error: " + p + "_recv:read: "}},
      {"a read error for the reply's LRC",
       [=](sim::Link &l) {
         enq_then_request(l);
         l.send(ok.substr(0, ok.size() - 1));
         l.inject_read_error(-17);
       },
       q, 1, false, 0, -1, {"NonFatal error: " + p + "_recv:read(lrc): "}},
      {"the request is resent at most five times",
       [=](sim::Link &l) {
         // The first send and five resends after NAKs make six copies of q; after the sixth NAK
         // the library gives up without writing ACK or EOT.
         l.send_byte(sim::ENQ);
         for (int i = 0; i < 6; ++i) {
           l.expect(q);
           l.send_byte(sim::NAK);
         }
       },
       q + q + q + q + q + q, 1, false, 0},
      {"a reply refused for its LRC at most five times",
       [=](sim::Link &l) {
         enq_then_request(l);
         // Five bad replies are answered with NAK; the sixth gets no answer and the call ends.
         for (int i = 0; i < 6; ++i) l.send(bad);
       },
       q + nak + nak + nak + nak + nak, 1, false, 0},
      {"EOT on every call ends after three calls",
       [=](sim::Link &l) {
         // Each of three calls ends with EOT; no fourth call is made and no answer comes back.
         for (int i = 0; i < 3; ++i) {
           enq_then_request(l);
           l.send_byte(sim::EOT);
         }
       },
       q + q + q, 3, false, 0},
      {"a host that chatters without ENQ", [](sim::Link &l) { l.send(std::string(5000, 'z')); }, "", 1, false, 0},
  };
  // A request that does not get out whole ends the call: nothing more is
  // written on it, no resend, no ACK.
  for (int code : {-17, 0, 10}) {
    // For code -17, 0 and 10 the bytes expected are the first `code` bytes of q when code is
    // positive, else none: 10 gives q.substr(0, 10). The host sends ENQ and waits up to 60000 ms
    // for the hang-up, and the last two values mark the failing write and its return.
    v.push_back({"a write of the request that returns " + std::to_string(code) + " ends the call",
                 [](sim::Link &l) {
                   l.send_byte(sim::ENQ);
                   l.expect_hangup(60000);
                 },
                 q.substr(0, code > 0 ? static_cast<size_t>(code) : 0), 1, false, 0, -1,
                 {"NonFatal error: " + p + "_xmit:write: "}, true, code});
  }
  return v;
}

// The host sends the second request's reply right after ACKing the first, with no ENQ in between,
// and ends with EOT only after the second reply, so both transactions must share one call.
void check_two_on_one_call(const DialogueFrames &f, const std::string &second_request, sim::MemLine &line,
                           px_session s, const std::function<px_result()> &first,
                           const std::function<px_result()> &second) {
  line.start([&](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(f.request);
    l.send_frame(f.accepted);
    l.expect_byte(sim::ACK);
    l.expect(second_request);  // straight after the ACK, no ENQ
    l.send_frame(f.refused);
    l.expect_byte(sim::ACK);
    l.expect_byte(sim::EOT);
  });
  // first must run before second: the script takes the two requests in this order.
  px_result r1 = first();
  EXPECT_NE(r1, nullptr);
  if (r1) {
    EXPECT_EQ(r1->rcode, 0);
  }
  // Between the two transactions the session must still be ONLINEDONE, with the call open for the
  // second.
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  px_result r2 = second();
  EXPECT_NE(r2, nullptr);
  if (r2) {
    EXPECT_EQ(r2->rcode, f.refused_rcode);
    EXPECT_EQ(std::string(r2->text), f.refused_text);
  }
  px_result_destroy(r1);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.connects(), 1);
  // The whole exchange: each request is followed by its ACK, and the single EOT comes only at the
  // end.
  EXPECT_EQ(sim::hex(line.written()), sim::hex(f.request + "\x06" + second_request + "\x06\x04"));
}

// The host sends its ENQ, but a null transaction makes px_session_transact return null, and the
// error must show in the log.
void check_no_transaction(sim::MemLine &line, px_session s) {
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  LogCapture log;
  EXPECT_EQ(px_session_transact(s, nullptr), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: Tried to send null transaction!")) << log.dump();
}

}  // namespace tola_test

// The ENQ exchange of the protocol kit, with a toy protocol over an
// in-memory line with a virtual clock: acknowledging, the bounds on
// resends and waits, writes that fail, and free-text replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "px_kit.h"
#include "px_channel.h"
#include "px_session_server.h"
#include "sim_link.h"
#include "sim_memline.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::LogCapture;

// Request: STX 'Q' amount in cents ETX LRC; refused for an amount of 13.
// An amount of 14 is refused with a reason.
int toy_encode(char *buf, px_xaction x, px_session, std::string *why) {
  // Amount 13 makes the encoder fail without a reason. The tests expect this to show up as "the
  // transaction cannot be put into a request" and, when answered, as "not sent: it cannot be put
  // into a request".
  if (x->amount == 13) return -1;
  // Amount 14 fails with a reason. The channel logs it as "'INV1XXXX' not sent: fourteen", and
  // with answer_unsendable the result text becomes "not sent: fourteen".
  if (x->amount == 14) {
    *why = "fourteen";
    return -1;
  }
  // The writer is bounded to 32 bytes, the same as request_size in kToy. If the frame does not
  // fit, ok() turns false and the encoder returns -1.
  px_kit_writer w(buf, 32);
  // For amount 5 this yields STX 'Q' '5' ETX and then the LRC, which is byte for byte kReq5 as the
  // tests compare it.
  w.stx().byte('Q').dec(x->amount).end();
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

// Decides which bytes may form the approval code that follows the word in a text reply.
bool code_byte(unsigned char c) { return px_kit_alnum(c); }
// "OK" is the only word taken as an approval. Replies such as "SORRY" or "NOT OK 12" decode with
// rcode 1.
constexpr std::string_view kWords[] = {"OK"};
// The 6 caps the approval code: in the Decoding test, "OK 1234567890" gives authcode "123456".
const px_kit_text_reply kReply{"toy", kWords, code_byte, 6};

// Wraps the kit decoder in a plain function so that px_channel_decode can take it as a template
// argument.
int toy_decode(std::string_view frame, px_result r) { return px_kit_text_decode(kReply, frame, r); }

// The timings are tenths of a second. byte_tenths 50 is the 5000 ms the cut-reply tests read off
// the virtual clock. reply_size 64 is the bound named in "does not end within 64 bytes".
const px_channel kToy{.name = "toy",
                      .encode = toy_encode,
                      .request_size = 32,
                      .decode = px_channel_decode<toy_decode>,
                      .reply_size = 64,
                      .enq_tenths = 100,
                      .reply_tenths = 100,
                      .byte_tenths = 50};
// A mutable copy that the forwarders below read on every call, so a test can change options before
// an exchange. SetUp and the option cases reset it from kToy.
px_channel toy = kToy;

// The session's state table holds plain function pointers, so each step goes through a free
// function that passes the current toy channel along.
int awaitenq(px_session s, px_xaction x, px_result r) { return px_channel_awaitenq(toy, s, x, r); }
int xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(toy, s, x, r); }
int awaitrepl(px_session s, px_xaction x, px_result r) { return px_channel_awaitrepl(toy, s, x, r); }
int recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(toy, s, x, r); }

// Each request carries its LRC: the XOR of every byte after STX up to and including ETX. For kReq5
// that is 'Q' ^ '5' ^ 0x03.
const std::string kReq5 = "\x02Q5\x03"s + static_cast<char>('Q' ^ '5' ^ 0x03);
const std::string kReq7 = "\x02Q7\x03"s + static_cast<char>('Q' ^ '7' ^ 0x03);
// An approval reply with code "12". It is built with the same LRC rule as the requests.
const std::string kOk = "\x02OK 12\x03"s + static_cast<char>('O' ^ 'K' ^ ' ' ^ '1' ^ '2' ^ 0x03);
// ACK and NAK as one-byte strings, so the expected bytes written can be built by concatenation.
const std::string kAck = "\x06", kNak = "\x15";

class Channel : public testing::Test {
 protected:
  void SetUp() override {
    // Resets the shared global, because an earlier test may have changed its options.
    toy = kToy;
    // The configuration must be on disk before px_init reads it by name.
    cfg.write();
    s = static_cast<px_session>(px_init(cfg.name().c_str()));
    // px_initerror holds the reason when px_init returns null.
    ASSERT_NE(s, nullptr) << px_initerror;
    // Points the session's states at the channel: waiting for ENQ once connected, sending the
    // request, waiting for the reply, and reading it.
    s->fsm.f[PX_FSM_CONNECTED] = awaitenq;
    s->fsm.f[PX_FSM_SENDONLINE] = xmit;
    s->fsm.f[PX_FSM_ONLINEDONE] = xmit;
    s->fsm.f[PX_FSM_AWAITACKONLINE] = awaitrepl;
    s->fsm.f[PX_FSM_RECVONLINE] = recv;
    // Tests that use the fixture's `line` script the host with line.start on it. The others move
    // the session onto their own line through use().
    line.plug(s);
  }
  void TearDown() override {
    px_done(s);
  }
  // One exchange for `amount` cents; the rcode, or -1 when it failed.
  int transact(int amount = 5, int multi = 0) {
    // Only the amount and multi vary between calls. With multi 1 the call stays open, so the next
    // request goes out without a new ENQ or connect.
    px_xaction_rec x = tola_test::card_xaction("INV1", "4111111111111111", amount, PX_CODE_AUTH);
    x.multi = multi;
    px_result r = px_session_transact(s, &x);
    // A null result means the exchange failed. It maps to -1 so tests can compare it with the
    // rcodes 0 (approved) and 1 (declined).
    const int rc = r ? r->rcode : -1;
    // Keeps the approval code of the latest result so a test can check it after transact.
    if (r) last_code = r->authcode;
    px_result_destroy(r);
    return rc;
  }
  tola_test::ConfigDir cfg;
  px_session s = nullptr;
  sim::MemLine line;
  std::string last_code;

  // Later calls on `ml`; a line still up from an earlier exchange is hung up.
  void use(sim::MemLine &ml) {
    // Hangs up first so the next transact connects on `ml` and does not reuse a connection left
    // open on the fixture's line.
    px_session_hangup(s);
    ml.plug(s);
  }
};

// Each reply, approval or decline, is answered with an ACK. The first exchange has multi 1, so the
// second request follows on the same connection without an ENQ, and connects() stays at 1.
TEST_F(Channel, EveryReplyIsAcknowledgedWhenAsked) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq5);
    l.send(kOk);
    l.expect_byte(sim::ACK);
    l.expect(kReq7);  // at once, no ENQ
    l.send_frame("NO");
    l.expect_byte(sim::ACK);
  });
  EXPECT_EQ(transact(5, 1), 0);
  EXPECT_EQ(last_code, "12");
  // "NO" is not the approval word, so the second exchange declines with rcode 1.
  EXPECT_EQ(transact(7, 0), 1);
  // finish returns "" when the host script ran to its end with every expectation met.
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.written(), kReq5 + kAck + kReq7 + kAck);
  EXPECT_EQ(line.connects(), 1);
}

TEST_F(Channel, TheNextRequestStandsForTheAckWhenAsked) {
  // With acks_last, the reply to an exchange with multi 1 gets no ACK, and the next request takes
  // its place. Only the reply that ends the call is acknowledged, so the bytes written are kReq5 +
  // kReq7 + kAck.
  toy.acks = px_channel_acks_last;
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq5);
    l.send(kOk);
    l.expect(kReq7);
    l.send(kOk);
    l.expect_byte(sim::ACK);  // the last of the call
  });
  EXPECT_EQ(transact(5, 1), 0);
  EXPECT_EQ(transact(7, 0), 0);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.written(), kReq5 + kReq7 + kAck);
}

// A request that carries how many times it was built: STX 'Q' amount '#'
// builds ETX LRC.
int g_builds = 0;
// Each build increments g_builds, so a rebuilt request differs from the one before it by its
// count. This lets a test tell a resend of the stored frame from a frame encoded again.
int counting_encode(char *buf, px_xaction x, px_session, std::string *) {
  px_kit_writer w(buf, 32);
  w.stx().byte('Q').dec(x->amount).byte('#').dec(++g_builds).end();
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

TEST_F(Channel, AResendWithinTheExchangeIsTheFrameAsSent) {
  const std::string built1 = "\x02Q5#1\x03"s + static_cast<char>('Q' ^ '5' ^ '#' ^ '1' ^ 0x03);
  const std::string built2 = "\x02Q5#2\x03"s + static_cast<char>('Q' ^ '5' ^ '#' ^ '2' ^ 0x03);
  const std::string built3 = "\x02Q5#3\x03"s + static_cast<char>('Q' ^ '5' ^ '#' ^ '3' ^ 0x03);
  // kOk with its LRC XORed by 0x55, so its check byte never matches.
  const std::string bad = "\x02OK 12\x03"s + static_cast<char>('O' ^ 'K' ^ ' ' ^ '1' ^ '2' ^ 0x03 ^ 0x55);
  struct Case {
    const char *what;
    bool repeat;
    std::string first, again, third;
  };
  const Case cases[] = {
      {"repeated as it went out", true, built1, built1, built1},
      {"built again where the rules say so", false, built1, built2, built3},
  };
  // Each case makes two resends. One is asked for by the host's NAK. The other comes after the
  // reply with the bad LRC, which draws our NAK and then the host's NAK. With repeat_sent the
  // frame #1 goes out three times; without it each send encodes again: #1, #2, #3.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the count starts at 1 in each one.
    g_builds = 0;
    toy.encode = counting_encode;
    toy.repeat_sent = c.repeat;
    sim::MemLine ml;
    use(ml);
    ml.start([&c, bad](sim::Link &l) {
      l.send_byte(sim::ENQ);
      l.expect(c.first);
      l.send(kNak);  // the host asks for it again
      l.expect(c.again);
      l.send(bad);  // a reply refused for its LRC, then the host's NAK
      l.expect_byte(sim::NAK);
      l.send(kNak);
      l.expect(c.third);
      l.send(kOk);
      l.expect_byte(sim::ACK);
    });
    EXPECT_EQ(transact(5), 0);
    EXPECT_EQ(ml.finish(), "");
  }
}

// The expected bytes allow one send plus five resends, counted across the host's NAKs and our NAKs
// together. Host NAKs alone give six requests. Bad replies alone give one request and five NAKs.
// Three host NAKs give four requests, and then two NAKs of bad replies reach the bound, so the
// third bad frame is not NAKed.
TEST_F(Channel, ResendsAreBounded) {
  struct Case {
    const char *what;
    sim::Script host;
    std::string written;
  } cases[] = {
      {"host NAKs",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         for (int i = 0; i <= PX_KIT_MAX_RESENDS; ++i) {
           l.expect(kReq5);
           l.send_byte(sim::NAK);
         }
       },
       kReq5 + kReq5 + kReq5 + kReq5 + kReq5 + kReq5},
      {"replies with a bad LRC",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq5);
         for (int i = 0; i <= PX_KIT_MAX_RESENDS; ++i) l.send(sim::bad_frame("OK"));
       },
       kReq5 + kNak + kNak + kNak + kNak + kNak},
      {"both together",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kReq5);
         for (int i = 0; i < 3; ++i) {
           l.send_byte(sim::NAK);
           l.expect(kReq5);
         }
         for (int i = 0; i < 3; ++i) l.send(sim::bad_frame("OK"));
       },
       kReq5 + kReq5 + kReq5 + kReq5 + kNak + kNak},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::MemLine ml;
    use(ml);
    ml.start(c.host);
    // Captures only from here on, so lines from an earlier case cannot match.
    LogCapture log;
    EXPECT_EQ(transact(), -1);
    EXPECT_EQ(ml.finish(), "");
    // Compared as hex so that a mismatch in control bytes is readable in the failure output.
    EXPECT_EQ(sim::hex(ml.written()), sim::hex(c.written));
    EXPECT_TRUE(log.contains("giving up on this call")) << log.dump();
  }
}

TEST_F(Channel, EachByteOfTheReplyHasItsOwnTimeOut) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq5);
    // kOk has 8 bytes, each sent 4900 ms after the one before, so the reply takes 39200 ms in all.
    // It is still accepted, because the 5000 ms wait restarts with each byte.
    for (char c : kOk) {
      l.pause(4900);  // just within the 5 s of each byte
      l.send(std::string(1, c));
    }
    l.expect_byte(sim::ACK);
  });
  EXPECT_EQ(transact(), 0);
  EXPECT_EQ(line.finish(), "");
}

// The host goes silent 1000 ms after the request, partway through kOk. In every case the channel
// waits one byte time-out of 5000 ms and then hangs up, so the clock reads 6000.
TEST_F(Channel, AHostThatStopsInTheReplyEndsTheExchange) {
  struct Case {
    const char *what;
    size_t sent;  // bytes of the reply sent
    const char *line;
  } cases[] = {
      {"after the STX", 1, "NonFatal error: toy_recv: the host stopped in the middle of its reply"},
      {"in the body", 3, "NonFatal error: toy_recv: the host stopped in the middle of its reply"},
      {"before the LRC", kOk.size() - 1, "NonFatal error: toy_recv: the host stopped in the middle of its reply"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::MemLine ml;
    use(ml);
    // Copied so that the lambda holds a value and not a reference into the loop.
    const size_t sent = c.sent;
    ml.start([sent](sim::Link &l) {
      l.send_byte(sim::ENQ);
      l.expect(kReq5);
      l.pause(1000);
      l.send(kOk.substr(0, sent));
    });
    LogCapture log;
    // Taken after use(), which has already hung up once, so only hang-ups caused by the exchange
    // count.
    const int hangups = ml.hangups();
    EXPECT_EQ(transact(), -1);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(ml.now_ms(), 1000 + 5000);  // one wait of a byte's time-out after the last byte
    EXPECT_GT(ml.hangups(), hangups);
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
}

TEST_F(Channel, AReplyCutShortEndsAfterTheWaitForAByte) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq5);
    l.send("\x02O");
  });
  EXPECT_EQ(transact(), -1);
  EXPECT_EQ(line.finish(), "");
  // With no pause in the script, the clock at the end is just the one byte time-out after "\x02O".
  EXPECT_EQ(line.now_ms(), 5000);  // the toy's byte_tenths
}

TEST_F(Channel, ARequestThatDoesNotGoOutWholeIsNotSent) {
  struct Case {
    const char *what;
    // kReq5 is 5 bytes long, so a write of 2 is short, 0 sends nothing, and -17 is an error. Any
    // of these ends the exchange at once with a hang-up.
    int code;  // what the write gives: a short count or an error
  } cases[] = {{"short write", 2}, {"nothing written", 0}, {"write error", -17}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::MemLine ml;
    use(ml);
    // The next write yields c.code instead of writing the whole request.
    ml.fail_writes(c.code, 1);
    ml.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
    LogCapture log;
    const int hangups = ml.hangups();
    EXPECT_EQ(transact(), -1);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_GT(ml.hangups(), hangups);
    EXPECT_EQ(ml.now_ms(), 0);  // at once, not after the host's silence
    EXPECT_TRUE(log.contains("NonFatal error: toy_xmit:write: ")) << log.dump();
  }
}

// Amount 13 makes toy_encode return -1 without a reason, so nothing reaches the line at all.
TEST_F(Channel, ARequestThatCannotBeBuiltIsNotSent) {
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  LogCapture log;
  EXPECT_EQ(transact(13), -1);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.written(), "");
  EXPECT_TRUE(log.contains("NonFatal error: toy_xmit: the transaction cannot be put into a request")) << log.dump();
}

TEST_F(Channel, AReplyLongerThanItsBufferEndsTheExchange) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq5);
    // STX followed by 100 bytes without ETX overflows the 64-byte reply buffer.
    l.send("\x02" + std::string(100, 'x'));
  });
  LogCapture log;
  EXPECT_EQ(transact(), -1);
  // Not checked, since the host script may not run to its end once the reply is given up.
  line.finish();
  EXPECT_TRUE(log.contains("NonFatal error: toy_recv: the reply does not end within 64 bytes")) << log.dump();
}

TEST_F(Channel, AckAndNakThatCannotBeWritten) {
  {
    // The reply was read whole: it stands.
    sim::MemLine &ml = line;
    line.start([&ml](sim::Link &l) {
      l.send_byte(sim::ENQ);
      l.expect(kReq5);
      // Set from inside the host script, after the request was read, so only the control bytes
      // that follow fail.
      ml.fail_writes(-17, PX_KIT_CTL_TRIES);
      l.send(kOk);
    });
    LogCapture log;
    // The reply was valid, so the result keeps rcode 0 even though its ACK never went out. Only a
    // log line records the failure.
    EXPECT_EQ(transact(), 0);
    line.finish();
    EXPECT_TRUE(log.contains("NonFatal error: toy_recv:write(ACK): ")) << log.dump();
  }
  {
    // Without the NAK the host would never send again: the call ends.
    sim::MemLine ml;
    use(ml);
    ml.start([&ml](sim::Link &l) {
      l.send_byte(sim::ENQ);
      l.expect(kReq5);
      ml.fail_writes(-17, PX_KIT_CTL_TRIES);
      l.send(sim::bad_frame("OK"));
    });
    LogCapture log;
    EXPECT_EQ(transact(), -1);
    ml.finish();
    // The clock stays at 0: the call ends without waiting for a resend that the host cannot know
    // to send.
    EXPECT_EQ(ml.now_ms(), 0);  // no wait for an answer that cannot come
    EXPECT_TRUE(log.contains("NonFatal error: toy_recv:write(NAK): ")) << log.dump();
  }
}

TEST_F(Channel, OtherBytesBeforeTheReplyAreLoggedOnlyWhenAsked) {
  // Runs once with no format, which must log nothing, and once with a format. The bytes ACK, 'A'
  // and ENQ before the reply's STX are skipped either way. With a format, each is logged as a
  // warning with its hex and a printable form, control bytes by name.
  for (const char *format : {static_cast<const char *>(nullptr), "toy_awaitrepl: got 0x%02X [%s]"}) {
    toy.unexpected = format;
    sim::MemLine ml;
    use(ml);
    ml.start([](sim::Link &l) {
      l.send_byte(sim::ENQ);
      l.expect(kReq5);
      l.send("\x06" "A\x05");
      l.send(kOk);
      l.expect_byte(sim::ACK);
    });
    LogCapture log;
    EXPECT_EQ(transact(), 0);
    EXPECT_EQ(ml.finish(), "");
    if (format) {
      EXPECT_TRUE(log.contains("Warning: toy_awaitrepl: got 0x06 [<ACK>]")) << log.dump();
      EXPECT_TRUE(log.contains("Warning: toy_awaitrepl: got 0x41 [A]")) << log.dump();
      EXPECT_TRUE(log.contains("Warning: toy_awaitrepl: got 0x05 [<ENQ>]")) << log.dump();
    } else {
      EXPECT_EQ(log.lines().size(), 0u) << log.dump();
    }
  }
}

// A null transaction gives a null result and a log line, and nothing is written even though the
// host sent ENQ.
TEST_F(Channel, NoTransactionIsAnError) {
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  LogCapture log;
  EXPECT_EQ(px_session_transact(s, nullptr), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.written(), "");
  EXPECT_TRUE(log.contains("NonFatal error: Tried to send null transaction!")) << log.dump();
}

// EOT in place of a reply ends the connection. The session connects again, making connects() 2,
// and sends the same kReq5 after the new ENQ.
TEST_F(Channel, EotGivesANewCallWithTheSameRequest) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kReq5);
    l.send_byte(sim::EOT);
    l.send_byte(sim::ENQ);
    l.expect(kReq5);
    l.send(kOk);
    l.expect_byte(sim::ACK);
  });
  EXPECT_EQ(transact(), 0);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.connects(), 2);
}

// What each option of the exchange changes, against the defaults.
TEST_F(Channel, OptionsChangeTheDialogue) {
  struct Exchange {
    int amount, multi;
    int rcode;  // -1: the exchange fails
  };
  struct Case {
    const char *what;
    void (*set)(px_channel &);
    std::function<void(sim::Link &, sim::MemLine &)> host;
    std::vector<Exchange> exchanges;
    std::string written;
    int connects;
    const char *log;  // "" none
  };
  // The default options: in the cases that use it, stray ENQ and ACK bytes are skipped, and a NAK
  // that cannot be written ends the call.
  const auto none = [](px_channel &) {};
  const Case cases[] = {
      {"ENQ and ACK are noise while the answer is awaited",
       none,
       [](sim::Link &l, sim::MemLine &) {
         l.send_byte(sim::ENQ);
         l.expect(kReq5);
         l.send_byte(sim::ACK);
         l.send_byte(sim::ENQ);
         l.send(kOk);
         l.expect_byte(sim::ACK);
       },
       {{5, 0, 0}},
       kReq5 + kAck,
       1,
       ""},
      {"ENQ asks for the request again and ACK is passed over",
       [](px_channel &p) {
         // Adds ENQ to the bytes that call for a resend, next to NAK, and makes ACK a byte to pass
         // over, so the host's ENQ brings the request a second time.
         p.resends = "\x05\x15";
         p.passes = "\x06";
       },
       [](sim::Link &l, sim::MemLine &) {
         l.send_byte(sim::ENQ);
         l.expect(kReq5);
         l.send_byte(sim::ACK);
         l.send_byte(sim::ENQ);
         l.expect(kReq5);
         l.send(kOk);
         l.expect_byte(sim::ACK);
       },
       {{5, 0, 0}},
       kReq5 + kReq5 + kAck,
       1,
       ""},
      {"ENQs count with the resends",
       [](px_channel &p) {
         p.resends = "\x05\x15";
         p.passes = "\x06";
       },
       [](sim::Link &l, sim::MemLine &) {
         l.send_byte(sim::ENQ);
         for (int i = 0; i <= PX_KIT_MAX_RESENDS; ++i) {
           l.expect(kReq5);
           // ENQ and NAK alternate over the same number of rounds as in ResendsAreBounded, and the
           // channel gives up just the same, so an ENQ counts as one resend.
           l.send_byte(i % 2 ? sim::NAK : sim::ENQ);
         }
       },
       {{5, 0, -1}},
       kReq5 + kReq5 + kReq5 + kReq5 + kReq5 + kReq5,
       1,
       "giving up on this call"},
      {"EOT follows the last reply of the call",
       [](px_channel &p) { p.eot_after_last = true; },
       [](sim::Link &l, sim::MemLine &) {
         l.send_byte(sim::ENQ);
         l.expect(kReq5);
         l.send(kOk);
         l.expect_byte(sim::ACK);
         l.expect(kReq7);
         l.send(kOk);
         l.expect_byte(sim::ACK);
         // With eot_after_last, the ACK of the reply that ends the call (multi 0) is followed by
         // an EOT byte, 0x04.
         l.expect_byte(sim::EOT);
       },
       {{5, 1, 0}, {7, 0, 0}},
       kReq5 + kAck + kReq7 + kAck + "\x04",
       1,
       ""},
      {"a NAK that cannot be written ends the call",
       none,
       [](sim::Link &l, sim::MemLine &ml) {
         l.send_byte(sim::ENQ);
         l.expect(kReq5);
         ml.fail_writes(-17, PX_KIT_CTL_TRIES);
         l.send(sim::bad_frame("OK"));
       },
       {{5, 0, -1}},
       kReq5,
       1,
       "NonFatal error: toy_recv:write(NAK): "},
      {"a NAK that cannot be written waits on for the host",
       [](px_channel &p) { p.wait_after_lost_nak = true; },
       [](sim::Link &l, sim::MemLine &ml) {
         l.send_byte(sim::ENQ);
         l.expect(kReq5);
         ml.fail_writes(-17, PX_KIT_CTL_TRIES);
         l.send(sim::bad_frame("OK"));
         // With wait_after_lost_nak, the channel keeps waiting after the lost NAK. The host's kOk
         // 1000 ms later is taken and ACKed.
         l.pause(1000);
         l.send(kOk);
         l.expect_byte(sim::ACK);
       },
       {{5, 0, 0}},
       kReq5 + kAck,
       1,
       "NonFatal error: toy_recv:write(NAK): "},
      {"a request refused with a reason ends the call",
       none,
       [](sim::Link &l, sim::MemLine &) { l.send_byte(sim::ENQ); },
       {{14, 0, -1}},
       "",
       1,
       "NonFatal error: toy_xmit: 'INV1XXXX' not sent: fourteen"},
      {"a request refused with a reason is answered and the call goes on",
       [](px_channel &p) { p.answer_unsendable = true; },
       [](sim::Link &l, sim::MemLine &) {
         l.send_byte(sim::ENQ);
         // With answer_unsendable, amounts 14 and 13 each get rcode 1 without anything written.
         // The call stays open, so the 5-cent request goes out on the same connection right after
         // the first ENQ.
         l.expect(kReq5);  // at once, no second ENQ
         l.send(kOk);
         l.expect_byte(sim::ACK);
       },
       {{14, 1, 1}, {13, 1, 1}, {5, 0, 0}},
       kReq5 + kAck,
       1,
       "NonFatal error: toy_xmit: 'INV1XXXX' not sent: fourteen"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    toy = kToy;
    c.set(toy);
    sim::MemLine ml;
    use(ml);
    ml.start([&c, &ml](sim::Link &l) { c.host(l, ml); });
    LogCapture log;
    // The amount goes into the failure message so a mismatch points to its exchange.
    for (const Exchange &e : c.exchanges) EXPECT_EQ(transact(e.amount, e.multi), e.rcode) << e.amount;
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(sim::hex(ml.written()), sim::hex(c.written));
    EXPECT_EQ(ml.connects(), c.connects);
    // An empty log text means the case expects no particular line.
    if (*c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.dump();
    }
  }
}

TEST_F(Channel, AnAnsweredRequestSaysWhyItWasNotSent) {
  // Each refused request gets rcode 1 and a text saying why. For 14 that is the encoder's own
  // reason; for 13, which gave none, it is a fixed text.
  toy.answer_unsendable = true;
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  for (const auto &[amount, text] : {std::pair{14, "not sent: fourteen"},
                                     std::pair{13, "not sent: it cannot be put into a request"}}) {
    px_xaction_rec x = tola_test::card_xaction("INV1", "4111111111111111", amount, PX_CODE_AUTH);
    // multi 1 keeps the call open between the two refusals, so no request goes out and the host's
    // single ENQ suffices.
    x.multi = 1;
    px_result r = px_session_transact(s, &x);
    ASSERT_NE(r, nullptr) << amount;
    EXPECT_EQ(r->rcode, 1) << amount;
    EXPECT_STREQ(r->text, text) << amount;
    px_result_destroy(r);
  }
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.written(), "");
}

// ---- free-text replies --------------------------------------------------

TEST(KitTextReply, Decoding) {
  // 2 + 900 bytes push "OK AB12" past the 256 bytes kept as text. The text is cut at 256, yet the
  // approval and code "AB12" are still found.
  const std::string longer = "x " + std::string(900, 'y') + " OK AB12";
  struct Case {
    const char *what;
    std::string frame;
    int ret;
    int rcode;
    std::string text;
    const char *code;
  } cases[] = {
      {"approval", sim::frame("OK 12"), 0, 0, "OK 12", "12"},
      {"decline", sim::frame("SORRY"), 0, 1, "SORRY", ""},
      {"a negated approval", sim::frame("NOT OK 12"), 0, 1, "NOT OK 12", ""},
      {"the code cut to its size", sim::frame("OK 1234567890"), 0, 0, "OK 1234567890", "123456"},
      {"braces and control bytes shown as blanks", sim::frame("OK{}\r9"), 0, 0, "OK   9", ""},
      {"a word past the text's size", sim::frame(longer), 0, 0, longer.substr(0, 256), "AB12"},
      {"no STX: logged, decoded from the second byte", "OOK 1\x03"s, 0, 0, "OK 1", "1"},
      {"no ETX", "\x02OK 1"s, 1, 1, "OK 1", ""},
      {"empty", "", 1, 1, "", ""},
  };
  for (const Case &c : cases) {
    px_result_rec r;
    // Filled with 0x5A so that any field the decoder leaves alone would show. Every field checked
    // must come out zero or decoded.
    memset(&r, 0x5A, sizeof r);  // cleared by the decoder
    // The decoder returns 0 for a frame that has ETX, and 1 without ETX or for an empty frame. In
    // those cases rcode is 1 even when the text reads like an approval.
    EXPECT_EQ(px_kit_text_decode(kReply, c.frame, &r), c.ret) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.acode, 0) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
    EXPECT_STREQ(r.authcode, c.code) << c.what;
    EXPECT_EQ(r.batchnum, 0) << c.what;
  }
}

TEST(KitTextReply, LogsWhatIsWrongWithTheFrame) {
  LogCapture log;
  px_result_rec r;
  // The first frame lacks an STX and the second lacks an ETX, and each is logged with its own
  // message.
  px_kit_text_decode(kReply, "AOK\x03"s, &r);
  px_kit_text_decode(kReply, "\x02OK", &r);
  EXPECT_TRUE(log.contains("NonFatal error: toy_decode got 0x41 [A] when expecting STX")) << log.dump();
  EXPECT_TRUE(log.contains("NonFatal error: toy_decode got a reply without ETX")) << log.dump();
}

}  // namespace

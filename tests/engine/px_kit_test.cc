// The protocol kit over an in-memory line with a virtual clock: frames out
// and in, byte waits, control bytes, field formats and bounded decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "px_kit.h"
#include "sim.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;

// ---- frame builder ------------------------------------------------------

TEST(KitWriter, BuildsTheFrameByteForByte) {
  // The writer takes its capacity from the array it is given; a cap can be passed explicitly
  // instead, as in the body test further down.
  char buf[64];
  px_kit_writer w(buf);
  // money(1234) writes the cents as 12.34; fs() writes the 0x1C separator; each call returns the
  // writer, so calls chain.
  w.stx().byte('@').byte('3').fs().byte('A').money(1234).fs().byte('B').text("4111111111111111");
  w.fs().byte('C').text("1201").end();
  // Checked first, because a failed frame has size zero and the comparison below would only show
  // an empty string.
  ASSERT_TRUE(w.ok());
  // Written by hand: the body, ETX, and the exclusive-or of both (0x01).
  const std::string golden = "\x02@3\x1c" "A12.34\x1c" "B4111111111111111\x1c" "C1201\x03\x01"s;
  // Both sides are compared as hex, so a failure shows the byte that differs.
  EXPECT_EQ(sim::hex(std::string(buf, w.size())), sim::hex(golden));
}

TEST(KitWriter, LrcCoversZeroBytesAndStopsAtEtb) {
  char buf[16];
  px_kit_writer w(buf);
  // The LRC is 'A' 0x41 ^ 0x00 ^ 'B' 0x42 ^ ETB 0x17 = 0x14: the NUL is included, STX is not.
  w.stx().byte('A').byte(0).byte('B').end(PX_ETB);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(sim::hex(std::string(buf, w.size())), sim::hex("\x02" "A\x00" "B\x17\x14"s));
}

TEST(KitWriter, OverflowFailsTheFrame) {
  char buf[8];
  px_kit_writer w(buf);
  w.stx().text("ABCDE").end();  // needs 8 bytes: fits exactly
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.size(), 8u);
  px_kit_writer v(buf);
  // Nine bytes: one over the eight available.
  v.stx().text("ABCDEF").end();
  EXPECT_FALSE(v.ok());
  EXPECT_EQ(v.size(), 0u);  // nothing to send
  px_kit_writer z(buf);
  z.zeros(123456, 4);  // a number wider than its field
  EXPECT_FALSE(z.ok());
}

TEST(KitFormat, Money) {
  struct Case {
    int64_t cents;
    const char *text;
  } cases[] = {{0, "0.00"},       {5, "0.05"},     {1234, "12.34"},  {100, "1.00"},
               {-5, "-0.05"},     {-100, "-1.00"}, {999999999999LL, "9999999999.99"},
               {INT64_MAX, "92233720368547758.07"}, {INT64_MIN, "-92233720368547758.08"}};
  // Two decimals always; the INT64_MIN case shows the largest negative value printed in full.
  for (const Case &c : cases) EXPECT_EQ(px_kit_money(c.cents), c.text) << c.cents;
}

TEST(KitFormat, FixedWidthAndZeros) {
  // Blank-padded on the right to the width, or cut to it from the left end.
  EXPECT_EQ(px_kit_fixed("12345", 9), "12345    ");
  EXPECT_EQ(px_kit_fixed("12345", 3), "123");
  // With '0' and true the padding goes on the left.
  EXPECT_EQ(px_kit_fixed("7", 4, '0', true), "0007");
  EXPECT_EQ(px_kit_fixed("", 2), "  ");
  std::string s;
  ASSERT_TRUE(px_kit_zeros(42, 6, &s));
  EXPECT_EQ(s, "000042");
  ASSERT_TRUE(px_kit_zeros(999, 3, &s));
  EXPECT_EQ(s, "999");
  // 1000 needs four digits and fails for width 3.
  EXPECT_FALSE(px_kit_zeros(1000, 3, &s));
  // For width zero the test accepts a refusal, or success with an empty string.
  ASSERT_TRUE(px_kit_zeros(0, 0, &s) == false || s.empty());
}

TEST(KitFormat, Dates) {
  std::string s;
  // 86400*40 + 3600*5 = 3,474,000 s: day 40 after 1 January is 10 February, at 05h.
  ASSERT_TRUE(px_kit_date(86400 * 40 + 3600 * 5, "%m%d%H", &s, true));  // 10 Feb 1970, 05h UTC
  EXPECT_EQ(s, "021005");
  char buf[16];
  px_kit_writer w(buf);
  // Epoch zero through the writer's own date call.
  w.date(0, "%y%m%d", true);
  EXPECT_EQ(std::string(buf, w.size()), "700101");
}

// ---- receiver -----------------------------------------------------------

struct RxCase {
  // The case name, printed by PrintTo.
  const char *name;
  sim::Script host;
  // Size of the receive buffer, which is where overflow is tested.
  size_t cap;
  // The expected result, compared by name so a failure shows a readable word.
  px_kit_rx want;
  std::string stored;  // buf from STX on, as far as it was filled
};

// Makes gtest print only the case name rather than the lambda in the script.
void PrintTo(const RxCase &c, std::ostream *os) { *os << c.name; }

class KitReceive : public ::testing::TestWithParam<RxCase> {};

TEST_P(KitReceive, Results) {
  const RxCase &c = GetParam();
  sim::MemLine line;
  line.start(c.host);
  std::vector<char> buf(c.cap);
  // 300 is the per-byte time-out in tenths (30 s), and ETX ends the frame. The scripts send no STX
  // yet every stored value begins with 0x02: recv_frame writes STX into buf itself.
  px_kit_frame f = px_kit_recv_frame(line.line(), buf.data(), buf.size(), {300, "\x03"});
  EXPECT_EQ(px_kit_rx_name(f.result), std::string(px_kit_rx_name(c.want)));
  // The stored bytes are read only as far as the first NUL.
  EXPECT_EQ(sim::hex(std::string(buf.data(), strnlen(buf.data(), buf.size()))), sim::hex(c.stored));
  if (c.want == px_kit_rx::ok || c.want == px_kit_rx::bad_lrc) {
    // Only a complete frame, whatever its LRC, reports a length.
    EXPECT_EQ(f.len, c.stored.size());
  }
  if (c.want == px_kit_rx::line_error) {
    EXPECT_LT(f.error, 0);
  }
  if (c.want == px_kit_rx::timeout) {
    EXPECT_GE(line.now_ms(), 30000);  // one per-byte wait ran out
  }
  EXPECT_EQ(line.finish(), "");
}

// Overflow: ABC plus ETX and LRC after STX needs 6 bytes plus a NUL, one more than cap 6, while
// fits_exactly needs exactly 6; the case stores only STX, A and B.
INSTANTIATE_TEST_SUITE_P(
    Cases, KitReceive,
    ::testing::Values(
        RxCase{"ok", [](sim::Link &l) { l.send("AC\x03\x01"s); }, 64, px_kit_rx::ok,
               "\x02" "AC\x03\x01"s},
        RxCase{"ok_slow_bytes_within_the_time_out",
               [](sim::Link &l) {
                 // Each gap is 29 s, under the 30 s per-byte limit; the frame spans 58 s in all
                 // yet is ok, because the limit applies to each byte, not to the frame.
                 l.send("A");
                 l.pause(29000);
                 l.send("\x03");
                 l.pause(29000);
                 // 0x42 is the LRC: 'A' 0x41 ^ ETX 0x03.
                 l.send("\x42");
               },
               64, px_kit_rx::ok, "\x02" "A\x03\x42"s},
        RxCase{"bad_lrc", [](sim::Link &l) { l.send("AC\x03\x41"s); }, 64, px_kit_rx::bad_lrc,
               "\x02" "AC\x03\x41"s},
        RxCase{"timeout_in_body", [](sim::Link &l) { l.send("AB"); }, 64, px_kit_rx::timeout,
               "\x02" "AB"s},
        RxCase{"timeout_before_lrc", [](sim::Link &l) { l.send("AB\x03"s); }, 64,
               px_kit_rx::timeout, "\x02" "AB\x03"s},
        RxCase{"line_error",
               [](sim::Link &l) {
                 // The A arrives, then the read fails with -17, and the result is line_error.
                 l.send("A");
                 l.inject_read_error(-17);
               },
               64, px_kit_rx::line_error, "\x02" "A"s},
        RxCase{"dropped_line",
               [](sim::Link &l) {
                 l.send("A");
                 // The line is dropped after one body byte; this too ends in line_error.
                 l.drop();
               },
               64, px_kit_rx::line_error, "\x02" "A"s},
        // cap 6: STX, 2 body bytes, ETX, LRC, NUL.
        RxCase{"fits_exactly", [](sim::Link &l) { l.send("AC\x03\x01"s); }, 6, px_kit_rx::ok,
               "\x02" "AC\x03\x01"s},
        RxCase{"overflow", [](sim::Link &l) { l.send("ABC\x03\x43"s); }, 6, px_kit_rx::overflow,
               "\x02" "AB"s}));

// A dropped line gives EPIPE on the in-memory line; line errors keep their code.
TEST(KitReceive, LineErrorCarriesTheCode) {
  sim::MemLine line;
  line.start([](sim::Link &l) { l.drop(); });
  char buf[16];
  px_kit_frame f = px_kit_recv_frame(line.line(), buf);
  EXPECT_EQ(f.result, px_kit_rx::line_error);
  // The drop surfaces as -37 in the frame's error.
  EXPECT_EQ(f.error, -37);
  EXPECT_EQ(line.finish(), "");
}

TEST(KitReceive, InterruptedReadsAreRepeated) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    l.inject_read_error(-15);  // EINTR
    // After the repeated read, Z 0x5A ^ ETX 0x03 = 0x59, 'Y', so the LRC matches and the frame is
    // ok.
    l.send("Z\x03" "Y"s);
  });
  char buf[16];
  px_kit_frame f = px_kit_recv_frame(line.line(), buf);
  EXPECT_EQ(f.result, px_kit_rx::ok);
  EXPECT_EQ(line.finish(), "");
}

TEST(KitReceive, EtbEndsABlockWhenAsked) {
  sim::MemLine line;
  // With only ETB as terminator the ETX is body: 0x41 ^ 0x03 ^ 0x42 ^ 0x17 = 0x17, the LRC sent.
  line.start([](sim::Link &l) { l.send("A\x03" "B\x17" "\x17"s); });
  char buf[16];
  px_kit_frame f = px_kit_recv_frame(line.line(), buf, {300, "\x17"});
  EXPECT_EQ(f.result, px_kit_rx::ok);
  EXPECT_EQ(f.term, PX_ETB);
  EXPECT_EQ(line.finish(), "");
}

// ---- echoes -------------------------------------------------------------

// What the engine does in a reply wait: sends `request`, waits for STX and
// takes the frame; the result, with what the buffer holds.
struct Received {
  // The result, or timeout when no STX came at all.
  px_kit_rx result;
  // The buffer up to its first NUL, or "no STX" when no frame was read.
  std::string stored;
  // The line's code on line_error, otherwise 0.
  int error;
};
Received send_then_receive(sim::MemLine &line, const std::string &request) {
  EXPECT_EQ(px_kit_send(line.line(), request.data(), request.size()), static_cast<int>(request.size()));
  // 200 tenths: up to 20 s for the STX.
  auto w = px_kit_wait(line.line(), {{PX_STX, 1}}, {200});
  if (w.kind != px_kit_waited::match) return {px_kit_rx::timeout, "no STX", 0};
  char buf[64];
  px_kit_frame f = px_kit_recv_frame(line.line(), buf, {300, "\x03"});
  // A frame with a NUL in its body would be cut there.
  return {f.result, std::string(buf, strnlen(buf, sizeof buf)), f.error};
}

TEST(KitEcho, TheFrameJustSentIsReadPastAndTheAnswerTaken) {
  const std::string request = sim::frame("REQUEST"), reply = sim::frame("REPLY");
  tola_test::LogCapture log;
  sim::MemLine line;
  line.start([&](sim::Link &l) {
    l.expect(request);
    l.send(request);  // handed back whole, as a modem in command mode does
    l.send("\r\n");
    l.send(reply);
  });
  const Received r = send_then_receive(line, request);
  EXPECT_EQ(r.result, px_kit_rx::ok);
  EXPECT_EQ(sim::hex(r.stored), sim::hex(reply));
  // The echo is logged, and the frame after it is still returned as the answer.
  EXPECT_TRUE(log.contains("the line echoed the frame just sent")) << log.dump();
  EXPECT_EQ(line.finish(), "");
}

TEST(KitEcho, AnEchoAloneIsNoAnswer) {
  const std::string request = sim::frame("REQUEST");
  sim::MemLine line;
  line.start([&](sim::Link &l) {
    l.expect(request);
    l.send(request);
  });
  const Received r = send_then_receive(line, request);
  EXPECT_EQ(r.result, px_kit_rx::timeout);
  EXPECT_EQ(sim::hex(r.stored), sim::hex("\x02"));  // nothing of an answer
  EXPECT_EQ(line.now_ms(), 30000);                   // one per-byte wait after the echo
  EXPECT_EQ(line.finish(), "");
}

TEST(KitEcho, ALineThatOnlyEchoesFailsTheWait) {
  const std::string request = sim::frame("REQUEST");
  sim::MemLine line;
  line.start([&](sim::Link &l) {
    l.expect(request);
    // Only echoes arrive; after them the test expects line_error with code -17.
    for (int i = 0; i < 20; ++i) l.send(request);
  });
  const Received r = send_then_receive(line, request);
  EXPECT_EQ(r.result, px_kit_rx::line_error);
  EXPECT_EQ(r.error, -17);
  EXPECT_EQ(line.finish(), "");
}

TEST(KitEcho, OnlyTheLastFrameOnItsOwnLine) {
  const std::string first = sim::frame("FIRST"), second = sim::frame("SECOND");
  sim::MemLine a, b;
  EXPECT_EQ(px_kit_send(a.line(), first.data(), first.size()), static_cast<int>(first.size()));
  // echoed compares against the last frame sent on that line, and only an exact match counts.
  EXPECT_TRUE(px_kit_echoed(a.line(), first));
  EXPECT_EQ(px_kit_send(a.line(), second.data(), second.size()), static_cast<int>(second.size()));
  EXPECT_TRUE(px_kit_echoed(a.line(), second));
  EXPECT_FALSE(px_kit_echoed(a.line(), first));                   // an older frame is a frame
  EXPECT_FALSE(px_kit_echoed(b.line(), second));                  // as is another line's
  EXPECT_FALSE(px_kit_echoed(a.line(), second.substr(0, 4)));     // or a part of it
  // The frame with one byte more is not an echo either.
  EXPECT_FALSE(px_kit_echoed(a.line(), second + second.substr(0, 1)));
}

// ---- byte waiter --------------------------------------------------------

TEST(KitWait, LogsUnexpectedBytesAndReturnsTheAction) {
  tola_test::LogCapture log;
  sim::MemLine line;
  // ACK, 'A', 0xC3, then STX.
  line.start([](sim::Link &l) { l.send("\x06" "A\xC3\x02"s); });
  // Each entry maps a byte to the action returned; PX_KIT_IGNORE skips the byte without a log
  // line; the text is the warning for any other byte.
  auto r = px_kit_wait(line.line(), {{PX_STX, 5}, {PX_NAK, 3}, {PX_ACK, PX_KIT_IGNORE}},
                       {200, "mapp_awaitrepl: expected STX or NAK, got 0x%02X [%s]"});
  EXPECT_EQ(r.kind, px_kit_waited::match);
  EXPECT_EQ(r.action, 5);
  EXPECT_EQ(r.byte, PX_STX);
  ASSERT_EQ(log.lines().size(), 2u) << log.dump();  // the ACK is ignored without a word
  EXPECT_EQ(log.lines()[0].line, "Warning: mapp_awaitrepl: expected STX or NAK, got 0x41 [A]\n");
  // A byte outside ASCII is shown in octal, 0xC3 as \303.
  EXPECT_EQ(log.lines()[1].line, "Warning: mapp_awaitrepl: expected STX or NAK, got 0xC3 [\\303]\n");
  EXPECT_EQ(line.finish(), "");
}

TEST(KitWait, EndsOnTimeOutErrorOrChatter) {
  {
    sim::MemLine line;  // nobody speaks
    auto r = px_kit_wait(line.line(), {{PX_ENQ, 1}}, {200});
    EXPECT_EQ(r.kind, px_kit_waited::timeout);
    // 200 tenths with no byte: the clock stands at 20 000 ms.
    EXPECT_EQ(line.now_ms(), 20000);
  }
  {
    sim::MemLine line;
    line.start([](sim::Link &l) {
      l.pause(15000);
      // The error comes at 15 s, inside the 20 s wait, and is returned with its code.
      l.inject_read_error(-17);
    });
    auto r = px_kit_wait(line.line(), {{PX_ENQ, 1}}, {200});
    EXPECT_EQ(r.kind, px_kit_waited::line_error);
    EXPECT_EQ(r.error, -17);
    EXPECT_EQ(line.finish(), "");
  }
  {
    sim::MemLine line;
    line.start([](sim::Link &l) { l.send(std::string(100, 'x')); });
    px_kit_wait_opts o;
    o.max_bytes = 50;
    // None of the 100 bytes is ENQ; after 50 the wait stops with too_many.
    auto r = px_kit_wait(line.line(), {{PX_ENQ, 1}}, o);
    EXPECT_EQ(r.kind, px_kit_waited::too_many);
    // The result is not checked: the host's remaining bytes stay unread.
    line.finish();
  }
}

// ---- control bytes and frames out ---------------------------------------

TEST(KitSend, ControlByteRetriesAreBounded) {
  sim::MemLine line;
  line.fail_writes(0, 2);  // two writes take nothing
  // The two writes that take nothing are retried, and the third write sends the byte.
  EXPECT_EQ(px_kit_send_ctl(line.line(), PX_ACK), 0);
  EXPECT_EQ(line.written(), "\x06");
  line.fail_writes(-17, 100);
  // With a limit of 5 tries and a line that fails every write, the write's code is returned.
  EXPECT_EQ(px_kit_send_ctl(line.line(), PX_NAK, 5), -17);
  // Clears the injected failures.
  line.fail_writes(0, 0);
  EXPECT_EQ(px_kit_send_ctl(line.line(), PX_EOT), 0);
  // written() keeps everything sent on this line, the ACK and then the EOT.
  EXPECT_EQ(line.written(), "\x06\x04");
  EXPECT_EQ(px_kit_send(line.line(), "\x02" "A\x03\x42", 4), 4);
}

TEST(KitLine, ComesFromTheSession) {
  auto sess = std::make_unique<px_session_rec>();
  // Zeroed first, so the fields install() leaves unset are zero.
  memset(sess.get(), 0, sizeof *sess);
  sim::MemLine line;
  line.install(sess.get());
  px_kit_line l = px_kit_line_of(sess.get());
  // The kit line takes the descriptor that install() put into the session.
  EXPECT_EQ(l.fd, line.fd());
  EXPECT_EQ(px_kit_send(l, "hi", 2), 2);
  EXPECT_EQ(line.written(), "hi");
}

// ---- decode cursor ------------------------------------------------------

// Decodes a dialdemo-style reply: STX, fields of a letter and text separated
// by FS and ended by ETX, then tags in free text.  Returns what it found;
// it must never touch a byte past `len`.
std::string decode(const char *p, size_t len) {
  // len may be zero with a null pointer, as the prefix loop below passes.
  px_kit_cursor c(p, len);
  std::string out;
  if (!c.expect(PX_STX)) return "no STX";
  int ended = 0;
  while (ended != PX_ETX) {
    // Reads up to the next FS or ETX; `ended` gets the byte that ended the field, or a negative
    // value when the data ran out first.
    std::string_view f = c.field("\x1c\x03", &ended);
    if (ended < 0) return out + "|truncated";
    if (f.empty()) return out + "|empty";
    out += std::string(1, f[0]) + "=" + std::string(f.substr(1)) + ";";
  }
  std::string_view v;
  // The tag lies before the ETX the cursor has already passed and is still found; true makes the
  // match case-insensitive.
  if (c.after_tag("APPROVAL ", 6, &v, true)) out += "auth=" + std::string(v);
  // Taking one byte after the fields succeeds only when the LRC is present, that is for the whole
  // reply.
  if (c.take(1, &v)) out += "|lrc";
  return out;
}

TEST(KitCursor, NeverReadsPastTheEnd) {
  const std::string reply = "\x02@0\x1c" "AAPPROVAL 123456\x1c" "B123456\x03\x55"s;
  EXPECT_EQ(decode(reply.data(), reply.size()), "@=0;A=APPROVAL 123456;B=123456;auth=123456|lrc");
  // Every prefix, each in a heap block of exactly its size: the sanitizer
  // catches any read past it.
  for (size_t n = 0; n <= reply.size(); ++n) {
    // A zero-length prefix gets a one-byte block but is passed as null.
    std::unique_ptr<char[]> exact(new char[n == 0 ? 1 : n]);
    memcpy(exact.get(), reply.data(), n);
    std::string got = decode(n ? exact.get() : nullptr, n);
    if (n < reply.size()) {
      // Any shorter prefix must stop before the LRC.
      EXPECT_EQ(got.find("|lrc"), std::string::npos) << n;
    }
  }
}

TEST(KitCursor, FixedPositionsAndTags) {
  const std::string data = "HDR0042 IND=N42 TRN ID=x>ABCDEFGHIJKLMNOPQ";
  px_kit_cursor c(data);
  std::string_view v;
  // Four bytes from offset 3.
  ASSERT_TRUE(c.at(3, 4, &v));
  EXPECT_EQ(v, "0042");
  long long n = 0;
  ASSERT_TRUE(px_kit_number(v, &n));
  EXPECT_EQ(n, 42);
  // data is 42 bytes long, so 40 + 5 runs past it.
  EXPECT_FALSE(c.at(40, 5, &v));             // runs past the end
  EXPECT_FALSE(c.at(data.size() + 1, 0, &v));
  // An empty read exactly at the end is allowed; the one just before, a byte further on, is not.
  EXPECT_TRUE(c.at(data.size(), 0, &v));
  ASSERT_TRUE(c.after_tag("ind=", 3, &v, true));
  EXPECT_EQ(v, "N42");
  EXPECT_FALSE(c.after_tag("ind=", 3, &v));  // case counts unless asked
  // "PQ" ends the data, so nothing follows the tag.
  EXPECT_FALSE(c.after_tag("PQ", 1, &v));    // nothing after the tag
  ASSERT_TRUE(c.skip_past('>'));
  // The 17 letters after '>' less 15 taken leave PQ, so the next take of 3 fails.
  ASSERT_TRUE(c.take(15, &v));
  EXPECT_EQ(v, "ABCDEFGHIJKLMNO");
  EXPECT_FALSE(c.take(3, &v));  // two left
  EXPECT_EQ(c.left(), 2u);
  EXPECT_FALSE(c.skip(3));
  EXPECT_FALSE(c.seek(data.size() + 1));
  EXPECT_FALSE(px_kit_number("12a", &n));
  // Twenty nines do not fit in a long long.
  EXPECT_FALSE(px_kit_number("99999999999999999999", &n));
  EXPECT_FALSE(px_kit_number("", &n));
}

TEST(KitCursor, CopiesRefuseWhatDoesNotFit) {
  // Room for six characters and the NUL.
  char code[7] = "old";
  EXPECT_TRUE(px_kit_copy(code, "123456"));
  EXPECT_STREQ(code, "123456");
  // Seven characters do not fit, and the copy changes nothing.
  EXPECT_FALSE(px_kit_copy(code, "1234567"));
  EXPECT_STREQ(code, "123456");  // untouched
  // An empty view clears the field.
  EXPECT_TRUE(px_kit_copy(code, std::string_view()));
  EXPECT_STREQ(code, "");
}

// ---- the virtual clock --------------------------------------------------

TEST(MemLineClock, TimeMovesOnlyWhenBothSidesWait) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    // The host's script: it is silent for 5 s, sends ENQ, then wants ACK within 1 s and 3 s of
    // silence.
    l.pause(5000);
    l.send_byte(sim::ENQ);
    l.expect_byte(sim::ACK, 1000);
    l.expect_silence(3000);
  });
  char c;
  EXPECT_EQ(line.line().read(line.fd(), &c, 1, 20), 0);  // 2 s of a 5 s silence
  EXPECT_EQ(line.now_ms(), 2000);
  // 100 tenths allow 10 s, but the byte comes at 5 s and the clock stops there.
  EXPECT_EQ(line.line().read(line.fd(), &c, 1, 100), 1);
  EXPECT_EQ(c, 0x05);
  EXPECT_EQ(line.now_ms(), 5000);
  EXPECT_EQ(px_kit_send_ctl(line.line(), PX_ACK), 0);
  EXPECT_EQ(line.line().read(line.fd(), &c, 1, 40), 0);  // the host's 3 s silence, then ours
  // Our 40 tenths run from 5 s, so the read ends at 9 s.
  EXPECT_EQ(line.now_ms(), 9000);
  EXPECT_EQ(line.finish(), "");
}

TEST(MemLineClock, ScriptFailuresAreReported) {
  sim::MemLine line;
  line.start([](sim::Link &l) { l.expect(sim::frame("AB")); });
  // STX is byte 0 and A byte 1; C against B at byte 2 is the first mismatch.
  px_kit_send(line.line(), "\x02" "AC\x03\x40", 5);
  std::string f = line.finish();
  EXPECT_NE(f.find("mismatch at byte 2"), std::string::npos) << f;
}

TEST(MemLineClock, ReadWithoutLimitOnASilentLineIsReported) {
  sim::MemLine line;
  char c;
  // A limit of 0 on a silent line is refused with a negative result and recorded in line_failures.
  EXPECT_LT(line.line().read(line.fd(), &c, 1, 0), 0);
  EXPECT_NE(line.line_failures(), "");
}

// ---- values from outside ------------------------------------------------

TEST(KitPlain, ControlBytesFailTheFrame) {
  // Bytes below 0x20, DEL 0x7F and NUL are not plain; the other printable ASCII bytes are.
  struct Case {
    std::string value;
    bool plain;
  } cases[] = {
      {"", true},           {"ABC 123-/.,%^?", true}, {std::string("A\0B", 3), false}, {"A\x03", false},
      {"\x1c", false},      {"A\x7f", false},          {"\x1f", false},                  {"~{}", true},
      {"A-1 *z~", true},    {"12\x03" "4", false},    {"12\x1c", false},               {"\x7f", false},
  };
  // The check and the writer's plain() must agree on every value.
  for (const Case &c : cases) {
    EXPECT_EQ(px_kit_plain(c.value), c.plain) << sim::hex(c.value);
    char buf[32];
    px_kit_writer w(buf);
    w.stx().text("K").plain(c.value).end();
    EXPECT_EQ(w.ok(), c.plain) << sim::hex(c.value);
  }
  char field[4] = {'A', 'B', '\x17', 'C'};  // no NUL: read to the array's end
  char buf[16];
  px_kit_writer w(buf);
  EXPECT_FALSE(w.plain(field).ok());
}

TEST(KitShown, ControlBytesAndBracesBecomeBlanks) {
  // Braces, DEL, CR and ETX each become one blank; the length stays the same.
  EXPECT_EQ(px_kit_shown("OK} x {\x7f\r\x03Z"), "OK  x     Z");
  EXPECT_EQ(px_kit_shown("APPROVED 123"), "APPROVED 123");
  EXPECT_EQ(px_kit_shown(std::string("A\0B", 3)), "A B");
  EXPECT_EQ(px_kit_shown("OK} x {\x7f\r\x01"s), "OK  x" + std::string(5, ' '));
  EXPECT_EQ(px_kit_shown("PLAIN TEXT 1.00"), "PLAIN TEXT 1.00");
  EXPECT_EQ(px_kit_shown(""), "");
}

// ---- pauses ---------------------------------------------------------------

TEST(KitPause, TakesTheLinesTimeAndLeavesWhatArrivesUnread) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    l.pause(200);
    l.send("AB");  // arrives during the pause
  });
  // The pause moves the clock to 500 ms; the host's bytes sent at 200 ms are not read by it.
  px_kit_pause(line.line(), 500);
  EXPECT_EQ(line.now_ms(), 500);
  char buf[4] = {};
  // The bytes are waiting, so a read of 1 tenth returns at once and the clock stays at 500.
  EXPECT_EQ(line.line().read(line.fd(), buf, 2, 1), 2);  // still there
  EXPECT_EQ(std::string(buf, 2), "AB");
  EXPECT_EQ(line.now_ms(), 500);
  EXPECT_EQ(line.finish(), "");
}

TEST(KitShowable, PlainAndNoBraces) {
  EXPECT_TRUE(px_kit_showable("123456"));
  EXPECT_FALSE(px_kit_showable("12}4"));
  EXPECT_FALSE(px_kit_showable("12\x01"));
}

// ---- values from a host -------------------------------------------------

TEST(KitHostValues, KeptOnlyWhenPrintableWithoutBraces) {
  struct Case {
    std::string v;
    bool ok;
  } cases[] = {{"", true},       {"AB 12-/=", true}, {"A{B", false},  {"A}", false},
               {"\x1c", false},  {"A\x7f", false},  {"\x80", false}, {"~", true}};
  // A byte from 0x80 up is refused as well.
  for (const Case &c : cases) EXPECT_EQ(px_kit_showable(c.v), c.ok) << sim::hex(c.v);
  // After x come }, CR, LF, 0x01 and 0x80: five blanks.
  EXPECT_EQ(px_kit_shown("OK {x}\r\n\x01\x80~"s), "OK  x     ~");

  char code[5] = "old";
  EXPECT_TRUE(px_kit_keep(code, "123456"));  // cut to the field
  EXPECT_STREQ(code, "1234");
  // A value with a brace is refused and the field is left as it was.
  EXPECT_FALSE(px_kit_keep(code, "1{"));
  EXPECT_STREQ(code, "1234");
  char c = 'x';
  // An empty value leaves a one-character field unchanged and still succeeds.
  EXPECT_TRUE(px_kit_keep(c, ""));
  EXPECT_EQ(c, 'x');
  // Only the first character is kept.
  EXPECT_TRUE(px_kit_keep(c, "YN"));
  EXPECT_EQ(c, 'Y');
  EXPECT_FALSE(px_kit_keep(c, "\x01"));
  EXPECT_EQ(c, 'Y');
}

TEST(KitWriter, PlainTextRefusesControlBytes) {
  char buf[32];
  px_kit_writer w(buf);
  w.stx().plain("AB C~").fs();
  const char field[6] = {'1', '2', '\0', 'x', 'x', 'x'};
  // plain() stops at the array's NUL, so only "12" is written.
  w.plain(field).end();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(sim::hex(std::string(buf, w.size())), sim::hex(sim::frame("AB C~\x1c" "12")));
  // LF is refused too, and every failed frame has size zero.
  for (const std::string &bad : {"A\x03"s, "\x1c"s, "\x7f"s, "\n"s}) {
    px_kit_writer v(buf);
    v.stx().plain(bad).end();
    EXPECT_FALSE(v.ok()) << sim::hex(bad);
    EXPECT_EQ(v.size(), 0u);
  }
}

TEST(KitFrameLen, StopsAtEtxNulOrTheCap) {
  EXPECT_EQ(px_kit_frame_len("\x02" "AB\x03" "CD", 64), 4u);
  EXPECT_EQ(px_kit_frame_len("\x02" "AB", 64), 3u);
  EXPECT_EQ(px_kit_frame_len("\x02" "ABCDEF", 4), 4u);
  EXPECT_EQ(px_kit_frame_len(nullptr, 4), 0u);
  // The length runs through ETX; the LRC 0x4C and what follows are not counted.
  EXPECT_EQ(px_kit_frame_len("\x02OK\x03\x4c" "more", 100), 4u);
  // The cap of 4 ends the view before the ETX is reached.
  EXPECT_EQ(px_kit_frame_len("\x02OK 123\x03", 4), 4u);
}

// ---- handler steps ------------------------------------------------------

int g_kit_hangups = 0;
// Hangup hook for StepSession: counts calls in g_kit_hangups and marks the session closed with fd
// -1 and PX_FSM_UNINITIALIZED.
int kit_hangup(px_session s, px_xaction, px_result) {
  ++g_kit_hangups;
  s->fd = -1;
  s->state = PX_FSM_UNINITIALIZED;
  return s->state;
}

struct StepSession {
  // The session is zeroed and put on the in-memory line; the counter is reset for each session,
  // since it is shared by all the tests.
  StepSession() {
    memset(sess.get(), 0, sizeof *sess);
    line.install(sess.get());
    sess->fsm.hangup = kit_hangup;
    g_kit_hangups = 0;
  }
  std::unique_ptr<px_session_rec> sess = std::make_unique<px_session_rec>();
  sim::MemLine line;
};

TEST(KitSteps, HangupEndsInError) {
  StepSession t;
  // next() stores the state in the session and returns it.
  EXPECT_EQ(px_kit_next(t.sess.get(), PX_FSM_SENDONLINE), PX_FSM_SENDONLINE);
  EXPECT_EQ(t.sess->state, PX_FSM_SENDONLINE);
  // The hook runs once, yet the session ends in PX_FSM_ERROR, not in the state the hook set.
  EXPECT_EQ(px_kit_hangup(t.sess.get(), nullptr, nullptr), PX_FSM_ERROR);
  EXPECT_EQ(t.sess->state, PX_FSM_ERROR);
  EXPECT_EQ(g_kit_hangups, 1);
  tola_test::LogCapture log;
  // The code is kept in fsm.error, and the message is logged as NonFatal.
  px_kit_line_error(t.sess.get(), "proto:read error %s", -17);
  EXPECT_EQ(t.sess->fsm.error, -17);
  EXPECT_TRUE(log.contains("NonFatal error: proto:read error ")) << log.dump();
}

TEST(KitSteps, ResendsAreBoundedPerExchange) {
  StepSession t;
  tola_test::LogCapture log;
  // The count lives in the session's naks field; the log names the limit, 5.
  for (int i = 0; i < PX_KIT_MAX_RESENDS; ++i) EXPECT_TRUE(px_kit_may_resend(t.sess.get(), "proto"));
  EXPECT_FALSE(px_kit_may_resend(t.sess.get(), "proto"));
  EXPECT_TRUE(log.contains("NonFatal error: proto: more than 5 resends in one exchange")) << log.dump();
  t.sess->naks = 0;  // a new exchange
  EXPECT_TRUE(px_kit_may_resend(t.sess.get(), "proto"));
}

TEST(KitSteps, ARequestNotSentWholeEndsTheCall) {
  const std::string frame = sim::frame("REQ");
  struct Case {
    int n;           // bytes built
    int fail;        // the write's result (0: none injected)
    int state;       // next state
    const char *log;
  } cases[] = {
      {static_cast<int>(frame.size()), 0, PX_FSM_AWAITACKONLINE, ""},
      {0, 0, PX_FSM_ERROR, "NonFatal error: proto:xmit the transaction cannot be put into a request"},
      {static_cast<int>(frame.size()), -17, PX_FSM_ERROR, "NonFatal error: proto:xmit write error "},
      {static_cast<int>(frame.size()), 2, PX_FSM_ERROR, "NonFatal error: proto:xmit very strange write error"},
  };
  for (const Case &c : cases) {
    StepSession t;
    // Zero means no failure is injected; -17 fails the write, and 2 sends only two bytes of the
    // frame.
    if (c.fail) t.line.fail_writes(c.fail);
    tola_test::LogCapture log;
    // A length of 0 means the transaction could not be put into a frame; nothing is written.
    EXPECT_EQ(px_kit_xmit(t.sess.get(), nullptr, nullptr, frame.data(), c.n, "proto:xmit"), c.state) << c.log;
    EXPECT_EQ(t.sess->state, c.state);
    // Every failing case calls the hangup hook exactly once, and success never calls it.
    EXPECT_EQ(g_kit_hangups, c.state == PX_FSM_ERROR ? 1 : 0) << c.log;
    if (c.fail < 0) {
      EXPECT_EQ(t.sess->fsm.error, c.fail);
    }
    if (*c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.dump();
    }
  }
}

// The frame last sent is kept on the session's own line: another session
// on the same descriptor sees no echo of it, and a session record made by
// hand, whose line keeps nothing, sees none at all.
TEST(KitEcho, EachSessionLineKeepsItsOwnFrame) {
  const std::string frame = sim::frame("REQUEST");
  // `bare` keeps the null line left by the memset, so its line remembers nothing.
  px_line_state kept_a, kept_b;
  StepSession a, b, bare;
  a.sess->line = &kept_a;
  b.sess->line = &kept_b;
  // b shares a's descriptor, so only the line state tells the two apart.
  b.sess->fd = a.sess->fd;
  const px_kit_line line_a = px_kit_line_of(a.sess.get());
  ASSERT_EQ(px_kit_send(line_a, frame.data(), frame.size()), static_cast<int>(frame.size()));
  EXPECT_TRUE(px_kit_echoed(line_a, frame));
  EXPECT_TRUE(px_kit_echoed(px_kit_line_of(a.sess.get()), frame));  // a new view of the same line
  EXPECT_FALSE(px_kit_echoed(px_kit_line_of(b.sess.get()), frame));
  const px_kit_line line_bare = px_kit_line_of(bare.sess.get());
  ASSERT_EQ(px_kit_send(line_bare, frame.data(), frame.size()), static_cast<int>(frame.size()));
  // Sent on a line without state, the frame is not remembered, so nothing counts as its echo.
  EXPECT_FALSE(px_kit_echoed(line_bare, frame));
  // The bare session's send leaves a's remembered frame in place.
  EXPECT_TRUE(px_kit_echoed(line_a, frame));
}

// ---- what the line held before a request --------------------------------

// Lets the host script run until it waits for the engine.
void settle(const sim::MemLine &line) { px_kit_pause(line.line(), 10); }

TEST(KitDiscard, DropsWhatArrivedLogsItOnceAndLeavesAFailureToBeRead) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    // STX, nine body bytes, ETX and LRC make the 12 bytes dropped.
    l.send(sim::frame("OLD REPLY"));  // 12 bytes
    l.inject_read_error(-17);
    l.expect_byte('x');
  });
  // Lets the frame arrive before the discard; otherwise there would be nothing to drop.
  settle(line);
  tola_test::LogCapture log;
  EXPECT_EQ(px_kit_discard(line.line(), "proto:xmit"), 12);
  // A second discard at once finds nothing and writes no second log line.
  EXPECT_EQ(px_kit_discard(line.line(), "proto:xmit"), 0);  // nothing more, at once
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_TRUE(log.contains("proto:xmit: 12 bytes left on the line discarded before the request")) << log.dump();
  unsigned char c;
  EXPECT_EQ(px_kit_read_byte(line.line(), 10, &c), -17);  // an error is no byte to drop
  EXPECT_EQ(px_kit_send(line.line(), "x", 1), 1);
  EXPECT_EQ(line.finish(), "");
  px_kit_line without = line.line();
  without.discard = nullptr;
  // Without a discard hook nothing is dropped and 0 is returned.
  EXPECT_EQ(px_kit_discard(without, "proto:xmit"), 0);
}

// A request goes out after what the line held is dropped; a frame within
// an exchange (a keepalive) leaves it for the reads.
TEST(KitSteps, ARequestIsNeverAnsweredByWhatCameBeforeIt) {
  const std::string request = sim::frame("REQ");
  struct Case {
    const char *name;
    // Both sends share this signature, so the cases differ only in the function.
    int (*send)(px_session, px_xaction, px_result, const char *, int, const char *);
    const char *answer;  // the body read after the send
  } cases[] = {
      {"request", px_kit_xmit, "NEW REPLY"},
      {"within an exchange", px_kit_xmit_within, "OLD REPLY"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StepSession t;
    t.line.start([&request](sim::Link &l) {
      l.send(sim::frame("OLD REPLY"));
      l.expect(request);
      l.send(sim::frame("NEW REPLY"));
    });
    // OLD REPLY must have arrived before the send for the two cases to differ.
    settle(t.line);
    EXPECT_EQ(c.send(t.sess.get(), nullptr, nullptr, request.data(), static_cast<int>(request.size()), "proto:xmit"),
              PX_FSM_AWAITACKONLINE);
    const px_kit_line line = px_kit_line_of(t.sess.get());
    // The wait's default options are enough here, since every reply has already been sent.
    ASSERT_EQ(px_kit_wait(line, {{PX_STX, 1}}).kind, px_kit_waited::match);
    char buf[32];
    const px_kit_frame f = px_kit_recv_frame(line, buf);
    ASSERT_EQ(f.result, px_kit_rx::ok);
    EXPECT_EQ(std::string(buf, f.len), sim::frame(c.answer));
    EXPECT_EQ(t.line.finish(), "");
  }
}

TEST(KitWriter, LittleEndianFieldsAppendedPatchedAndRead) {
  char buf[8];
  px_kit_writer w(buf);
  // Low byte first: 0x1234 is written as 34 12.
  w.le16(0x1234).le16(0).byte('x');
  // Overwrites the zero written at offset 2 with CD AB.
  ASSERT_TRUE(w.put_le16(2, 0xABCD));
  EXPECT_EQ(std::string(buf, w.size()), std::string("\x34\x12\xCD\xAB" "x", 5));
  EXPECT_EQ(px_kit_le16(buf), 0x1234);
  EXPECT_EQ(px_kit_le16(buf + 2), 0xABCD);
  // Two bytes not yet written cannot be patched: the frame fails.
  EXPECT_FALSE(w.put_le16(4, 1));
  // The failed patch fails the whole frame, so its size drops to zero.
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), 0u);
}

// ---- free-text replies --------------------------------------------------

TEST(KitText, StoredValuesAndShownTextsCut) {
  const char field[6] = {'1', '2', '3', '4', '5', '6'};  // no NUL: the whole array
  EXPECT_EQ(px_kit_stored(field), "123456");
  // The stored value ends at the first NUL.
  EXPECT_EQ(px_kit_stored("12\0" "34"), "12");
  // With a limit of 100 the whole text is kept; braces, DEL, CR and NUL become blanks.
  EXPECT_EQ(px_kit_shown("OK} x {\x7f\r\0!"s, 100), "OK  x     !");
  // A limit of 4 cuts the text to its first four bytes.
  EXPECT_EQ(px_kit_shown("ABCDEF", 4), "ABCD");
}

TEST(KitText, ApprovalWords) {
  const std::string_view one[] = {"APPROVED"};
  // Tried in this order: PREFERRED comes before PREF, so the longer word wins.
  const std::string_view five[] = {"APPROVED", "APRVD", "APVD", "PREFERRED", "PREF"};
  struct Case {
    const char *text;
    std::span<const std::string_view> words;
    int index;
    size_t after;
  } cases[] = {
      {"APPROVED 1234", one, 0, 8},
      {"check approved 12AB", one, 0, 14},
      {"ApPrOvEd", one, 0, 8},
      {"#APPROVED#", one, 0, 9},
      {"12APPROVED", one, 0, 10},  // digits before it do not make a word
      {"DECLINED", one, -1, 0},
      {"", one, -1, 0},
      {"APPROVE", one, -1, 0},
      {"NOT APPROVED", one, -1, 0},
      {"not   approved 1234", one, -1, 0},
      {"NOT-APPROVED", one, -1, 0},
      {"CHECK NOT - APPROVED", one, -1, 0},
      {"DISAPPROVED", one, -1, 0},
      {"UNAPPROVED, APPROVED 55", one, 0, 20},  // the first that starts a word
      {"KNOT APPROVED", one, 0, 13},          // "NOT" only as a word of its own
      {"NOTE: APPROVED", one, 0, 14},
      {"PREFERRED A1+B2C3D", five, 3, 9},     // before "PREF"
      {"pref 77", five, 4, 4},
      {"aprvd 1", five, 1, 5},
      {"APVD", five, 2, 4},
      {"PREF CUST, APPROVED 9", five, 0, 19},  // the words in their order
      {"NOT APPROVED, PREF 9", five, -1, 0},   // a negated word ends the search
  };
  for (const Case &c : cases) {
    size_t after = 0;
    // index is the position of the word in the list, or -1 if none; `after` is the offset just
    // past the word, for example 12 for "UNAPPROVED, " plus 8 for APPROVED gives 20.
    EXPECT_EQ(px_kit_approval(c.text, c.words, &after), c.index) << c.text;
    if (c.index >= 0) {
      EXPECT_EQ(after, c.after) << c.text;
    }
  }
}

TEST(KitText, CodeAfterTheWord) {
  auto alnum = [](unsigned char c) { return px_kit_alnum(c); };
  auto plus = [](unsigned char c) { return px_kit_alnum(c) || c == '+'; };
  // From offset 8 the blanks are skipped and the run of letters and digits stops at '-': 12AB.
  EXPECT_EQ(px_kit_code_after("APPROVED   12AB-9", 8, alnum, 8), "12AB");
  EXPECT_EQ(px_kit_code_after("APPROVED12345678", 8, alnum, 8), "12345678");  // exactly the field
  EXPECT_EQ(px_kit_code_after("APPROVED 123456789ABC", 8, alnum, 8), "12345678");  // cut
  EXPECT_EQ(px_kit_code_after("APPROVED", 8, alnum, 8), "");
  EXPECT_EQ(px_kit_code_after("APPROVED  ", 8, alnum, 8), "");
  // The plus sign is accepted here, and the limit of 6 cuts A1+B2C3D to A1+B2C.
  EXPECT_EQ(px_kit_code_after("PREFERRED A1+B2C3D", 9, plus, 6), "A1+B2C");
  // Without '+', the run stops after A1.
  EXPECT_EQ(px_kit_code_after("PREFERRED A1+B2C3D", 9, alnum, 6), "A1");
  // Starting at 5 in a one-byte text gives an empty code.
  EXPECT_EQ(px_kit_code_after("X", 5, alnum, 6), "");  // past the end
  EXPECT_FALSE(px_kit_alnum(0xC1));  // not a letter, whatever the locale
}

// ---- check fields and printable text -----------------------------------

TEST(KitWriter, BodyIsWhatFollowsTheLastStx) {
  char buf[16];
  px_kit_writer w(buf);
  EXPECT_EQ(w.body(), "");
  w.byte('x').stx().byte('@').fs();
  // A byte written before STX does not belong to the body.
  EXPECT_EQ(sim::hex(w.body()), "40 1C");  // neither the byte before STX nor STX itself
  w.end();
  // The LRC is 0x40 ^ 0x1C ^ ETX 0x03 = 0x5F.
  EXPECT_EQ(sim::hex(w.body()), "40 1C 03 5F");
  px_kit_writer full(buf, 3);
  // STX plus three letters need 4 bytes and the cap is 3.
  full.stx().text("ABC");  // does not fit: the frame failed
  EXPECT_EQ(full.body(), "");
}

TEST(KitFormat, Printable) {
  struct Case {
    std::string text;
    bool printable;
  } cases[] = {{"", true},           {"JOHN Q. DOE-SMITH", true}, {" ~", true},        {"A\x1c" "B"s, false},
               {"A\x03"s, false},    {"\x7f"s, false},            {"\x1f"s, false},   {"D\xc3\x9c" "RER"s, false},
               {"\x9c"s, false},     {std::string(1, '\0'), false}};
  for (const Case &c : cases) EXPECT_EQ(px_kit_printable(c.text), c.printable) << sim::hex(c.text);
}

TEST(KitDecode, FrameViewOfACBuffer) {
  struct Case {
    std::string buf;  // a NUL follows
    size_t cap;
    std::string view;
  } cases[] = {
      {"\x02@0\x03\x7fgarbage"s, 64, "\x02@0\x03"s},  // through the ETX, not past it
      {"\x02@0"s, 64, "\x02@0"s},                     // a NUL before any ETX
      {"\x02@0123\x03"s, 4, "\x02@01"s},              // never past the cap
      {"\x02@0\x03"s, 4, "\x02@0\x03"s},              // an ETX at the cap's last byte
      {"", 64, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::hex(std::string(c.buf.c_str(), px_kit_frame_len(c.buf.c_str(), c.cap))), sim::hex(c.view));
  EXPECT_EQ(px_kit_frame_len(nullptr, 10), 0u);
}

TEST(KitDecode, FieldCopy) {
  struct Case {
    std::string src;
    int max;
    const char *dst;
    long end;  // offset of the FS/ETX returned, -1 for null
  } cases[] = {
      {"123456\x1c" "rest", 6, "123456", 6},
      {"OK\x03", 64, "OK", 2},
      {"\x1c", 6, "", 0},
      {"1234567\x1c", 6, "123456", -1},  // longer than its maximum
      {"12", 6, "12", -1},               // a NUL before any FS or ETX
      {"0\x1c" "AOK", 1, "0", 1},
      {"00\x1c", 1, "0", -1},
  };
  for (const Case &c : cases) {
    char dst[65];
    // Returns a pointer to the FS or ETX that ended the field, or null when the field is longer
    // than max or a NUL comes first; dst still holds what was copied.
    const char *end = px_kit_field_copy(dst, c.src.c_str(), c.max);
    EXPECT_EQ(end ? end - c.src.c_str() : -1, c.end) << sim::hex(c.src);
    EXPECT_STREQ(dst, c.dst) << sim::hex(c.src);
  }
  char dst[4];
  EXPECT_EQ(px_kit_field_copy(dst, nullptr, 3), nullptr);
  // A negative max is refused.
  EXPECT_EQ(px_kit_field_copy(dst, "x", -1), nullptr);
}

}  // namespace

namespace {

// ---- one byte -----------------------------------------------------------

TEST(KitReadByte, ByteTimeOutOrTheLineCode) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    // The interrupted read is repeated, and the first call still returns the byte.
    l.inject_read_error(-15);  // EINTR: taken again
    l.send_byte(0x85);
    l.pause(3000);
    l.send("Z");
    l.inject_read_error(-17);
  });
  unsigned char c = 0;
  EXPECT_EQ(px_kit_read_byte(line.line(), 10, &c), 1);
  EXPECT_EQ(c, 0x85);
  // 20 tenths: 2 s of the 3 s pause pass without a byte.
  EXPECT_EQ(px_kit_read_byte(line.line(), 20, &c), 0);  // 2 s of the 3 s pause
  EXPECT_EQ(line.now_ms(), 2000);
  EXPECT_EQ(px_kit_read_byte(line.line(), 20, &c), 1);
  EXPECT_EQ(c, 'Z');
  // The line's code is returned as it is.
  EXPECT_EQ(px_kit_read_byte(line.line(), 20, &c), -17);
  EXPECT_EQ(line.finish(), "");
  // A line with descriptor -1 and no hooks gives -1.
  EXPECT_EQ(px_kit_read_byte(px_kit_line{-1, nullptr, nullptr, nullptr}, 10, &c), -1);
}

}  // namespace

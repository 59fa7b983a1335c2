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
  char buf[64];
  px_kit_writer w(buf);
  w.stx().byte('@').byte('3').fs().byte('A').money(1234).fs().byte('B').text("4111111111111111");
  w.fs().byte('C').text("1201").end();
  ASSERT_TRUE(w.ok());
  // Written by hand: the body, ETX, and the exclusive-or of both (0x01).
  const std::string golden = "\x02@3\x1c" "A12.34\x1c" "B4111111111111111\x1c" "C1201\x03\x01"s;
  EXPECT_EQ(sim::hex(std::string(buf, w.size())), sim::hex(golden));
}

TEST(KitWriter, LrcCoversZeroBytesAndStopsAtEtb) {
  char buf[16];
  px_kit_writer w(buf);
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
  for (const Case &c : cases) EXPECT_EQ(px_kit_money(c.cents), c.text) << c.cents;
}

TEST(KitFormat, FixedWidthAndZeros) {
  EXPECT_EQ(px_kit_fixed("12345", 9), "12345    ");
  EXPECT_EQ(px_kit_fixed("12345", 3), "123");
  EXPECT_EQ(px_kit_fixed("7", 4, '0', true), "0007");
  EXPECT_EQ(px_kit_fixed("", 2), "  ");
  std::string s;
  ASSERT_TRUE(px_kit_zeros(42, 6, &s));
  EXPECT_EQ(s, "000042");
  ASSERT_TRUE(px_kit_zeros(999, 3, &s));
  EXPECT_EQ(s, "999");
  EXPECT_FALSE(px_kit_zeros(1000, 3, &s));
  ASSERT_TRUE(px_kit_zeros(0, 0, &s) == false || s.empty());
}

TEST(KitFormat, Dates) {
  std::string s;
  ASSERT_TRUE(px_kit_date(86400 * 40 + 3600 * 5, "%m%d%H", &s, true));  // 10 Feb 1970, 05h UTC
  EXPECT_EQ(s, "021005");
  char buf[16];
  px_kit_writer w(buf);
  w.date(0, "%y%m%d", true);
  EXPECT_EQ(std::string(buf, w.size()), "700101");
}

// ---- receiver -----------------------------------------------------------

struct RxCase {
  const char *name;
  sim::Script host;
  size_t cap;
  px_kit_rx want;
  std::string stored;  // buf from STX on, as far as it was filled
};

void PrintTo(const RxCase &c, std::ostream *os) { *os << c.name; }

class KitReceive : public ::testing::TestWithParam<RxCase> {};

TEST_P(KitReceive, Results) {
  const RxCase &c = GetParam();
  sim::MemLine line;
  line.start(c.host);
  std::vector<char> buf(c.cap);
  px_kit_frame f = px_kit_recv_frame(line.line(), buf.data(), buf.size(), {300, "\x03"});
  EXPECT_EQ(px_kit_rx_name(f.result), std::string(px_kit_rx_name(c.want)));
  EXPECT_EQ(sim::hex(std::string(buf.data(), strnlen(buf.data(), buf.size()))), sim::hex(c.stored));
  if (c.want == px_kit_rx::ok || c.want == px_kit_rx::bad_lrc) {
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

INSTANTIATE_TEST_SUITE_P(
    Cases, KitReceive,
    ::testing::Values(
        RxCase{"ok", [](sim::Link &l) { l.send("AC\x03\x01"s); }, 64, px_kit_rx::ok,
               "\x02" "AC\x03\x01"s},
        RxCase{"ok_slow_bytes_within_the_time_out",
               [](sim::Link &l) {
                 l.send("A");
                 l.pause(29000);
                 l.send("\x03");
                 l.pause(29000);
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
                 l.send("A");
                 l.inject_read_error(-17);
               },
               64, px_kit_rx::line_error, "\x02" "A"s},
        RxCase{"dropped_line",
               [](sim::Link &l) {
                 l.send("A");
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
  EXPECT_EQ(f.error, -37);
  EXPECT_EQ(line.finish(), "");
}

TEST(KitReceive, InterruptedReadsAreRepeated) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    l.inject_read_error(-15);  // EINTR
    l.send("Z\x03" "Y"s);
  });
  char buf[16];
  px_kit_frame f = px_kit_recv_frame(line.line(), buf);
  EXPECT_EQ(f.result, px_kit_rx::ok);
  EXPECT_EQ(line.finish(), "");
}

TEST(KitReceive, EtbEndsABlockWhenAsked) {
  sim::MemLine line;
  line.start([](sim::Link &l) { l.send("A\x03" "B\x17" "\x17"s); });
  char buf[16];
  px_kit_frame f = px_kit_recv_frame(line.line(), buf, {300, "\x17"});
  EXPECT_EQ(f.result, px_kit_rx::ok);
  EXPECT_EQ(f.term, PX_ETB);
  EXPECT_EQ(line.finish(), "");
}

// ---- byte waiter --------------------------------------------------------

TEST(KitWait, LogsUnexpectedBytesAndReturnsTheAction) {
  tola_test::LogCapture log;
  sim::MemLine line;
  line.start([](sim::Link &l) { l.send("\x06" "A\xC3\x02"s); });
  auto r = px_kit_wait(line.line(), {{PX_STX, 5}, {PX_NAK, 3}, {PX_ACK, PX_KIT_IGNORE}},
                       {200, "mapp_awaitrepl: expected STX or NAK, got 0x%02X [%s]"});
  EXPECT_EQ(r.kind, px_kit_waited::match);
  EXPECT_EQ(r.action, 5);
  EXPECT_EQ(r.byte, PX_STX);
  ASSERT_EQ(log.lines().size(), 2u) << log.dump();  // the ACK is ignored without a word
  EXPECT_EQ(log.lines()[0].line, "Warning: mapp_awaitrepl: expected STX or NAK, got 0x41 [A]\n");
  EXPECT_EQ(log.lines()[1].line, "Warning: mapp_awaitrepl: expected STX or NAK, got 0xC3 [\\303]\n");
  EXPECT_EQ(line.finish(), "");
}

TEST(KitWait, EndsOnTimeOutErrorOrChatter) {
  {
    sim::MemLine line;  // nobody speaks
    auto r = px_kit_wait(line.line(), {{PX_ENQ, 1}}, {200});
    EXPECT_EQ(r.kind, px_kit_waited::timeout);
    EXPECT_EQ(line.now_ms(), 20000);
  }
  {
    sim::MemLine line;
    line.start([](sim::Link &l) {
      l.pause(15000);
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
    auto r = px_kit_wait(line.line(), {{PX_ENQ, 1}}, o);
    EXPECT_EQ(r.kind, px_kit_waited::too_many);
    line.finish();
  }
}

// ---- control bytes and frames out ---------------------------------------

TEST(KitSend, ControlByteRetriesAreBounded) {
  sim::MemLine line;
  line.fail_writes(0, 2);  // two writes take nothing
  EXPECT_EQ(px_kit_send_ctl(line.line(), PX_ACK), 0);
  EXPECT_EQ(line.written(), "\x06");
  line.fail_writes(-17, 100);
  EXPECT_EQ(px_kit_send_ctl(line.line(), PX_NAK, 5), -17);
  line.fail_writes(0, 0);
  EXPECT_EQ(px_kit_send_ctl(line.line(), PX_EOT), 0);
  EXPECT_EQ(line.written(), "\x06\x04");
  EXPECT_EQ(px_kit_send(line.line(), "\x02" "A\x03\x42", 4), 4);
}

TEST(KitLine, ComesFromTheSession) {
  auto sess = std::make_unique<px_session_rec>();
  memset(sess.get(), 0, sizeof *sess);
  sim::MemLine line;
  line.install(sess.get());
  px_kit_line l = px_kit_line_of(sess.get());
  EXPECT_EQ(l.fd, line.fd());
  EXPECT_EQ(px_kit_send(l, "hi", 2), 2);
  EXPECT_EQ(line.written(), "hi");
}

// ---- decode cursor ------------------------------------------------------

// Decodes a dialdemo-style reply: STX, fields of a letter and text separated
// by FS and ended by ETX, then tags in free text.  Returns what it found;
// it must never touch a byte past `len`.
std::string decode(const char *p, size_t len) {
  px_kit_cursor c(p, len);
  std::string out;
  if (!c.expect(PX_STX)) return "no STX";
  int ended = 0;
  while (ended != PX_ETX) {
    std::string_view f = c.field("\x1c\x03", &ended);
    if (ended < 0) return out + "|truncated";
    if (f.empty()) return out + "|empty";
    out += std::string(1, f[0]) + "=" + std::string(f.substr(1)) + ";";
  }
  std::string_view v;
  if (c.after_tag("APPROVAL ", 6, &v, true)) out += "auth=" + std::string(v);
  if (c.take(1, &v)) out += "|lrc";
  return out;
}

TEST(KitCursor, NeverReadsPastTheEnd) {
  const std::string reply = "\x02@0\x1c" "AAPPROVAL 123456\x1c" "B123456\x03\x55"s;
  EXPECT_EQ(decode(reply.data(), reply.size()), "@=0;A=APPROVAL 123456;B=123456;auth=123456|lrc");
  // Every prefix, each in a heap block of exactly its size: the sanitizer
  // catches any read past it.
  for (size_t n = 0; n <= reply.size(); ++n) {
    std::unique_ptr<char[]> exact(new char[n == 0 ? 1 : n]);
    memcpy(exact.get(), reply.data(), n);
    std::string got = decode(n ? exact.get() : nullptr, n);
    if (n < reply.size()) {
      EXPECT_EQ(got.find("|lrc"), std::string::npos) << n;
    }
  }
}

TEST(KitCursor, FixedPositionsAndTags) {
  const std::string data = "HDR0042 IND=N42 TRN ID=x>ABCDEFGHIJKLMNOPQ";
  px_kit_cursor c(data);
  std::string_view v;
  ASSERT_TRUE(c.at(3, 4, &v));
  EXPECT_EQ(v, "0042");
  long long n = 0;
  ASSERT_TRUE(px_kit_number(v, &n));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(c.at(40, 5, &v));             // runs past the end
  EXPECT_FALSE(c.at(data.size() + 1, 0, &v));
  EXPECT_TRUE(c.at(data.size(), 0, &v));
  ASSERT_TRUE(c.after_tag("ind=", 3, &v, true));
  EXPECT_EQ(v, "N42");
  EXPECT_FALSE(c.after_tag("ind=", 3, &v));  // case counts unless asked
  EXPECT_FALSE(c.after_tag("PQ", 1, &v));    // nothing after the tag
  ASSERT_TRUE(c.skip_past('>'));
  ASSERT_TRUE(c.take(15, &v));
  EXPECT_EQ(v, "ABCDEFGHIJKLMNO");
  EXPECT_FALSE(c.take(3, &v));  // two left
  EXPECT_EQ(c.left(), 2u);
  EXPECT_FALSE(c.skip(3));
  EXPECT_FALSE(c.seek(data.size() + 1));
  EXPECT_FALSE(px_kit_number("12a", &n));
  EXPECT_FALSE(px_kit_number("99999999999999999999", &n));
  EXPECT_FALSE(px_kit_number("", &n));
}

TEST(KitCursor, CopiesRefuseWhatDoesNotFit) {
  char code[7] = "old";
  EXPECT_TRUE(px_kit_copy(code, "123456"));
  EXPECT_STREQ(code, "123456");
  EXPECT_FALSE(px_kit_copy(code, "1234567"));
  EXPECT_STREQ(code, "123456");  // untouched
  EXPECT_TRUE(px_kit_copy(code, std::string_view()));
  EXPECT_STREQ(code, "");
}

// ---- the virtual clock --------------------------------------------------

TEST(MemLineClock, TimeMovesOnlyWhenBothSidesWait) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    l.pause(5000);
    l.send_byte(sim::ENQ);
    l.expect_byte(sim::ACK, 1000);
    l.expect_silence(3000);
  });
  char c;
  EXPECT_EQ(line.line().read(line.fd(), &c, 1, 20), 0);  // 2 s of a 5 s silence
  EXPECT_EQ(line.now_ms(), 2000);
  EXPECT_EQ(line.line().read(line.fd(), &c, 1, 100), 1);
  EXPECT_EQ(c, 0x05);
  EXPECT_EQ(line.now_ms(), 5000);
  EXPECT_EQ(px_kit_send_ctl(line.line(), PX_ACK), 0);
  EXPECT_EQ(line.line().read(line.fd(), &c, 1, 40), 0);  // the host's 3 s silence, then ours
  EXPECT_EQ(line.now_ms(), 9000);
  EXPECT_EQ(line.finish(), "");
}

TEST(MemLineClock, ScriptFailuresAreReported) {
  sim::MemLine line;
  line.start([](sim::Link &l) { l.expect(sim::frame("AB")); });
  px_kit_send(line.line(), "\x02" "AC\x03\x40", 5);
  std::string f = line.finish();
  EXPECT_NE(f.find("mismatch at byte 2"), std::string::npos) << f;
}

TEST(MemLineClock, ReadWithoutLimitOnASilentLineIsReported) {
  sim::MemLine line;
  char c;
  EXPECT_LT(line.line().read(line.fd(), &c, 1, 0), 0);
  EXPECT_NE(line.line_failures(), "");
}

}  // namespace

namespace {

// ---- one byte -----------------------------------------------------------

TEST(KitReadByte, ByteTimeOutOrTheLineCode) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    l.inject_read_error(-15);  // EINTR: taken again
    l.send_byte(0x85);
    l.pause(3000);
    l.send("Z");
    l.inject_read_error(-17);
  });
  unsigned char c = 0;
  EXPECT_EQ(px_kit_read_byte(line.line(), 10, &c), 1);
  EXPECT_EQ(c, 0x85);
  EXPECT_EQ(px_kit_read_byte(line.line(), 20, &c), 0);  // 2 s of the 3 s pause
  EXPECT_EQ(line.now_ms(), 2000);
  EXPECT_EQ(px_kit_read_byte(line.line(), 20, &c), 1);
  EXPECT_EQ(c, 'Z');
  EXPECT_EQ(px_kit_read_byte(line.line(), 20, &c), -17);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(px_kit_read_byte(px_kit_line{-1, nullptr, nullptr, nullptr}, 10, &c), -1);
}

}  // namespace

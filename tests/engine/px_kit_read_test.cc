// The kit's reads through the line's state: what has arrived is taken in
// one read of the line and handed out from there, the bytes after a frame
// stay for the next read of the exchange, a request drops them with what
// the line holds, and every wait keeps its time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "px_fsm_conn.h"
#include "px_kit.h"
#include "px_line.h"
#include "sim.h"
#include "tola_test.h"

namespace {

// Frame options with a time-out of `tenths` per byte.
px_kit_frame_opts frame_opts(int tenths) {
  px_kit_frame_opts o;
  o.tenths = tenths;
  return o;
}

// The kit's line on `m` without the line's state: every read is the line's.
px_kit_line unheld(const sim::MemLine &m) {
  px_kit_line l = m.line();
  l.read = px_kit_reader(&sim::MemLine::read_fn);
  return l;
}

// A reply and the host's EOT after it, sent in one write, read as a
// handler reads them: the wait for STX, the frame, the wait for EOT.
TEST(KitRead, ABurstIsOneReadOfTheLine) {
  const std::string reply = sim::frame("APPROVED 123456");
  struct Case {
    const char *name;
    bool held;
    int reads;
  } cases[] = {
      {"through the line's state", true, 1},
      {"without a state, a read per byte", false, static_cast<int>(reply.size()) + 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::MemLine m;
    m.start([&reply](sim::Link &l) { l.send(reply + "\x04"); });
    const px_kit_line line = c.held ? m.line() : unheld(m);
    px_kit_pause(line, 10);  // all of it has arrived
    ASSERT_EQ(px_kit_wait(line, {{PX_STX, 1}}, {20}).kind, px_kit_waited::match);
    char buf[64];
    const px_kit_frame f = px_kit_recv_frame(line, buf, frame_opts(20));
    ASSERT_EQ(f.result, px_kit_rx::ok);
    EXPECT_EQ(std::string(buf, f.len), reply);
    EXPECT_EQ(px_kit_wait(line, {{PX_EOT, 1}}, {20}).kind, px_kit_waited::match);
    EXPECT_EQ(m.reads(), c.reads);
    unsigned char b;
    EXPECT_EQ(px_kit_read_byte(line, 20, &b), 0);  // nothing more: the time-out
    EXPECT_EQ(m.finish(), "");
  }
}

// Bytes after a frame's LRC are the next read's, whoever reads: the kit
// (a second frame) or a handler that calls the line's read itself.
TEST(KitRead, BytesAfterAFrameStayForTheNextRead) {
  sim::MemLine m;
  const std::string one = sim::frame("ONE"), two = sim::frame("TWO");
  m.start([&](sim::Link &l) { l.send(one + two + "\xAA" "rest"); });
  const px_kit_line line = m.line();
  px_kit_pause(line, 10);
  char buf[32];
  for (const std::string &want : {one, two}) {
    ASSERT_EQ(px_kit_wait(line, {{PX_STX, 1}}, {20}).kind, px_kit_waited::match);
    const px_kit_frame f = px_kit_recv_frame(line, buf, frame_opts(20));
    ASSERT_EQ(f.result, px_kit_rx::ok);
    EXPECT_EQ(std::string(buf, f.len), want);
  }
  ASSERT_EQ(px_kit_wait(line, {{0xAA, 1}}, {20}).kind, px_kit_waited::match);
  char rest[8] = {0};
  EXPECT_EQ(line.read(line.fd, rest, 1, 20), 1);
  EXPECT_EQ(line.read(line.fd, rest + 1, sizeof rest - 1, 20), 3);  // what is held, no more
  EXPECT_STREQ(rest, "rest");
  EXPECT_EQ(m.reads(), 1);
  EXPECT_EQ(m.finish(), "");
}

// A request drops the bytes read and not taken with those still on the
// line, in one count; a line without a discard keeps both, as the line
// itself keeps what it holds.
TEST(KitRead, ARequestDropsWhatWasReadAndWhatTheLineHolds) {
  const std::string request = sim::frame("REQ");
  struct Case {
    const char *name;
    bool discard;
    const char *answer;  // the frame read after the request
  } cases[] = {
      {"with a discard", true, "NEW"},
      {"without one", false, "LEFT"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::MemLine m;
    m.start([&request](sim::Link &l) {
      l.send(sim::frame("OLD") + sim::frame("LEFT"));
      l.pause(100);
      l.send("MORE");
      l.expect(request);
      l.send(sim::frame("NEW"));
    });
    px_kit_line line = m.line();
    if (!c.discard) line.discard = nullptr;
    char buf[32];
    ASSERT_EQ(px_kit_wait(line, {{PX_STX, 1}}, {20}).kind, px_kit_waited::match);
    ASSERT_EQ(px_kit_recv_frame(line, buf, frame_opts(20)).result, px_kit_rx::ok);
    px_kit_pause(line, 200);  // "MORE" arrives meanwhile
    tola_test::LogCapture log;
    const int dropped = c.discard ? static_cast<int>(sim::frame("LEFT").size()) + 4 : 0;
    ASSERT_EQ(px_kit_discard(line, "proto:xmit"), dropped);
    if (c.discard) {
      EXPECT_TRUE(log.contains("proto:xmit: " + std::to_string(dropped) +
                               " bytes left on the line discarded before the request"))
          << log.dump();
    }
    ASSERT_EQ(px_kit_send(line, request.data(), request.size()), static_cast<int>(request.size()));
    ASSERT_EQ(px_kit_wait(line, {{PX_STX, 1}}, {20}).kind, px_kit_waited::match);
    const px_kit_frame f = px_kit_recv_frame(line, buf, frame_opts(20));
    ASSERT_EQ(f.result, px_kit_rx::ok);
    EXPECT_EQ(std::string(buf, f.len), sim::frame(c.answer));
    EXPECT_EQ(m.finish(), "");
  }
}

// Each byte still has its own time-out: one held back by the host times
// the wait out although others came before it at once.
TEST(KitRead, EveryWaitKeepsItsTimeOut) {
  sim::MemLine m;
  m.start([](sim::Link &l) {
    l.send("xy");
    l.pause(3000);
    l.send(sim::frame("LATE"));
  });
  const px_kit_line line = m.line();
  px_kit_pause(line, 10);
  EXPECT_EQ(px_kit_wait(line, {{PX_STX, 1}}, {20}).kind, px_kit_waited::timeout);
  EXPECT_EQ(m.now_ms(), 10 + 2000);
  ASSERT_EQ(px_kit_wait(line, {{PX_STX, 1}}, {20}).kind, px_kit_waited::match);
  char buf[32];
  EXPECT_EQ(px_kit_recv_frame(line, buf, frame_opts(20)).result, px_kit_rx::ok);
  EXPECT_EQ(m.finish(), "");
}

// The bytes held came from one descriptor: a line on another one (a new
// connection) never gets them, and closing the session's line forgets them.
TEST(KitRead, HeldBytesBelongToTheirLine) {
  sim::MemLine a, b;
  a.start([](sim::Link &l) { l.send("ab"); });
  b.start([](sim::Link &l) { l.send("z"); });
  px_kit_pause(a.line(), 10);
  px_line_state held;
  const px_kit_reader on_a(&sim::MemLine::read_fn, &held), on_b(&sim::MemLine::read_fn, &held);
  char c = 0;
  ASSERT_EQ(on_a(a.fd(), &c, 1, 10), 1);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(on_a.held(a.fd()), 1u);
  EXPECT_EQ(on_b.held(b.fd()), 0u);
  ASSERT_EQ(on_b(b.fd(), &c, 1, 10), 1);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(on_a.held(a.fd()), 0u);

  px_session_rec s;
  memset(&s, 0, sizeof s);
  a.install(&s);
  s.line = &held;
  a.start([](sim::Link &l) { l.send("cd"); });
  px_kit_pause(a.line(), 10);
  ASSERT_EQ(px_kit_line_of(&s).read(s.fd, &c, 1, 10), 1);
  EXPECT_EQ(c, 'c');
  EXPECT_EQ(px_kit_line_of(&s).read.held(a.fd()), 1u);
  EXPECT_TRUE(px_fsm_conn_close(&s, &sim::MemLine::close_fn, "the line"));
  EXPECT_EQ(s.fd, -1);
  EXPECT_EQ(px_kit_reader(&sim::MemLine::read_fn, &held).held(a.fd()), 0u);
  EXPECT_EQ(a.finish(), "");
  EXPECT_EQ(b.finish(), "");
}

}  // namespace

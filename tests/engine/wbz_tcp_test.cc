// TCP lines: parity flavours, addresses, time-outs and a peer that closes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "sim.h"
#include "tola_test.h"
#include "wbz_tcp.h"

namespace {

TEST(TcpOpen, RefusesWhatIsNotADottedAddressAndPort) {
  const int port = sim::unused_port();
  struct Case {
    std::string endpoint;
  } cases[] = {{"localhost:" + std::to_string(port)},
               {"example.invalid:7000"},
               {"127.0.0.1"},          // no port
               {"127.0.0.1:"},
               {"127.0.0.1:70000"},
               {"127.0.0.1:12x"},
               {"1.2.3:7000"},
               {std::string(80, '1') + ":7000"}};
  for (const Case &c : cases) {
    tola_test::LogCapture log;
    EXPECT_EQ(wbz_tcp_open(c.endpoint.c_str(), nullptr, 0), -1) << c.endpoint;
    EXPECT_TRUE(log.contains("Fatal error: invalid address")) << c.endpoint << log.dump();
  }
}

TEST(TcpOpen, RefusedConnectIsAnErrorAndLeavesNoDescriptor) {
  tola_test::LogCapture log;
  std::string ep = "127.0.0.1:" + std::to_string(sim::unused_port());
  int before = dup(0);
  close(before);
  EXPECT_LT(wbz_tcp_open(ep.c_str(), nullptr, 0), 0);
  EXPECT_TRUE(log.contains("connect()ing to the host")) << log.dump();
  int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);  // the socket was closed
}

TEST(InetAton, DottedQuadsOnly) {
  struct in_addr a;
  EXPECT_TRUE(wbz_inet_aton("10.1.2.3", &a));
  EXPECT_EQ(ntohl(a.s_addr), 0x0A010203u);
  EXPECT_FALSE(wbz_inet_aton("localhost", &a));
  EXPECT_FALSE(wbz_inet_aton("10.1.2", &a));
  EXPECT_FALSE(wbz_inet_aton("", &a));
}

struct Flavour {
  const char *name;
  sim::Parity parity;
  int (*read)(int, char *, int, int);
  int (*write)(int, const char *, int);
  std::string wire;  // what 0x43 0x41 0x7E 0xC1 look like on the wire
  std::string back;  // what the engine reads from the wire bytes 0xC3 0x41
};

void PrintTo(const Flavour &f, std::ostream *os) { *os << f.name; }

class TcpLine : public ::testing::TestWithParam<Flavour> {};

TEST_P(TcpLine, BytesOnTheWire) {
  const Flavour &f = GetParam();
  sim::TcpHost host(
      [](sim::Link &l) {
        l.read_byte(5000);  // wait for the engine's bytes before answering
        // Written raw here: exactly these bytes go on the wire.
        l.send(std::string("\xC3\x41", 2));
      },
      sim::Parity::raw);
  int fd = wbz_tcp_open(host.endpoint().c_str(), nullptr, 0);
  ASSERT_GE(fd, 0);
  const char out[] = "\x43\x41\x7E\xC1";
  EXPECT_EQ(f.write(fd, out, 4), 4);
  EXPECT_EQ(std::string(out, 4), "\x43\x41\x7E\xC1") << "the caller's bytes are left alone";
  char in[2];
  int got = 0;
  while (got < 2) {
    int r = f.read(fd, in + got, 2 - got, 50);
    ASSERT_GT(r, 0);
    got += r;
  }
  EXPECT_EQ(std::string(in, 2), f.back);
  wbz_tcp_close(fd);
  host.stop();
  ASSERT_EQ(host.raw().size(), 1u);
  EXPECT_EQ(sim::hex(host.raw()[0]), sim::hex(f.wire));
  EXPECT_EQ(host.failures(), "");
}

TEST_P(TcpLine, SilentPeerTimesOutAndClosedPeerIsALineFailure) {
  const Flavour &f = GetParam();
  sim::TcpHost host(
      [](sim::Link &l) {
        l.read_byte(5000);
        l.drop();
      },
      f.parity);
  int fd = wbz_tcp_open(host.endpoint().c_str(), nullptr, 0);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(f.read(fd, &c, 1, 3), 0);  // silent: a time-out
  ASSERT_EQ(f.write(fd, "x", 1), 1);   // the host closes after this byte
  EXPECT_EQ(f.read(fd, &c, 1, 50), -37);  // closed: EPIPE, not a time-out
  EXPECT_EQ(f.read(fd, &c, 1, 0), -37);   // and again, without a wait
  // Writes fail too once the peer's socket is gone (the first ones may
  // still be taken by the kernel), with a code, never SIGPIPE.
  int w = 0;
  for (int i = 0; i < 300 && w >= 0; ++i) {
    w = f.write(fd, "y", 1);
    if (w >= 0) usleep(10000);
  }
  EXPECT_LT(w, 0);
  wbz_tcp_close(fd);
  host.stop();
}

TEST_P(TcpLine, DiscardDropsWhatArrivedWithoutWaiting) {
  const Flavour &f = GetParam();
  sim::TcpHost host(
      [](sim::Link &l) {
        l.send("OLD REPLY");
        l.expect_byte('x', 5000);
        l.send("N");
        l.read_byte(5000);
      },
      f.parity);
  int fd = wbz_tcp_open(host.endpoint().c_str(), nullptr, 0);
  ASSERT_GE(fd, 0);
  int dropped = 0;
  for (int i = 0; i < 500 && dropped < 9; ++i) {
    const int n = wbz_tcp_discard(fd);
    ASSERT_GE(n, 0);
    dropped += n;
    if (dropped < 9) usleep(10000);
  }
  EXPECT_EQ(dropped, 9);
  EXPECT_EQ(wbz_tcp_discard(fd), 0);  // nothing more, at once
  ASSERT_EQ(f.write(fd, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(f.read(fd, &c, 1, 50), 1);  // what comes after stays
  EXPECT_EQ(c, 'N');
  ASSERT_EQ(f.write(fd, "y", 1), 1);
  wbz_tcp_close(fd);
  host.stop();
  EXPECT_EQ(host.failures(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Flavours, TcpLine,
    ::testing::Values(Flavour{"parity", sim::Parity::even7, wbz_tcp_read, wbz_tcp_write,
                              std::string("\xC3\x41\x7E\x41", 4), "\x43\x41"},
                      Flavour{"raw", sim::Parity::raw, wbz_rtcp_read, wbz_rtcp_write,
                              std::string("\x43\x41\x7E\xC1", 4), "\xC3\x41"}),
    [](const ::testing::TestParamInfo<Flavour> &i) { return std::string(i.param.name); });

TEST(TcpFlush, IsNotOffered) { EXPECT_EQ(wbz_tcp_flush(0, 3), -1); }

// A host script over the parity line sees the 7-bit bytes.
TEST(TcpHostScript, RunsOverTheParityLine) {
  sim::TcpHost host([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(sim::frame("CAB"));
    l.send_byte(sim::ACK);
  });
  int fd = wbz_tcp_open(host.endpoint().c_str(), nullptr, 0);
  ASSERT_GE(fd, 0);
  char c;
  ASSERT_EQ(wbz_tcp_read(fd, &c, 1, 50), 1);
  EXPECT_EQ(c, 0x05);
  const char req[] = {0x02, 'C', 'A', 'B', 0x03, 'C' ^ 'A' ^ 'B' ^ 0x03};
  ASSERT_EQ(wbz_tcp_write(fd, req, 6), 6);
  ASSERT_EQ(wbz_tcp_read(fd, &c, 1, 50), 1);
  EXPECT_EQ(c, 0x06);
  wbz_tcp_close(fd);
  host.stop();
  EXPECT_EQ(host.failures(), "");
  // 'C' (0x43) has three one bits: it went out as 0xC3.
  EXPECT_EQ(static_cast<unsigned char>(host.raw()[0][1]), 0xC3);
}

}  // namespace

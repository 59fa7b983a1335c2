// The serial line on a pseudo-terminal: mode checks, raw 7E1 settings,
// timed reads, paced modem writes and reply matching.
#include <gtest/gtest.h>

#include <chrono>

#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "px_kit.h"
#include "px_line.h"
#include "sim.h"
#include "tola_test.h"
#include "wbz_env.h"
#include "wbz_modem.h"
#include "wbz_serial.h"

// A pseudo-terminal keeps only 8-bit characters without parity in its
// control flags, whatever was asked.  To see the character format that the
// engine asks for, this program interposes tcsetattr and keeps the last
// settings applied (then hands them on to the real call).
namespace {
struct termios last_set;
int last_set_fd = -1;
}  // namespace

extern "C" int tcsetattr(int fd, int act, const struct termios *t) {
  using fn = int (*)(int, int, const struct termios *);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "tcsetattr"));
  if (t) {
    last_set = *t;
    last_set_fd = fd;
  }
  return real(fd, act, t);
}

namespace {

// Frame options with a time-out of `tenths` per byte.
px_kit_frame_opts frame_opts(int tenths) {
  px_kit_frame_opts o;
  o.tenths = tenths;
  return o;
}

// Waits until `n` bytes the host wrote are there to be read on `fd` (a
// poll hands over what the kernel still holds for the line).
void arrived(int fd, int n) {
  ASSERT_TRUE(tola_test::eventually([&] {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 0);
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued >= n;
  }));
}

// Waits until thread `tid` of this process sleeps in the kernel.
void sleeping(pid_t tid) {
  ASSERT_TRUE(tola_test::eventually([&] {
    const std::string stat = tola_test::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(") ");
    return end != std::string::npos && stat.compare(end + 2, 1, "S") == 0;
  }));
}

TEST(SerialOpen, RefusesBadModesAndSpeeds) {
  struct Case {
    const char *mode;
    int baud;
    const char *log;
  } cases[] = {
      {"7X1", 1200, "invalid parity"},
      {"9E1", 1200, "invalid word length"},
      {"7E3", 1200, "invlaid number of stop bits"},
      {"7E", 1200, "serial mode must be of a form like '7e1' or '8n1'"},
      {"E71", 1200, "serial mode must be of a form like '7e1' or '8n1'"},
      {"7E1", 4800, "invalid baud rate"},
      {"8N1", 0, "invalid baud rate"},
  };
  for (const Case &c : cases) {
    tola_test::LogCapture log;
    EXPECT_EQ(wbz_serial_open("ttyNOSUCH", c.mode, c.baud), -1) << c.mode << " " << c.baud;
    EXPECT_TRUE(log.contains(std::string("NonFatal error: ") + c.log)) << log.dump();
  }
}

TEST(SerialOpen, MissingPortGivesItsCode) {
  tola_test::LogCapture log;
  EXPECT_EQ(wbz_serial_open("ttyTOLAnosuchport", "7e1", 1200), -25);  // lower case accepted; ENOENT
  EXPECT_TRUE(log.contains("Fatal error: ")) << log.dump();
  EXPECT_TRUE(log.contains("opening the serial port")) << log.dump();
  EXPECT_EQ(wbz_serial_open("../null", "7E1", 1200), -1);  // never outside /dev
}

class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
    pty_ = std::make_unique<sim::Pty>();
    fd_ = wbz_serial_open(pty_->port().c_str(), "7E1", 2400);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) wbz_serial_close(fd_);
  }
  void host_write(const std::string &s) {
    ASSERT_EQ(write(pty_->master(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::unique_ptr<sim::Pty> pty_;
  int fd_ = -1;
  px_line_state line_;  // the session's line, which keeps the modem's watch
};

TEST_F(SerialPty, OpensRaw7E1) {
  // The character format as set (the pseudo-terminal does not keep it).
  ASSERT_EQ(last_set_fd, fd_);
  EXPECT_EQ(last_set.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
  EXPECT_TRUE(last_set.c_cflag & PARENB);
  EXPECT_FALSE(last_set.c_cflag & PARODD);
  EXPECT_FALSE(last_set.c_cflag & CSTOPB);
  // The rest as the slave holds it.
  struct termios t;
  ASSERT_EQ(tcgetattr(fd_, &t), 0);
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_cflag & HUPCL);
  EXPECT_TRUE(t.c_iflag & ISTRIP);
  EXPECT_TRUE(t.c_iflag & IGNPAR);
  EXPECT_TRUE(t.c_iflag & IGNBRK);
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR));
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_FALSE(t.c_lflag & (ISIG | ICANON | ECHO | IEXTEN));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
}

TEST_F(SerialPty, TimedReads) {
  char buf[8];
  // Silent line: a time-out is 0, not an error.
  EXPECT_EQ(wbz_serial_read(fd_, buf, 1, 3), 0);
  // Bytes there: returned at once, bit 7 stripped (7 data bits).
  host_write("\xC1" "B");
  EXPECT_EQ(wbz_serial_read(fd_, buf, 2, 20), 2);
  EXPECT_EQ(std::string(buf, 2), "AB");
  // Fewer bytes than asked: what has arrived, at once; none dropped.
  host_write("xyz");
  arrived(fd_, 3);
  EXPECT_EQ(wbz_serial_read(fd_, buf, 5, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  EXPECT_EQ(wbz_serial_read(fd_, buf, 5, 3), 0);
  host_write("Q");
  EXPECT_EQ(wbz_serial_read(fd_, buf, 1, 20), 1);
  EXPECT_EQ(buf[0], 'Q');
  // The port is back to plain reads afterwards.
  struct termios t;
  ASSERT_EQ(tcgetattr(fd_, &t), 0);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(SerialPty, ReadWithoutLimitWaitsForAByte) {
  const pid_t reader = static_cast<pid_t>(gettid());
  std::thread later([this, reader] {
    sleeping(reader);  // in the read
    host_write("Z");
  });
  char c = 0;
  EXPECT_EQ(wbz_serial_read(fd_, &c, 1, 0), 1);
  EXPECT_EQ(c, 'Z');
  later.join();
}

TEST_F(SerialPty, WriteAndFlush) {
  EXPECT_EQ(wbz_serial_write(fd_, "hello", 5), 5);
  char buf[8] = {0};
  ASSERT_EQ(read(pty_->master(), buf, 5), 5);
  EXPECT_STREQ(buf, "hello");
  host_write("junk");
  arrived(fd_, 4);
  EXPECT_EQ(wbz_serial_flush(fd_, 1), 0);
  EXPECT_EQ(wbz_serial_read(fd_, buf, 1, 2), 0);
  EXPECT_EQ(wbz_serial_flush(fd_, 3), 0);
  EXPECT_EQ(wbz_serial_flush(fd_, 4), -1);
}

TEST_F(SerialPty, DiscardDropsWhatArrivedWithoutWaiting) {
  EXPECT_EQ(wbz_serial_discard(fd_), 0);  // a silent line: at once
  host_write("OLD REPLY");
  arrived(fd_, 9);
  EXPECT_EQ(wbz_serial_discard(fd_), 9);
  char c;
  EXPECT_EQ(wbz_serial_read(fd_, &c, 1, 2), 0);
  host_write("N");  // what comes after stays
  EXPECT_EQ(wbz_serial_read(fd_, &c, 1, 20), 1);
  EXPECT_EQ(c, 'N');
  pty_->close_master();
  EXPECT_EQ(wbz_serial_discard(fd_), 0);  // a hung-up line: the next read tells
  EXPECT_LT(wbz_serial_read(fd_, &c, 1, 10), 0);
}

TEST_F(SerialPty, HungUpLineIsAnErrorNotATimeOut) {
  pty_->close_master();
  char c;
  EXPECT_LT(wbz_serial_read(fd_, &c, 1, 10), 0);
  EXPECT_LT(wbz_serial_read(fd_, &c, 1, 0), 0);
}

// ---- the modem line's read: the modem's "NO CARRIER" --------------------

// Reads one byte at a time until the read fails or times out: the bytes,
// and the last result.
std::string read_each(px_line_state *line, int fd, int *last) {
  std::string got;
  char c;
  while ((*last = wbz_modem_read(line, fd, &c, 1, 2)) == 1) got += c;
  return got;
}

TEST_F(SerialPty, NoCarrierSplitAcrossReadsAndAfterFrameBytesDropsTheLine) {
  wbz_modem_online(&line_);
  tola_test::LogCapture log;
  int last;
  // Half a frame, then the first part of the result line: all of it data so far.
  host_write("\x02" "AB12\r\nNO CAR");
  EXPECT_EQ(read_each(&line_, fd_, &last), "\x02" "AB12\r\nNO CAR");
  EXPECT_EQ(last, 0);
  // The rest comes with what the modem then echoes: the read that brings
  // the line's last byte fails, and so does every later one.
  host_write("RIER\r\n" "\x02" "echo\x03" "E");
  EXPECT_EQ(read_each(&line_, fd_, &last), "RIER\r");
  EXPECT_EQ(last, -17);  // EIO
  char buf[8];
  EXPECT_EQ(wbz_modem_read(&line_, fd_, buf, 1, 2), -17);
  EXPECT_EQ(wbz_modem_read(&line_, fd_, buf, 8, 0), -17);
  EXPECT_TRUE(log.contains("the modem reports NO CARRIER")) << log.dump();
  // The next call reads again.
  wbz_modem_online(&line_);
  EXPECT_EQ(wbz_serial_flush(fd_, 1), 0);
  host_write("Z");
  EXPECT_EQ(read_each(&line_, fd_, &last), "Z");
}

// One read that brings the whole result line hands over what came before
// its last byte, as reads of one byte each would; then the line has dropped.
TEST_F(SerialPty, NoCarrierInOneReadWithOtherBytes) {
  struct Case {
    const char *name;
    std::string bytes;
    std::string data;  // what the read returns before the line fails
  } cases[] = {
      {"after other bytes", "AB\r\nNO CARRIER\r\nCD", "AB\r\nNO CARRIER\r"},
      {"alone", "\r\nNO CARRIER\r\n", "\r\nNO CARRIER\r"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    wbz_modem_online(&line_);
    tola_test::LogCapture log;
    host_write(c.bytes);
    arrived(fd_, static_cast<int>(c.bytes.size()));
    std::string buf(c.bytes.size(), '\0');
    const int n = wbz_modem_read(&line_, fd_, buf.data(), static_cast<int>(buf.size()), 20);
    ASSERT_EQ(n, static_cast<int>(c.data.size()));
    EXPECT_EQ(sim::hex(buf.substr(0, c.data.size())), sim::hex(c.data));
    EXPECT_EQ(wbz_modem_read(&line_, fd_, buf.data(), static_cast<int>(buf.size()), 20), -17);
    EXPECT_EQ(wbz_modem_read(&line_, fd_, buf.data(), 1, 0), -17);
    EXPECT_EQ(wbz_modem_discard(&line_, fd_), -17);
    EXPECT_EQ(log.count("the modem reports NO CARRIER: the line dropped"), 1) << log.dump();
  }
}

// A reply and the modem's result line in one burst, read through the
// kit's buffered reads: the reply is read whole, then the line has dropped.
TEST_F(SerialPty, AReplyBeforeNoCarrierInOneBurstIsReadThenTheLineDrops) {
  wbz_modem_online(&line_);
  const px_kit_line line{fd_, px_kit_reader(wbz_serial_read, &line_), wbz_serial_write, wbz_serial_flush,
                         nullptr, wbz_serial_discard, &line_};
  const std::string reply = sim::frame("APPROVED");
  host_write(reply + "\r\nNO CARRIER\r\n" + sim::frame("echo"));
  arrived(fd_, static_cast<int>(reply.size()) + 14);
  ASSERT_EQ(px_kit_wait(line, {{PX_STX, 1}}, {20}).kind, px_kit_waited::match);
  char buf[64];
  const px_kit_frame f = px_kit_recv_frame(line, buf, frame_opts(20));
  ASSERT_EQ(f.result, px_kit_rx::ok);
  EXPECT_EQ(std::string(buf, f.len), reply);
  const px_kit_wait_result w = px_kit_wait(line, {{PX_STX, 1}}, {20});
  EXPECT_EQ(w.kind, px_kit_waited::line_error);
  EXPECT_EQ(w.error, -17);
}

// Input thrown away before a request is looked at first: a "NO CARRIER"
// in it is not lost with it.
TEST_F(SerialPty, AFlushSeesTheNoCarrierItDiscards) {
  wbz_modem_online(&line_);
  char c;
  host_write("junk\r\n");
  arrived(fd_, 6);
  EXPECT_EQ(wbz_modem_flush(&line_, fd_, 1), 0);
  EXPECT_EQ(wbz_modem_read(&line_, fd_, &c, 1, 2), 0);  // discarded
  host_write("\r\nNO CARRIER\r\n");
  arrived(fd_, 14);
  EXPECT_EQ(wbz_modem_flush(&line_, fd_, 1), 0);
  host_write("\x02" "echo");
  EXPECT_EQ(wbz_modem_read(&line_, fd_, &c, 1, 2), -17);
  EXPECT_EQ(wbz_modem_flush(&line_, fd_, 4), -1);
}

// The same for what is dropped before a request.
TEST_F(SerialPty, ADiscardSeesTheNoCarrierItDrops) {
  wbz_modem_online(&line_);
  char c;
  host_write("stale reply");
  arrived(fd_, 11);
  EXPECT_EQ(wbz_modem_discard(&line_, fd_), 11);
  EXPECT_EQ(wbz_modem_read(&line_, fd_, &c, 1, 2), 0);  // dropped
  host_write("xy\r\nNO CARRIER\r\n");
  arrived(fd_, 16);
  EXPECT_EQ(wbz_modem_discard(&line_, fd_), -17);  // EIO: the line dropped
  host_write("\x02" "echo");
  EXPECT_EQ(wbz_modem_read(&line_, fd_, &c, 1, 2), -17);
  EXPECT_EQ(wbz_modem_discard(&line_, fd_), -17);
}

// Each line keeps its own watch, with the session that owns it: a line
// that dropped fails no other line's reads, not even those of a line opened
// later on the same descriptor.  The kit's discard before a request passes
// through the watch.
TEST_F(SerialPty, EachLineKeepsItsOwnWatch) {
  const auto kit = [](int fd, px_line_state *held) {
    return px_kit_line{fd, px_kit_reader(wbz_serial_read, held), wbz_serial_write, wbz_serial_flush,
                       nullptr, wbz_serial_discard, held};
  };
  const auto read_some = [](const px_kit_line &line, int want) {
    std::string got;
    char buf[16];
    for (int n; static_cast<int>(got.size()) < want && (n = line.read(line.fd, buf, 1, 20)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    return got;
  };
  tola_test::LogCapture log;
  wbz_modem_online(&line_);
  host_write("\r\nNO CARRIER\r\n");
  arrived(fd_, 14);
  EXPECT_EQ(px_kit_discard(kit(fd_, &line_), "proto:xmit"), -17);
  char c;
  EXPECT_EQ(kit(fd_, &line_).read(fd_, &c, 1, 2), -17);

  sim::Pty other;
  const int fd2 = wbz_serial_open(other.port().c_str(), "7E1", 2400);
  ASSERT_GE(fd2, 0);
  px_line_state line2;
  wbz_modem_online(&line2);
  ASSERT_EQ(write(other.master(), "\r\nOK", 4), 4);
  EXPECT_EQ(read_some(kit(fd2, &line2), 4), "\r\nOK");
  wbz_serial_close(fd2);

  // The dropped line is closed; the next line opened takes its number.
  const int dropped = fd_;
  wbz_serial_close(fd_);
  fd_ = wbz_serial_open(pty_->port().c_str(), "7E1", 2400);
  ASSERT_GE(fd_, 0);
  if (fd_ != dropped) {
    ASSERT_EQ(dup2(fd_, dropped), dropped);
    close(fd_);
    fd_ = dropped;
  }
  px_line_state line3;
  wbz_modem_online(&line3);
  host_write("AB");
  EXPECT_EQ(read_some(kit(fd_, &line3), 2), "AB");
  EXPECT_EQ(log.count("the modem reports NO CARRIER: the line dropped"), 1) << log.dump();
}

TEST_F(SerialPty, TheWordsOutsideTheirResultLineAreData) {
  const std::string cases[] = {
      "\x02" "NO CARRIER\x03" "B",             // inside a frame
      "\x02" "AB\r\nNO CARRIER\x03" "C",      // no CR LF after them
      "NO CARRIER\r\n",                      // no CR LF before them
      "\r\nNO CARRIERS\r\n",                 // another word
      "\r\nno carrier\r\n",                  // a modem writes its words in capitals
      "\r\nNO\r\nCARRIER\r\n",
  };
  for (const std::string &bytes : cases) {
    wbz_modem_online(&line_);
    host_write(bytes);
    std::string buf(bytes.size(), '\0');
    EXPECT_EQ(wbz_modem_read(&line_, fd_, buf.data(), static_cast<int>(buf.size()), 20), static_cast<int>(bytes.size()))
        << sim::hex(bytes);
    EXPECT_EQ(sim::hex(buf), sim::hex(bytes));
  }
}

// The modem gets one byte at a time, at least ~50 ms apart, and the pause
// byte is never sent but holds the next byte back ~300 ms more.
TEST(ModemWrite, PacesEveryByte) {
  if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  sim::Modem modem(nullptr, [] {
    sim::ModemOptions o;
    o.mute = true;
    return o;
  }());
  int fd = wbz_serial_open(modem.port().c_str(), "7E1", 1200);
  ASSERT_GE(fd, 0);
  // The pacing is timed on the writer's side, on the clock it paces by.
  const long long start = wbz::now_ms();
  EXPECT_EQ(wbz_modem_twrite(fd, "AT\xFEZ", 4), 4);
  const long long paced = wbz::now_ms() - start;
  EXPECT_EQ(wbz_modem_twrite(fd, "\r", 1), 1);
  modem.stop();  // takes in what has arrived
  wbz_serial_close(fd);
  auto bytes = modem.bytes();
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(std::string({static_cast<char>(bytes[0].byte), static_cast<char>(bytes[1].byte),
                         static_cast<char>(bytes[2].byte), static_cast<char>(bytes[3].byte)}),
            "ATZ\r");
  // Three bytes at 50 ms each and the 300 ms pause.
  EXPECT_GE(paced, 3 * 50 + 300);
}

// A stop signal while the hang-up string goes out (SIGTERM to the daemon
// as it hangs up) cuts no pause short: "+++" keeps the guard silence that
// makes it an escape, and the call is hung up.
void on_alarm(int) {}

TEST(ModemWrite, SignalsDoNotShortenThePauses) {
  if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  sim::Modem modem;
  int fd = wbz_serial_open(modem.port().c_str(), "7E1", 1200);
  ASSERT_GE(fd, 0);
  struct sigaction sa {}, old {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: each alarm interrupts a wait
  sigaction(SIGALRM, &sa, &old);
  struct itimerval every{{0, 5000}, {0, 5000}}, off{};
  setitimer(ITIMER_REAL, &every, nullptr);
  const long long start = wbz::now_ms();
  const int wrote = wbz_modem_twrite(fd, "\xFE+++\xFE" "ATH0\r", 10);
  const long long paced = wbz::now_ms() - start;
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(wrote, 10);
  modem.stop();  // takes in what has arrived
  wbz_serial_close(fd);
  EXPECT_GE(paced, 8 * 50 + 2 * 300);
  EXPECT_EQ(modem.hangups_seen(), 1);
}

TEST(ModemExpect, FindsTheReplyAfterTheEcho) {
  if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  sim::Modem modem;  // echoes, answers OK
  int fd = wbz_serial_open(modem.port().c_str(), "7E1", 2400);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(wbz_modem_twrite(fd, "ATZ\r", 4), 4);
  EXPECT_EQ(wbz_modem_expect(fd, "OK", 2, 5), 0);
  // What follows the pattern stays on the line.
  char rest[2];
  EXPECT_EQ(wbz_serial_read(fd, rest, 2, 20), 2);
  EXPECT_EQ(std::string(rest, 2), "\r\n");
  // Nothing more comes: one per-byte time-out is 1.
  EXPECT_EQ(wbz_modem_expect(fd, "OK", 2, 1), 1);
  modem.stop();
  EXPECT_EQ(modem.commands(), std::vector<std::string>{"ATZ"});
  wbz_serial_close(fd);
}

}  // namespace

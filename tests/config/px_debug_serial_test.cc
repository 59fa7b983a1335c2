// The serial-port test: the wait for "OK" on the virtual clock (a silent
// line, a chattering one, a late answer, a read error), and the whole test
// against the modem simulator on a pseudo-terminal: the bytes and their
// pacing, the port lock while it runs, busy and stale locks, a missing
// port, and silent and babbling ports ending within the bound.
#include "px_debug_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "sim_memline.h"
#include "sim_modem.h"
#include "sim_pty.h"
#include "tola_env.h"
#include "tola_test.h"

namespace {

int await(sim::MemLine &line) {
  return px_debug_serial_await(line.line(), "OK", PX_DEBUG_SERIAL_BOUND_MS, [&] { return line.now_ms(); });
}

TEST(SerialAwait, SilentLineEndsAfterTheBound) {
  sim::MemLine line;
  line.start([](sim::Link &l) { l.pause(120000); });
  EXPECT_EQ(await(line), 1);
  EXPECT_EQ(line.now_ms(), PX_DEBUG_SERIAL_BOUND_MS);
  line.finish();
}

TEST(SerialAwait, ChatterWithoutOkEndsAfterTheBound) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    for (int i = 0; i < 2000; ++i) {  // "O" and "K", never together
      l.send(i % 2 ? "K\r\n" : "O\r\n");
      l.pause(100);
    }
  });
  EXPECT_EQ(await(line), 1);
  EXPECT_GE(line.now_ms(), PX_DEBUG_SERIAL_BOUND_MS);
  EXPECT_LT(line.now_ms(), PX_DEBUG_SERIAL_BOUND_MS + 200);
  line.finish();
}

TEST(SerialAwait, EchoThenALateOk) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    l.send("\\rAT\r");
    l.pause(25000);
    l.send("\r\nOK\r\n");
  });
  EXPECT_EQ(await(line), 0);
  EXPECT_EQ(line.now_ms(), 25000);
  line.finish();
}

TEST(SerialAwait, ReadErrorIsItsCode) {
  sim::MemLine line;
  line.start([](sim::Link &l) {
    l.send("O");
    l.inject_read_error(-5);
  });
  EXPECT_EQ(await(line), -5);
  line.finish();
}

// The whole test on a pseudo-terminal, with the locks in a directory of
// the test's own.
class SerialPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
    tola_test::set_lock_dir(locks.path());
  }
  void TearDown() override { tola_test::set_lock_dir(""); }
  std::string lockfile(const std::string &port) const { return locks / ("LCK.." + port); }
  tola_test::TempDir locks;
};

TEST_F(SerialPort, SendsTheCommandPacedAndHoldsTheLockMeanwhile) {
  sim::ModemOptions opt;
  opt.at_anywhere = true;
  sim::Modem modem(nullptr, opt);
  const std::string lock = lockfile(modem.port());
  int error = 99;
  auto run = std::async(std::launch::async, [&] { return px_debug_serial(&error, modem.port().c_str(), "\\rAT"); });
  std::string held;
  ASSERT_TRUE(tola_test::eventually([&] {
    held = tola_test::read_file(lock);
    return held.size() == 11;
  }));
  EXPECT_EQ(run.get(), PX_DEBUG_SERIAL_OK);
  EXPECT_EQ(error, 0);
  char want[16];
  snprintf(want, sizeof want, "%10d\n", static_cast<int>(getpid()));
  EXPECT_EQ(held, want);
  EXPECT_TRUE(tola_test::read_file(lock).empty()) << "lock released";
  modem.stop();

  const auto bytes = modem.bytes();
  std::string sent;
  for (const auto &b : bytes) sent += static_cast<char>(b.byte);
  EXPECT_EQ(sent, "\\rAT\r");  // backslash, r, A, T as they are, then CR
  EXPECT_EQ(modem.commands(), std::vector<std::string>{"\\rAT"});
  // One byte every 50 ms (timed where the modem reads them, with room for
  // a reader scheduled late).
  ASSERT_EQ(bytes.size(), 5u);
  EXPECT_GE(bytes.back().ms - bytes.front().ms, 4 * 50 - 30);
}

TEST_F(SerialPort, SilentModemEndsWithinTheBound) {
  sim::ModemOptions opt;
  opt.mute = true;
  sim::Modem modem(nullptr, opt);
  int error = 0;
  EXPECT_EQ(px_debug_serial_bounded(&error, modem.port().c_str(), "\\rAT", 1500), PX_DEBUG_SERIAL_NOANSWER);
  EXPECT_EQ(error, -1);
  EXPECT_TRUE(tola_test::read_file(lockfile(modem.port())).empty());
}

TEST_F(SerialPort, BabblingPortEndsWithinTheBound) {
  sim::Pty pty;
  fcntl(pty.master(), F_SETFL, fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
  std::atomic<bool> stop{false};
  std::thread babble([&] {
    while (!stop) {
      if (write(pty.master(), "ATATAT\r\n", 8) < 0 && errno != EAGAIN) break;
      usleep(5000);
      char drain[256];
      while (read(pty.master(), drain, sizeof drain) > 0 && !stop) {
      }
    }
  });
  int error = 0;
  const int r = px_debug_serial_bounded(&error, pty.port().c_str(), "\\rAT", 1500);
  stop = true;
  babble.join();
  EXPECT_EQ(r, PX_DEBUG_SERIAL_NOANSWER);
  EXPECT_EQ(error, -1);
  EXPECT_TRUE(tola_test::read_file(lockfile(pty.port())).empty());
}

TEST_F(SerialPort, PortLockedByALiveProcessIsNotOpened) {
  sim::Modem modem;
  const pid_t holder = fork();
  if (holder == 0) {
    pause();
    _exit(0);
  }
  char content[16];
  snprintf(content, sizeof content, "%10d\n", static_cast<int>(holder));
  tola_test::write_file(lockfile(modem.port()), content);
  int error = 99;
  EXPECT_EQ(px_debug_serial(&error, modem.port().c_str(), "\\rAT"), PX_DEBUG_SERIAL_BUSY);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(tola_test::read_file(lockfile(modem.port())), content) << "another's lock stays";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  modem.stop();
  EXPECT_TRUE(modem.bytes().empty());
}

TEST_F(SerialPort, StaleLockIsBrokenAndTheTestGoesOn) {
  sim::ModemOptions opt;
  opt.at_anywhere = true;
  sim::Modem modem(nullptr, opt);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  char content[16];
  snprintf(content, sizeof content, "%10d\n", static_cast<int>(gone));
  tola_test::write_file(lockfile(modem.port()), content);
  int error = 99;
  EXPECT_EQ(px_debug_serial(&error, modem.port().c_str(), "\\rAT"), PX_DEBUG_SERIAL_OK);
  EXPECT_TRUE(tola_test::read_file(lockfile(modem.port())).empty());
}

TEST_F(SerialPort, MissingPortIsNotOpenedAndLeavesNoLock) {
  const std::string port = "ttyTOLAmissing" + std::to_string(getpid());
  int error = 0;
  EXPECT_EQ(px_debug_serial(&error, port.c_str(), "\\rAT"), PX_DEBUG_SERIAL_NOOPEN);
  EXPECT_EQ(error, -25);  // no such file
  EXPECT_TRUE(tola_test::names_in(locks.path()).empty());
}

}  // namespace

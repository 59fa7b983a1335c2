// Self-test of the modem simulator, driven by the engine's own serial,
// modem and kit functions: a call with a host exchange and a hang-up, the
// modem's faults, the SprintNet PAD dialogue, and a line cut under the engine.
#include <gtest/gtest.h>

#include <string>

#include "px_kit.h"
#include "sim.h"
#include "wbz_modem.h"
#include "wbz_serial.h"

namespace {

using namespace std::string_literals;

// Builds a kit line on the real serial read, write and flush functions, so the kit's waits and
// sends reach the modem through the pseudo-terminal.
px_kit_line serial_line(int fd) { return {fd, wbz_serial_read, wbz_serial_write, wbz_serial_flush}; }

int twrite(int fd, const std::string &s) { return wbz_modem_twrite(fd, s.data(), static_cast<int>(s.size())); }
// Returns 0 when `s` arrives within `seconds`; the tests below expect 1 when it never does.
int expect(int fd, const std::string &s, int seconds) {
  return wbz_modem_expect(fd, s.data(), static_cast<int>(s.size()), seconds);
}

class ModemSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips every test of the suite when no pseudo-terminal can be set up.
    if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  }
  int open(sim::Modem &m, int baud = 2400) {
    // A failed open is reported but its negative descriptor is still returned.
    int fd = wbz_serial_open(m.port().c_str(), "7E1", baud);
    EXPECT_GE(fd, 0);
    return fd;
  }
};

TEST_F(ModemSim, CallExchangeAndHangUp) {
  // The script runs only once the dial is answered with CONNECT: it sends ENQ, checks the engine's
  // request, replies with a frame and waits for the ACK.
  sim::Modem modem([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(sim::frame("@1\x1c" "A1.00"));
    l.send_frame("@0\x1c" "AOK");
    l.expect_byte(sim::ACK);
  });
  int fd = open(modem);
  ASSERT_EQ(twrite(fd, "ATZ\r"), 4);
  ASSERT_EQ(expect(fd, "OK", 5), 0);
  ASSERT_EQ(twrite(fd, "ATDT5551212\r"), 12);
  ASSERT_EQ(expect(fd, "CONNECT", 5), 0);

  px_kit_line line = serial_line(fd);
  auto enq = px_kit_wait(line, {{PX_ENQ, 1}}, {50});
  ASSERT_EQ(enq.kind, px_kit_waited::match);
  char req[32];
  px_kit_writer w(req);
  // The host expects frame("@1\x1c" "A1.00"), so money(100) must come out as "1.00".
  w.stx().text("@1").fs().byte('A').money(100).end();
  ASSERT_EQ(px_kit_send(line, req, w.size()), static_cast<int>(w.size()));
  ASSERT_EQ(px_kit_wait(line, {{PX_STX, 1}}, {50}).kind, px_kit_waited::match);
  char reply[64];
  // Read only after STX was seen by the wait above.
  px_kit_frame f = px_kit_recv_frame(line, reply, 50);
  EXPECT_EQ(f.result, px_kit_rx::ok);
  EXPECT_EQ(std::string(reply, f.len), sim::frame("@0\x1c" "AOK"));
  ASSERT_EQ(px_kit_send_ctl(line, PX_ACK), 0);

  // The 10 bytes written include both \xFE, but the checks below require the line to see only
  // "+++ATH0\r", with a guard silence before the first '+' and 300 ms or more before the 'A'.
  ASSERT_EQ(twrite(fd, "\xFE+++\xFE" "ATH0\r"), 10);
  EXPECT_EQ(expect(fd, "OK", 5), 0);
  wbz_serial_close(fd);
  modem.stop();

  EXPECT_EQ(modem.failures(), "");
  EXPECT_EQ(modem.calls(), 1);
  EXPECT_EQ(modem.dials(), std::vector<std::string>{"T5551212"});
  auto h = modem.hangups();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].bytes, "+++ATH0\r");
  // One time per byte: index 2 is the third '+', index 3 the 'A' of the command.
  ASSERT_EQ(h[0].times.size(), 8u);
  EXPECT_GE(h[0].times[3] - h[0].times[2], 300);  // the pause between escape and command
}

struct Fault {
  const char *name;
  sim::ModemOptions::Answer answer;
  // Also serves as the test's name, through the instantiation's name function.
  const char *text;  // what the modem answers the dial with ("" none)
};
void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class ModemFault : public ModemSim, public ::testing::WithParamInterface<Fault> {};

TEST_P(ModemFault, DialIsNotConnected) {
  sim::ModemOptions o;
  o.answer = GetParam().answer;
  // With echo off, the answer is the only text the modem sends back.
  o.echo = false;
  sim::Modem modem(nullptr, o);
  int fd = open(modem);
  ASSERT_EQ(twrite(fd, "ATDT1\r"), 6);
  if (*GetParam().text) {
    EXPECT_EQ(expect(fd, GetParam().text, 5), 0);
  }
  // 1 here means CONNECT did not arrive within one second; the silent case runs only this check.
  EXPECT_EQ(expect(fd, "CONNECT", 1), 1);
  wbz_serial_close(fd);
  modem.stop();
  // online() is entered only on a connect, so calls stays 0 while the dial string "T1" is still
  // recorded.
  EXPECT_EQ(modem.calls(), 0);
  EXPECT_EQ(modem.dials(), std::vector<std::string>{"T1"});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModemFault,
    ::testing::Values(Fault{"busy", sim::ModemOptions::Answer::busy, "BUSY"},
                      Fault{"no_carrier", sim::ModemOptions::Answer::no_carrier, "NO CARRIER"},
                      Fault{"silent", sim::ModemOptions::Answer::silent, ""}),
    [](const ::testing::TestParamInfo<Fault> &i) { return std::string(i.param.name); });

struct Pad {
  int baud;
  // Ends in CR and then '~'; the modem stops reading the initializer at "\r;\r" or "@;\r" once '~'
  // is dropped, so the trailing '~' is left out, e.g. "~~~@;\r~" gives "~~~@;\r".
  const char *init;
};
void PrintTo(const Pad &p, std::ostream *os) { *os << p.baud; }

class PadDialogue : public ModemSim, public ::testing::WithParamInterface<Pad> {};

TEST_P(PadDialogue, ReachesTheHost) {
  sim::ModemOptions o;
  o.sprintnet = true;
  sim::Modem modem([](sim::Link &l) { l.send_byte(sim::ENQ); }, o);
  int fd = open(modem, GetParam().baud);
  ASSERT_EQ(twrite(fd, "ATDT5551212\r"), 12);
  ASSERT_EQ(expect(fd, "CONNECT", 5), 0);
  const std::string init = GetParam().init;
  ASSERT_EQ(twrite(fd, init), static_cast<int>(init.size()));
  ASSERT_EQ(expect(fd, "=", 5), 0);
  ASSERT_EQ(twrite(fd, "~~~D1\r~"), 7);
  ASSERT_EQ(expect(fd, "@", 5), 0);
  // '~' bytes are dropped, leaving "C 31102" and the address "31102"; the trailing '~' is the one
  // the modem reads off before answering CONNECTED.
  ASSERT_EQ(twrite(fd, "~~~C 31102\r~"), 12);
  ASSERT_EQ(expect(fd, "CONNECTED", 5), 0);
  auto enq = px_kit_wait(serial_line(fd), {{PX_ENQ, 1}}, {50});
  EXPECT_EQ(enq.kind, px_kit_waited::match);
  wbz_serial_close(fd);
  modem.stop();
  EXPECT_EQ(modem.failures(), "");
  EXPECT_EQ(modem.pad_init(), init.substr(0, init.size() - 1));  // up to its CR
  EXPECT_EQ(modem.pad_terminal(), "D1");
  EXPECT_EQ(modem.pad_address(), "31102");
}

INSTANTIATE_TEST_SUITE_P(Speeds, PadDialogue,
                         ::testing::Values(Pad{1200, "~~~\r;\r~"}, Pad{2400, "~~~@;\r~"}),
                         [](const ::testing::TestParamInfo<Pad> &i) {
                           return "baud" + std::to_string(i.param.baud);
                         });

TEST_F(ModemSim, PadThatStaysSilent) {
  sim::ModemOptions o;
  o.sprintnet = true;
  o.echo = false;
  // The modem records the initializer but never sends "TERMINAL=", so with no script and no echo
  // no '=' ever comes.
  o.pad_fault = sim::ModemOptions::PadFault::no_terminal_prompt;
  sim::Modem modem(nullptr, o);
  int fd = open(modem);
  ASSERT_EQ(twrite(fd, "ATD1\r"), 5);
  ASSERT_EQ(expect(fd, "CONNECT", 5), 0);
  ASSERT_EQ(twrite(fd, "~~~@;\r~"), 7);
  EXPECT_EQ(expect(fd, "=", 1), 1);
  wbz_serial_close(fd);
  modem.stop();
}

TEST_F(ModemSim, CutLineIsALineErrorForTheEngine) {
  sim::Modem modem([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_byte();  // the engine's answer
    // cut() throws to end the script, and the modem thread then closes the master, so the engine's
    // next wait sees a line error rather than a time-out; failures stay empty because none are
    // recorded once the line is cut.
    l.cut();
  });
  int fd = open(modem);
  ASSERT_EQ(twrite(fd, "ATD1\r"), 5);
  ASSERT_EQ(expect(fd, "CONNECT", 5), 0);
  px_kit_line line = serial_line(fd);
  ASSERT_EQ(px_kit_wait(line, {{PX_ENQ, 1}}, {50}).kind, px_kit_waited::match);
  ASSERT_EQ(px_kit_send_ctl(line, PX_ACK), 0);
  auto r = px_kit_wait(line, {{PX_STX, 1}}, {100});
  EXPECT_EQ(r.kind, px_kit_waited::line_error);
  wbz_serial_close(fd);
  modem.stop();
  EXPECT_EQ(modem.failures(), "");
}

}  // namespace

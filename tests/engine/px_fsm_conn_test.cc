// Connection state machines: modem-string escaping, dialable numbers,
// settings refused at set-up, the modem pool and its port locks, dialling
// through the Hayes modem simulator, the SprintNet PAD dialogue, TCP and
// raw TCP connect and hang-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "px_engine.h"
#include "px_fsm_conn.h"
#include "px_kit.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_test.h"
#include "wbz_modem.h"
#include "wbz_out.h"
#include "wbz_serial.h"
#include "wbz_tcp.h"

namespace {

using namespace std::string_literals;
using tola_test::ConfigDir;
using tola_test::LogCapture;

// Uses lstat, so a dangling symbolic link or a FIFO at the path still counts as present.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Builds the text a port lock file is compared against: the pid right-aligned in ten characters
// and a newline, eleven bytes in all; pid 4321 gives six blanks, "4321" and "\n".
std::string lock_content(pid_t pid) {
  char b[32];
  snprintf(b, sizeof b, "%10d\n", static_cast<int>(pid));
  return b;
}

/* ---- escaping and dialability ------------------------------------------ */

TEST(ModemEscape, Table) {
  // Each case pairs a configured modem string with the exact bytes the escaping must yield; the
  // table shows "\r" and "\n" becoming CR and LF, "~" becoming byte 0xFE, and a backslash before
  // any other character giving that character.
  struct Case {
    std::string configured, sent;
  } cases[] = {
      {"ATZ", "ATZ"},
      {"ATZ\\rATE0", "ATZ\rATE0"},
      {"AT\\n", "AT\n"},
      {"\\r~~~\\rAT", "\r\xFE\xFE\xFE\rAT"},
      {"~~~+++~~~ATH0\\r~", "\xFE\xFE\xFE+++\xFE\xFE\xFE" "ATH0\r\xFE"},
      {"A\\\\B", "A\\B"},
      {"\\x\\A\\~", "xA~"},  // a backslash makes any other character itself, '~' too
      {"AT%C0 \\\\N0 ", "AT%C0 \\N0 "},
      {"ATZ\\", "ATZ\\"},  // a lone backslash at the end stands for itself
      {"", ""},
  };
  // Compared as hex so that a mismatch in CR, LF or 0xFE bytes shows in the failure message rather
  // than printing unreadably.
  for (const Case &c : cases) EXPECT_EQ(sim::hex(px_fsm_modem_escape(c.configured)), sim::hex(c.sent)) << c.configured;
}

// The accepted cases show the limit is 32 characters and that lower-case p and t pass as well as
// upper-case; a semicolon, CR, letters of a command, '+' or '.' are refused.
TEST(Dialable, Table) {
  struct Case {
    std::string number;
    bool ok;
  } cases[] = {
      {"5551212", true},
      {"9,1 (800) 555-1212", true},
      {"*70W1-800-555-0000#", true},
      {"p5551212t", true},
      {std::string(32, '9'), true},
      {std::string(33, '9'), false},
      {"", false},
      {"555;1212", false},
      {"5551212\rATH", false},
      {"ATDT5551212", false},
      {"555\x00" "1"s, false},
      {"+15551212", false},
      {"555.1212", false},
  };
  // The number is printed as hex because some cases hold CR or an embedded NUL, which the s suffix
  // keeps inside the std::string instead of ending it.
  for (const Case &c : cases) EXPECT_EQ(px_fsm_dialable(c.number), c.ok) << sim::hex(c.number);
}

/* ---- set-up ------------------------------------------------------------ */

struct Setting {
  // The configuration key to set for a case.
  const char *key;
  std::string value;
};

// One refused set-up: a label for failure messages, the ConfigConnection kind, the settings
// written on top of it, and the exact text px_initerror must hold.
struct Refusal {
  const char *what;
  const char *connection;
  std::vector<Setting> settings;
  std::string error;
};

TEST(ConnectionSetup, OverLongAndUnusableSettingsAreRefused) {
  // 64 characters, one over the 63 that a port name may hold, so each "of 64" case fails by a
  // single byte.
  const std::string long_port(64, 'p');
  const Refusal cases[] = {
      {"port name of 64", "DirectDial", {{"ModemPort", long_port}},
       "ModemPort names a serial port longer than 63 characters."},
      {"second pool port of 64", "DirectDialDyn", {{"ModemPort", "ttyS0," + long_port}},
       "ModemPort names a serial port longer than 63 characters."},
      {"empty pool name", "DirectDial", {{"ModemPort", "ttyS0,"}}, "ModemPort holds an empty serial port name."},
      {"a path for a port", "SprintNet", {{"ModemPort", "../etc/x"}, {"NetLogin", "31102"}},
       "ModemPort names a serial port with a '/' (name it without \"/dev/\")."},
      {"hang-up string of 64 escaped", "DirectDial", {{"ModemHangUp", std::string(63, '~') + "\\r"}},
       "ModemHangUp is longer than 63 bytes once escaped."},
      {"init string of 255 escaped", "DirectDial", {{"ModemInit", std::string(255, 'A')}},
       "ModemInit is longer than 254 bytes once escaped."},
      {"dial string of 223", "DirectDialDyn", {{"ModemDialString", std::string(223, 'A')}},
       "ModemDialString is longer than 222 bytes once escaped."},
      {"a command in the number", "DirectDial", {{"PhoneNumber", "5551212;H"}},
       "PhoneNumber is not a dialable number (at most 32 digits, blanks and - , ( ) * # W P T)."},
      {"settlement number of 33", "SprintNet", {{"PhoneNumberSettle", std::string(33, '5')}, {"NetLogin", "1"}},
       "PhoneNumberSettle is not a dialable number (at most 32 digits, blanks and - , ( ) * # W P T)."},
      {"no SprintNet address", "SprintNet", {}, "SprintNet needs the host's network address in NetLogin."},
      {"SprintNet address with a blank", "SprintNet", {{"NetLogin", "311 02"}},
       "NetLogin is not a usable SprintNet address (at most 32 visible characters, no '~')."},
      {"SprintNet address of 33", "SprintNet", {{"NetLogin", std::string(33, '3')}},
       "NetLogin is not a usable SprintNet address (at most 32 visible characters, no '~')."},
      {"TCP endpoint of 64", "TCP", {{"ModemPort", "127.0.0.1:" + std::string(54, '0')}},
       "ModemPort is longer than 63 characters: not a TCP/IP endpoint (address:port)."},
      {"raw TCP endpoint of 64", "RTCP", {{"ModemPort", "127.0.0.1:" + std::string(54, '0')}},
       "ModemPort is longer than 63 characters: not a TCP/IP endpoint (address:port)."},
  };
  // Every case writes a fresh dialdemo directory, so one case's settings never carry into the
  // next.
  for (const Refusal &c : cases) {
    ConfigDir cfg("dialdemo");
    cfg.set("ConfigConnection", c.connection);
    for (const Setting &s : c.settings) cfg.set(s.key, s.value);
    cfg.write();
    LogCapture log;
    px_session s = px_sinit(cfg.name().c_str());
    EXPECT_EQ(s, nullptr) << c.what;
    EXPECT_EQ(std::string(px_initerror), c.error) << c.what;
    // The refusal is both returned through px_initerror and logged with the "NonFatal error: "
    // prefix; both are checked.
    EXPECT_TRUE(log.contains("NonFatal error: " + c.error)) << c.what << "\n" << log.dump();
    px_done(s);
  }
}

// Each setting here sits exactly at its limit, one below the length its refusal case uses.
TEST(ConnectionSetup, LongestUsableSettingsAreKeptWhole) {
  const std::string port(63, 'p');
  ConfigDir cfg("dialdemo");
  // The comma makes a pool of two, and the second name is 63 characters, the longest a port may
  // be.
  cfg.set("ModemPort", "ttyS0," + port);
  std::string hup;
  // Each "\\r" pair escapes to one CR, so 63 pairs reach 63 bytes exactly; the refused case of 63
  // '~' plus "\\r" escapes to 64.
  for (int i = 0; i < 63; ++i) hup += "\\r";  // 126 characters, 63 bytes once escaped
  cfg.set("ModemHangUp", hup);
  // 254 bytes is the init limit; the refused case uses 255.
  cfg.set("ModemInit", std::string(254, 'A'));
  // 222 bytes is the dial-string limit; the refused case uses 223.
  cfg.set("ModemDialString", std::string(222, 'D'));
  cfg.set("PhoneNumber", std::string(32, '5'));
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  ASSERT_EQ(s->modems, 2);
  EXPECT_STREQ(s->modem[1].port, port.c_str());
  // The whole 63-byte escaped hang-up string survives the copy into the modem entry.
  EXPECT_EQ(strlen(s->modem[1].hupstr), 63u);
  px_done(s);

  ConfigDir tcp("dialdemo");
  tcp.set("ConfigConnection", "TCP");
  const std::string ep = "127.0.0.1:" + std::string(53, '0');
  tcp.set("ModemPort", ep);
  tcp.write();
  s = px_sinit(tcp.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  // A TCP session fills every one of its 64 pool slots with the endpoint, so checking the last
  // slot shows the copy reached the end of the table.
  EXPECT_STREQ(s->modem[63].port, ep.c_str());
  px_done(s);
}

// An 80-character ModemPort, which the dialdemo cases above refuse, still lets a "demo" session
// start.
TEST(ConnectionSetup, AProtocolWithoutALineIgnoresTheConnection) {
  ConfigDir cfg("demo");
  cfg.set("ModemPort", std::string(80, 'p'));
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  EXPECT_NE(s, nullptr) << px_initerror;
  px_done(s);
}

TEST(ConnectionSetup, SerialKinds) {
  struct Case {
    const char *connection;
    px_fsm_handler connect;
    int connmethod;
  } cases[] = {{"DirectDial", px_fsm_dial_connect, 1},
               {"DirectDialDyn", px_fsm_dialdyn_connect, 4},
               {"SprintNet", px_fsm_sprint_connect, 2}};
  for (const Case &c : cases) {
    ConfigDir cfg("dialdemo");
    cfg.set("ConfigConnection", c.connection);
    cfg.set("ModemPort", "ttyA,ttyB,ttyC");
    // Escapes to 0xFE, "+++", 0xFE, "ATH0" and CR, the value each pool entry must hold.
    cfg.set("ModemHangUp", "~+++~ATH0\\r");
    cfg.set("NetLogin", "31102");
    cfg.write();
    px_session s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << c.connection << ": " << px_initerror;
    EXPECT_EQ(s->connmethod, c.connmethod);
    // No dial has been tried yet at set-up.
    EXPECT_EQ(s->dialattempts, 0);
    EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
    EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], c.connect);
    EXPECT_EQ(s->fsm.f[PX_FSM_CLEAREDBATCH], &px_fsm_serial_hangup);
    EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
    EXPECT_EQ(s->fsm.hangup, &px_fsm_serial_hangup);
    EXPECT_EQ(s->comm.open, &wbz_serial_open);
    EXPECT_EQ(s->comm.read, &wbz_serial_read);  // the modem's watch is the line's, once connected
    EXPECT_EQ(s->comm.write, &wbz_serial_write);
    EXPECT_EQ(s->comm.close, &wbz_serial_close);
    EXPECT_EQ(s->comm.flush, &wbz_serial_flush);
    EXPECT_EQ(s->comm.discard, &wbz_serial_discard);
    // Three comma-separated names make three pool entries, and the session starts at the first.
    ASSERT_EQ(s->modems, 3);
    EXPECT_EQ(s->cmodem, 0);
    const char *names[] = {"ttyA", "ttyB", "ttyC"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_STREQ(s->modem[i].port, names[i]);
      // The literal is split after "\xFE" because a hex escape would otherwise swallow the
      // following 'A' as another hex digit.
      EXPECT_EQ(sim::hex(s->modem[i].hupstr), sim::hex("\xFE+++\xFE" "ATH0\r"));
    }
    px_done(s);
  }
}

// Both TCP kinds share connmethod 3, the TCP init and hang-up, open and flush; only read and write
// differ.
TEST(ConnectionSetup, TcpKinds) {
  struct Case {
    const char *connection;
    px_comm_read read;
    px_comm_write write;
  } cases[] = {{"TCP", wbz_tcp_read, wbz_tcp_write}, {"RTCP", wbz_rtcp_read, wbz_rtcp_write}};
  for (const Case &c : cases) {
    ConfigDir cfg("dialdemo");
    cfg.set("ConfigConnection", c.connection);
    cfg.set("ModemPort", "10.1.2.3:5001");
    cfg.write();
    px_session s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    EXPECT_EQ(s->connmethod, 3);
    EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_tcp_init);
    // No state-1 handler: the TCP init goes straight to CONNECTED, as the Tcp tests below show.
    EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], nullptr);
    EXPECT_EQ(s->fsm.f[PX_FSM_CLEAREDBATCH], &px_fsm_tcp_hangup);
    EXPECT_EQ(s->fsm.hangup, &px_fsm_tcp_hangup);
    EXPECT_EQ(s->comm.open, &wbz_tcp_open);
    EXPECT_EQ(s->comm.read, c.read);
    EXPECT_EQ(s->comm.write, c.write);
    EXPECT_EQ(s->comm.flush, &wbz_tcp_flush);
    ASSERT_EQ(s->modems, 64);
    for (int i = 0; i < 64; ++i) EXPECT_STREQ(s->modem[i].port, "10.1.2.3:5001");
    px_done(s);
  }
}

/* ---- the modem pool and its locks --------------------------------------- */

// A session of a dialdemo configuration with port locks in a private
// directory.
class Serial : public testing::Test {
 protected:
  // Port locks go to a private temporary directory, so LCK.. files never touch the system's lock
  // directory.
  void SetUp() override {
    tola_test::set_lock_dir(locks.path());
  }
  // Hangs up a session left open by a failed assertion, restores the lock directory, and clears
  // px_engine_stop, which is global: a stop request left set by one test would end the waits of
  // every later test.
  void TearDown() override {
    if (s) px_session_hangup(s);
    px_done(s);
    tola_test::set_lock_dir("");
    px_engine_stop = 0;
  }
  // Writes a dialdemo configuration with the given pool and kind and starts a session;
  // numbered=false removes PhoneNumber, so a case can have no configured number at all.
  void open(const std::string &ports, const std::string &connection = "DirectDial", bool numbered = true) {
    cfg.set("ConfigConnection", connection);
    cfg.set("ModemPort", ports);
    cfg.set("ModemInit", "ATZ\\rATE0");
    cfg.set("ModemDialString", "ATDT");
    cfg.set("ModemHangUp", "~+++~ATH0\\r");
    if (numbered)
      cfg.set("PhoneNumber", "5551212");
    else
      cfg.erase("PhoneNumber");
    cfg.set("NetLogin", "31102");
    cfg.write();
    s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
  }
  // The lock file name for a port in the private lock directory, e.g. "LCK..ttyA".
  std::string lockfile(const std::string &port) const { return locks / ("LCK.." + port); }
  // A lock held by a live process that is not this one.
  void lock_by_other(const std::string &port) { tola_test::write_file(lockfile(port), lock_content(getppid())); }

  tola_test::TempDir locks;
  ConfigDir cfg{"dialdemo"};
  px_session s = nullptr;
};

TEST_F(Serial, PoolOfTwoWithTheFirstLockedOpensTheSecond) {
  // The simulated modem needs /dev links, which only root may make, so the test is skipped
  // otherwise.
  if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  sim::Modem modem;
  open("ttyTOLAheld," + modem.port());
  lock_by_other("ttyTOLAheld");

  // The first call finds ttyTOLAheld locked by another live process, moves on to entry 1 and
  // returns without opening anything.
  EXPECT_EQ(px_fsm_serial_init(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
  EXPECT_EQ(s->cmodem, 1);
  EXPECT_EQ(s->fd, -1);

  // The second call locks and opens the free port.
  EXPECT_EQ(px_fsm_serial_init(s, nullptr, nullptr), PX_FSM_INITIALIZED);
  EXPECT_EQ(s->state, PX_FSM_INITIALIZED);
  EXPECT_GE(s->fd, 0);
  EXPECT_EQ(tola_test::read_file(lockfile(modem.port())), lock_content(getpid()));
  EXPECT_EQ(tola_test::read_file(lockfile("ttyTOLAheld")), lock_content(getppid()));

  // Hanging up removes only this process's lock; the other process's lock is left alone.
  EXPECT_EQ(px_fsm_serial_hangup(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);
  EXPECT_EQ(s->fd, -1);
  EXPECT_FALSE(exists(lockfile(modem.port())));
  EXPECT_TRUE(exists(lockfile("ttyTOLAheld")));  // not ours
  // The simulator is stopped before its record of commands is read, so the record is complete.
  modem.stop();
  // The modem was never dialled: the hang-up string arrives as a command line.
  EXPECT_EQ(modem.commands(), std::vector<std::string>{"+++ATH0"});
}

TEST_F(Serial, BusyPoolIsTriedInTurnThenAFailedOpenReleasesItsLock) {
  open("ttyTOLAnoneA,ttyTOLAnoneB");
  lock_by_other("ttyTOLAnoneA");
  lock_by_other("ttyTOLAnoneB");
  // Both ports are locked: the first call moves to entry 1, and the second wraps back to entry 0.
  EXPECT_EQ(px_fsm_serial_init(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);
  EXPECT_EQ(s->cmodem, 1);
  EXPECT_EQ(px_fsm_serial_init(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);  // a full pass: one second asleep
  EXPECT_EQ(s->cmodem, 0);

  // The first port comes free, but there is no such device.
  unlink(lockfile("ttyTOLAnoneA").c_str());
  LogCapture log;
  // The lock is taken before the open, so when the open fails the lock must be removed again,
  // leaving no stale lock behind.
  EXPECT_EQ(px_fsm_serial_init(s, nullptr, nullptr), PX_FSM_ERROR);
  EXPECT_EQ(s->state, PX_FSM_ERROR);
  EXPECT_LT(s->fsm.error, 0);
  EXPECT_EQ(s->fd, -1);
  EXPECT_FALSE(exists(lockfile("ttyTOLAnoneA")));
  EXPECT_TRUE(log.contains("NonFatal error: unable to open serial port ttyTOLAnoneA with mode 7E1 and baud 2400 -- "))
      << log.dump();
}

// A pool whose every port stays busy gives up after its bound of full
// passes; a pass that finds a port free starts the count again.  The count
// is the session's own: another session's passes do not add to it.
TEST_F(Serial, APoolBusyForItsBoundOfPassesFailsTheCall) {
  // A one-port pool, so every init call is a full pass over the pool.
  open("ttyTOLAnoneA");
  lock_by_other("ttyTOLAnoneA");
  // A second session on the same locked port, stepped in turn with the first: if the busy count
  // were shared, the first session would give up early.
  ConfigDir other_cfg{"dialdemo"};
  other_cfg.set("ConfigConnection", "DirectDial");
  other_cfg.set("ModemPort", "ttyTOLAnoneA");
  other_cfg.set("PhoneNumber", "5551212");
  other_cfg.write();
  px_session other = px_sinit(other_cfg.name().c_str());
  ASSERT_NE(other, nullptr) << px_initerror;
  LogCapture log;
  // Runs one pass fewer than the bound on each session; none of them may give up yet.
  for (int pass = 1; pass < PX_FSM_SERIAL_BUSY_PASSES; ++pass) {
    ASSERT_EQ(px_fsm_serial_init(s, nullptr, nullptr), PX_FSM_UNINITIALIZED) << "pass " << pass;
    ASSERT_EQ(px_fsm_serial_init(other, nullptr, nullptr), PX_FSM_UNINITIALIZED) << "pass " << pass;
  }
  EXPECT_FALSE(log.contains("stayed busy")) << log.dump();
  // The pass that reaches the bound fails the call; the log names 60 passes.
  EXPECT_EQ(px_fsm_serial_init(s, nullptr, nullptr), PX_FSM_ERROR);
  EXPECT_EQ(s->state, PX_FSM_ERROR);
  EXPECT_TRUE(log.contains("every serial port of the pool stayed busy for 60 passes")) << log.dump();
  EXPECT_TRUE(exists(lockfile("ttyTOLAnoneA")));  // not ours
  px_done(other);
}

TEST_F(Serial, AStopRequestEndsTheWaitForABusyPort) {
  open("ttyTOLAnoneA");
  lock_by_other("ttyTOLAnoneA");
  // The stop flag is set before the transaction, so the wait for the busy port ends at once.
  px_engine_stop = 1;
  px_xaction_rec x{};
  // The transaction gives no result, the session stays in state 0, and the other process's lock is
  // left in place.
  EXPECT_EQ(px_session_transact(s, &x), nullptr);
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
  EXPECT_TRUE(exists(lockfile("ttyTOLAnoneA")));
}

TEST_F(Serial, HangUpInStateZeroDoesNothing) {
  open("ttyTOLAnoneA");
  lock_by_other("ttyTOLAnoneA");
  // Forces state 0 with no open line, as after a hang-up or before any open.
  s->fd = -1;
  s->state = PX_FSM_UNINITIALIZED;
  EXPECT_EQ(px_fsm_serial_hangup(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);
  EXPECT_TRUE(exists(lockfile("ttyTOLAnoneA")));
}

/* ---- dialling ----------------------------------------------------------- */

class Dial : public Serial {
 protected:
  void SetUp() override {
    // The skip comes before Serial::SetUp, so a skipped test never points the lock directory
    // anywhere.
    if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
    Serial::SetUp();
  }
  // States 0 and 1 by hand; the state reached.
  int call() {
    if (px_fsm_serial_init(s, nullptr, nullptr) != PX_FSM_INITIALIZED) return s->state;
    return s->fsm.f[PX_FSM_INITIALIZED](s, nullptr, nullptr);
  }
};

TEST_F(Dial, InitDialAndHangUp) {
  sim::Modem modem;
  open(modem.port());
  ASSERT_EQ(call(), PX_FSM_CONNECTED);
  // One successful dial counts one attempt.
  EXPECT_EQ(s->dialattempts, 1);
  EXPECT_EQ(tola_test::read_file(lockfile(modem.port())), lock_content(getpid()));
  EXPECT_EQ(px_fsm_serial_hangup(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
  EXPECT_EQ(s->fd, -1);
  EXPECT_FALSE(exists(lockfile(modem.port())));
  modem.stop();
  EXPECT_EQ(modem.failures(), "");
  // Two commands of ModemInit, each with its CR, then the dial command.
  // the command after the escape ends the hang-up string
  EXPECT_EQ(modem.commands(), (std::vector<std::string>{"ATZ", "ATE0", "ATDT5551212", "ATH0"}));
  // dials() holds what followed "ATD" in the dial command: "ATDT5551212" gives "T5551212".
  EXPECT_EQ(modem.dials(), std::vector<std::string>{"T5551212"});
  auto h = modem.hangups();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].bytes, "+++ATH0\r");
}

// Once connected, the modem's "NO CARRIER" is a dropped line for the rest
// of the call, though the modem, back in command mode, echoes what comes.
TEST_F(Dial, NoCarrierWhileConnectedDropsTheLineUntilTheNextCall) {
  // On the first call the host sends "\x02" "AB" and then drops carrier; every call then sends
  // "CD" and waits for the hang-up.
  sim::Modem modem([](sim::Link &l) {
    if (l.call() == 0) {
      l.send("\x02" "AB");
      l.drop();
    }
    l.send("CD");
    l.expect_hangup();
  });
  open(modem.port());
  ASSERT_EQ(call(), PX_FSM_CONNECTED);
  // The session's line reads as its handlers do (px_kit_line_of).
  const auto read_all = [this](int *last) {
    std::string got;
    char c;
    while ((*last = px_kit_line_of(s).read(s->fd, &c, 1, 10)) == 1) got += c;
    return got;
  };
  int last;
  // What followed "CONNECT" is on the line before the host's bytes.
  EXPECT_EQ(read_all(&last), " 2400\r\n\x02" "AB\r\nNO CARRIER\r");
  EXPECT_EQ(last, -17);  // EIO
  // A write after the drop still reaches the modem, which echoes it back, yet the read returns
  // nothing and the same failure: the line stays dropped until the hang-up.
  const std::string frame = sim::frame("REQUEST");
  const size_t before = modem.bytes().size();
  EXPECT_EQ(s->comm.write(s->fd, frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
  EXPECT_TRUE(tola_test::eventually([&] { return modem.bytes().size() >= before + frame.size(); }));
  EXPECT_EQ(read_all(&last), "");
  EXPECT_EQ(last, -17);
  EXPECT_EQ(px_fsm_serial_hangup(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);

  // A new call clears the dropped state.
  ASSERT_EQ(call(), PX_FSM_CONNECTED);
  // A timed read gives what has arrived once its first byte comes.
  std::string got;
  char buf[9];
  // Nine bytes are wanted: the seven of " 2400\r\n" and then "CD"; each read asks only for what is
  // still missing.
  for (int n; got.size() < 9 && (n = px_kit_line_of(s).read(s->fd, buf, static_cast<int>(9 - got.size()), 50)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, " 2400\r\nCD");
  EXPECT_EQ(px_fsm_serial_hangup(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);
  modem.stop();
  EXPECT_EQ(modem.failures(), "");
  EXPECT_EQ(modem.calls(), 2);
}

TEST_F(Dial, TheNumberDialled) {
  struct Case {
    const char *what;
    const char *connection;
    int prophase;
    const char *settle;      // PhoneNumberSettle, or null
    const char *downloaded;  // the download data's primary number
    std::string dialled;
  } cases[] = {
      {"daemon", "DirectDial", PX_PHASE_DAEMON, "5559999", "", "T5551212"},
      {"settlement with its own number", "DirectDial", PX_PHASE_UPLOAD, "5559999", "", "T5559999"},
      {"settlement without one", "DirectDial", PX_PHASE_UPLOAD, nullptr, "", "T5551212"},
      {"a downloaded number", "DirectDialDyn", PX_PHASE_DAEMON, nullptr, "1-800-555-0000", "T1-800-555-0000"},
      {"no downloaded number", "DirectDialDyn", PX_PHASE_UPLOAD, "5559999", "", "T5559999"},
      {"a downloaded number for DirectDial", "DirectDial", PX_PHASE_DAEMON, nullptr, "1-800-555-0000", "T5551212"},
  };
  // With echo off, the commands sent do not come back to be read as replies.
  sim::ModemOptions o;
  o.echo = false;
  // One modem serves every case, so its dials accumulate; each case checks only the one dial it
  // adds.
  sim::Modem modem(nullptr, o);
  for (const Case &c : cases) {
    if (c.settle)
      cfg.set("PhoneNumberSettle", c.settle);
    else
      cfg.erase("PhoneNumberSettle");
    open(modem.port(), c.connection);
    // The phase is set after set-up and before the call, because the number is chosen when
    // dialling; daemon calls use PhoneNumber, while settlement prefers PhoneNumberSettle when it
    // is set.
    s->prophase = c.prophase;
    // The downloaded primary number wins only for DirectDialDyn; DirectDial dials PhoneNumber even
    // when one was downloaded.
    snprintf(s->dll.phonenum.primary, sizeof s->dll.phonenum.primary, "%s", c.downloaded);
    const size_t before = modem.dials().size();
    EXPECT_EQ(call(), PX_FSM_CONNECTED) << c.what;
    px_session_hangup(s);
    auto dials = modem.dials();
    ASSERT_EQ(dials.size(), before + 1) << c.what;
    EXPECT_EQ(dials.back(), c.dialled) << c.what;
    px_done(s);
    // Nulling the pointer after px_done keeps TearDown from hanging up or freeing the session a
    // second time.
    s = nullptr;
  }
  modem.stop();
  EXPECT_EQ(modem.failures(), "");
}

TEST_F(Dial, NothingIsDialledWithoutADialableNumber) {
  struct Case {
    const char *what;
    const char *downloaded;
    bool configured;
    // For the 33-digit case, the logged number shows its first 6 digits, 23 stars and its last 4,
    // which makes 33.
    std::string log;
  } cases[] = {
      // Shown as every value is: escaped, a run of digits masked.
      {"downloaded number with a command", "555\rATH", true,
       "NonFatal error: refusing to dial '" + wbz::shown("555\rATH") + "': not a dialable number"},
      {"downloaded number too long", "123456789012345678901234567890123", true,
       "NonFatal error: refusing to dial '123456" + std::string(23, '*') + "0123': not a dialable number"},
      {"no number at all", "", false, "NonFatal error: Unable to find a phone number."},
  };
  sim::Modem modem;
  for (const Case &c : cases) {
    // The third case removes PhoneNumber and downloads nothing, so there is no number anywhere.
    open(modem.port(), "DirectDialDyn", c.configured);
    memcpy(s->dll.phonenum.primary, c.downloaded, strlen(c.downloaded));  // as a download may leave it
    LogCapture log;
    EXPECT_EQ(call(), PX_FSM_ERROR) << c.what;
    EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.dump();
    px_session_hangup(s);  // as the driver does after state 10
    EXPECT_FALSE(exists(lockfile(modem.port()))) << c.what;
    px_done(s);
    s = nullptr;
  }
  modem.stop();
  EXPECT_TRUE(modem.dials().empty());
  // Not even ModemInit's commands arrive, so the number is refused before the modem is
  // initialized; only the hang-up's command line reaches it.
  for (const std::string &cmd : modem.commands()) EXPECT_EQ(cmd, "+++ATH0");  // only the hang-ups
}

// Each fault runs a whole transaction, and the session must end back in state 0 with no line, its
// dial count reset and the port lock gone.
TEST_F(Dial, ModemFaultsFailTheCallAndReleaseThePort) {
  struct Case {
    const char *what;
    sim::ModemOptions::Answer answer;
    bool mute;
    const char *log;
  } cases[] = {
      {"busy", sim::ModemOptions::Answer::busy, false, "NonFatal error: Unable to connect to host."},
      {"no carrier", sim::ModemOptions::Answer::no_carrier, false, "NonFatal error: Unable to connect to host."},
      {"no answer to the dial", sim::ModemOptions::Answer::silent, false, "NonFatal error: Unable to connect to host."},
      {"a dead modem", sim::ModemOptions::Answer::connect, true, "NonFatal error: Unable to initialize modem."},
  };
  for (const Case &c : cases) {
    sim::ModemOptions o;
    o.answer = c.answer;
    o.mute = c.mute;
    // A fresh modem per case, since each fault needs its own options.
    sim::Modem modem(nullptr, o);
    open(modem.port());
    LogCapture log;
    px_xaction_rec x{};
    EXPECT_EQ(px_session_transact(s, &x), nullptr) << c.what;
    EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.dump();
    EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED) << c.what;
    EXPECT_EQ(s->fd, -1) << c.what;
    EXPECT_EQ(s->dialattempts, 0) << c.what;
    EXPECT_FALSE(exists(lockfile(modem.port()))) << c.what;
    px_done(s);
    s = nullptr;
    modem.stop();
  }
}

/* ---- SprintNet ---------------------------------------------------------- */

struct Pad {
  // The line speed, and the bytes the engine must send the PAD at that speed before its terminal
  // and call commands.
  int baud;
  std::string init;
};
// Names a parameter by its baud when a failure is printed.
void PrintTo(const Pad &p, std::ostream *os) { *os << p.baud; }

class SprintNet : public Dial, public testing::WithParamInterface<Pad> {};

TEST_P(SprintNet, DialogueBytes) {
  sim::ModemOptions o;
  o.sprintnet = true;
  sim::Modem modem(nullptr, o);
  // Set before open(), which writes the configuration.
  cfg.set("BaudRate", std::to_string(GetParam().baud));
  open(modem.port(), "SprintNet");
  ASSERT_EQ(call(), PX_FSM_CONNECTED);
  EXPECT_EQ(s->dialattempts, 1);
  px_session_hangup(s);
  modem.stop();
  EXPECT_EQ(modem.failures(), "");

  // Everything the engine sent from the dial command's CR to the hang-up.
  std::string sent;
  for (const auto &b : modem.bytes()) sent += static_cast<char>(b.byte);
  const std::string dial = "ATDT5551212\r";
  // Slices out what was sent between the end of the dial command's CR and the first "+++" after
  // it, the start of the hang-up.
  const size_t from = sent.find(dial);
  ASSERT_NE(from, std::string::npos) << sim::hex(sent);
  const size_t to = sent.find("+++", from);
  ASSERT_NE(to, std::string::npos) << sim::hex(sent);
  // The speed's own opening bytes, then the terminal command D1, then the call to NetLogin's
  // address 31102 as open() configured it.
  const std::string golden = GetParam().init + "~~~D1\r~" + "~~~C 31102\r~";
  EXPECT_EQ(sim::hex(sent.substr(from + dial.size(), to - from - dial.size())), sim::hex(golden));
  EXPECT_EQ(modem.pad_terminal(), "D1");
  EXPECT_EQ(modem.pad_address(), "31102");
}

// Two speeds whose opening bytes differ; the tests are named baud1200 and baud2400.
INSTANTIATE_TEST_SUITE_P(Speeds, SprintNet, testing::Values(Pad{1200, "~~~\r;\r~"}, Pad{2400, "~~~@;\r~"}),
                         [](const testing::TestParamInfo<Pad> &i) { return "baud" + std::to_string(i.param.baud); });

TEST_F(Dial, SprintNetFaults) {
  struct Case {
    const char *what;
    sim::ModemOptions::PadFault fault;
    const char *log;
  } cases[] = {
      {"no terminal prompt", sim::ModemOptions::PadFault::no_terminal_prompt,
       "NonFatal error: Can't get SprintNet \"Terminal=\" prompt."},
      {"no command prompt", sim::ModemOptions::PadFault::no_command_prompt,
       "NonFatal error: Can't get SprintNet \"@\" prompt."},
      {"call refused", sim::ModemOptions::PadFault::refuse_call, "NonFatal error: Can't connect to SprintNet node."},
  };
  for (const Case &c : cases) {
    sim::ModemOptions o;
    o.sprintnet = true;
    o.pad_fault = c.fault;
    sim::Modem modem(nullptr, o);
    open(modem.port(), "SprintNet");
    LogCapture log;
    EXPECT_EQ(call(), PX_FSM_ERROR) << c.what;
    EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.dump();
    // Hanging up after the failed dialogue must still release the port lock.
    px_session_hangup(s);
    EXPECT_FALSE(exists(lockfile(modem.port()))) << c.what;
    px_done(s);
    s = nullptr;
    modem.stop();
  }
}

/* ---- TCP ---------------------------------------------------------------- */

struct TcpKind {
  const char *connection;
  sim::Parity parity;
  // The byte the host sees on the wire when the engine writes "C".
  std::string on_wire;  // "C" as sent
};
void PrintTo(const TcpKind &k, std::ostream *os) { *os << k.connection; }

class Tcp : public testing::TestWithParam<TcpKind> {
 protected:
  // Returns the session, so it uses EXPECT rather than ASSERT, which gtest allows only in
  // functions returning void; callers assert on the result.
  px_session open(const std::string &endpoint) {
    cfg.set("ConfigConnection", GetParam().connection);
    cfg.set("ModemPort", endpoint);
    cfg.write();
    px_session s = px_sinit(cfg.name().c_str());
    EXPECT_NE(s, nullptr) << px_initerror;
    return s;
  }
  ConfigDir cfg{"dialdemo"};
};

TEST_P(Tcp, ConnectAndHangUp) {
  // The host reads the one byte written and then ends the call.
  sim::TcpHost host([](sim::Link &l) { l.read_byte(); }, GetParam().parity);
  px_session s = open(host.endpoint());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(px_fsm_tcp_init(s, nullptr, nullptr), PX_FSM_CONNECTED);
  EXPECT_EQ(s->state, PX_FSM_CONNECTED);
  ASSERT_GE(s->fd, 0);
  EXPECT_EQ(s->comm.write(s->fd, "C", 1), 1);
  EXPECT_EQ(px_fsm_tcp_hangup(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
  EXPECT_EQ(s->fd, -1);
  host.stop();
  EXPECT_EQ(host.failures(), "");
  EXPECT_EQ(host.calls(), 1);
  ASSERT_EQ(host.raw().size(), 1u);
  // TCP sends 'C' (0x43) as 0xC3, the same byte with its top bit set; RTCP sends it unchanged.
  EXPECT_EQ(sim::hex(host.raw()[0]), sim::hex(GetParam().on_wire));
  px_done(s);
}

TEST_P(Tcp, APeerThatClosesIsALineFailure) {
  // The host closes at once, and the next read reports a negative failure within its 50-unit
  // timeout.
  sim::TcpHost host([](sim::Link &l) { l.drop(); }, GetParam().parity);
  px_session s = open(host.endpoint());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(px_fsm_tcp_init(s, nullptr, nullptr), PX_FSM_CONNECTED);
  char c;
  EXPECT_LT(s->comm.read(s->fd, &c, 1, 50), 0);
  px_fsm_tcp_hangup(s, nullptr, nullptr);
  px_done(s);
}

// Only a modem says "NO CARRIER": on TCP the bytes are data.
TEST_P(Tcp, NoCarrierIsData) {
  // "NO CARRIER" sits between ordinary bytes; every byte must arrive as sent, and the line must
  // still take a write afterwards.
  const std::string bytes = "\r\nNO CARRIER\r\nAB";
  sim::TcpHost host(
      [bytes](sim::Link &l) {
        l.send(bytes);
        l.read_byte();
      },
      GetParam().parity);
  px_session s = open(host.endpoint());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(px_fsm_tcp_init(s, nullptr, nullptr), PX_FSM_CONNECTED);
  std::string got;
  char c;
  while (got.size() < bytes.size() && s->comm.read(s->fd, &c, 1, 50) == 1) got += c;
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(s->comm.write(s->fd, "C", 1), 1);
  px_fsm_tcp_hangup(s, nullptr, nullptr);
  host.stop();
  EXPECT_EQ(host.failures(), "");
  px_done(s);
}

TEST_P(Tcp, NothingListening) {
  // A port with no listener, so the connect is refused.
  const std::string ep = "127.0.0.1:" + std::to_string(sim::unused_port());
  px_session s = open(ep);
  ASSERT_NE(s, nullptr);
  LogCapture log;
  EXPECT_EQ(px_fsm_tcp_init(s, nullptr, nullptr), PX_FSM_ERROR);
  EXPECT_EQ(s->state, PX_FSM_ERROR);
  EXPECT_EQ(s->fd, -1);
  // A failed connect leaves a negative error in the state machine, no descriptor, and a logged
  // message naming the endpoint.
  EXPECT_LT(s->fsm.error, 0);
  EXPECT_TRUE(log.contains("NonFatal error: unable to open TCP socket to " + ep)) << log.dump();
  px_done(s);
}

// Both kinds use a raw host, so the wire bytes are compared exactly as they are sent.
INSTANTIATE_TEST_SUITE_P(Kinds, Tcp,
                         testing::Values(TcpKind{"TCP", sim::Parity::raw, "\xC3"},
                                         TcpKind{"RTCP", sim::Parity::raw, "C"}),
                         [](const testing::TestParamInfo<TcpKind> &i) { return std::string(i.param.connection); });

}  // namespace

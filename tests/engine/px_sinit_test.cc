// px_sinit: connection and protocol set-up, settlement defaults, refusals.
#include <gtest/gtest.h>

#include <string>

#include "px_bathan.h"
#include "demo/demo_link.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "tola.h"
#include "tola_test.h"

namespace {

using tola_test::ConfigDir;
using tola_test::LogCapture;

// The destructor calls px_done on whatever px_sinit returned, including the null of the refused
// cases.
struct Session {
  px_session s;
  explicit Session(const ConfigDir &cfg) : s(px_sinit(cfg.name().c_str())) {}
  ~Session() { px_done(s); }
};

TEST(PxSinit, DemoRunsWithoutALine) {
  ConfigDir cfg("demo");
  cfg.write();
  Session sess(cfg);
  px_session s = sess.s;
  ASSERT_NE(s, nullptr) << px_initerror;
  // The demo protocol uses dummy connect, do and hangup handlers and leaves fd at -1, so no line
  // is opened.
  EXPECT_EQ(s->protocol, 5);
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  EXPECT_EQ(s->connmethod, 0);
  EXPECT_EQ(s->baudrate, 2400);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_dummy_connect);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_dummy_do);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_dummy_do);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->fsm.hangup, &px_fsm_dummy_hangup);
  EXPECT_EQ(s->fd, -1);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_simple);
  EXPECT_EQ(s->upload.performxact, &px_bathan_simple_performxact);
  EXPECT_EQ(s->upload.initbatch, &px_bathan_batch_initbatch);
  EXPECT_EQ(s->upload.batchselect, &px_bathan_batch_batchselect);
  EXPECT_EQ(s->upload.preparebatch, &px_bathan_batch_preparebatch);
  EXPECT_EQ(s->upload.performbatch, &px_bathan_batch_performbatch);
  // Right after set-up, px_textvalue gives the release text.
  EXPECT_STREQ(px_textvalue(s), "release {3.3 2000/03/27}");
}

TEST(PxSinit, ProtocolAndConnectionNamesIgnoreCase) {
  struct Case {
    const char *protocol, *connection;
    int dbtype;
  } cases[] = {{"demo", "DirectDial", 1}, {"DEMO", "tcp", 1}, {"demc", "rtcp", 2},
               {"DeMc", "SPRINTNET", 2},  {"demo", "directdialdyn", 1}, {"demo", "Carrier pigeon", 1}};
  for (const Case &c : cases) {
    ConfigDir cfg(c.protocol);
    cfg.set("ConfigConnection", c.connection);
    cfg.write();
    Session sess(cfg);
    ASSERT_NE(sess.s, nullptr) << c.protocol << "/" << c.connection << ": " << px_initerror;
    EXPECT_EQ(sess.s->dbtype, c.dbtype) << c.protocol;
    EXPECT_EQ(sess.s->protocol, 5) << c.protocol;
    EXPECT_EQ(sess.s->baudrate, 2400) << c.connection;  // read for every connection, TCP too
  }
}

TEST(PxSinit, BaudRateIsItsLeadingDigits) {
  struct Case {
    const char *text;
    int baud;
  } cases[] = {{"2400", 2400}, {"19200 bps", 19200}, {"fast", 0}, {"99999999999999999999", 2147483647}};
  for (const Case &c : cases) {
    ConfigDir cfg("demo");
    cfg.set("BaudRate", c.text);
    cfg.write();
    Session sess(cfg);
    ASSERT_NE(sess.s, nullptr) << c.text << ": " << px_initerror;
    EXPECT_EQ(sess.s->baudrate, c.baud) << c.text;
  }
}

TEST(PxSinit, RefusedConfigurations) {
  struct Case {
    const char *what;
    const char *erase;
    const char *protocol;
    const char *connection;
    std::string error;
  } cases[] = {
      {"no connection method", "ConfigConnection", "demo", nullptr, "Couldn't determine communications method."},
      {"no baud rate", "BaudRate", "demo", nullptr, "Couldn't determine baud rate."},
      {"no protocol", "ClearingProtocol", "demo", nullptr, "Couldn't determine clearing house protocol."},
      {"no engine for the protocol", nullptr, "Nonesuch", nullptr,
       "Clearing house protocol 'Nonesuch' cannot be used for processing."},
      {"a line protocol with no connection", nullptr, "foo", "Carrier pigeon",
       "Communications method 'Carrier pigeon' provides no connection for protocol 'foo'."},
  };
  for (const Case &c : cases) {
    ConfigDir cfg(c.protocol);
    if (c.erase) cfg.erase(c.erase);
    if (c.connection) cfg.set("ConfigConnection", c.connection);
    cfg.write();
    LogCapture log;
    // Clearing the buffer first keeps an earlier case's message from passing this one.
    px_initerror[0] = '\0';
    Session sess(cfg);
    EXPECT_EQ(sess.s, nullptr) << c.what;
    EXPECT_EQ(std::string(px_initerror), c.error) << c.what;
    // For a missing ClearingProtocol, only px_initerror is checked, not the log.
    if (c.erase == nullptr || std::string(c.erase) != "ClearingProtocol") {
      EXPECT_TRUE(log.contains("NonFatal error: " + c.error)) << c.what << "\n" << log.dump();
    }
  }
}

// The protocol's name shows escaped and cut at a whole character, in the
// log and in px_initerror: a control sequence never reaches a terminal, a
// character is never cut in two.
TEST(PxSinit, AnUnknownProtocolShowsEscapedAndCutWhole) {
  // The name is cut to at most 64 bytes. a63+"bc" shows 63 a's and "b". The é at byte 63 would
  // need bytes 63 and 64, so it is dropped whole. The escape at byte 62 becomes the four
  // characters \x1b, which would end past 64, so it is dropped.
  const std::string a62(62, 'a'), a63(63, 'a');
  struct Case {
    const char *what;
    std::string protocol, shown;
  } cases[] = {
      {"a control sequence", "\x1b[2J\x1b[Hcleared", "\\x1b[2J\\x1b[Hcleared"},
      {"a character across the cut", a63 + "\xc3\xa9tail", a63},
      {"an escape across the cut", a62 + "\x1btail", a62},
      {"64 bytes and more", a63 + "bc", a63 + "b"},
  };
  for (const Case &c : cases) {
    ConfigDir cfg(c.protocol);
    cfg.write();
    LogCapture log;
    px_initerror[0] = '\0';
    Session sess(cfg);
    EXPECT_EQ(sess.s, nullptr) << c.what;
    const std::string error = "Clearing house protocol '" + c.shown + "' cannot be used for processing.";
    EXPECT_EQ(std::string(px_initerror), error) << c.what;
    // The trailing newline checks that the log line ends right after the message.
    EXPECT_TRUE(log.contains("NonFatal error: " + error + "\n")) << c.what << "\n" << log.dump();
  }
}

}  // namespace

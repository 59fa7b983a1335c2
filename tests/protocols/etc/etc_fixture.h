// What the ETC+ handler and settlement tests share: an ETC+ session whose
// calls go over in-memory lines (sim::MemCalls), and the requests and
// replies they exchange, written out by the layouts.
#ifndef ETC_FIXTURE_H
#define ETC_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "px_engine.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace etc_test {

using namespace std::string_literals;

inline const std::string kFs = "\x1c";
inline const std::string kAck = "\x06", kNak = "\x15", kEot = "\x04";

// The authorization of 12.34 on 4111111111111111 (1230), written out.
inline const std::string kAuth =
    "\x02*1PZ97.123456789012\x1c@04\x1c" "4111111111111111\x1c" "1230\x1c" "12.34\x1c\x1c" "00000\x1c" "6"
    "\x1c\x1cOP1\x1c\x1c\x1c\x1c\x1c\x1cTOLA3.3A\x1cSN42\x1c\x1c\x1c\x1c\x1c" "12.34\x1c\x03\x3b"s;
// The same with more to follow on the call ('B').
inline const std::string kAuthMore =
    "\x02*1PZ97.123456789012\x1c" "B04\x1c" "4111111111111111\x1c" "1230\x1c" "12.34\x1c\x1c" "00000\x1c" "6"
    "\x1c\x1cOP1\x1c\x1c\x1c\x1c\x1c\x1cTOLA3.3A\x1cSN42\x1c\x1c\x1c\x1c\x1c" "12.34\x1c\x03\x39"s;
inline const std::string kApproval =
    sim::frame("0000000" + kFs + "APPROVED 123456 Y" + kFs + "A" + kFs + "123456789012345" + kFs + "M");

inline px_xaction_rec authorization(const char *invoice = "AUTH1") {
  px_xaction_rec x = tola_test::card_xaction(invoice, "4111111111111111", 1234, PX_CODE_AUTH);
  x.subtype.ptype = 1;
  x.subtype.type = 0;
  return x;
}

// No log line holds a whole card number.
inline void expect_no_card_numbers(const tola_test::LogCapture &log) {
  for (const auto &line : log.lines()) EXPECT_EQ(line.line.find("4111111111111111"), std::string::npos) << line.line;
}

class Etc : public testing::Test {
 protected:
  void SetUp() override {
    cfg.set("ConfigConnection", "TCP");
    cfg.set("ModemPort", "127.0.0.1:9");
    cfg.set("OperatorID", "OP1");
    cfg.set("SerialNumber", "SN42");
    cfg.write();
    s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    calls.install(s);
  }
  px_result transact(px_xaction_rec &x) { return px_session_transact(s, &x); }
  void TearDown() override {
    calls.finish();
    px_engine_stop = 0;
    if (s) px_done(s);
  }

  tola_test::ConfigDir cfg{"ETC+"};
  px_session s = nullptr;
  sim::MemCalls calls;
};

}  // namespace etc_test

#endif

// What the South Platform handler and settlement tests share: a session of
// a South Platform test configuration whose connection is an in-memory line
// (its hang-up still behind the processor's hang-up override), the clock
// read as UTC, and golden pieces of messages written by hand.
#ifndef SOUTHP_SESSION_H
#define SOUTHP_SESSION_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "px_engine.h"
#include "px_sinit.h"
#include "sim.h"
#include "southp/southp_link.h"
#include "tola.h"
#include "tola_line_session.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_util.h"

namespace southp_test {

inline const std::string F = "\x1c";
inline const std::string kAck = "\x06", kNak = "\x15", kEnq = "\x05", kEot = "\x04";

// 2007-04-11 14:00:00 UTC: when the reversed authorization was made.
inline constexpr time_t kAuthTime = 1176300000;

inline const sim::southp::Merchant kMerchant{"123456", "7890"};

// A reversal of 12.34 on 4111111111111111 (expiry 1230): its request holds
// no current time, so it is the same byte for byte whenever it is sent.
inline px_xaction_rec reversal(const char *invoice = "INV1") {
  px_xaction_rec x = tola_test::card_xaction(invoice, "4111111111111111", 1234, PX_CODE_REVERSE);
  x.time.auth = kAuthTime;
  wbz::copy(x.authcode, "654321");
  return x;
}
inline const std::string kReversal =
    sim::frame("NB.1234567890" + F + "0033312020" + F + "010100" + F + "0203" + F + "084111111111111111" + F +
               "093012" + F + "141234" + F + "161009" + F + "17041107" + F + "41654321");

// A reply with response code `code` (field 42), built from the tables.
inline std::string reply(const std::string &code, const std::string &authcode = "123456") {
  sim::southp::Reply r;
  r.code = code;
  r.authcode = authcode;
  r.text = code == "0AA" ? "APPROVED" : "DECLINED";
  return sim::frame(sim::southp::reply_body(r, kMerchant));
}

// A session of the test configuration, its line plugged in behind the
// hang-up override, the clock read as UTC.
class Session : public tola_test::LineSession {
 protected:
  Session() : LineSession("SouthP", "TCP", px_fsm_southp_hangupoverride) {
    cfg.set("MerchantNo", "123456");
    cfg.set("DeviceID", "7890");
  }
  void SetUp() override {
    const char *tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    LineSession::SetUp();
    px_engine_stop = 0;
  }
  void TearDown() override {
    px_engine_stop = 0;
    LineSession::TearDown();
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Every log line so far is free of card numbers.
  static void expect_no_card_numbers(const tola_test::LogCapture &log) {
    std::vector<std::string> lines;
    for (const auto &l : log.lines()) lines.push_back(l.line);
    EXPECT_EQ(tola_test::card_data_in(lines, {"4111111111111111"}), std::vector<std::string>{});
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

}  // namespace southp_test

#endif

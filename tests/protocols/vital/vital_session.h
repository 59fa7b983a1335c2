// What the VITAL handler and settlement tests share: a session of the
// default test configuration whose connection is an in-memory line, and
// the golden pieces of its messages, written by hand from the layouts.
#ifndef VITAL_SESSION_H
#define VITAL_SESSION_H

#include <gtest/gtest.h>

#include <string>

#include "px_engine.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_line_session.h"
#include "tola_test.h"

namespace vital_test {

inline const std::string F = "\x1c";
inline const std::string kAck = "\x06", kBel = "\x07", kNak = "\x15", kEnq = "\x05", kDleEot = "\x10\x04";

// The default configuration's merchant fields in an online request:
// BankID, MerchantNo, OperatorID, DeviceID, "CD", Currency, MerchantCountry,
// MerchantZIP (9 blanks), "00", MerchantTimeZone, MerchantIndustry, "Y".
inline const std::string kPrefix = "000000" "123456789012" "" "" "CD" "840" "840" "         " "00" "705" "5999" "Y";

// A keyed authorization of 12.34 on 4111111111111111, expiry 1230, item 0.
inline std::string auth_request(bool more = false) {
  return sim::frame(std::string(more ? "K2." : "K0.") + kPrefix + "0001" "56" "N" "@" "4111111111111111" + F + "1230" + F +
                    F + F + F + "1234" + F + F + F + F + F + F);
}

// An online reply with response code `code`.
inline std::string reply(const std::string &code) {
  sim::vital::Reply r;
  r.code = code;
  if (code != "00" && code != "85") {
    r.approval = "";
    r.text = "DECLINED";
  }
  return sim::frame(sim::vital::reply_body(r));
}

// A session of the VITAL test configuration, its line plugged in.
class Session : public tola_test::LineSession {
 protected:
  Session() : LineSession("VITAL") {}
  void SetUp() override {
    LineSession::SetUp();
    px_engine_stop = 0;
  }
  void TearDown() override {
    px_engine_stop = 0;
    LineSession::TearDown();
  }
  // Every log line so far is free of card numbers.
  void expect_no_card_numbers(const tola_test::LogCapture &log) const {
    for (const auto &l : log.lines()) EXPECT_EQ(l.line.find("4111111111111111"), std::string::npos) << l.line;
  }
};

}  // namespace vital_test

#endif

// TeleCheck end to end: checks filed through the API, verified by the real
// authorization daemon pxuploader over the Hayes modem simulator on a
// pseudo-terminal and over TCP (7-bit even parity) against the TeleCheck
// host script; the host's faults; the real pxupload, which finds nothing
// to settle (TeleCheck takes authorizations only).  After every fault each
// check ends in exactly one queue, and the host's log shows what it was
// sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_telecheck.h"
#include "tola.h"
#include "tola_check.h"
#include "tola_check_e2e.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace tc = sim::telecheck;
using sim::enq::Answer;
using sim::enq::Fault;
using tola_test::Check;
using tola_test::queue_get;
using tola_test::Via;

const char kRouting[] = "011000015";
const char kAccount[] = "987654321012";
const char kLicence[] = "D7*54321";   // sent as D7Z54321
const char kRefused[] = "5555";       // the host declines this check number

Check micr(const char *invoice, const char *checknum) {
  return Check{invoice, checknum, "25.00", kRouting, kAccount, "", ""};
}
Check licence(const char *invoice, const char *checknum) {
  return Check{invoice, checknum, "25.00", "", "", kLicence, "tx"};  // TeleCheck's code 89
}
Check both(const char *invoice, const char *checknum) {
  return Check{invoice, checknum, "25.00", kRouting, kAccount, kLicence, "tx"};
}

// The request the host must receive for `c`, from the layout; `more` when
// another check follows on the call.
std::string golden(const Check &c, bool more) {
  tc::Request q;
  q.merchant = "TC000123";
  q.more = more;
  q.checknum = c.checknum;
  q.has_micr = !c.routing.empty();
  q.routing = c.routing;
  q.account = c.account;
  q.has_licence = !c.licence.empty();
  q.licence = "D7Z54321";
  q.state = "89";
  q.amount = c.amount;
  return tc::request(q);
}

// Approves with a code from the check number; declines kRefused.
Answer by_check(const tc::Request &q) {
  Answer a;
  a.text = "PREFERRED X" + q.checknum;
  if (q.checknum == kRefused) a.text = "CODE 3 - NOT APPROVED";
  return a;
}

// No account or licence number in what a program or the log shows.
void expect_no_secrets(const std::string &text) {
  for (const char *secret : {kAccount, kLicence, "D7Z54321"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

class EndToEnd : public tola_test::CheckEndToEnd<tc::Request> {
 protected:
  EndToEnd() : CheckEndToEnd("TeleCheck", tc::host) { cfg.set("MerchantNo", "TC000123"); }
};

TEST_P(EndToEnd, PxuploaderVerifiesChecksOnOneCall) {
  start([](const tc::Request &q, int) { return by_check(q); });
  const std::vector<Check> checks = {micr("MICR", "101"), licence("LICENCE", "102"), both("BOTH", "103"),
                                     micr("REFUSED", kRefused)};
  file(checks);
  const auto daemon = tola_test::run_daemon(cfg, *line, 1);
  EXPECT_EQ(daemon.status, 0) << daemon.err;
  finish(1);
  EXPECT_EQ(in("auth"), (std::vector<std::string>{"MICRXXXX", "LICENCEX", "BOTHXXXX"}));
  EXPECT_EQ(in("denied"), std::vector<std::string>{"REFUSEDX"});
  // One call: each request says whether another follows.
  EXPECT_EQ(log->frames(), (std::vector<std::string>{golden(checks[0], true), golden(checks[1], true),
                                                      golden(checks[2], true), golden(checks[3], false)}));
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "BOTH");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result.rcode, 0);
    EXPECT_STREQ(a->result.text, "PREFERRED X103");
    EXPECT_STREQ(a->authcode, "X103");
    auto d = queue_get(s->denied, "REFUSED");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result.rcode, 1);
    EXPECT_STREQ(d->result.text, "CODE 3 - NOT APPROVED");
  });
  expect_no_secrets(daemon.out + daemon.err);
}

TEST_P(EndToEnd, PxuploaderRidesOutNakBadLrcEotAndADroppedLine) {
  // Each check meets its fault the first time the host sees it.
  start(sim::enq::first_time<tc::Request>(
      by_check, [](const tc::Request &q) { return q.checknum; },
      {{"201", Fault::nak}, {"202", Fault::bad_lrc}, {"203", Fault::eot}, {"204", Fault::drop}}));
  std::vector<Check> checks = {micr("NAK", "201"), licence("BADLRC", "202"), both("EOT", "203")};
  // A carrier lost on the modem leaves the engine waiting out its 30 s per
  // byte: that path is taken in this process (below), on the virtual clock
  // in the handler tests, and here over TCP only.
  const bool drop = GetParam() == Via::tcp;
  if (drop) checks.push_back(micr("DROP", "204"));
  file(checks);
  const auto daemon = tola_test::run_daemon(cfg, *line, drop ? 3 : 2);
  EXPECT_EQ(daemon.status, 0) << daemon.err;
  finish(drop ? 3 : 2);
  std::vector<std::string> filed = {"NAKXXXXX", "BADLRCXX", "EOTXXXXX"};
  if (drop) filed.push_back("DROPXXXX");
  EXPECT_EQ(in("auth"), filed);
  EXPECT_TRUE(in("unauth").empty());
  // The NAKed request once more on the same call; the one met with EOT on
  // a new call; the dropped one, then the last of its pass, on the
  // daemon's next call.
  std::vector<std::string> frames = {golden(checks[0], true), golden(checks[0], true), golden(checks[1], true),
                                     golden(checks[2], drop), golden(checks[2], drop)};
  if (drop) frames.insert(frames.end(), {golden(checks[3], false), golden(checks[3], false)});
  EXPECT_EQ(log->frames(), frames);
  const auto e = log->entries();
  ASSERT_EQ(e.size(), frames.size());
  EXPECT_EQ(e[3].call, 0);
  EXPECT_EQ(e[4].call, 1);
  if (drop) {
    EXPECT_EQ(e[6].call, 2);
  }
  expect_no_secrets(daemon.out + daemon.err);
}

class Faults : public EndToEnd {
 protected:
  void run(Fault fault) {
    const Check c = both("FAULT", "301");
    expect_no_secrets(expect_fault_ridden(fault, by_check, c, "FAULTXXX", golden(c, false)));
  }
};

TEST_P(Faults, SilentHost) { run(Fault::silent); }
TEST_P(Faults, HalfAReply) { run(Fault::half); }
TEST_P(Faults, DroppedLine) { run(Fault::drop); }

TEST_P(EndToEnd, PxuploadHasNothingToSend) {
  start([](const tc::Request &q, int) { return by_check(q); });
  file({licence("SETTLE", "401")});
  EXPECT_EQ(online(), 1);
  expect_nothing_to_settle("SETTLE");
  finish(1);  // the authorization's call only
  EXPECT_EQ(in("auth"), std::vector<std::string>{"SETTLEXX"});
}

INSTANTIATE_TEST_SUITE_P(Lines, EndToEnd, testing::Values(Via::modem, Via::tcp), tola_test::via_param_name);
INSTANTIATE_TEST_SUITE_P(Lines, Faults, testing::Values(Via::modem, Via::tcp), tola_test::via_param_name);

}  // namespace

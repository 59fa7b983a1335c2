// SCAN end to end: checks filed through the API, verified by the real
// authorization daemon pxuploader over the Hayes modem simulator on a
// pseudo-terminal and over TCP (7-bit even parity) against the SCAN host
// script; the host's faults; the real pxupload, which finds nothing to
// settle (SCAN takes authorizations only).  After every fault each check
// ends in exactly one queue, and the host's log shows what it was sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_scan.h"
#include "tola.h"
#include "tola_check.h"
#include "tola_check_e2e.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace scan = sim::scan;
using sim::enq::Answer;
using sim::enq::Fault;
using tola_test::Check;
using tola_test::queue_get;
using tola_test::Via;

const char kRouting[] = "011000015";
const char kAccount[] = "987654321012";
const char kDeclined[] = "555555555555";  // the host declines this account
const char kLicence[] = "D7654321";

Check check(const char *invoice, const char *checknum, const char *account = kAccount, bool licence = false) {
  Check c{invoice, checknum, "12.34", kRouting, account, "", ""};
  if (licence) {
    c.licence = kLicence;
    c.state = "ca";  // SCAN's code 05
  }
  return c;
}

// The request the host must receive for `c` (see check()), from the layout.
std::string golden(const Check &c) {
  scan::Request q;
  q.merchant = c.licence.empty() ? "SCANA001" : "SCANB002";
  q.routing = c.routing;
  q.account = c.account;
  q.checknum = c.checknum;
  q.has_licence = !c.licence.empty();
  q.licence = c.licence;
  q.state = "05";
  q.amount = c.amount;
  return scan::request(q);
}

// Approves with a code from the check number; declines kDeclined.
Answer by_account(const scan::Request &q) {
  Answer a;
  a.text = "APPROVED C" + q.checknum;
  if (q.account == kDeclined) a.text = "NOT APPROVED - CALL 800-555-1212";
  return a;
}

// No account or licence number in what a program or the log shows.
void expect_no_secrets(const std::string &text) {
  for (const char *secret : {kAccount, kDeclined, kLicence}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

class EndToEnd : public tola_test::CheckEndToEnd<scan::Request> {
 protected:
  EndToEnd() : CheckEndToEnd("SCAN", scan::host) { cfg.set("MerchantNo", "SCANA001/SCANB002"); }
};

TEST_P(EndToEnd, PxuploaderVerifiesChecksOnOneCall) {
  start([](const scan::Request &q, int) { return by_account(q); });
  const std::vector<Check> checks = {check("APPROVE", "101"), check("DECLINE", "102", kDeclined),
                                     check("LICENCE", "103", kAccount, true)};
  file(checks);
  const auto daemon = tola_test::run_daemon(cfg, *line, 1);
  EXPECT_EQ(daemon.status, 0) << daemon.err;
  finish(1);
  EXPECT_EQ(in("auth"), (std::vector<std::string>{"APPROVEX", "LICENCEX"}));
  EXPECT_EQ(in("denied"), std::vector<std::string>{"DECLINEX"});
  // One call: no ACK between the replies (the next request stands for it),
  // the host's ACK check after the last.
  EXPECT_EQ(log->frames(), (std::vector<std::string>{golden(checks[0]), golden(checks[1]), golden(checks[2])}));
  for (const auto &e : log->entries()) EXPECT_EQ(e.call, 0);
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "APPROVE");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result.rcode, 0);
    EXPECT_STREQ(a->result.text, "APPROVED C101");
    EXPECT_STREQ(a->authcode, "C101");
    auto d = queue_get(s->denied, "DECLINE");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result.rcode, 1);
    EXPECT_STREQ(d->result.text, "NOT APPROVED - CALL 800-555-1212");
    EXPECT_STREQ(d->authcode, "");
    auto l = queue_get(s->auth, "LICENCE");
    ASSERT_TRUE(l);
    EXPECT_STREQ(l->authcode, "C103");
  });
  expect_no_secrets(daemon.out + daemon.err);
}

TEST_P(EndToEnd, PxuploaderRidesOutNakBadLrcEotAndADroppedLine) {
  // Each check meets its fault the first time the host sees it.
  start(sim::enq::first_time<scan::Request>(
      by_account, [](const scan::Request &q) { return q.checknum; },
      {{"201", Fault::nak}, {"202", Fault::bad_lrc}, {"203", Fault::eot}, {"204", Fault::drop}}));
  std::vector<Check> checks = {check("NAK", "201"), check("BADLRC", "202"), check("EOT", "203")};
  // A carrier lost on the modem leaves the engine waiting out its 30 s per
  // byte: that path is taken in this process (below), on the virtual clock
  // in the handler tests, and here over TCP only.
  const bool drop = GetParam() == Via::tcp;
  if (drop) checks.push_back(check("DROP", "204"));
  file(checks);
  const auto daemon = tola_test::run_daemon(cfg, *line, drop ? 3 : 2);
  EXPECT_EQ(daemon.status, 0) << daemon.err;
  finish(drop ? 3 : 2);
  std::vector<std::string> filed = {"NAKXXXXX", "BADLRCXX", "EOTXXXXX"};
  if (drop) filed.push_back("DROPXXXX");
  EXPECT_EQ(in("auth"), filed);
  EXPECT_TRUE(in("denied").empty());
  EXPECT_TRUE(in("unauth").empty());
  // The NAKed request once more on the same call, the one met with EOT on
  // a new call, the dropped one on the daemon's next call.
  std::vector<std::string> frames = {golden(checks[0]), golden(checks[0]), golden(checks[1]), golden(checks[2]),
                                     golden(checks[2])};
  if (drop) frames.insert(frames.end(), {golden(checks[3]), golden(checks[3])});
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
    const Check c = check("FAULT", "301", kAccount, true);
    expect_no_secrets(expect_fault_ridden(fault, by_account, c, "FAULTXXX", golden(c)));
  }
};

TEST_P(Faults, SilentHost) { run(Fault::silent); }
TEST_P(Faults, HalfAReply) { run(Fault::half); }
TEST_P(Faults, DroppedLine) { run(Fault::drop); }

TEST_P(EndToEnd, PxuploadHasNothingToSend) {
  start([](const scan::Request &q, int) { return by_account(q); });
  file({check("SETTLE", "401")});
  EXPECT_EQ(online(), 1);
  expect_nothing_to_settle("SETTLE");
  finish(1);  // the authorization's call only
  EXPECT_EQ(in("auth"), std::vector<std::string>{"SETTLEXX"});
}

INSTANTIATE_TEST_SUITE_P(Lines, EndToEnd, testing::Values(Via::modem, Via::tcp), tola_test::via_param_name);
INSTANTIATE_TEST_SUITE_P(Lines, Faults, testing::Values(Via::modem, Via::tcp), tola_test::via_param_name);

}  // namespace

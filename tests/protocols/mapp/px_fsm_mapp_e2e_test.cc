// MAPP end to end: a merchant files transactions through the library, the
// real authorization daemon pxuploader and the real settlement program
// pxupload carry them over the Hayes modem simulator on a pseudo-terminal
// to the MAPP host script.  Faults that only a time-out ends run the
// engine's passes in this process, with short waits.  After every run the
// line was hung up, no port lock is left, each transaction stands in one
// queue, and no log line shows a card number, a track or a CVV2 value.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "px_api_upload.h"
#include "sim_mapp.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

namespace mp = sim::mapp;
using tola_test::Background;
using tola_test::eventually;
using tola_test::queue_get;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const std::string FS = "\x1c";
const char kVisa[] = "4012888888881881";
const char kDecline[] = "5555555555554444";
const char kTrack2[] = "378282246310005=30121010000000000";
const tola_test::Secrets kSecrets{{kVisa, kDecline, "378282246310005"}, {kTrack2}, {}};

// The host approves all but kDecline; address verification answers Y.
mp::Answer by_request(const mp::Request &q) {
  mp::Answer a;
  if (q.account == kDecline)
    a.text = "DECLINED";
  else if (q.code == "V9")
    a.text = "APPROVAL 111222 AVS RESPONSE  Y IND=A TRN ID=>123456789012345 VAL CODE=AB12 MSI=X";
  else if (q.code == "08")
    a.text = "APPROVAL 333444 IND=N42 RET#=987654 PEM=P";
  else if (q.code == "30")
    a.text = "RETURN REFUSED";
  else
    a.text = "CAPTURE COMPLETE";
  return a;
}

std::string mmdd(time_t t) {
  char buf[8];
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%m%d", &tm);
  return buf;
}

class MappEndToEnd : public tola_test::DialupTest {
 protected:
  MappEndToEnd() : DialupTest("MAPP") { secrets = kSecrets; }

  void start(mp::Decide decide) {
    log = std::make_shared<mp::Log>();
    dial(mp::host(std::move(decide), log));
  }

  // Files an authorization through the API: keyed, swiped (track 2), or
  // keyed with address verification (zip).
  static void authorize(void *s, const char *inv, const char *amount, const char *card, const char *zip = nullptr,
                        const char *track2 = nullptr) {
    std::vector<std::pair<int, std::string>> f = {{PX_ARG_AMOUNT, amount}};
    if (track2)
      f.push_back({PX_ARG_TRACK2, track2});
    else
      f.insert(f.end(), {{PX_ARG_CARDNUM, card}, {PX_ARG_EXPDATE, "1230"}});
    if (zip) f.insert(f.end(), {{PX_ARG_ZIPCODE, zip}, {PX_ARG_ADDRESS, "1200 MAIN ST"}});
    tola_test::create(s, inv, f);
    EXPECT_EQ(px_auth(s, inv), 0) << px_textvalue(s);
  }

  std::vector<bool> acks() const {
    std::vector<bool> out;
    for (const auto &e : log->entries()) out.push_back(e.acked);
    return out;
  }

  std::shared_ptr<mp::Log> log;
};

TEST_F(MappEndToEnd, AuthorizeOnOneCallThenSettleTheCaptures) {
  // The swiped authorization is asked for again (NAK), a capture's reply
  // comes first with a bad LRC: both are taken once.
  start([](const mp::Request &q, int) {
    mp::Answer a = by_request(q);
    if (q.entry == '%' && q.code == "08") a.fault = mp::Fault::nak;
    if (q.code == "60") a.fault = mp::Fault::bad_lrc;
    return a;
  });
  merchant([](void *s) {
    authorize(s, "AUTH1", "10.00", kVisa, "12345");
    authorize(s, "AUTH2", "20.00", nullptr, nullptr, kTrack2);
    authorize(s, "AUTH3", "30.00", kDecline);
  });

  Background daemon({"pxuploader", cfg.name()});
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  EXPECT_TRUE(eventually([&] { return line->hangups() == 1; }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_EQ(leaked(daemon.err(), kSecrets), "");

  EXPECT_EQ(in("auth"), (std::vector<std::string>{"AUTH1XXX", "AUTH2XXX"}));
  EXPECT_EQ(in("denied"), std::vector<std::string>{"AUTH3XXX"});
  auto e = log->entries();
  ASSERT_EQ(e.size(), 4u);  // AUTH2 twice: asked for again
  for (const auto &entry : e) EXPECT_EQ(entry.call, 0);
  const std::string auth1 = sim::frame("123456789012" + FS + "$V9" + FS + kVisa + FS + "1230" + FS + "1000" + FS +
                                       "12345    " + FS + "1200");
  const std::string auth2 = sim::frame("123456789012" + FS + "%08" + FS + kTrack2 + FS + "2000" + FS);
  const std::string auth3 = sim::frame("123456789012" + FS + "$08" + FS + kDecline + FS + "1230" + FS + "3000" + FS);
  EXPECT_EQ(log->frames(), (std::vector<std::string>{auth1, auth2, auth2, auth3}));
  // multi 1, 1, 0: only the last reply of the call is acknowledged.
  EXPECT_EQ(acks(), (std::vector<bool>{false, false, false, true}));

  time_t authed[2] = {0, 0};
  merchant([&](void *vs) {
    auto s = static_cast<px_session>(vs);
    auto a1 = queue_get(s->auth, "AUTH1");
    ASSERT_TRUE(a1);
    EXPECT_STREQ(a1->authcode, "111222");
    EXPECT_EQ(a1->data.retail.avs_code, 'Y');
    EXPECT_STREQ(a1->data.retail.trans_id, "123456789012345");
    EXPECT_STREQ(a1->valcode, "AB12");
    EXPECT_EQ(a1->msi, 'X');
    authed[0] = a1->time.auth;
    auto a2 = queue_get(s->auth, "AUTH2");
    ASSERT_TRUE(a2);
    EXPECT_STREQ(a2->authcode, "333444");
    EXPECT_STREQ(a2->retref, "987654");
    EXPECT_EQ(a2->pem, 'P');
    authed[1] = a2->time.auth;
    auto d = queue_get(s->denied, "AUTH3");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->result.text, "DECLINED");
    // The captures, and a return.
    EXPECT_EQ(px_sale(s, "AUTH1"), 0) << px_textvalue(s);
    EXPECT_EQ(px_sale(s, "AUTH2"), 0) << px_textvalue(s);
    tola_test::create(s, "RET1", {{PX_ARG_AMOUNT, "5.00"}, {PX_ARG_CARDNUM, kVisa}, {PX_ARG_EXPDATE, "1230"}});
    EXPECT_EQ(px_return(s, "RET1"), 0) << px_textvalue(s);
  });

  auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(leaked(r.err, kSecrets), "");
  finish(2);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (std::vector<std::string>{"AUTH1XXX", "AUTH2XXX"}));
  EXPECT_EQ(in("bad"), std::vector<std::string>{"RET1XXXX"});

  // The captures carry what the authorizations' replies gave.
  e = log->entries();
  ASSERT_EQ(e.size(), 7u);
  const std::string sale1 = sim::frame("123456789012" + FS + "$V6" + FS + kVisa + FS + "1230" + FS + "1000" + FS +
                                       "111222" + FS + "1000" + FS + "AUTH1XXX" + FS + mmdd(authed[0]) + FS +
                                       "A123456789012345AB12" + FS + "X" + FS + "1000" + FS + FS + FS + FS + FS + "Y");
  const std::string sale2 = sim::frame("123456789012" + FS + "%60" + FS + kTrack2 + FS + "2000" + FS + "333444" + FS +
                                       "AUTH2XXX" + FS + mmdd(authed[1]) + FS + "N42" + FS + "2000");
  const std::string ret1 = sim::frame("123456789012" + FS + "$30" + FS + kVisa + FS + "1230" + FS + "500" + FS + "RET1XXXX" + FS);
  for (size_t i = 4; i < e.size(); ++i) EXPECT_EQ(e[i].call, 1);
  EXPECT_EQ(sim::hex(e[4].request.frame), sim::hex(sale1));
  EXPECT_EQ(sim::hex(e[5].request.frame), sim::hex(sale2));
  EXPECT_EQ(sim::hex(e[6].request.frame), sim::hex(ret1));
  EXPECT_EQ(acks(), (std::vector<bool>{false, false, false, true, false, false, true}));
  merchant([](void *vs) {
    auto s = static_cast<px_session>(vs);
    auto d = queue_get(s->done, "AUTH2");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->result.text, "CAPTURE COMPLETE");
    auto b = queue_get(s->bad, "RET1");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->result.rcode, 1);
  });
}

TEST_F(MappEndToEnd, ForceMarksTheSaleOnly) {
  cfg.set("Force", "true");
  start([](const mp::Request &q, int) { return by_request(q); });
  merchant([](void *s) {
    authorize(s, "F1", "1.00", kVisa);
    tola_test::create(s, "F2",
                      {{PX_ARG_AMOUNT, "2.00"}, {PX_ARG_CARDNUM, kVisa}, {PX_ARG_EXPDATE, "1230"}, {PX_ARG_ACODE, "777777"}});
    EXPECT_EQ(px_sale(s, "F2"), 0) << px_textvalue(s);
  });
  auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pass(PX_UPLOAD_ONLINE, kSecrets), 0);
  finish(2);
  EXPECT_EQ(in("done"), std::vector<std::string>{"F2XXXXXX"});
  EXPECT_EQ(in("auth"), std::vector<std::string>{"F1XXXXXX"});
  const auto e = log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].request.code, "60");
  EXPECT_TRUE(e[0].request.force);
  EXPECT_EQ(e[1].request.code, "08");
  EXPECT_FALSE(e[1].request.force);
}

// A fault that only a time-out or a lost line ends: the authorization stays
// in unauth, nowhere else, for a later pass.
class OnlineFaults : public MappEndToEnd, public testing::WithParamInterface<mp::Fault> {};

TEST_P(OnlineFaults, LeaveTheAuthorizationQueued) {
  const mp::Fault fault = GetParam();
  start([fault](const mp::Request &q, int) {
    mp::Answer a = by_request(q);
    a.fault = fault;
    return a;
  });
  merchant([](void *s) { authorize(s, "WAIT", "1.00", kVisa); });
  EXPECT_EQ(pass(PX_UPLOAD_ONLINE, kSecrets), 0);
  finish(1);
  EXPECT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"WAITXXXX"});
  for (const char *q : {"auth", "denied", "review"}) EXPECT_TRUE(in(q).empty()) << q;
}

INSTANTIATE_TEST_SUITE_P(Mapp, OnlineFaults, testing::Values(mp::Fault::silent, mp::Fault::eot, mp::Fault::drop),
                         [](const testing::TestParamInfo<mp::Fault> &i) {
                           return std::string(i.param == mp::Fault::silent ? "silence"
                                              : i.param == mp::Fault::eot  ? "eot"
                                                                           : "dropped_line");
                         });

TEST_F(MappEndToEnd, ACallLostInSettlementSendsOnlyWhatTheHostDidNotAnswer) {
  start([](const mp::Request &q, int call) {
    mp::Answer a = by_request(q);
    if (call == 0 && q.amount == "200") a.fault = mp::Fault::drop;
    return a;
  });
  settle_across_a_lost_call(kVisa, kSecrets);
  std::vector<std::string> amounts;
  for (const auto &entry : log->entries()) amounts.push_back(entry.request.amount + "@" + std::to_string(entry.call));
  EXPECT_EQ(amounts, (std::vector<std::string>{"100@0", "200@0", "200@1"}));
}

}  // namespace

// NDC end to end: a merchant files transactions through the library, the
// real authorization daemon pxuploader and the real settlement program
// pxupload carry them over the Hayes modem simulator on a pseudo-terminal
// to the NDC host script.  Faults that only a time-out ends run the
// engine's passes in this process, with short waits.  After every run the
// line was hung up, no port lock is left, each transaction stands in one
// queue, and no log line shows a card number, a track or a CVV2 value.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "px_api_upload.h"
#include "sim_ndc.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

namespace nd = sim::ndc;
using tola_test::Background;
using tola_test::eventually;
using tola_test::queue_get;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const std::string FS = "\x1c";
const char kVisa[] = "4012888888881881";
const char kDecline[] = "5555555555554444";
const char kTrack1[] = "B5105105105105100^DOE/JANE^30121010000000000000";
const char kCvv2[] = "7319";
const tola_test::Secrets kSecrets{{kVisa, kDecline, "5105105105105100"}, {kTrack1}, {kCvv2}};
const std::string kHead = "000123123456789012" + FS + "WB2";

// The host approves all but kDecline; the swiped card gets no AVS or CVV2
// results, the zero-amount check the short form.
nd::Answer by_request(const nd::Request &q) {
  nd::Answer a;
  if (q.account == kDecline) {
    a.code = "051";
    a.text = "DECLINED";
  } else if (q.code == "38") {
    a.form = nd::Form::short_form;
    a.code = "0NE";
  } else if (q.account == kTrack1) {
    a.approval = "333444";
    a.avs = a.cvv2 = "";
  } else if (q.code == "14") {
    a.approval = "111222";
  }
  return a;
}

class NdcEndToEnd : public tola_test::DialupTest {
 protected:
  NdcEndToEnd() : DialupTest("NDC") { secrets = kSecrets; }

  void start(nd::Decide decide) {
    cfg.set("BankID", "000123");
    log = std::make_shared<nd::Log>();
    dial(nd::host(std::move(decide), log));
  }

  // A keyed transaction; without an amount it stays at 0 cents (the API
  // refuses "0.00").
  static void keyed(void *s, const char *inv, const char *amount, const char *card,
                    std::vector<std::pair<int, std::string>> more = {}) {
    std::vector<std::pair<int, std::string>> f = {{PX_ARG_CARDNUM, card}, {PX_ARG_EXPDATE, "1230"}};
    if (amount) f.insert(f.begin(), {PX_ARG_AMOUNT, amount});
    f.insert(f.end(), more.begin(), more.end());
    tola_test::create(s, inv, f);
  }

  std::shared_ptr<nd::Log> log;
};

TEST_F(NdcEndToEnd, AuthorizeThenSettle) {
  // The swiped authorization is answered with EOT on the first call: the
  // engine calls again and sends it again.  The zero-amount check is asked
  // for again (NAK).  In settlement one reply comes with a bad LRC first,
  // and the host ends the call (EOT) where the return's ENQ belongs.
  start([](const nd::Request &q, int call) {
    nd::Answer a = by_request(q);
    if (q.account == kTrack1 && q.code == "14" && call == 0) a.fault = nd::Fault::eot;
    if (q.code == "38") a.fault = nd::Fault::nak;
    if (q.code == "18" && q.amount == "1000") a.fault = nd::Fault::bad_lrc;
    if (q.code == "18" && q.amount == "2000") a.fault = nd::Fault::eot_after;
    return a;
  });
  merchant([](void *s) {
    keyed(s, "AUTH1", "10.00", kVisa, {{PX_ARG_ZIPCODE, "12345"}, {PX_ARG_ADDRESS, "1200 MAIN ST"}, {PX_ARG_CVV2, kCvv2}});
    tola_test::create(s, "AUTH2",
                      {{PX_ARG_AMOUNT, "20.00"}, {PX_ARG_TRACK1, kTrack1}, {PX_ARG_TYPE, "retail"},
                       {PX_ARG_ENTRYSOURCE, "merchant"}});
    keyed(s, "AUTH3", "30.00", kDecline);
    keyed(s, "ZERO", nullptr, kVisa);
    for (const char *inv : {"AUTH1", "AUTH2", "AUTH3", "ZERO"}) EXPECT_EQ(px_auth(s, inv), 0) << inv;
  });

  Background daemon({"pxuploader", cfg.name()});
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  EXPECT_TRUE(eventually([&] { return line->hangups() == 2; }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_EQ(leaked(daemon.err(), kSecrets), "");

  EXPECT_EQ(in("auth"), (std::vector<std::string>{"AUTH1XXX", "AUTH2XXX", "ZEROXXXX"}));
  EXPECT_EQ(in("denied"), std::vector<std::string>{"AUTH3XXX"});
  const std::string auth1 = sim::frame("*02AUTH1XXX" + FS + kHead + "14" + "30" + "01" + FS + "000010600000" + FS + kVisa +
                                       FS + "3012" + FS + "1000" + FS + "0" + FS + "aY" + FS + "12345    1200" + FS +
                                       FS + FS + FS + FS + "117319");
  const std::string auth2 = sim::frame("*02AUTH2XXX" + FS + kHead + "14" + "30" + "01" + FS + "000100200000" + FS + kTrack1 +
                                       FS + "2000" + FS + "0" + FS + FS + FS + FS + FS + FS + FS + "01    ");
  const std::string auth3 = sim::frame("*02AUTH3XXX" + FS + kHead + "14" + "30" + "01" + FS + "000010600000" + FS + kDecline +
                                       FS + "3012" + FS + "3000" + FS + "0" + FS + FS + FS + FS + FS + FS + FS + "01    ");
  const std::string zero = sim::frame("*02ZEROXXXX" + FS + kHead + "38" + "30" + "00" + FS + "000010600000" + FS + kVisa +
                                      FS + "3012" + FS + "0" + FS + "0" + FS + "aY" + FS + FS + FS + FS + FS + FS + "01    ");
  EXPECT_EQ(log->frames(), (std::vector<std::string>{auth1, auth2, auth2, auth3, zero, zero}));
  std::vector<int> calls;
  for (const auto &e : log->entries()) calls.push_back(e.call);
  EXPECT_EQ(calls, (std::vector<int>{0, 0, 1, 1, 1, 1}));

  merchant([](void *vs) {
    auto s = static_cast<px_session>(vs);
    auto a1 = queue_get(s->auth, "AUTH1");
    ASSERT_TRUE(a1);
    EXPECT_STREQ(a1->authcode, "111222");
    EXPECT_STREQ(a1->datestamp, "121430250101");
    EXPECT_STREQ(a1->cookie1, "REF0001");
    EXPECT_EQ(a1->data.retail.avs_code, 'Y');
    EXPECT_EQ(a1->cvv2.code, 'M');
    EXPECT_STREQ(a1->cvv2.val, "");  // not kept once the answer is in
    auto z = queue_get(s->auth, "ZERO");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->result.rcode, 0);
    auto d = queue_get(s->denied, "AUTH3");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->result.text, "DECLINED");
    EXPECT_EQ(px_sale(s, "AUTH1"), 0) << px_textvalue(s);
    EXPECT_EQ(px_sale(s, "AUTH2"), 0) << px_textvalue(s);
    keyed(s, "RET1", "5.00", kVisa);
    EXPECT_EQ(px_return(s, "RET1"), 0) << px_textvalue(s);
  });

  auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(leaked(r.err, kSecrets), "");
  finish(4);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (std::vector<std::string>{"AUTH1XXX", "AUTH2XXX", "RET1XXXX"}));

  // The captures carry back what the authorizations' replies gave.
  const std::string sale1 = sim::frame("*02AUTH1XXX" + FS + kHead + "18" + "30" + "01" + FS + "000010600000" + FS + kVisa +
                                       FS + "3012" + FS + "1000" + FS + "0" + FS + "1000" + FS + "111222" + FS + "0" + FS +
                                       "0" + FS + "121430250101" + FS + "REF0001" + FS + "aDcAUTH1XXXk1000" + FS + FS + FS +
                                       FS + "Y" + FS + "M");
  const std::string sale2 = sim::frame("*02AUTH2XXX" + FS + kHead + "18" + "30" + "01" + FS + "000100200000" + FS + kTrack1 +
                                       FS + "2000" + FS + "0" + FS + "2000" + FS + "333444" + FS + "0" + FS + "0" + FS +
                                       "121430250101" + FS + "REF0001" + FS + FS + FS + FS + FS + FS);
  const std::string ret1 = sim::frame("*02RET1XXXX" + FS + kHead + "20" + "30" + "00" + FS + "000010600000" + FS + kVisa +
                                      FS + "3012" + FS + "500" + FS + "0" + FS + FS + FS + FS + FS + FS + "aDcRET1XXXXk500" +
                                      FS + FS + FS);
  const auto e = log->entries();
  ASSERT_EQ(e.size(), 9u);
  EXPECT_EQ(sim::hex(e[6].request.frame), sim::hex(sale1));
  EXPECT_EQ(sim::hex(e[7].request.frame), sim::hex(sale2));
  EXPECT_EQ(sim::hex(e[8].request.frame), sim::hex(ret1));
  EXPECT_EQ(e[6].call, 2);
  EXPECT_EQ(e[7].call, 2);
  EXPECT_EQ(e[8].call, 3);  // a new call after the host's EOT
  for (size_t i = 6; i < e.size(); ++i) EXPECT_TRUE(e[i].acked) << e[i].request.invoice;
}

// A fault that only a time-out or a lost line ends: the authorization stays
// in unauth, nowhere else, for a later pass.
class OnlineFaults : public NdcEndToEnd, public testing::WithParamInterface<nd::Fault> {};

TEST_P(OnlineFaults, LeaveTheAuthorizationQueued) {
  const nd::Fault fault = GetParam();
  start([fault](const nd::Request &q, int) {
    nd::Answer a = by_request(q);
    a.fault = fault;
    return a;
  });
  merchant([](void *s) {
    keyed(s, "WAIT", "1.00", kVisa, {{PX_ARG_CVV2, kCvv2}});
    EXPECT_EQ(px_auth(s, "WAIT"), 0);
  });
  EXPECT_EQ(pass(PX_UPLOAD_ONLINE, kSecrets), 0);
  finish(1);
  EXPECT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"WAITXXXX"});
  for (const char *q : {"auth", "denied", "review"}) EXPECT_TRUE(in(q).empty()) << q;
}

INSTANTIATE_TEST_SUITE_P(Ndc, OnlineFaults, testing::Values(nd::Fault::silent, nd::Fault::drop),
                         [](const testing::TestParamInfo<nd::Fault> &i) {
                           return std::string(i.param == nd::Fault::silent ? "silence" : "dropped_line");
                         });

TEST_F(NdcEndToEnd, ACallLostInSettlementSendsOnlyWhatTheHostDidNotAnswer) {
  start([](const nd::Request &q, int call) {
    nd::Answer a = by_request(q);
    if (call == 0 && q.amount == "200") a.fault = nd::Fault::drop;
    return a;
  });
  settle_across_a_lost_call(kVisa, kSecrets);
  std::vector<std::string> sent;
  for (const auto &entry : log->entries()) sent.push_back(entry.request.invoice + "@" + std::to_string(entry.call));
  EXPECT_EQ(sent, (std::vector<std::string>{"S1XXXXXX@0", "S2XXXXXX@0", "S2XXXXXX@1"}));
}

}  // namespace

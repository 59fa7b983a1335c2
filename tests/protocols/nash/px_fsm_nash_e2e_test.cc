// Envoy end to end: a merchant files transactions through the library, the
// real authorization daemon pxuploader and the real settlement program
// pxupload carry them over the Hayes modem simulator on a pseudo-terminal
// (DirectDialDyn: the number the host downloads is dialled) to the Envoy
// host script.  Faults that only a time-out ends run the engine's passes in
// this process, with short waits.  After every run each call was hung up,
// no port lock is left, each transaction stands in one queue, nothing the
// host took is sent again, and no log line of our programs shows a card
// number, a track or a CVV2 value.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "px_api_upload.h"
#include "sim_nash.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_out.h"

namespace {

namespace sn = sim::nash;
using tola_test::Background;
using tola_test::eventually;
using tola_test::queue_get;
using Invoices = std::vector<std::string>;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char kVisa[] = "4012888888881881";
const char kDecline[] = "5555555555554444";
const char kTrack2[] = "4012888888881881=30121010000012345";
const char kCvv2[] = "7319";
const tola_test::Secrets kSecrets{{kVisa, kDecline}, {kTrack2}, {kCvv2}};
const char *const kQueues[] = {"new", "unauth", "auth", "denied", "review", "ready", "done", "bad"};

// The numbers the host gives in its batch-open replies (shared with the
// host's thread).
struct Numbers {
  std::mutex mu;
  std::string primary, secondary;
  void set(std::string p, std::string s) {
    std::lock_guard<std::mutex> g(mu);
    primary = std::move(p);
    secondary = std::move(s);
  }
  std::string reply() {
    std::lock_guard<std::mutex> g(mu);
    return sn::opened("00042", primary, secondary);
  }
};

class NashEndToEnd : public tola_test::DialupTest {
 protected:
  NashEndToEnd() : DialupTest("Nashville") {}

  // The host approves all but kDecline ("05"); a batch open gives the
  // numbers of `numbers`.
  void start(sn::Decide more = nullptr) {
    log = std::make_shared<sn::Log>();
    auto nums = numbers;
    dial(sn::host(
        [more, nums](const sn::Request &q, int call) {
          sn::Answer a = more ? more(q, call) : sn::answer(q);
          if (!more && q.kind == "954" && !q.avs.empty()) a.reply = sn::approval("123456", "REF0001", "YYY");
          if (!more && q.kind == "954" && q.card == kDecline) a.reply = sn::code("05");
          if (!more && q.kind == "960") a.reply = nums->reply();
          return a;
        },
        log));
    cfg.set("ConfigConnection", "DirectDialDyn");
    cfg.set("MerchantNo", "12345");
    cfg.set("DeviceID", "7");
    cfg.write();
  }

  static void keyed(void *s, const char *inv, const char *amount, const char *card,
                    std::vector<std::pair<int, std::string>> more = {}) {
    std::vector<std::pair<int, std::string>> f = {
        {PX_ARG_AMOUNT, amount}, {PX_ARG_CARDNUM, card}, {PX_ARG_EXPDATE, "1230"}};
    f.insert(f.end(), more.begin(), more.end());
    tola_test::create(s, inv, f);
  }
  // Sales approved elsewhere, straight into ready.
  void sales(const std::vector<std::pair<const char *, const char *>> &items) {
    merchant([&items](void *s) {
      for (const auto &[inv, amount] : items) {
        keyed(s, inv, amount, kVisa, {{PX_ARG_ACODE, "555666"}});
        EXPECT_EQ(px_sale(s, inv), 0) << px_textvalue(s);
      }
    });
  }

  // The daemon until unauth is empty and `calls` calls are hung up.
  void authorize(int calls) {
    Background daemon({"pxuploader", cfg.name()});
    EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
    EXPECT_TRUE(eventually([&] { return line->hangups() == calls; }, kHang));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    EXPECT_EQ(leaked(daemon.err(), kSecrets), "");
  }
  void upload() {
    auto r = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(leaked(r.err, kSecrets), "");
  }

  // Stops the host: no script failed, `dials` were dialled, one call each,
  // every call hung up, no port lock left, and no line our programs logged
  // shows card data.
  void finish_dialling(const std::vector<std::string> &dials) {
    line->stop();
    EXPECT_EQ(line->failures(), "");
    EXPECT_EQ(line->modem().dials(), dials);
    EXPECT_EQ(line->calls(), static_cast<int>(dials.size()));
    EXPECT_EQ(line->hangups(), line->calls());
    struct stat st;
    EXPECT_NE(lstat(("/var/lock/LCK.." + line->modem().port()).c_str(), &st), 0) << "port lock left behind";
    EXPECT_EQ(tola_test::card_data_in(programs.lines(), {kVisa, kDecline, kTrack2, kCvv2}),
              std::vector<std::string>{});
  }

  void expect_one_queue_each(const Invoices &invoices) {
    std::map<std::string, int> seen;
    for (const char *q : kQueues)
      for (const std::string &inv : in(q)) ++seen[inv];
    for (const std::string &inv : invoices) EXPECT_EQ(seen[inv], 1) << inv;
  }

  // No batch the host accepted (a close answered 'C': every close but on
  // the calls in `refused`) holds an item (by its amount, unique in each
  // test) twice, nor two such batches one item.
  void expect_accepted_once(size_t batches, const std::set<int> &refused = {}) {
    std::map<std::string, int> seen;
    std::map<std::string, std::string> open;  // by record number: a resent one counts once
    size_t accepted = 0;
    for (const auto &e : log->entries()) {
      const sn::Request &q = e.request;
      if (q.kind == "960") open.clear();
      if (q.kind == "966") open[q.record] = q.amount;
      if (q.kind == "968" && e.acked && !refused.count(e.call)) {
        ++accepted;
        for (const auto &[record, amount] : open) EXPECT_EQ(++seen[amount], 1) << "accepted twice: " << amount;
      }
    }
    EXPECT_EQ(accepted, batches);
  }

  std::string phonenum(const char *arg) {
    std::string text;
    merchant([&](void *s) {
      EXPECT_EQ(px_command(s, PX_CMD_PHONENUM, arg), 0) << px_textvalue(s);
      text = px_textvalue(s);
    });
    return text;
  }

  std::shared_ptr<sn::Log> log;
  std::shared_ptr<Numbers> numbers = std::make_shared<Numbers>();
  tola_test::ProgramLog programs;  // before any program starts
};

TEST_F(NashEndToEnd, AuthorizeSettleAndDialTheHostsNumbers) {
  numbers->set("5550100", "5550111");
  start();
  merchant([](void *s) {
    keyed(s, "AUTH1", "10.00", kVisa, {{PX_ARG_ZIPCODE, "37203"}, {PX_ARG_ADDRESS, "100 MAIN ST"}});
    keyed(s, "AUTH2", "20.00", kDecline, {{PX_ARG_CVV2, kCvv2}});
    tola_test::create(s, "AUTH3", {{PX_ARG_AMOUNT, "30.00"}, {PX_ARG_TRACK2, kTrack2}, {PX_ARG_CARDNUM, kVisa},
                                   {PX_ARG_EXPDATE, "1230"}});
    for (const char *inv : {"AUTH1", "AUTH2", "AUTH3"}) EXPECT_EQ(px_auth(s, inv), 0) << inv << px_textvalue(s);
  });
  authorize(1);
  EXPECT_EQ(in("auth"), (Invoices{"AUTH1XXX", "AUTH3XXX"}));
  EXPECT_EQ(in("denied"), Invoices{"AUTH2XXX"});

  auto e = log->entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].request.merchant, "00000012345");
  EXPECT_EQ(e[0].request.terminal, "00000000007");
  EXPECT_EQ(e[0].request.amount, "0001000");
  EXPECT_EQ(e[0].request.avs.substr(10, 9), "37203    ");
  EXPECT_TRUE(e[0].acked);
  EXPECT_FALSE(e[1].acked);  // "05" is not acknowledged
  EXPECT_EQ(e[2].request.card, kVisa);
  for (const auto &x : e) EXPECT_EQ(x.call, 0);

  merchant([](void *vs) {
    auto s = static_cast<px_session>(vs);
    auto d = queue_get(s->denied, "AUTH2");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->result.text, "ERR 05 - CALL VENDOR SUPPORT");
    auto a = queue_get(s->auth, "AUTH1");
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->authcode, "123456");
    EXPECT_STREQ(a->cookie1, "REF0001");
    EXPECT_EQ(a->data.retail.avs_code, 'X');
    EXPECT_EQ(px_sale(s, "AUTH1"), 0) << px_textvalue(s);
    EXPECT_EQ(px_sale(s, "AUTH3"), 0) << px_textvalue(s);
    keyed(s, "RET1", "5.00", kVisa);
    EXPECT_EQ(px_return(s, "RET1"), 0) << px_textvalue(s);
  });
  upload();
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"AUTH1XXX", "AUTH3XXX", "RET1XXXX"}));
  e = log->entries();
  ASSERT_EQ(e.size(), 9u);
  std::vector<std::string> kinds;
  for (size_t i = 3; i < e.size(); ++i) kinds.push_back(e[i].request.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"960", "966", "966", "966", "968", "960"}));
  EXPECT_EQ(e[4].request.approval, "123456");
  EXPECT_EQ(e[4].request.batch, "00042");
  EXPECT_EQ(e[4].request.reference, "REF0001");
  EXPECT_EQ(e[4].request.valcode, "YYY");
  EXPECT_EQ(e[7].request.saletotal, "00004000");
  EXPECT_EQ(e[7].request.returntotal, "00000500");

  // The numbers of the batch open were stored at hang-up: the command shows
  // them and the next call dials the primary.
  EXPECT_NE(phonenum(nullptr).find("primary 5550100, secondary 5550111"), std::string::npos);
  merchant([](void *s) {
    keyed(s, "AUTH4", "4.00", kVisa);
    EXPECT_EQ(px_auth(s, "AUTH4"), 0);
  });
  authorize(3);
  // Changed by the command: dialled on the next call.
  phonenum("5550122");
  merchant([](void *s) {
    keyed(s, "AUTH5", "5.00", kVisa);
    EXPECT_EQ(px_auth(s, "AUTH5"), 0);
  });
  authorize(4);
  // Reset: the configured number again.
  phonenum("reset");
  merchant([](void *s) {
    keyed(s, "AUTH6", "6.00", kVisa);
    EXPECT_EQ(px_auth(s, "AUTH6"), 0);
  });
  authorize(5);
  EXPECT_EQ(in("auth"), (Invoices{"AUTH4XXX", "AUTH5XXX", "AUTH6XXX"}));
  finish_dialling({"T5551212", "T5551212", "T5550100", "T5550122", "T5551212"});
  expect_one_queue_each({"AUTH1XXX", "AUTH2XXX", "AUTH3XXX", "RET1XXXX", "AUTH4XXX", "AUTH5XXX", "AUTH6XXX"});
}

TEST_F(NashEndToEnd, AHostNumberWithLettersOrControlBytesIsNeverDialled) {
  numbers->set("555CALL", "555\r\nATH");
  start();
  sales({{"S1", "1.00"}});
  upload();
  EXPECT_EQ(in("done"), Invoices{"S1XXXXXX"});
  EXPECT_NE(phonenum(nullptr).find("primary 5551212, secondary 5551212"), std::string::npos);
  sales({{"S2", "2.00"}});
  upload();
  EXPECT_EQ(in("done"), (Invoices{"S1XXXXXX", "S2XXXXXX"}));
  finish_dialling({"T5551212", "T5551212"});
  EXPECT_TRUE(programs.contains("refused the host's primary dial number '555CALL'")) << programs.dump();
  EXPECT_TRUE(programs.contains("refused the host's secondary dial number '" + wbz::shown("555\r\nATH") + "'"))
      << programs.dump();
}

TEST_F(NashEndToEnd, SettlementThroughNakBadLrcAndAcks) {
  // The first detail is asked for again (NAK), the second reply comes with
  // a bad LRC first, ACKs come before the close's reply.
  start([](const sn::Request &q, int) {
    sn::Answer a = sn::answer(q);
    if (q.kind == "966" && q.record == "00001") a.fault = sn::Fault::nak;
    if (q.kind == "966" && q.record == "00002") a.fault = sn::Fault::bad_lrc;
    if (q.kind == "968") a.fault = sn::Fault::acks;
    return a;
  });
  sales({{"S1", "1.00"}, {"S2", "2.00"}, {"S3", "3.00"}});
  upload();
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"}));
  expect_one_queue_each({"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"});
  expect_accepted_once(1);
  std::vector<std::string> kinds;
  for (const auto &e : log->entries()) kinds.push_back(e.request.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"960", "966", "966", "966", "966", "968", "960"}));
  finish_dialling({"T5551212"});
}

// A call lost in the middle of a batch (a dropped line, silence, EOT in
// place of a reply) files nothing; the next pass sends the batch again from
// its open, and the host accepts each item once.
class BatchFaults : public NashEndToEnd, public testing::WithParamInterface<sn::Fault> {};

TEST_P(BatchFaults, ACallLostInTheMiddleOfABatchFilesNothing) {
  const sn::Fault fault = GetParam();
  start([fault](const sn::Request &q, int call) {
    sn::Answer a = sn::answer(q);
    if (q.kind == "966" && q.record == "00002" && call == 0) a.fault = fault;
    return a;
  });
  sales({{"S1", "1.00"}, {"S2", "2.00"}, {"S3", "3.00"}});
  EXPECT_EQ(pass(PX_UPLOAD_OFFLINE, kSecrets), -1);
  EXPECT_EQ(in("ready"), (Invoices{"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"}));
  EXPECT_TRUE(in("done").empty());
  EXPECT_EQ(pass(PX_UPLOAD_OFFLINE, kSecrets), 0);
  EXPECT_EQ(in("done"), (Invoices{"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"}));
  expect_one_queue_each({"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"});
  expect_accepted_once(1);
  std::vector<std::string> kinds;
  std::vector<int> calls;
  for (const auto &e : log->entries()) {
    kinds.push_back(e.request.kind);
    calls.push_back(e.call);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"960", "966", "966", "960", "966", "966", "966", "968", "960"}));
  EXPECT_EQ(calls, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1}));
  finish_dialling({"T5551212", "T5551212"});
}

INSTANTIATE_TEST_SUITE_P(Nash, BatchFaults, testing::Values(sn::Fault::silent, sn::Fault::eot, sn::Fault::drop),
                         [](const testing::TestParamInfo<sn::Fault> &i) {
                           return std::string(i.param == sn::Fault::silent ? "silence"
                                              : i.param == sn::Fault::eot  ? "eot"
                                                                           : "drop");
                         });

TEST_F(NashEndToEnd, ARefusedCloseFilesNothingAndTheNextRunSettles) {
  start([](const sn::Request &q, int call) {
    sn::Answer a = sn::answer(q);
    if (q.kind == "968" && call == 0) a.reply = sn::closed('R');
    return a;
  });
  sales({{"S1", "1.00"}, {"S2", "2.00"}});
  EXPECT_EQ(pass(PX_UPLOAD_OFFLINE, kSecrets), 1);
  EXPECT_EQ(in("ready"), (Invoices{"S1XXXXXX", "S2XXXXXX"}));
  EXPECT_TRUE(in("done").empty());
  EXPECT_TRUE(in("bad").empty());
  std::vector<std::string> kinds;
  for (const auto &e : log->entries()) kinds.push_back(e.request.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"960", "966", "966", "968"}));  // no parameter message
  upload();
  EXPECT_EQ(in("done"), (Invoices{"S1XXXXXX", "S2XXXXXX"}));
  expect_accepted_once(1, {0});
  finish_dialling({"T5551212", "T5551212"});
}

// A fault that only a time-out or a lost line ends: the authorization stays
// in unauth, nowhere else, for a later pass.
class OnlineFaults : public NashEndToEnd, public testing::WithParamInterface<sn::Fault> {};

TEST_P(OnlineFaults, LeaveTheAuthorizationQueued) {
  const sn::Fault fault = GetParam();
  start([fault](const sn::Request &q, int) {
    sn::Answer a = sn::answer(q);
    a.fault = fault;
    return a;
  });
  merchant([](void *s) {
    keyed(s, "WAIT", "1.00", kVisa, {{PX_ARG_CVV2, kCvv2}});
    EXPECT_EQ(px_auth(s, "WAIT"), 0);
  });
  EXPECT_EQ(pass(PX_UPLOAD_ONLINE, kSecrets), 0);
  finish_dialling({"T5551212"});
  EXPECT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(in("unauth"), Invoices{"WAITXXXX"});
  expect_one_queue_each({"WAITXXXX"});
}

INSTANTIATE_TEST_SUITE_P(Nash, OnlineFaults, testing::Values(sn::Fault::silent, sn::Fault::eot, sn::Fault::drop),
                         [](const testing::TestParamInfo<sn::Fault> &i) {
                           return std::string(i.param == sn::Fault::silent ? "silence"
                                              : i.param == sn::Fault::eot  ? "eot"
                                                                           : "drop");
                         });

TEST_F(NashEndToEnd, NakAndBadLrcOnlineAreApprovedOnOneCall) {
  start([](const sn::Request &q, int) {
    sn::Answer a = sn::answer(q);
    a.fault = q.amount == "0000100" ? sn::Fault::nak : sn::Fault::bad_lrc;
    return a;
  });
  merchant([](void *s) {
    keyed(s, "A1", "1.00", kVisa);
    keyed(s, "A2", "2.00", kVisa);
    EXPECT_EQ(px_auth(s, "A1"), 0);
    EXPECT_EQ(px_auth(s, "A2"), 0);
  });
  authorize(1);
  EXPECT_EQ(in("auth"), (Invoices{"A1XXXXXX", "A2XXXXXX"}));
  const auto e = log->entries();
  ASSERT_EQ(e.size(), 3u);  // A1, A1 again, A2
  EXPECT_EQ(sim::hex(e[1].request.frame), sim::hex(e[0].request.frame));
  finish_dialling({"T5551212"});
}

}  // namespace

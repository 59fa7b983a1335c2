// A carrier lost in the middle of a call, end to end over the Hayes modem
// simulator on a pseudo-terminal: the modem writes "NO CARRIER", is back in
// command mode with echo on, and hands the engine back whatever it sends.
// For Royal Bank, VITAL, Envoy and MAPP (one exchange per item), the real
// pxupload meets the loss just before each frame of a batch of two sales,
// and the real pxuploader just before the second of two authorizations on
// one call.  Nothing is filed without the host's answer: the next call
// settles or authorizes each item once (the host's log as witness), every
// call is hung up, no port lock is left, and no log line of the programs
// shows a card number.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "px_api_upload.h"
#include "px_sinit.h"
#include "rbank/px_fsm_rbank_testhook.h"
#include "sim.h"
#include "sim_nash.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

namespace rb = sim::rbank;
namespace sv = sim::vital;
namespace sn = sim::nash;
namespace mp = sim::mapp;
using tola_test::ConfigDir;
using Invoices = std::vector<std::string>;

const char kCard[] = "4111111111111111";
const char kDecline[] = "5555555555554444";  // every host declines it
const tola_test::Secrets kSecrets{{kCard, kDecline}, {}, {}};

// The two sales of a batch and the two authorizations of a call: invoice
// and amount in cents (unique, so that the host's log tells them apart).
struct Item {
  const char *invoice;
  int cents;
  const char *card;
};
const Item kSales[] = {{"S1", 1100, kCard}, {"S2", 2200, kCard}};
const Item kAuths[] = {{"A1", 3300, kCard}, {"A2", 4400, kDecline}};

std::string key(const char *invoice) { return std::string(invoice) + std::string(8 - strlen(invoice), 'X'); }

// A merchant's session on `config` for the length of `f`.
void merchant(const std::string &config, const std::function<void(void *)> &f) {
  void *s = px_init(config.c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  f(s);
  px_done(s);
}

// A keyed transaction made through the API.
void keyed(void *s, const Item &i, const char *acode = nullptr) {
  char amount[32];
  snprintf(amount, sizeof amount, "%d.%02d", i.cents / 100, i.cents % 100);
  std::vector<std::pair<int, std::string>> f = {
      {PX_ARG_AMOUNT, amount}, {PX_ARG_CARDNUM, i.card}, {PX_ARG_EXPDATE, "1230"}};
  if (acode) f.push_back({PX_ARG_ACODE, acode});
  tola_test::create(s, i.invoice, f);
}

// A processor reached over the modem: its settings, the items it is given,
// its host and what the host's log shows.
class Processor {
 public:
  virtual ~Processor() = default;
  virtual const char *protocol() const = 0;
  // The frames the engine sends on a call that settles kSales.
  virtual int batch_frames() const = 0;
  // The host script: kDecline declined, everything else approved, every
  // batch accepted.
  virtual sim::Script host() = 0;
  // Settings beside the modem's, and what the configuration's queues must
  // hold before the first call.
  virtual void configure(ConfigDir &) const {}
  virtual void prepare(const ConfigDir &) const {}
  // kSales into ready; kAuths into unauth (as px_auth leaves them).
  virtual void sales(const ConfigDir &cfg) const = 0;
  virtual void auths(const ConfigDir &cfg) const {
    tola_test::with_session(cfg.name(), [](px_session s) {
      for (const Item &i : kAuths)
        tola_test::queue_put(s->unauth, tola_test::card_xaction(i.invoice, i.card, i.cents, PX_CODE_AUTH));
    });
  }
  // The host settled kSales in one batch it accepted, each once.
  virtual void expect_settled_once() const = 0;
  // The host answered each of kAuths once.
  virtual void expect_answered_once() const = 0;
};

// A processor whose items the merchant makes through the API: keyed sales
// with an approval code, keyed authorizations.
class ThroughTheApi : public Processor {
 public:
  void sales(const ConfigDir &cfg) const override {
    merchant(cfg.name(), [](void *s) {
      for (const Item &i : kSales) {
        keyed(s, i, "555666");
        EXPECT_EQ(px_sale(s, i.invoice), 0) << px_textvalue(s);
      }
    });
  }
  void auths(const ConfigDir &cfg) const override {
    merchant(cfg.name(), [](void *s) {
      for (const Item &i : kAuths) {
        keyed(s, i);
        EXPECT_EQ(px_auth(s, i.invoice), 0) << px_textvalue(s);
      }
    });
  }
};

// The amounts of the requests in a host's log (sim::HostLog).
template <typename Log>
std::vector<long long> amounts(const Log &log) {
  std::vector<long long> out;
  for (const auto &e : log.entries()) out.push_back(std::stoll(e.request.amount));
  return out;
}

// Counts the amounts of a host's log; each of `items` must come once.
void expect_once(const std::vector<long long> &seen, const Item (&items)[2]) {
  std::map<long long, int> n;
  for (long long a : seen) ++n[a];
  EXPECT_EQ(n.size(), 2u);
  for (const Item &i : items) EXPECT_EQ(n[i.cents], 1) << i.invoice;
}

// ---- Royal Bank: details, the inquiry and the totals on one call ------

class RoyalBank : public Processor {
 public:
  const char *protocol() const override { return "RBank"; }
  int batch_frames() const override { return 4; }
  sim::Script host() override {
    host_ = std::make_shared<rb::Host>(rb::Options{}, [](const rb::Request &q, int) {
      rb::Answer a;
      if (q.card() == kDecline) {
        a.code = "051";
        a.text = "DECLINED";
      }
      return a;
    });
    return rb::script(host_);
  }
  void configure(ConfigDir &cfg) const override {
    cfg.set("DeviceID", "12345678");
    cfg.set("OperatorID", "OP1");
    cfg.set("MerchantNo", "4500012345");
  }
  // An initialised terminal, with a reply wait of one second.
  void prepare(const ConfigDir &cfg) const override {
    using std::string_literals::operator""s;
    tola_test::with_session(cfg.name(), [](px_session s) {
      tola_test::queue_put_raw(s->globals, "INITREQF", "4\0" "0\0"s);
      tola_test::queue_put_raw(s->globals, "INITSTAT", "25");
      tola_test::queue_put_raw(s->globals, "TIMEOUTS", "30\0" "10\0" "4\0"s);
      tola_test::queue_put_raw(s->globals, "SERVICES", "2\0" "V \0" "4\0" "5\0" "M \0" "51\0" "56\0"s);
    });
  }
  void sales(const ConfigDir &cfg) const override {
    tola_test::with_session(cfg.name(), [](px_session s) {
      for (const Item &i : kSales) {
        px_xaction_rec x = tola_test::card_xaction(i.invoice, i.card, i.cents, PX_CODE_SALE);
        snprintf(x.authcode, sizeof x.authcode, "123456");
        tola_test::queue_put(s->ready, x);
      }
    });
  }
  void expect_settled_once() const override {
    // One close (the host's batch number moved on by one) over the two
    // details, a resent one counted once by its numbers.
    EXPECT_EQ(host_->batch(), 2);
    EXPECT_EQ(host_->details_taken(), 2);
  }
  void expect_answered_once() const override {
    std::vector<long long> seen;
    for (const auto &e : host_->requests()) seen.push_back(e.request.amount());
    expect_once(seen, kAuths);
  }

 private:
  std::shared_ptr<rb::Host> host_;
};

// ---- VITAL: header, parameters, details and trailer ----------------------

class Vital : public Processor {
 public:
  const char *protocol() const override { return "VITAL"; }
  int batch_frames() const override { return 5; }
  sim::Script host() override {
    log_ = std::make_shared<sv::Log>();
    sv::Host h;
    h.online = [](const sv::Request &q, int) {
      sv::Answer a;
      if (q.card == kDecline) {
        a.reply.code = "05";
        a.reply.approval = "";
        a.reply.text = "DECLINED";
      }
      return a;
    };
    return sv::host(sv::Merchant{}, h, log_);
  }
  void sales(const ConfigDir &cfg) const override {
    tola_test::with_session(cfg.name(), [](px_session s) {
      for (const Item &i : kSales) tola_test::queue_put(s->ready, tola_test::approved_sale(i.invoice, i.card, i.cents));
    });
  }
  void expect_settled_once() const override {
    const auto batches = log_->batches();
    ASSERT_EQ(batches.size(), 1u);
    std::vector<long long> seen;
    for (const auto &d : batches[0].details) seen.push_back(std::stoll(d.amount));
    expect_once(seen, kSales);
  }
  void expect_answered_once() const override {
    std::vector<long long> seen;
    for (const auto &e : log_->entries())
      if (e.kind == 'O') seen.push_back(std::stoll(e.request.amount));
    expect_once(seen, kAuths);
  }

 private:
  std::shared_ptr<sv::Log> log_;
};

// ---- Envoy: batch open, details and close ---------------------------------

class Envoy : public ThroughTheApi {
 public:
  const char *protocol() const override { return "Nashville"; }
  int batch_frames() const override { return 4; }
  sim::Script host() override {
    log_ = std::make_shared<sn::Log>();
    return sn::host(
        [](const sn::Request &q, int) {
          sn::Answer a = sn::answer(q);
          if (q.kind == "954" && q.card == kDecline) a.reply = sn::code("05");
          return a;
        },
        log_);
  }
  void configure(ConfigDir &cfg) const override {
    cfg.set("MerchantNo", "12345");
    cfg.set("DeviceID", "7");
  }
  // A batch counts once its close was answered: what it holds by record
  // number (a detail sent again counts once).
  void expect_settled_once() const override {
    std::map<std::string, long long> open;
    std::vector<long long> seen;
    int accepted = 0;
    for (const auto &e : log_->entries()) {
      const sn::Request &q = e.request;
      if (q.kind == "960") open.clear();
      if (q.kind == "966") open[q.record] = std::stoll(q.amount);
      if (q.kind == "968" && e.acked) {
        ++accepted;
        for (const auto &[record, amount] : open) seen.push_back(amount);
      }
    }
    EXPECT_EQ(accepted, 1);
    expect_once(seen, kSales);
  }
  void expect_answered_once() const override { expect_once(amounts(*log_), kAuths); }

 private:
  std::shared_ptr<sn::Log> log_;
};

// ---- MAPP: one exchange per item ------------------------------------------

class Mapp : public ThroughTheApi {
 public:
  const char *protocol() const override { return "MAPP"; }
  int batch_frames() const override { return 2; }
  sim::Script host() override {
    log_ = std::make_shared<mp::Log>();
    return mp::host(
        [](const mp::Request &q, int) {
          mp::Answer a;
          if (q.account == kDecline) a.text = "DECLINED";
          if (q.code != "08" && q.code != "V9") a.text = "CAPTURE COMPLETE";
          return a;
        },
        log_);
  }
  void expect_settled_once() const override { expect_once(amounts(*log_), kSales); }
  void expect_answered_once() const override { expect_once(amounts(*log_), kAuths); }

 private:
  std::shared_ptr<mp::Log> log_;
};

struct Case {
  const char *name;
  std::function<std::unique_ptr<Processor>()> make;
  int frame;  // the carrier is lost just before the engine's frame of this number
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " frame " << c.frame; }

template <typename P>
std::function<std::unique_ptr<Processor>()> maker() {
  return [] { return std::make_unique<P>(); };
}

const struct {
  const char *name;
  std::function<std::unique_ptr<Processor>()> make;
} kProcessors[] = {{"rbank", maker<RoyalBank>()}, {"vital", maker<Vital>()}, {"envoy", maker<Envoy>()},
                   {"mapp", maker<Mapp>()}};

// Every frame of a settlement call, for every processor.
std::vector<Case> batch_cases() {
  std::vector<Case> out;
  for (const auto &p : kProcessors)
    for (int k = 1; k <= p.make()->batch_frames(); ++k) out.push_back({p.name, p.make, k});
  return out;
}

// The second authorization of a call, for every processor.
std::vector<Case> online_cases() {
  std::vector<Case> out;
  for (const auto &p : kProcessors) out.push_back({p.name, p.make, 2});
  return out;
}

std::string case_name(const testing::TestParamInfo<Case> &i) {
  return std::string(i.param.name) + "_frame" + std::to_string(i.param.frame);
}

class CarrierLost : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
    proc = GetParam().make();
    cfg = std::make_unique<ConfigDir>(proc->protocol());
    sim::ModemOptions o;
    o.drop_before_frame = GetParam().frame;
    o.drop_calls = 1;
    modem = std::make_unique<sim::Modem>(proc->host(), o);
    tola_test::set_modem(*cfg, modem->port());
    proc->configure(*cfg);
    cfg->write();
    proc->prepare(*cfg);
  }
  void TearDown() override {
    if (modem) modem->stop();
    tola_test::expect_no_card_data(programs, kSecrets);
  }

  Invoices in(const char *queue) const { return tola_test::queue_invoices(cfg->name(), queue); }

  // Hang-ups seen: online, the escape and its command; after the lost
  // carrier, the hang-up string at the end of a command line, behind what
  // the engine sent into the dead line.
  int hangups() const {
    const std::string text = "+++ATH0";
    int seen = 0;
    for (const sim::Hangup &h : modem->hangups()) seen += h.bytes == text + "\r";
    for (const std::string &c : modem->commands())
      seen += c.size() >= text.size() && c.compare(c.size() - text.size(), text.size(), text) == 0;
    return seen;
  }

  // The lost call and the one after it, each hung up, no lock left, and
  // the engine heard the modem's "NO CARRIER".
  void finish() {
    modem->stop();
    EXPECT_EQ(modem->failures(), "");
    EXPECT_EQ(modem->calls(), 2);
    EXPECT_EQ(hangups(), 2);
    struct stat st;
    EXPECT_NE(lstat(("/var/lock/LCK.." + modem->port()).c_str(), &st), 0) << "port lock left behind";
    EXPECT_TRUE(programs.contains("NO CARRIER")) << programs.dump();
  }

  tola_test::ProgramLog programs;  // before any program starts
  std::unique_ptr<Processor> proc;
  std::unique_ptr<ConfigDir> cfg;
  std::unique_ptr<sim::Modem> modem;
};

class BatchCarrierLost : public CarrierLost {};

TEST_P(BatchCarrierLost, NothingIsFiledWithoutTheHostsAnswer) {
  proc->sales(*cfg);
  auto r = tola_test::run_program({"pxupload", cfg->name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Batch succeeded."), std::string::npos) << r.err;
  finish();
  EXPECT_TRUE(in("ready").empty());
  EXPECT_TRUE(in("bad").empty());
  EXPECT_EQ(in("done"), (Invoices{key("S1"), key("S2")}));
  proc->expect_settled_once();
}

INSTANTIATE_TEST_SUITE_P(Processors, BatchCarrierLost, testing::ValuesIn(batch_cases()), case_name);

class OnlineCarrierLost : public CarrierLost {};

TEST_P(OnlineCarrierLost, EachAuthorizationIsFiledByItsOwnAnswer) {
  proc->auths(*cfg);
  tola_test::Background daemon({"pxuploader", cfg->name()});
  constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
  EXPECT_TRUE(tola_test::eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  EXPECT_TRUE(tola_test::eventually([&] { return hangups() >= 2; }, kHang)) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  finish();
  EXPECT_EQ(in("auth"), Invoices{key("A1")});
  EXPECT_EQ(in("denied"), Invoices{key("A2")});
  EXPECT_TRUE(in("review").empty());
  proc->expect_answered_once();
}

INSTANTIATE_TEST_SUITE_P(Processors, OnlineCarrierLost, testing::ValuesIn(online_cases()), case_name);

// A modem with its result codes off says nothing of the lost carrier: only
// the echo of the batch's inquiry comes back.  It is not the close's answer:
// the settlement pass (in this process, with a frame wait of one second)
// ends that call and closes the batch on the next.
TEST(QuietCarrierLost, TheEchoedInquiryIsNotTheClosesAnswer) {
  if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  RoyalBank proc;
  ConfigDir cfg(proc.protocol());
  sim::ModemOptions o;
  o.drop_before_frame = 3;  // the inquiry, after both details
  o.quiet_drop = true;
  sim::Modem modem(proc.host(), o);
  tola_test::set_modem(cfg, modem.port());
  proc.configure(cfg);
  cfg.write();
  proc.prepare(cfg);
  proc.sales(cfg);
  px_fsm_rbank_testhook_frame_tenths(10);
  tola_test::LogCapture log;
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  s->prophase = PX_PHASE_UPLOAD;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
  px_done(s);
  px_fsm_rbank_testhook_frame_tenths(0);
  modem.stop();
  EXPECT_EQ(modem.failures(), "");
  EXPECT_EQ(modem.calls(), 2);
  EXPECT_TRUE(log.contains("the line echoed the frame just sent")) << log.dump();
  EXPECT_FALSE(log.contains("NO CARRIER")) << log.dump();
  EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "done"), (Invoices{key("S1"), key("S2")}));
  EXPECT_TRUE(tola_test::queue_invoices(cfg.name(), "bad").empty());
  proc.expect_settled_once();
}

}  // namespace

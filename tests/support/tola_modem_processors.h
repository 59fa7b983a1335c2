// Processors reached over the Hayes modem simulator, for end-to-end
// tests: each with its host script, its settings, the sales and
// authorizations it is given, and what its host's log must show once they
// are settled or answered.
//
//   auto proc = std::make_unique<tola_test::modem::Vital>();
//   sim::Modem modem(proc->host(), options);
//   tola_test::set_modem(cfg, modem.port());
//   proc->configure(cfg); cfg.write(); proc->prepare(cfg);
//   proc->sales(cfg);  ... pxupload ...  proc->expect_settled_once();
#ifndef TOLA_MODEM_PROCESSORS_H
#define TOLA_MODEM_PROCESSORS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim.h"
#include "sim_nash.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace tola_test::modem {

namespace rb = sim::rbank;
namespace sv = sim::vital;
namespace sn = sim::nash;
namespace mp = sim::mapp;
using Invoices = std::vector<std::string>;

const char kCard[] = "4111111111111111";
const char kDecline[] = "5555555555554444";  // every host declines it
const Secrets kSecrets{{kCard, kDecline}, {}, {}};

// The two sales of a batch and the two authorizations of a call: invoice
// and amount in cents (unique, so that the host's log tells them apart).
struct Item {
  const char *invoice;
  int cents;
  const char *card;
};
const Item kSales[] = {{"S1", 1100, kCard}, {"S2", 2200, kCard}};
const Item kAuths[] = {{"A1", 3300, kCard}, {"A2", 4400, kDecline}};

inline std::string key(const char *invoice) { return std::string(invoice) + std::string(8 - strlen(invoice), 'X'); }

// A merchant's session on `config` for the length of `f`.
inline void merchant(const std::string &config, const std::function<void(void *)> &f) {
  void *s = px_init(config.c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  f(s);
  px_done(s);
}

// A keyed transaction made through the API.
inline void keyed(void *s, const Item &i, const char *acode = nullptr) {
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
inline void expect_once(const std::vector<long long> &seen, const Item (&items)[2]) {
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

// ---- ETC+: the records on one call, then the close ------------------------

// Cents of an amount text "d.cc".
inline long long cents_of(const std::string &amount) {
  const size_t dot = amount.find('.');
  if (dot == std::string::npos) return std::stoll(amount) * 100;
  return std::stoll(amount.substr(0, dot)) * 100 + std::stoll(amount.substr(dot + 1));
}

class Etc : public Processor {
 public:
  const char *protocol() const override { return "ETC+"; }
  int batch_frames() const override { return 3; }
  sim::Script host() override {
    host_ = std::make_shared<sim::etc::Host>([](const sim::etc::Request &q, int) {
      sim::etc::Answer a;
      if (q.card == kDecline) a.reply = sim::etc::text_reply(0, 1, "DECLINED");
      return a;
    });
    return host_->script();
  }
  void configure(ConfigDir &cfg) const override {
    cfg.set("OperatorID", "OP1");
    cfg.set("DeviceID", "D01");
  }
  void sales(const ConfigDir &cfg) const override {
    with_session(cfg.name(), [](px_session s) {
      for (const Item &i : kSales) {
        px_xaction_rec x = card_xaction(i.invoice, i.card, i.cents, PX_CODE_SALE);
        x.data.retail.authchar = 'A';
        queue_put(s->ready, x);
      }
    });
  }
  // One close accepted, over the two records, each once.
  void expect_settled_once() const override {
    EXPECT_EQ(host_->closed_batches().size(), 1u);
    std::vector<long long> seen;
    for (const auto &e : host_->log())
      if (e.request.kind == sim::etc::Kind::close) seen.push_back(-1);
    EXPECT_EQ(seen.size(), 1u) << "closes sent";
    seen.clear();
    for (const auto &e : host_->log())
      if (e.request.kind == sim::etc::Kind::record) seen.push_back(cents_of(e.request.amount));
    expect_once(seen, kSales);
    EXPECT_EQ(host_->settled().size(), 2u);
  }
  void expect_answered_once() const override {
    std::vector<long long> seen;
    for (const auto &e : host_->log())
      if (e.request.kind == sim::etc::Kind::auth) seen.push_back(cents_of(e.request.amount));
    expect_once(seen, kAuths);
  }

 private:
  std::shared_ptr<sim::etc::Host> host_;
};

// A processor's configuration dialling its host over the modem simulator
// (skipped where the pseudo-terminal's /dev link cannot be made); what the
// programs log is checked for card data at the end.
class ModemProcessorTest : public testing::Test {
 protected:
  // Sets it all up for `p`; false (skipped) without root.
  bool start(std::unique_ptr<Processor> p, const sim::ModemOptions &o = {}) {
    if (!sim::Pty::available()) return false;
    proc = std::move(p);
    cfg = std::make_unique<ConfigDir>(proc->protocol());
    modem = std::make_unique<sim::Modem>(proc->host(), o);
    set_modem(*cfg, modem->port());
    proc->configure(*cfg);
    cfg->write();
    proc->prepare(*cfg);
    return true;
  }
  void TearDown() override {
    if (modem) modem->stop();
    expect_no_card_data(programs, kSecrets);
  }

  Invoices in(const char *queue) const { return queue_invoices(cfg->name(), queue); }

  ProgramLog programs;  // before any program starts
  std::unique_ptr<Processor> proc;
  std::unique_ptr<ConfigDir> cfg;
  std::unique_ptr<sim::Modem> modem;
};

}  // namespace tola_test::modem

#endif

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
#include <string_view>
#include <utility>
#include <vector>

#include "sim.h"
#include "sim_nash.h"
#include "sim_nova.h"
#include "sim_scan.h"
#include "sim_telecheck.h"
#include "tola.h"
#include "tola_check.h"
#include "tola_dialup.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_util.h"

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

// kSales into the ready queue of `cfg` as card sales, each shaped by
// `shape` as the processor's online pass would leave it.
inline void ready_sales(const ConfigDir &cfg, void (*shape)(px_xaction_rec &)) {
  with_session(cfg.name(), [shape](px_session s) {
    for (const Item &i : kSales) {
      px_xaction_rec x = card_xaction(i.invoice, i.card, i.cents, PX_CODE_SALE);
      shape(x);
      queue_put(s->ready, x);
    }
  });
}

// A processor reached over the modem: its settings, the items it is given,
// its host and what the host's log shows.
class Processor {
 public:
  virtual ~Processor() = default;
  virtual const char *protocol() const = 0;
  // What the processor takes: authorizations online, settlement offline.
  virtual bool authorizes() const { return true; }
  virtual bool settles() const { return true; }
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
  // The amounts of the details in the batches the host accepted, a detail
  // sent again counted once.
  virtual std::vector<long long> settled() const {
    ADD_FAILURE() << protocol() << ": no batches told";
    return {};
  }
  // The host answered each of kAuths once.
  virtual void expect_answered_once() const = 0;
  // Whether `request`, a frame the engine wrote on a settlement call, is
  // one whose answer decides: the batch's close, or each item's own
  // request where items are settled one by one.
  virtual bool decides_settlement(std::string_view request) const = 0;
};

// Makes a P from `args` afresh for each case that runs it.
template <typename P, typename... Args>
std::function<std::unique_ptr<Processor>()> maker(Args... args) {
  return [=] { return std::make_unique<P>(args...); };
}

// Whether `frame` parses by `parse` (which throws on a frame that breaks
// the layouts) into a request that `is` holds for.
template <typename Parse, typename Is>
bool parses_as(std::string_view frame, Parse parse, Is is) {
  try {
    return is(parse(frame));
  } catch (...) {
    return false;
  }
}
// Whether `frame` parses by `parse` at all: each request of a processor
// that settles item by item decides its item.
template <typename Parse>
bool parses(std::string_view frame, Parse parse) {
  return parses_as(frame, parse, [](const auto &) { return true; });
}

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
    host_ = std::make_shared<rb::Host>(rb::Options{}, [this](const rb::Request &q, int) { return answer(q); });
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
    ready_sales(cfg, [](px_xaction_rec &x) {
      snprintf(x.authcode, sizeof x.authcode, "123456");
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
    for (const auto &e : host_->requests())
      if (e.request.kind == rb::Kind::transaction) seen.push_back(e.request.amount());
    expect_once(seen, kAuths);
  }
  // The totals request after the inquiries.
  bool decides_settlement(std::string_view request) const override {
    return parses_as(request, [](std::string_view f) { return rb::parse(f, rb::Options{}.devid); },
                     [](const rb::Request &q) { return q.kind == rb::Kind::totals; });
  }

 protected:
  virtual rb::Answer answer(const rb::Request &q) const {
    rb::Answer a;
    if (q.card() == kDecline) {
      a.code = "051";
      a.text = "DECLINED";
    }
    return a;
  }

 private:
  std::shared_ptr<rb::Host> host_;
};

// Royal Bank whose host answers each request first without its 'X'
// field: the engine asks for the rest with a completion.
class RoyalBankIncomplete : public RoyalBank {
 protected:
  rb::Answer answer(const rb::Request &q) const override {
    rb::Answer a = RoyalBank::answer(q);
    a.fault = rb::Fault::no_x;
    return a;
  }
};

// Royal Bank whose host sends each authorization's reply once with a
// wrong LRC: the engine NAKs it and takes the good copy.  Its close takes
// no fault, so it only authorizes.
class RoyalBankBadLrc : public RoyalBank {
 public:
  bool settles() const override { return false; }

 protected:
  rb::Answer answer(const rb::Request &q) const override {
    rb::Answer a = RoyalBank::answer(q);
    a.fault = rb::Fault::bad_lrc;
    a.bad_lrcs = 1;
    return a;
  }
};

// ---- VITAL: header, parameters, details and trailer ----------------------

// `fault` (a NAK of the request, a reply with a wrong LRC first) is played
// on every authorization and on the trailer's reply.
class Vital : public Processor {
 public:
  explicit Vital(sv::Fault fault = sv::Fault::none) : fault_(fault) {}
  const char *protocol() const override { return "VITAL"; }
  int batch_frames() const override { return 5; }
  sim::Script host() override {
    log_ = std::make_shared<sv::Log>();
    sv::Host h;
    h.record = [fault = fault_](const sv::Record &r, int) {
      sv::RecordAnswer a;
      if (r.kind == 'T') a.fault = fault;
      return a;
    };
    h.online = [fault = fault_](const sv::Request &q, int) {
      sv::Answer a;
      a.fault = fault;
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
    ASSERT_EQ(log_->batches().size(), 1u);
    expect_once(settled(), kSales);
  }
  std::vector<long long> settled() const override {
    std::vector<long long> seen;
    for (const auto &b : log_->batches())
      for (const auto &d : b.details) seen.push_back(std::stoll(d.amount));
    return seen;
  }
  void expect_answered_once() const override {
    std::vector<long long> seen;
    for (const auto &e : log_->entries())
      if (e.kind == 'O') seen.push_back(std::stoll(e.request.amount));
    expect_once(seen, kAuths);
  }
  // The trailer.
  bool decides_settlement(std::string_view request) const override {
    return parses_as(request, [](std::string_view f) { return sv::parse_record(f, sv::Merchant{}); },
                     [](const sv::Record &r) { return r.kind == 'T'; });
  }

 private:
  sv::Fault fault_;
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
  void expect_settled_once() const override {
    EXPECT_EQ(accepted().size(), 1u);
    expect_once(settled(), kSales);
  }
  std::vector<long long> settled() const override {
    std::vector<long long> seen;
    for (const auto &b : accepted()) seen.insert(seen.end(), b.begin(), b.end());
    return seen;
  }
  void expect_answered_once() const override { expect_once(amounts(*log_), kAuths); }
  // The close ("968"; the parameter message after it decides nothing).
  bool decides_settlement(std::string_view request) const override {
    return parses_as(request, sn::parse, [](const sn::Request &q) { return q.kind == "968"; });
  }

 private:
  // A batch counts once its close was answered: what it holds by record
  // number (a detail sent again counts once).
  std::vector<std::vector<long long>> accepted() const {
    std::map<std::string, long long> open;
    std::vector<std::vector<long long>> out;
    for (const auto &e : log_->entries()) {
      const sn::Request &q = e.request;
      if (q.kind == "960") open.clear();
      if (q.kind == "966") open[q.record] = std::stoll(q.amount);
      if (q.kind == "968" && e.acked) {
        out.emplace_back();
        for (const auto &[record, amount] : open) out.back().push_back(amount);
      }
    }
    return out;
  }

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
  // Each capture: items are settled one by one.
  bool decides_settlement(std::string_view request) const override {
    return parses(request, mp::parse);
  }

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
    ready_sales(cfg, [](px_xaction_rec &x) {
      x.data.retail.authchar = 'A';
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
  // The close.
  bool decides_settlement(std::string_view request) const override {
    return parses_as(request, sim::etc::parse, [](const sim::etc::Request &q) { return q.kind == sim::etc::Kind::close; });
  }

 private:
  std::shared_ptr<sim::etc::Host> host_;
};

// ---- UTF: open, parameter record, details and close on one call ---------

namespace su = sim::utf;

class Utf : public Processor {
 public:
  const char *protocol() const override { return "UTF"; }
  int batch_frames() const override { return 5; }
  sim::Script host() override {
    log_ = std::make_shared<su::Log>();
    return su::host(
        kTerminal,
        [](const su::Record &q, int) {
          su::Answer a;
          if (q.card == kDecline) {
            a.response = 'E';
            a.text = "DECLINED";
          }
          return a;
        },
        log_);
  }
  void configure(ConfigDir &cfg) const override {
    cfg.set("OperatorID", kTerminal.opid);
    cfg.set("MerchantNo", kTerminal.merchant + "/567890");
    cfg.set("DeviceID", kTerminal.devid);
    cfg.set("MerchantIndustry", "R");
  }
  // Sales as the online pass leaves them after an approval.
  void sales(const ConfigDir &cfg) const override {
    ready_sales(cfg, [](px_xaction_rec &x) {
      snprintf(x.authcode, sizeof x.authcode, "123456");
      snprintf(x.data.retail.authnetid, sizeof x.data.retail.authnetid, "02");
      x.data.retail.authsrcchar = '5';
      x.time.auth = 1700000000;
    });
  }
  void expect_settled_once() const override {
    std::vector<long long> seen;
    int closes = 0;
    for (const auto &e : log_->entries()) {
      if (e.request.kind == su::Kind::sale) seen.push_back(cents_of(e.request.amount));
      if (e.request.kind == su::Kind::close) ++closes;
    }
    EXPECT_EQ(closes, 1);
    expect_once(seen, kSales);
  }
  void expect_answered_once() const override {
    std::vector<long long> seen;
    for (const auto &e : log_->entries())
      if (e.request.kind == su::Kind::auth) seen.push_back(cents_of(e.request.amount));
    expect_once(seen, kAuths);
  }
  // The close.
  bool decides_settlement(std::string_view request) const override {
    return parses_as(request, [](std::string_view f) { return su::parse(f, kTerminal); },
                     [](const su::Record &r) { return r.kind == su::Kind::close; });
  }

 private:
  inline static const su::Terminal kTerminal{"0001", "1234", "77", 'R'};
  std::shared_ptr<su::Log> log_;
};

// ---- South Platform: open, upload of the items, close ---------------------

namespace sp = sim::southp;

class SouthPlatform : public Processor {
 public:
  const char *protocol() const override { return "SouthP"; }
  int batch_frames() const override { return 3; }
  sim::Script host() override {
    log_ = std::make_shared<sp::Log>();
    sp::Host h;
    h.answer = [](const sp::Message &m, int) {
      sp::Answer a{sp::Fault::none, sp::default_reply(m)};
      if (m.get("08") == kDecline || m.get("10").substr(0, 16) == kDecline) {
        a.reply.code = "N05";
        a.reply.authcode = "";
        a.reply.text = "DECLINED";
      }
      return a;
    };
    return sp::host(kMerchant, h, log_);
  }
  void configure(ConfigDir &cfg) const override {
    cfg.set("MerchantNo", kMerchant.mercid);
    cfg.set("DeviceID", kMerchant.devid);
    cfg.set("EntryCapabilities", "S");
  }
  // Sales as the online pass leaves them after an approval.
  void sales(const ConfigDir &cfg) const override {
    ready_sales(cfg, [](px_xaction_rec &x) {
      x.time.auth = x.time.creat + 10;
      x.hasresult = 1;
      wbz::copy(x.result.rcodec, "0AA");
      wbz::copy(x.authcode, "123456");
    });
  }
  void expect_settled_once() const override {
    const auto batches = log_->batches();
    ASSERT_EQ(batches.size(), 1u);
    std::vector<long long> seen;
    for (const auto &item : batches[0].items) seen.push_back(std::stoll(sp::value(item, "14")));
    expect_once(seen, kSales);
  }
  void expect_answered_once() const override {
    std::vector<long long> seen;
    for (const auto &e : log_->entries())
      if (e.msg.kind == sp::Message::auth) seen.push_back(std::stoll(e.msg.get("14")));
    expect_once(seen, kAuths);
  }
  // The close, or the open where the host takes the batch on its totals.
  bool decides_settlement(std::string_view request) const override {
    return parses_as(request, [](std::string_view f) { return sp::parse(f, kMerchant); },
                     [](const sp::Message &m) { return m.kind == sp::Message::close; });
  }

 private:
  inline static const sp::Merchant kMerchant{"123456", "7890"};
  std::shared_ptr<sp::Log> log_;
};

// ---- NOVA: header, details and trailer ------------------------------------

namespace nv = sim::nova;

// `fault` is played on every authorization and on the trailer's reply.
// With `tcp` it is NOVA over an 8-bit TCP/IP connection ("NOVA-TCP"),
// whose frames go without STX, ACK or EOT.
class Nova : public Processor {
 public:
  explicit Nova(nv::Fault fault = nv::Fault::none, bool tcp = false) : fault_(fault), tcp_(tcp) {}
  const char *protocol() const override { return tcp_ ? "NOVA-TCP" : "NOVA"; }
  int batch_frames() const override { return 4; }
  sim::Script host() override {
    log_ = std::make_shared<nv::Log>();
    nv::Host h;
    h.record = [fault = fault_](const nv::Message &q, int) {
      nv::RecordAnswer a;
      if (q.kind == "96") a.fault = fault;
      return a;
    };
    h.online = [fault = fault_](const nv::Message &q, int) {
      nv::Answer a;
      a.fault = fault;
      if (q.account.rfind(kDecline, 0) == 0) {
        a.reply.code = "ND";
        a.reply.approval = "";
        a.reply.text = "DECLINED";
      }
      return a;
    };
    return nv::host(h, log_, tcp_);
  }
  // Sales as the online pass leaves them after an approval.
  void sales(const ConfigDir &cfg) const override {
    ready_sales(cfg, [](px_xaction_rec &x) {
      snprintf(x.authcode, sizeof x.authcode, "654321");
      snprintf(x.datestamp, sizeof x.datestamp, "230412153045");
      snprintf(x.cookie1, sizeof x.cookie1, "REF0001");
    });
  }
  void expect_settled_once() const override {
    ASSERT_EQ(log_->batches().size(), 1u);
    expect_once(settled(), kSales);
  }
  std::vector<long long> settled() const override {
    std::vector<long long> seen;
    for (const auto &b : log_->batches())
      for (const auto &d : b.details) seen.push_back(std::stoll(d.amount));
    return seen;
  }
  void expect_answered_once() const override {
    std::vector<long long> seen;
    for (const auto &e : log_->entries())
      if (e.request.kind == "02" || e.request.kind == "03") seen.push_back(std::stoll(e.request.amount));
    expect_once(seen, kAuths);
  }
  // The trailer (its body between STX and ETX, or past a TCP/IP frame's
  // header of 14 bytes and before its ETX).
  bool decides_settlement(std::string_view request) const override {
    const size_t head = tcp_ ? 14 : 1, tail = tcp_ ? 1 : 2;
    if (request.size() < head + tail) return false;
    return parses_as(request.substr(head, request.size() - head - tail),
                     [](std::string_view b) { return nv::parse(b, {}); },
                     [](const nv::Message &m) { return m.kind == "96"; });
  }

 private:
  nv::Fault fault_;
  bool tcp_;
  std::shared_ptr<nv::Log> log_;
};

// ---- NDC: one exchange per item --------------------------------------------

namespace nd = sim::ndc;

class Ndc : public ThroughTheApi {
 public:
  const char *protocol() const override { return "NDC"; }
  int batch_frames() const override { return 2; }
  sim::Script host() override {
    log_ = std::make_shared<nd::Log>();
    return nd::host(
        [](const nd::Request &q, int) {
          nd::Answer a;
          if (q.account == kDecline) {
            a.code = "051";
            a.text = "DECLINED";
          }
          return a;
        },
        log_);
  }
  void configure(ConfigDir &cfg) const override { cfg.set("BankID", "000123"); }
  void expect_settled_once() const override { expect_once(amounts(*log_), kSales); }
  void expect_answered_once() const override { expect_once(amounts(*log_), kAuths); }
  // Each capture: items are settled one by one.
  bool decides_settlement(std::string_view request) const override {
    return parses(request, nd::parse);
  }

 private:
  std::shared_ptr<nd::Log> log_;
};

// ---- dialdemo: one exchange per item ---------------------------------------

namespace dd = sim::dialdemo;

// `fault` is played on every exchange.
class DialDemo : public Processor {
 public:
  explicit DialDemo(dd::Fault fault = dd::Fault::none) : fault_(fault) {}
  const char *protocol() const override { return "dialdemo"; }
  int batch_frames() const override { return 2; }
  sim::Script host() override {
    log_ = std::make_shared<dd::Log>();
    return dd::host(
        [fault = fault_](const dd::Request &q, int) {
          dd::Answer a;
          if (q.card == kDecline) a = {dd::Fault::none, "5", "DECLINED", ""};
          a.fault = fault;
          return a;
        },
        log_);
  }
  void sales(const ConfigDir &cfg) const override {
    ready_sales(cfg, [](px_xaction_rec &x) {
      snprintf(x.authcode, sizeof x.authcode, "123456");
    });
  }
  void expect_settled_once() const override { expect_once(cents(), kSales); }
  void expect_answered_once() const override { expect_once(cents(), kAuths); }
  // Each capture: items are settled one by one.
  bool decides_settlement(std::string_view request) const override {
    return parses(request, dd::parse);
  }

 private:
  std::vector<long long> cents() const {
    std::vector<long long> out;
    for (const auto &e : log_->entries()) out.push_back(cents_of(e.request.amount));
    return out;
  }
  dd::Fault fault_;
  std::shared_ptr<dd::Log> log_;
};

// ---- SWACH: debits, one exchange per item; nothing is authorized ------------

namespace sw = sim::swach;

class Swach : public Processor {
 public:
  const char *protocol() const override { return "SWACH"; }
  bool authorizes() const override { return false; }
  int batch_frames() const override { return 2; }
  sim::Script host() override {
    log_ = std::make_shared<sw::Log>();
    return sw::host(nullptr, log_);
  }
  void configure(ConfigDir &cfg) const override {
    cfg.set("TransactionCode", "27/37");
    cfg.set("TaxpayerID", "987654321");
  }
  // Debits made through the API, as the merchant's application makes them.
  void sales(const ConfigDir &cfg) const override {
    merchant(cfg.name(), [](void *s) {
      for (const Item &i : kSales) {
        char amount[32];
        snprintf(amount, sizeof amount, "%d.%02d", i.cents / 100, i.cents % 100);
        ASSERT_EQ(px_new(s, i.invoice), 0) << px_textvalue(s);
        const std::pair<int, const char *> fields[] = {{PX_ARG_AMOUNT, amount},
                                                       {PX_ARG_TROUTNUM, "011000015"},
                                                       {PX_ARG_BANKACCNUM, "123456789"},
                                                       {PX_ARG_ACCOUNTNAME, "JANE DOE"},
                                                       {PX_ARG_ACCOUNTTYPE, "dda"}};
        for (const auto &[arg, value] : fields) ASSERT_EQ(px_add(s, i.invoice, arg, value), 0) << px_textvalue(s);
        ASSERT_EQ(px_sale(s, i.invoice), 0) << px_textvalue(s);
      }
    });
  }
  void auths(const ConfigDir &) const override { ADD_FAILURE() << "SWACH takes no authorizations"; }
  void expect_settled_once() const override {
    std::vector<long long> seen;
    for (const auto &e : log_->entries()) seen.push_back(cents_of(e.request.amount));
    expect_once(seen, kSales);
  }
  void expect_answered_once() const override { ADD_FAILURE() << "SWACH takes no authorizations"; }
  // Each debit: items are settled one by one.
  bool decides_settlement(std::string_view request) const override {
    return parses(request, sw::parse);
  }

 private:
  std::shared_ptr<sw::Log> log_;
};

// ---- SCAN and TeleCheck: checks verified online; nothing is settled ---------

// A check processor: kAuths as checks filed through the API (their amounts;
// the second one's account is declined), answered by an ENQ host.
template <typename Request>
class CheckProcessor : public Processor {
 public:
  using Log = sim::enq::Log<Request>;
  using Host = sim::Script (*)(std::function<sim::enq::Answer(const Request &, int)>, std::shared_ptr<Log>);

  bool settles() const override { return false; }
  int batch_frames() const override { return 0; }
  sim::Script host() override {
    log_ = std::make_shared<Log>();
    return make_host()(
        [this](const Request &q, int) {
          sim::enq::Answer a;
          a.text = q.account == kDeclined ? decline_text() : approve_text();
          return a;
        },
        log_);
  }
  void sales(const ConfigDir &) const override { ADD_FAILURE() << protocol() << " settles nothing"; }
  void auths(const ConfigDir &cfg) const override {
    const char *accounts[] = {"987654321012", kDeclined};
    for (size_t n = 0; n < 2; ++n) {
      const Item &i = kAuths[n];
      char amount[32];
      snprintf(amount, sizeof amount, "%d.%02d", i.cents / 100, i.cents % 100);
      const Check c{i.invoice, std::to_string(101 + n), amount, "011000015", accounts[n], "", ""};
      EXPECT_EQ(file_check(cfg.name(), c), "") << i.invoice;
    }
  }
  void expect_settled_once() const override { ADD_FAILURE() << protocol() << " settles nothing"; }
  void expect_answered_once() const override {
    std::vector<long long> seen;
    for (const auto &e : log_->entries()) seen.push_back(cents_of(e.request.amount));
    expect_once(seen, kAuths);
  }
  bool decides_settlement(std::string_view) const override { return false; }

 protected:
  static constexpr const char *kDeclined = "555555555555";
  virtual Host make_host() const = 0;
  virtual std::string approve_text() const = 0;
  virtual std::string decline_text() const = 0;

 private:
  std::shared_ptr<Log> log_;
};

class Scan : public CheckProcessor<sim::scan::Request> {
 public:
  const char *protocol() const override { return "SCAN"; }
  void configure(ConfigDir &cfg) const override { cfg.set("MerchantNo", "SCANA001/SCANB002"); }

 protected:
  Host make_host() const override { return sim::scan::host; }
  std::string approve_text() const override { return "APPROVED C101"; }
  std::string decline_text() const override { return "NOT APPROVED - CALL 800-555-1212"; }
};

class TeleCheck : public CheckProcessor<sim::telecheck::Request> {
 public:
  const char *protocol() const override { return "TeleCheck"; }
  void configure(ConfigDir &cfg) const override { cfg.set("MerchantNo", "TC000123"); }

 protected:
  Host make_host() const override { return sim::telecheck::host; }
  std::string approve_text() const override { return "PREFERRED X101"; }
  std::string decline_text() const override { return "CODE 3 - NOT APPROVED"; }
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

// Replies that outlive their request, end to end: the real authorization
// daemon pxuploader sends two authorizations on one call (the first
// approved, the second declined) to each processor whose engine sends the
// next request without waiting for the host's invitation, over the Hayes
// modem simulator on a pseudo-terminal or over TCP.  The host repeats a
// reply (its ACK was lost), answers a request that line noise made the
// engine send again twice, or sends the first reply again after the second
// request went out.  Each transaction is filed by its own answer: the
// approval in auth with its own code, the decline in denied; a leftover
// reply is dropped before the next request (logged), and a reply that
// names another request is read past.  The real settlement program
// pxupload does the same over a batch: each item is filed by its own
// answer, on one call.
#include <gtest/gtest.h>

#include <cstdio>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim.h"
#include "sim_nash.h"
#include "sim_nova.h"
#include "sim_scan.h"
#include "sim_stale.h"
#include "sim_telecheck.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_flow.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

using tola_test::Via;
using Invoices = std::vector<std::string>;

const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";
const char kGoodCheck[] = "101";
const char kBadCheck[] = "5555";

// A processor of the table: its configuration, its host (approving the
// first transaction with `code` and declining the second), the two
// transactions, and the faults it is run with.
struct Processor {
  const char *name;
  const char *protocol;
  Via via;
  std::vector<std::pair<std::string, std::string>> settings;
  std::function<sim::Script()> host;
  // The transactions: the approved one, then the declined one.
  std::function<px_xaction_rec(bool approve)> item;
  std::string code;  // the approval code the host gives the first
  std::vector<sim::Stale> faults;
  sim::Framing framing = sim::Framing::stx;
  std::function<void(px_session)> prepare = nullptr;  // before the daemon starts
};

px_xaction_rec card(bool approve) {
  return approve ? tola_test::card_xaction("APPROVE", kApprove, 1000, PX_CODE_AUTH)
                 : tola_test::card_xaction("DECLINE", kDecline, 2000, PX_CODE_AUTH);
}

px_xaction_rec check(bool approve) {
  return approve ? tola_test::check_xaction("APPROVE", kGoodCheck, PX_CODE_AUTH)
                 : tola_test::check_xaction("DECLINE", kBadCheck, PX_CODE_AUTH);
}

const std::vector<sim::Stale> kEvery = {sim::Stale::twice, sim::Stale::resent};

std::vector<Processor> processors() {
  std::vector<Processor> out;
  for (Via via : {Via::modem, Via::tcp}) {
    out.push_back({"dialdemo", "dialdemo", via, {},
                   [] {
                     return sim::dialdemo::host([](const sim::dialdemo::Request &q, int) {
                       sim::dialdemo::Answer a;
                       a.approval = "111222";
                       if (q.card == kDecline) a = {sim::Fault::none, "5", "DECLINED", ""};
                       return a;
                     });
                   },
                   card, "111222", kEvery});
  }
  out.push_back({"MAPP", "MAPP", Via::modem, {},
                 [] {
                   return sim::mapp::host([](const sim::mapp::Request &q, int) {
                     sim::mapp::Answer a;
                     a.text = q.account == kDecline ? "DECLINED" : "APPROVAL 111222";
                     return a;
                   });
                 },
                 card, "111222", kEvery});
  out.push_back({"SCAN", "SCAN", Via::modem, {{"MerchantNo", "SCANA001"}},
                 [] {
                   return sim::scan::host([](const sim::scan::Request &q, int) {
                     sim::enq::Answer a;
                     a.text = q.checknum == kBadCheck ? "NOT APPROVED" : "APPROVED 111222";
                     return a;
                   });
                 },
                 check, "111222", kEvery});
  out.push_back({"TeleCheck", "TeleCheck", Via::modem, {{"MerchantNo", "TC000123"}},
                 [] {
                   return sim::telecheck::host([](const sim::telecheck::Request &q, int) {
                     sim::enq::Answer a;
                     a.text = q.checknum == kBadCheck ? "CODE 3 - NOT APPROVED" : "APPROVED 111222";
                     return a;
                   });
                 },
                 check, "111222", kEvery});
  out.push_back({"SouthP", "SouthP", Via::modem,
                 {{"MerchantNo", "123456"}, {"DeviceID", "7890"}, {"EntryCapabilities", "S"}},
                 [] {
                   sim::southp::Host h;
                   h.answer = [](const sim::southp::Message &m, int) {
                     sim::southp::Answer a{sim::Fault::none, sim::southp::default_reply(m)};
                     a.reply.authcode = "111222";
                     if (m.get("08") == kDecline) {
                       a.reply.code = "N05";
                       a.reply.authcode = "";
                       a.reply.text = "DECLINED";
                     }
                     return a;
                   };
                   return sim::southp::host(sim::southp::Merchant{"123456", "7890"}, h);
                 },
                 card, "111222", kEvery});
  out.push_back({"Envoy", "Nashville", Via::modem, {{"MerchantNo", "12345"}, {"DeviceID", "7"}},
                 [] {
                   return sim::nash::host([](const sim::nash::Request &q, int) {
                     sim::nash::Answer a = sim::nash::answer(q);
                     a.reply = q.card == kDecline ? sim::nash::code("05") : sim::nash::approval("111222");
                     return a;
                   });
                 },
                 card, "111222", kEvery});
  out.push_back({"NOVA-TCP", "NOVA-TCP", Via::rtcp, {},
                 [] {
                   sim::nova::Host h;
                   h.online = [](const sim::nova::Message &q, int) {
                     sim::nova::Answer a;
                     a.reply.approval = "111222";
                     if (q.account.rfind(kDecline, 0) == 0) {
                       a.reply.code = "ND";
                       a.reply.approval = "";
                       a.reply.text = "DECLINED";
                     }
                     return a;
                   };
                   return sim::nova::host(h, nullptr, true);
                 },
                 card, "111222", {sim::Stale::twice}, sim::Framing::nova_tcp});
  // Its replies name their request: one that comes late is read past.
  out.push_back({"RBank", "RBank", Via::modem,
                 {{"DeviceID", "12345678"}, {"OperatorID", "OP1"}, {"MerchantNo", "4500012345"}},
                 [] {
                   return sim::rbank::script(std::make_shared<sim::rbank::Host>(
                       sim::rbank::Options{}, [](const sim::rbank::Request &q, int) {
                         sim::rbank::Answer a;
                         a.approval = "111222";
                         if (q.card() == kDecline) {
                           a.code = "051";
                           a.text = "DECLINED";
                         }
                         return a;
                       }));
                 },
                 card, "111222", {sim::Stale::twice, sim::Stale::resent, sim::Stale::late}, sim::Framing::stx,
                 [](px_session s) {
                   // An initialised terminal: the call carries the two authorizations only.
                   tola_test::queue_put_raw(s->globals, "INITREQF", std::string("4\0" "0\0", 4));
                 }});
  return out;
}

struct Case {
  Processor p;
  sim::Stale fault;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Processor &p : processors())
    for (sim::Stale f : p.faults) out.push_back({p, f});
  return out;
}

std::string case_name(const testing::TestParamInfo<Case> &i) {
  return tola_test::param_name(std::string(i.param.p.name) + "_" + tola_test::via_name(i.param.p.via) + "_" +
                               sim::stale_name(i.param.fault));
}

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.p.name << " over " << tola_test::via_name(c.p.via) << ", " << sim::stale_name(c.fault);
}

class StaleReply : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!tola_test::via_available(GetParam().p.via)) GTEST_SKIP() << "needs root for /dev links";
  }
};

TEST_P(StaleReply, EachAuthorizationIsFiledByItsOwnAnswer) {
  const Case &c = GetParam();
  tola_test::ConfigDir cfg(c.p.protocol);
  for (const auto &[k, v] : c.p.settings) cfg.set(k, v);
  auto played = std::make_shared<sim::StaleCount>();
  // The first reply is repeated or answers a resend twice; a late copy of
  // it comes after the second request.
  const int at = c.fault == sim::Stale::late ? 1 : 0;
  auto line = tola_test::make_transport(c.p.via, sim::stale(c.p.host(), c.fault, at, played, c.p.framing));
  line->configure(cfg);
  cfg.write();
  tola_test::with_session(cfg.name(), [&](px_session s) {
    if (c.p.prepare) c.p.prepare(s);
    tola_test::queue_put(s->unauth, c.p.item(true));
    tola_test::queue_put(s->unauth, c.p.item(false));
  });
  tola_test::ProgramLog programs;
  const tola_test::ProgramResult r = tola_test::run_daemon(cfg, *line, 1);
  EXPECT_EQ(r.status, 0) << r.err;
  line->finish(1);
  EXPECT_EQ(played->count(), 1);
  EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "unauth"), Invoices{});
  EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "auth"), Invoices{"APPROVEX"});
  EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "denied"), Invoices{"DECLINEX"});
  tola_test::with_session(cfg.name(), [&](px_session s) {
    auto a = tola_test::queue_get(s->auth, "APPROVE");
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a->authcode), c.p.code);
    auto d = tola_test::queue_get(s->denied, "DECLINE");
    ASSERT_TRUE(d);
    EXPECT_NE(d->result.rcode, 0);
  });
  const char *said = c.fault == sim::Stale::late ? "a reply to another request read past"
                                                 : "left on the line discarded before the request";
  EXPECT_TRUE(programs.contains(said)) << programs.dump();
  tola_test::expect_no_card_data(programs, {{kApprove, kDecline}, {}, {}});
}

INSTANTIATE_TEST_SUITE_P(Processors, StaleReply, testing::ValuesIn(cases()), case_name);

/* ---- settlement ---------------------------------------------------------- */

// One settlement for a row: the host, the items put into ready, where each
// must end, and what the host must have seen.
struct Batch {
  sim::Script host;
  std::vector<px_xaction_rec> items;
  Invoices done, bad;
  std::function<void()> check = nullptr;               // the host's view afterwards
  std::function<void(px_session)> prepare = nullptr;  // before pxupload starts
};

// A processor whose settlement sends record after record without the
// host's invitation.  `batch` builds a fresh host and its items.
struct Settler {
  const char *name;
  const char *protocol;
  Via via;
  std::vector<std::pair<std::string, std::string>> settings;
  std::function<Batch()> batch;
  std::vector<sim::Stale> faults;
};

px_xaction_rec sale(const char *invoice, const char *card_number, int amount) {
  px_xaction_rec x = tola_test::card_xaction(invoice, card_number, amount, PX_CODE_SALE);
  snprintf(x.authcode, sizeof x.authcode, "%s", "555666");
  snprintf(x.datestamp, sizeof x.datestamp, "%s", "230412153045");
  snprintf(x.cookie1, sizeof x.cookie1, "%s", "REF0001");
  return x;
}

// Items answered one by one: the first taken, the second refused.
Batch one_by_one(sim::Script host, px_xaction_rec taken, px_xaction_rec refused) {
  return {std::move(host), {taken, refused}, {"TAKENXXX"}, {"REFUSEDX"}};
}

std::vector<Settler> settlers() {
  std::vector<Settler> out;
  for (Via via : {Via::modem, Via::tcp}) {
    out.push_back({"dialdemo", "dialdemo", via, {},
                   [] {
                     return one_by_one(sim::dialdemo::host([](const sim::dialdemo::Request &q, int) {
                                         sim::dialdemo::Answer a;
                                         if (q.card == kDecline) a = {sim::Fault::none, "5", "REFUSED", ""};
                                         return a;
                                       }),
                                       sale("TAKEN", kApprove, 1000), sale("REFUSED", kDecline, 2000));
                   },
                   kEvery});
  }
  out.push_back({"SWACH", "SWACH", Via::modem, {{"TransactionCode", "27/37"}, {"TaxpayerID", "987654321"}},
                 [] {
                   return one_by_one(sim::swach::host([](const sim::swach::Request &q, int) {
                                       sim::swach::Answer a;
                                       if (q.account == "99999") a = {sim::Fault::none, "3", "INSUFFICIENT FUNDS"};
                                       return a;
                                     }),
                                     tola_test::ach_xaction("TAKEN", "11111111", 1000),
                                     tola_test::ach_xaction("REFUSED", "99999", 2000));
                 },
                 kEvery});
  out.push_back({"MAPP", "MAPP", Via::modem, {},
                 [] {
                   return one_by_one(sim::mapp::host([](const sim::mapp::Request &q, int) {
                                       sim::mapp::Answer a;
                                       a.text = q.account == kDecline ? "CAPTURE REFUSED" : "CAPTURE COMPLETE";
                                       return a;
                                     }),
                                     sale("TAKEN", kApprove, 1000), sale("REFUSED", kDecline, 2000));
                 },
                 kEvery});
  // The host answers the second detail with a message: it alone is bad.
  out.push_back({"NOVA", "NOVA", Via::modem, {},
                 [] {
                   auto log = std::make_shared<sim::nova::Log>();
                   sim::nova::Host h;
                   h.record = [](const sim::nova::Message &m, int) {
                     sim::nova::RecordAnswer a;
                     if (m.kind == "94" && m.amount == "2000") a.message = "DUPLICATE";
                     return a;
                   };
                   Batch b{sim::nova::host(h, log),
                           {sale("TAKEN", kApprove, 1000), sale("REFUSED", kApprove, 2000), sale("TAKEN2", kApprove, 3000)},
                           {"TAKENXXX", "TAKEN2XX"},
                           {"REFUSEDX"}};
                   b.check = [log] { EXPECT_EQ(log->kinds(), "0H0D0D0D0T"); };
                   return b;
                 },
                 kEvery});
  out.push_back({"Envoy", "Nashville", Via::modem, {{"MerchantNo", "12345"}, {"DeviceID", "7"}},
                 [] {
                   auto log = std::make_shared<sim::nash::Log>();
                   Batch b{sim::nash::host(nullptr, log),
                           {sale("TAKEN", kApprove, 1000), sale("TAKEN2", kApprove, 2000)},
                           {"TAKENXXX", "TAKEN2XX"},
                           {}};
                   b.check = [log] {
                     std::string kinds;
                     for (const auto &e : log->entries()) kinds += e.request.kind + " ";
                     EXPECT_EQ(kinds, "960 966 966 968 960 ");
                   };
                   return b;
                 },
                 kEvery});
  out.push_back({"RBank", "RBank", Via::modem,
                 {{"DeviceID", "12345678"}, {"OperatorID", "OP1"}, {"MerchantNo", "4500012345"}},
                 [] {
                   auto host = std::make_shared<sim::rbank::Host>(
                       sim::rbank::Options{}, [](const sim::rbank::Request &q, int) {
                         sim::rbank::Answer a;
                         if (q.card() == kDecline) a.code = "051";
                         return a;
                       });
                   Batch b{sim::rbank::script(host),
                           {sale("TAKEN", kApprove, 1000), sale("REFUSED", kDecline, 2000)},
                           {"TAKENXXX"},
                           {"REFUSEDX"}};
                   b.prepare = [](px_session s) {
                     tola_test::queue_put_raw(s->globals, "INITREQF", std::string("4\0" "0\0", 4));
                     tola_test::queue_put_raw(s->globals, "SERVICES",
                                              std::string("2\0" "V \0" "4\0" "5\0" "M \0" "51\0" "56\0", 20));
                   };
                   b.check = [host] {
                     // Each sale sent once, the batch closed.
                     EXPECT_EQ(host->details_taken(), 2);
                     EXPECT_EQ(host->batch(), 2);
                     const auto got = host->requests();
                     ASSERT_FALSE(got.empty());
                     EXPECT_EQ(got.back().request.kind, sim::rbank::Kind::totals);
                   };
                   return b;
                 },
                 {sim::Stale::twice, sim::Stale::resent, sim::Stale::late}});
  return out;
}

struct SettleCase {
  Settler p;
  sim::Stale fault;
};

std::vector<SettleCase> settle_cases() {
  std::vector<SettleCase> out;
  for (const Settler &p : settlers())
    for (sim::Stale f : p.faults) out.push_back({p, f});
  return out;
}

std::string settle_name(const testing::TestParamInfo<SettleCase> &i) {
  return tola_test::param_name(std::string(i.param.p.name) + "_" + tola_test::via_name(i.param.p.via) + "_" +
                               sim::stale_name(i.param.fault));
}

void PrintTo(const SettleCase &c, std::ostream *os) {
  *os << c.p.name << " over " << tola_test::via_name(c.p.via) << ", " << sim::stale_name(c.fault);
}

class StaleSettlement : public testing::TestWithParam<SettleCase> {
 protected:
  void SetUp() override {
    if (!tola_test::via_available(GetParam().p.via)) GTEST_SKIP() << "needs root for /dev links";
  }
};

TEST_P(StaleSettlement, EachItemIsFiledByItsOwnAnswer) {
  const SettleCase &c = GetParam();
  tola_test::ConfigDir cfg(c.p.protocol);
  for (const auto &[k, v] : c.p.settings) cfg.set(k, v);
  Batch b = c.p.batch();
  auto played = std::make_shared<sim::StaleCount>();
  const int at = c.fault == sim::Stale::late ? 1 : 0;
  auto line = tola_test::make_transport(c.p.via, sim::stale(b.host, c.fault, at, played));
  line->configure(cfg);
  cfg.write();
  tola_test::with_session(cfg.name(), [&](px_session s) {
    if (b.prepare) b.prepare(s);
    for (const px_xaction_rec &x : b.items) tola_test::queue_put(s->ready, x);
  });
  tola_test::ProgramLog programs;
  const tola_test::ProgramResult r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  line->finish(1);  // one pass, one call: nothing was refused for a shifted answer
  EXPECT_EQ(played->count(), 1);
  EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "ready"), Invoices{});
  EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "done"), b.done);
  EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "bad"), b.bad);
  if (b.check) b.check();
  const char *said = c.fault == sim::Stale::late ? "a reply to another request read past"
                                                 : "left on the line discarded before the request";
  EXPECT_TRUE(programs.contains(said)) << programs.dump();
  tola_test::expect_no_card_data(programs, {{kApprove, kDecline}, {}, {}});
}

INSTANTIATE_TEST_SUITE_P(Processors, StaleSettlement, testing::ValuesIn(settle_cases()), settle_name);

}  // namespace

// Replies that outlive their request, end to end, for every processor whose
// engine sends the next request without waiting for the host's invitation,
// over the Hayes modem simulator on a pseudo-terminal or over TCP.  The
// host repeats a reply (its ACK was lost), answers twice a request that
// line noise made the engine send again, or sends a reply again after the
// next request went out.
//
// The real authorization daemon pxuploader sends two authorizations on one
// call, the first approved and the second declined; the real settlement
// program pxupload sends a batch, or items one by one with one refused.
// Each transaction is filed by its own answer, on one call: a leftover
// reply is dropped before the next request (logged), and a reply that
// names another request is read past.
#include <gtest/gtest.h>

#include <cstdio>

#include <functional>
#include <map>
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

using tola_test::bytes;

using tola_test::Via;
using Invoices = std::vector<std::string>;

// Card numbers the simulated hosts compare against: an item carrying kDecline is declined or
// refused, and any other number is approved or taken.
const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";
// Check numbers for the check processors: the SCAN and TeleCheck hosts below refuse kBadCheck and
// approve every other check number.
const char kGoodCheck[] = "101";
const char kBadCheck[] = "5555";

// One call: the host, the items put into the queue the program works on,
// where each must end, and checks of the filed items and the host's view.
struct Call {
  // The host script that sim::stale() wraps with the case's fault before the transport plays it on
  // the line.
  sim::Script host;
  // Queued in this order before the run; approve_then_decline and take_then_refuse put the item to
  // be approved or taken first.
  std::vector<px_xaction_rec> items;
  // Each queue name mapped to the invoices it must hold after the run, as queue_invoices lists
  // them: the item names filled out with X to eight characters, and an empty list for a queue that
  // must end empty.
  std::map<std::string, Invoices> queues;
  // Run in a fresh session after the program has ended, to check fields of the filed records; left
  // null when a row only checks queues.
  std::function<void(px_session)> filed = nullptr;
  // Checks the simulator's own record of what it received, to see that no request was sent twice.
  std::function<void()> host_saw = nullptr;
  std::function<void(px_session)> prepare = nullptr;  // before the program starts
};

// A processor over one line, and the faults it is run with.  `call` builds
// a fresh host for each test.
struct Row {
  // Used in the test name; `protocol` is the configuration directory handed to ConfigDir and can
  // differ from it, as for Envoy.
  const char *name;
  const char *protocol;
  Via via;
  // Written into the configuration before the transport adds its own settings.
  std::vector<std::pair<std::string, std::string>> settings;
  // Called once per case, so each test gets a new host and new logs rather than state left by an
  // earlier case.
  std::function<Call()> call;
  // cases() turns each entry here into one test of this row.
  std::vector<sim::Stale> faults;
  // Tells stale() how to cut the host's output into replies; rows whose replies are not STX frames
  // set their own.
  sim::Framing framing = sim::Framing::stx;
};

// The faults for hosts whose replies carry nothing to tie them to a request, so only dropping
// before the next request can help.
const std::vector<sim::Stale> kEvery = {sim::Stale::twice, sim::Stale::resent};
// Royal Bank's replies name their request: one that comes late is read past.
const std::vector<sim::Stale> kNamed = {sim::Stale::twice, sim::Stale::resent, sim::Stale::late};

/* ---- authorization ------------------------------------------------------- */

px_xaction_rec card(bool approve) {
  // The two items differ in invoice, card and amount, so the filed checks and the queue lists can
  // tell them apart.
  return approve ? tola_test::card_xaction("APPROVE", kApprove, 1000, PX_CODE_AUTH)
                 : tola_test::card_xaction("DECLINE", kDecline, 2000, PX_CODE_AUTH);
}

// Same pattern for check processors: approve picks kGoodCheck and decline picks kBadCheck.
px_xaction_rec check(bool approve) {
  return approve ? tola_test::check_xaction("APPROVE", kGoodCheck, PX_CODE_AUTH)
                 : tola_test::check_xaction("DECLINE", kBadCheck, PX_CODE_AUTH);
}

// The host approves the first with the approval code 111222 and declines
// the second.
Call approve_then_decline(sim::Script host, px_xaction_rec (*item)(bool)) {
  // After the run "unauth" must be empty, the approved item alone in "auth" and the declined one
  // alone in "denied".
  Call r{std::move(host), {item(true), item(false)}, {{"unauth", {}}, {"auth", {"APPROVEX"}}, {"denied", {"DECLINEX"}}}};
  // Each record is looked up by invoice; ASSERT_TRUE returns from the lambda before a missing
  // record would be read.
  r.filed = [](px_session s) {
    auto a = tola_test::queue_get(s->auth, "APPROVE");
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->authcode, "111222");
    auto d = tola_test::queue_get(s->denied, "DECLINE");
    ASSERT_TRUE(d);
    // A declined record is marked by a nonzero result code and carries no approval code to check.
    EXPECT_NE(d->result.rcode, 0);
  };
  return r;
}

std::vector<Row> authorizers() {
  std::vector<Row> out;
  // Only dialdemo runs over both the modem simulator and TCP; every other row uses one line.
  for (Via via : {Via::modem, Via::tcp}) {
    out.push_back({"dialdemo", "dialdemo", via, {},
                   [] {
                     // The default answer approves; the approval is set here so `filed` finds
                     // 111222 on the approved record.
                     return approve_then_decline(sim::dialdemo::host([](const sim::dialdemo::Request &q, int) {
                                                   sim::dialdemo::Answer a;
                                                   a.approval = "111222";
                                                   // The decline replaces the whole answer, so it
                                                   // carries no approval code.
                                                   if (q.card == kDecline) a = {sim::Fault::none, "5", "DECLINED", ""};
                                                   return a;
                                                 }),
                                                 card);
                   },
                   kEvery});
  }
  out.push_back({"MAPP", "MAPP", Via::modem, {},
                 [] {
                   // MAPP's answer is one free text: the approval code appears only after
                   // "APPROVAL", and the decline is the bare word.
                   return approve_then_decline(sim::mapp::host([](const sim::mapp::Request &q, int) {
                                                 sim::mapp::Answer a;
                                                 a.text = q.account == kDecline ? "DECLINED" : "APPROVAL 111222";
                                                 return a;
                                               }),
                                               card);
                 },
                 kEvery});
  out.push_back({"SCAN", "SCAN", Via::modem, {{"MerchantNo", "SCANA001"}},
                 [] {
                   // SCAN is fed check items; `filed` still expects authcode 111222, which appears
                   // only in this reply text.
                   return approve_then_decline(sim::scan::host([](const sim::scan::Request &q, int) {
                                                 sim::enq::Answer a;
                                                 a.text = q.checknum == kBadCheck ? "NOT APPROVED" : "APPROVED 111222";
                                                 return a;
                                               }),
                                               check);
                 },
                 kEvery});
  out.push_back({"TeleCheck", "TeleCheck", Via::modem, {{"MerchantNo", "TC000123"}},
                 [] {
                   // TeleCheck's decline text begins with a code and still ends with NOT APPROVED,
                   // and it must land in "denied".
                   return approve_then_decline(
                       sim::telecheck::host([](const sim::telecheck::Request &q, int) {
                         sim::enq::Answer a;
                         a.text = q.checknum == kBadCheck ? "CODE 3 - NOT APPROVED" : "APPROVED 111222";
                         return a;
                       }),
                       check);
                 },
                 kEvery});
  // Needs merchant, device and entry settings, and uses the southp framing so stale() can cut its
  // replies.
  out.push_back({"SouthP", "SouthP", Via::modem,
                 {{"MerchantNo", "123456"}, {"DeviceID", "7890"}, {"EntryCapabilities", "S"}},
                 [] {
                   sim::southp::Host h;
                   h.answer = [](const sim::southp::Message &m, int) {
                     // The reply starts from default_reply for the message; a decline sets code
                     // N05, clears the approval and sets the text.
                     sim::southp::Answer a{sim::Fault::none, sim::southp::default_reply(m)};
                     a.reply.authcode = "111222";
                     // The card number is read from the message's field "08".
                     if (m.get("08") == kDecline) {
                       a.reply.code = "N05";
                       a.reply.authcode = "";
                       a.reply.text = "DECLINED";
                     }
                     return a;
                   };
                   return approve_then_decline(sim::southp::host(sim::southp::Merchant{"123456", "7890"}, h), card);
                 },
                 kEvery, sim::Framing::southp});
  // Listed as Envoy in test names but configured under the protocol name Nashville.
  out.push_back({"Envoy", "Nashville", Via::modem, {{"MerchantNo", "12345"}, {"DeviceID", "7"}},
                 [] {
                   return approve_then_decline(sim::nash::host([](const sim::nash::Request &q, int) {
                                                 sim::nash::Answer a = sim::nash::answer(q);
                                                 // The base answer comes from answer(q); only its
                                                 // reply is swapped between a decline code and an
                                                 // approval.
                                                 a.reply = q.card == kDecline ? sim::nash::code("05")
                                                                              : sim::nash::approval("111222");
                                                 return a;
                                               }),
                                               card);
                 },
                 kEvery});
  // Runs over rtcp with its own framing and is given only the twice fault.
  out.push_back({"NOVA-TCP", "NOVA-TCP", Via::rtcp, {},
                 [] {
                   sim::nova::Host h;
                   h.online = [](const sim::nova::Message &q, int) {
                     sim::nova::Answer a;
                     a.reply.approval = "111222";
                     // rfind(kDecline, 0) == 0 holds when the account begins with kDecline, so
                     // data after the card number in that field still declines.
                     if (q.account.rfind(kDecline, 0) == 0) {
                       a.reply.code = "ND";
                       a.reply.approval = "";
                       a.reply.text = "DECLINED";
                     }
                     return a;
                   };
                   return approve_then_decline(sim::nova::host(h, nullptr, true), card);
                 },
                 {sim::Stale::twice}, sim::Framing::nova_tcp});
  out.push_back({"RBank", "RBank", Via::modem,
                 {{"DeviceID", "12345678"}, {"OperatorID", "OP1"}, {"MerchantNo", "4500012345"}},
                 [] {
                   // The host is built with default Options and wrapped by script(), which the
                   // stale fault then wraps in turn.
                   Call r = approve_then_decline(
                       sim::rbank::script(std::make_shared<sim::rbank::Host>(
                           sim::rbank::Options{}, [](const sim::rbank::Request &q, int) {
                             sim::rbank::Answer a;
                             a.approval = "111222";
                             if (q.card() == kDecline) {
                               a.code = "051";
                               a.text = "DECLINED";
                             }
                             return a;
                           })),
                       card);
                   // An initialised terminal: the call carries the two authorizations only.
                   r.prepare = [](px_session s) {
                     // Stored raw in the globals queue before the program starts, as the comment
                     // above says; the value itself is not read by the test.
                     tola_test::queue_put_raw(s->globals, "INITREQF", bytes("4\0" "0\0"));
                   };
                   return r;
                 },
                 kNamed});
  return out;
}

/* ---- settlement ---------------------------------------------------------- */

px_xaction_rec sale(const char *invoice, const char *card_number, int amount) {
  // Gives the sale the authorization code, stamp and reference fields; snprintf cuts each value to
  // its field and ends it with a NUL.
  px_xaction_rec x = tola_test::card_xaction(invoice, card_number, amount, PX_CODE_SALE);
  snprintf(x.authcode, sizeof x.authcode, "%s", "555666");
  snprintf(x.datestamp, sizeof x.datestamp, "%s", "230412153045");
  snprintf(x.cookie1, sizeof x.cookie1, "%s", "REF0001");
  return x;
}

// Two items: the first taken, the second refused.
Call take_then_refuse(sim::Script host, px_xaction_rec taken, px_xaction_rec refused) {
  // After the run "ready" must be empty, the taken item alone in "done" and the refused one alone
  // in "bad".
  return {std::move(host), {taken, refused}, {{"ready", {}}, {"done", {"TAKENXXX"}}, {"bad", {"REFUSEDX"}}}};
}

std::vector<Row> settlers() {
  std::vector<Row> out;
  for (Via via : {Via::modem, Via::tcp}) {
    out.push_back({"dialdemo", "dialdemo", via, {},
                   [] {
                     return take_then_refuse(sim::dialdemo::host([](const sim::dialdemo::Request &q, int) {
                                               sim::dialdemo::Answer a;
                                               // Settlement answers use the same Answer shape as
                                               // authorization; code "5" with REFUSED sends the
                                               // kDecline item to "bad".
                                               if (q.card == kDecline) a = {sim::Fault::none, "5", "REFUSED", ""};
                                               return a;
                                             }),
                                             sale("TAKEN", kApprove, 1000), sale("REFUSED", kDecline, 2000));
                   },
                   kEvery});
  }
  out.push_back({"SWACH", "SWACH", Via::modem, {{"TransactionCode", "27/37"}, {"TaxpayerID", "987654321"}},
                 [] {
                   // SWACH takes ACH items by account, not card; the host refuses account "99999"
                   // with code "3".
                   return take_then_refuse(sim::swach::host([](const sim::swach::Request &q, int) {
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
                   return take_then_refuse(sim::mapp::host([](const sim::mapp::Request &q, int) {
                                             sim::mapp::Answer a;
                                             // MAPP tells the captured item from the refused one
                                             // by its answer text only.
                                             a.text = q.account == kDecline ? "CAPTURE REFUSED" : "CAPTURE COMPLETE";
                                             return a;
                                           }),
                                           sale("TAKEN", kApprove, 1000), sale("REFUSED", kDecline, 2000));
                 },
                 kEvery});
  // Records are answered by ACK or BEL; the host answers the second detail
  // with a message: it alone is bad.
  out.push_back({"NOVA", "NOVA", Via::modem, {},
                 [] {
                   // Shared between the host and host_saw, so it is still alive when host_saw runs
                   // after the program.
                   auto log = std::make_shared<sim::nova::Log>();
                   sim::nova::Host h;
                   h.record = [](const sim::nova::Message &m, int) {
                     sim::nova::RecordAnswer a;
                     // Only a record of kind "94" with amount "2000" gets a message; of the three
                     // sales only REFUSED has that amount, so it alone goes to "bad".
                     if (m.kind == "94" && m.amount == "2000") a.message = "DUPLICATE";
                     return a;
                   };
                   // All three sales use kApprove, so the refusal depends only on the amount.
                   Call r{sim::nova::host(h, log),
                         {sale("TAKEN", kApprove, 1000), sale("REFUSED", kApprove, 2000), sale("TAKEN2", kApprove, 3000)},
                         {{"ready", {}}, {"done", {"TAKENXXX", "TAKEN2XX"}}, {"bad", {"REFUSEDX"}}}};
                   // Exact comparison: one D per item, three, between H and T; a record sent twice
                   // would add a letter.
                   r.host_saw = [log] { EXPECT_EQ(log->kinds(), "0H0D0D0D0T"); };
                   return r;
                 },
                 kEvery});
  out.push_back({"Envoy", "Nashville", Via::modem, {{"MerchantNo", "12345"}, {"DeviceID", "7"}},
                 [] {
                   auto log = std::make_shared<sim::nash::Log>();
                   // Both sales are taken, so "bad" must stay empty.
                   Call r{sim::nash::host(nullptr, log),
                         {sale("TAKEN", kApprove, 1000), sale("TAKEN2", kApprove, 2000)},
                         {{"ready", {}}, {"done", {"TAKENXXX", "TAKEN2XX"}}, {"bad", {}}}};
                   r.host_saw = [log] {
                     std::string kinds;
                     for (const auto &e : log->entries()) kinds += e.request.kind + " ";
                     // The loop adds a blank after each kind, hence the trailing one; a repeated
                     // request would add an entry.
                     EXPECT_EQ(kinds, "960 966 966 968 960 ");
                   };
                   return r;
                 },
                 kEvery});
  out.push_back({"RBank", "RBank", Via::modem,
                 {{"DeviceID", "12345678"}, {"OperatorID", "OP1"}, {"MerchantNo", "4500012345"}},
                 [] {
                   // Kept in a shared_ptr captured by host_saw so its counters can be read after
                   // the program ends.
                   auto host = std::make_shared<sim::rbank::Host>(
                       sim::rbank::Options{}, [](const sim::rbank::Request &q, int) {
                         sim::rbank::Answer a;
                         // Only the code is set for a refusal here; the kDecline sale goes to
                         // "bad".
                         if (q.card() == kDecline) a.code = "051";
                         return a;
                       });
                   Call r = take_then_refuse(sim::rbank::script(host), sale("TAKEN", kApprove, 1000),
                                            sale("REFUSED", kDecline, 2000));
                   r.prepare = [](px_session s) {
                     // Two raw globals records the program reads at start; the test only stores
                     // them.
                     tola_test::queue_put_raw(s->globals, "INITREQF", bytes("4\0" "0\0"));
                     tola_test::queue_put_raw(s->globals, "SERVICES",
                                              bytes("2\0" "V \0" "4\0" "5\0" "M \0" "51\0" "56\0"));
                   };
                   r.host_saw = [host] {
                     // Each sale sent once, the batch closed.
                     EXPECT_EQ(host->details_taken(), 2);
                     EXPECT_EQ(host->batch(), 2);
                     const auto got = host->requests();
                     // Asserted first so back() is never called on an empty list.
                     ASSERT_FALSE(got.empty());
                     // The call's last request must close the batch with totals.
                     EXPECT_EQ(got.back().request.kind, sim::rbank::Kind::totals);
                   };
                   return r;
                 },
                 kNamed});
  return out;
}

/* ---- the runs ------------------------------------------------------------ */

struct Case {
  // One row together with one of its faults.
  Row row;
  sim::Stale fault;
};

// One case per fault of each row, rows in order, so a row with three faults yields three tests.
std::vector<Case> cases(const std::vector<Row> &rows) {
  std::vector<Case> out;
  for (const Row &r : rows)
    for (sim::Stale f : r.faults) out.push_back({r, f});
  return out;
}

// Row name, line and fault joined by underscores, passed through param_name before gtest uses it
// as the test's name.
std::string case_name(const testing::TestParamInfo<Case> &i) {
  return tola_test::param_name(std::string(i.param.row.name) + "_" + tola_test::via_name(i.param.row.via) + "_" +
                               sim::stale_name(i.param.fault));
}

// Lets gtest print a failing case as a readable line rather than as raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.row.name << " over " << tola_test::via_name(c.row.via) << ", " << sim::stale_name(c.fault);
}

class StaleReplies : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // A line that cannot be set up here skips the case instead of failing it.
    if (!tola_test::via_available(GetParam().row.via)) GTEST_SKIP() << "needs root for /dev links";
  }

  // The row's items put into unauth for the daemon, or into ready for
  // pxupload; the program run over them on one call with the case's
  // fault; and every check of the row.
  void expect_each_filed_by_its_own_answer(bool daemon) {
    const Case &c = GetParam();
    tola_test::ConfigDir cfg(c.row.protocol);
    for (const auto &[k, v] : c.row.settings) cfg.set(k, v);
    Call call = c.row.call();
    // Counts how often stale() played the fault; it must be exactly once, so a fault that never
    // fired fails the case.
    auto played = std::make_shared<sim::StaleCount>();
    // The first reply is sent twice or answers a resend twice; a late copy
    // of it comes after the second request.
    const int at = c.fault == sim::Stale::late ? 1 : 0;
    // The wrapped host is what the transport plays, so the program meets the fault on its own
    // line.
    auto line = tola_test::make_transport(c.row.via, sim::stale(call.host, c.fault, at, played, c.row.framing));
    // The transport adds its settings before write(), so the file the program reads has both the
    // row's and the line's.
    line->configure(cfg);
    cfg.write();
    // Items are queued through a session opened before the run; prepare goes first, so its globals
    // are in place before any item.
    tola_test::with_session(cfg.name(), [&](px_session s) {
      if (call.prepare) call.prepare(s);
      for (const px_xaction_rec &x : call.items) tola_test::queue_put(daemon ? s->unauth : s->ready, x);
    });
    // Created before the run so it captures the log lines the program writes.
    tola_test::ProgramLog programs;
    // The daemon is run by the helper over the transport; pxupload is run as a program by name
    // with the configuration.
    const tola_test::ProgramResult r = daemon ? tola_test::run_daemon(cfg, *line, 1)
                                              : tola_test::run_program({"pxupload", cfg.name()});
    // r.err is printed to show the program's errors when the status is nonzero.
    EXPECT_EQ(r.status, 0) << r.err;
    line->finish(1);  // nothing was refused for an answer shifted by one and sent again
    EXPECT_EQ(played->count(), 1);
    // Each expected queue is compared in turn and named on failure by `<< q`.
    for (const auto &[q, invoices] : call.queues) EXPECT_EQ(tola_test::queue_invoices(cfg.name(), q), invoices) << q;
    if (call.filed) tola_test::with_session(cfg.name(), call.filed);
    if (call.host_saw) call.host_saw();
    // The late fault must leave a read-past message; the twice and resent faults must leave the
    // discard message.
    const char *said = c.fault == sim::Stale::late ? "a reply to another request read past"
                                                   : "left on the line discarded before the request";
    EXPECT_TRUE(programs.contains(said)) << programs.dump();
    // No line of the programs' logs may contain either card number.
    tola_test::expect_no_card_data(programs, {{kApprove, kDecline}, {}, {}});
  }
};

// Two fixtures over the same body, so each suite is instantiated with its own rows.
class Authorization : public StaleReplies {};
class Settlement : public StaleReplies {};

// true: the items go into "unauth" for the daemon.
TEST_P(Authorization, EachIsFiledByItsOwnAnswer) { expect_each_filed_by_its_own_answer(true); }
// false: the items go into "ready" for pxupload.
TEST_P(Settlement, EachItemIsFiledByItsOwnAnswer) { expect_each_filed_by_its_own_answer(false); }

// The cases are built once, when the suites are registered, not at each test.
INSTANTIATE_TEST_SUITE_P(Processors, Authorization, testing::ValuesIn(cases(authorizers())), case_name);
INSTANTIATE_TEST_SUITE_P(Processors, Settlement, testing::ValuesIn(cases(settlers())), case_name);

}  // namespace

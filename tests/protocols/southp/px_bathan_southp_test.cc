// South Platform settlement through the generic batch handler over an
// in-memory line, against the host script: the open accepted on its totals
// or asking for the items, uploads in chunks on one call, the close and its
// repeats, declines, lost calls, item numbers and their counter, and a
// crash in the middle of the numbering.
#include "southp/southp_settle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "px_bathan.h"
#include "px_session_server.h"
#include "southp_session.h"
#include "tola_env.h"
#include "tola_flow.h"

namespace {

using namespace std::string_literals;
using namespace southp_test;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_get_raw;
using tola_test::queue_invoices;
using tola_test::queue_put;
using tola_test::queue_put_raw;
namespace sp = sim::southp;
using Kind = sp::Message::Kind;

// A sale as the online pass leaves it after an approval.
px_xaction_rec sale(const std::string &invoice, int amount = 1234, int code = PX_CODE_SALE) {
  // Only a sale gets the authorization time and code; a return is left as card_xaction builds it.
  px_xaction_rec x = tola_test::card_xaction(invoice, "4111111111111111", amount, code);
  if (code == PX_CODE_SALE) {
    x.time.auth = kAuthTime;
    wbz::copy(x.authcode, "123456");
  }
  return x;
}

// ITEM1 … ITEMn; the queues pad each key to 8 with 'X', e.g. "ITEM1XXX".
std::vector<std::string> invoices(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("ITEM" + std::to_string(i));
  return out;
}

// The host's answers by the kind of message and how many of that kind it
// has had on the call (from 0).
using Rule = std::function<sp::Answer(Kind, int nth, const sp::Message &)>;

// Settlement tests over the session fixture; each test puts its sales in ready and runs one or
// more passes.
class Settle : public Session {
 protected:
  void put_ready(const std::vector<std::string> &names, int code = PX_CODE_SALE) {
    // Amounts are 1000 + index in cents, so two sales total 2001 (1000 + 1001), the figure the
    // totals below carry.
    for (size_t i = 0; i < names.size(); ++i) queue_put(s->ready, sale(names[i], 1000 + static_cast<int>(i), code));
  }
  // One settlement pass against the host script; its return.
  int settle(const Rule &rule = nullptr) {
    // A new log for each pass, so story() and entries() describe this pass only.
    log = std::make_shared<sp::Log>();
    // The counts are shared through a pointer because h.answer keeps its own copy of the lambda;
    // nth is the count before the increment, so the first open is 0.
    auto seen = std::make_shared<std::map<Kind, int>>();
    sp::Host h;
    if (rule) h.answer = [rule, seen](const sp::Message &m, int) { return rule(m.kind, (*seen)[m.kind]++, m); };
    line.start(sp::host(kMerchant, h, log));
    // The batch handler dials, runs the whole exchange and hangs up; its return is the pass's
    // result.
    const int rc = s->upload.batchhandler(s);
    EXPECT_EQ(line.finish(), "");
    // Every pass, whatever its outcome, leaves the session hung up.
    EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);  // hung up
    return rc;
  }
  std::vector<std::string> in(px_queue q) { return queue_invoices(q); }
  int inum_in(px_queue q, const std::string &invoice) {
    auto x = queue_get(q, invoice);
    // -1 when the invoice is not in the queue.
    return x ? x->inum : -1;
  }
  std::shared_ptr<sp::Log> log;
};

sp::Answer with_code(const sp::Message &m, const std::string &code, sp::Fault fault = sp::Fault::none) {
  // The host's usual reply for this message with only its code replaced.
  sp::Answer a{fault, sp::default_reply(m)};
  a.reply.code = code;
  return a;
}

/* ---- one pass ---------------------------------------------------------- */

struct PassCase {
  const char *name;
  Rule rule;
  int rc;
  // One entry per message the host took: the call's number from 0, then O, U or C for open, upload
  // or close.
  std::string story;  // the messages the host received
  bool filed;         // every item done (else every item still ready)
};
// Gives gtest the case's name in place of a byte dump of the struct.
void PrintTo(const PassCase &c, std::ostream *os) { *os << c.name; }

class Passes : public Settle, public testing::WithParamInterface<PassCase> {};

TEST_P(Passes, OneCall) {
  const PassCase &c = GetParam();
  const auto names = invoices(3);
  put_ready(names);
  LogCapture captured;
  EXPECT_EQ(settle(c.rule), c.rc);
  EXPECT_EQ(log->story(), c.story);
  EXPECT_EQ(line.connects(), 1);
  std::vector<std::string> keys;
  // The keys the queues hold, each invoice padded with 'X' to 8 characters.
  for (const auto &n : names) keys.push_back(n + std::string(8 - n.size(), 'X'));
  EXPECT_EQ(in(s->done), c.filed ? keys : std::vector<std::string>{});
  EXPECT_EQ(in(s->ready), c.filed ? std::vector<std::string>{} : keys);
  EXPECT_TRUE(in(s->bad).empty());
  expect_no_card_numbers(captured);
}

INSTANTIATE_TEST_SUITE_P(
    Southp, Passes,
    testing::Values(
        PassCase{"the open accepted on its totals: no upload, no close",
                 [](Kind k, int, const sp::Message &m) {
                   // 0ZC on the open means the host takes the batch on its totals, so no items are
                   // sent and the pass ends at once.
                   return k == Kind::open ? with_code(m, "0ZC") : sp::Answer{sp::Fault::none, sp::default_reply(m)};
                 },
                 0, "0O", true},
        PassCase{"the items asked for: one upload of three, then the close", nullptr, 0, "0O0U0C", true},
        PassCase{"a close asking again: an upload without items and a second close",
                 [](Kind k, int nth, const sp::Message &m) {
                   // The open asks for the items (0ZX) and so does the first close, so an upload
                   // with nothing left in it and a second close follow.
                   return with_code(m, k == Kind::open ? "0ZX" : k == Kind::close && nth == 0 ? "0ZX" : "0ZC");
                 },
                 0, "0O0U0C0U0C", true},
        PassCase{"a host that keeps asking is given up after six closes",
                 [](Kind, int, const sp::Message &m) { return with_code(m, "0ZX"); }, -1, "0O0U0C0U0C0U0C0U0C0U0C0U0C",
                 false},
        PassCase{"a declined open", [](Kind, int, const sp::Message &m) { return with_code(m, "0ZE"); }, 1, "0O",
                 false},
        PassCase{"a declined upload",
                 [](Kind k, int, const sp::Message &m) {
                   // A declined message ends the pass with 1 and leaves every item in ready.
                   return k == Kind::upload ? with_code(m, "0ZE") : sp::Answer{sp::Fault::none, sp::default_reply(m)};
                 },
                 1, "0O0U", false},
        PassCase{"a declined close",
                 [](Kind k, int, const sp::Message &m) {
                   return k == Kind::close ? with_code(m, "0ZE") : sp::Answer{sp::Fault::none, sp::default_reply(m)};
                 },
                 1, "0O0U0C", false},
        PassCase{"EOT in place of the upload's reply",
                 [](Kind k, int, const sp::Message &m) {
                   // Line faults (EOT, silence, a dropped line) end the pass with -1 and file
                   // nothing.
                   return sp::Answer{k == Kind::upload ? sp::Fault::eot : sp::Fault::none, sp::default_reply(m)};
                 },
                 -1, "0O0U", false},
        PassCase{"silence after the upload",
                 [](Kind k, int, const sp::Message &m) {
                   return sp::Answer{k == Kind::upload ? sp::Fault::silent : sp::Fault::none, sp::default_reply(m)};
                 },
                 -1, "0O0U", false},
        PassCase{"the line drops in the close's reply",
                 [](Kind k, int, const sp::Message &m) {
                   return sp::Answer{k == Kind::close ? sp::Fault::drop : sp::Fault::none, sp::default_reply(m)};
                 },
                 -1, "0O0U0C", false},
        PassCase{"a NAK on the upload and a bad LRC on the close's reply",
                 [](Kind k, int, const sp::Message &m) {
                   // A NAK on the upload and a bad LRC on the close's reply are recovered within
                   // the call: the pass returns 0 and files every item.
                   const sp::Fault f = k == Kind::upload  ? sp::Fault::nak
                                       : k == Kind::close ? sp::Fault::bad_lrc
                                                          : sp::Fault::none;
                   return sp::Answer{f, sp::default_reply(m)};
                 },
                 0, "0O0U0C", true}),
    [](const testing::TestParamInfo<PassCase> &i) { return tola_test::param_name(i.param.name); });

TEST_F(Settle, AReturnGoesWithTheSales) {
  put_ready({"S1", "S2"});
  queue_put(s->ready, sale("R1", 500, PX_CODE_RETURN));
  EXPECT_EQ(settle(), 0);
  const auto e = log->entries();
  ASSERT_EQ(e.size(), 3u);
  // The totals field: sales count 0002 and amount 0000002001 (1000 + 1001), then returns count
  // 0001 and amount 0000000500.
  EXPECT_EQ(e[0].msg.get("90").substr(0, 28),
            "0002"
            "0000002001"
            "0001"
            "0000000500");
  ASSERT_EQ(e[1].msg.items.size(), 3u);
  // The return is sent as the third item, with 20 in field 02.
  EXPECT_EQ(sp::value(e[1].msg.items[2], "02"), "20");
  // The close carries the same totals as the open.
  EXPECT_EQ(e[2].msg.get("90"),
            "0002"
            "0000002001"
            "0001"
            "0000000500");
  EXPECT_EQ(in(s->done), (std::vector<std::string>{"S1XXXXXX", "S2XXXXXX", "R1XXXXXX"}));
}

TEST_F(Settle, ItemsPastOneMessageGoInSeveralOnOneCall) {
  const auto names = invoices(20);
  put_ready(names);
  EXPECT_EQ(settle(), 0);
  // Twenty items do not fit one upload message, so two go out before the close on the same call.
  EXPECT_EQ(log->story(), "0O0U0U0C");  // every upload within 1199 bytes (the host checks)
  EXPECT_EQ(line.connects(), 1);
  const auto e = log->entries();
  EXPECT_EQ(e[1].msg.items.size() + e[2].msg.items.size(), 20u);
  // The second message starts with the first item the first left out.
  EXPECT_EQ(sp::value(e[2].msg.items[0], "15"), std::to_string(e[1].msg.items.size() + 1));
  ASSERT_EQ(log->batches().size(), 1u);
  EXPECT_EQ(log->batches()[0].items.size(), 20u);
  EXPECT_EQ(in(s->done).size(), 20u);
  // The numbers follow ready's order, 1 to 20.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(inum_in(s->done, names[static_cast<size_t>(i)]), i + 1);
}

TEST_F(Settle, ACallLostInTheUploadFilesNothingAndTheNextPassStartsFromTheOpen) {
  const auto names = invoices(20);
  put_ready(names);
  // The first upload is answered, the second gets EOT.
  EXPECT_EQ(settle([](Kind k, int nth, const sp::Message &m) {
              // The second upload of the call (nth 1) gets EOT in place of its reply.
              return sp::Answer{k == Kind::upload && nth == 1 ? sp::Fault::eot : sp::Fault::none, sp::default_reply(m)};
            }),
            -1);
  EXPECT_EQ(log->story(), "0O0U0U");
  EXPECT_TRUE(in(s->done).empty());
  EXPECT_EQ(in(s->ready).size(), 20u);
  std::vector<std::string> first;
  for (const auto &e : log->entries())
    for (const auto &item : e.msg.items) first.push_back(sp::value(item, "15"));
  // The items keep the numbers they were sent with.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(inum_in(s->ready, names[static_cast<size_t>(i)]), i + 1);

  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(log->story(), "0O0U0U0C");
  EXPECT_EQ(in(s->done).size(), 20u);
  EXPECT_TRUE(in(s->ready).empty());
  std::vector<std::string> second;
  const auto batches = log->batches();
  ASSERT_EQ(batches.size(), 1u);
  for (const auto &item : batches[0].items) second.push_back(sp::value(item, "15"));
  // The next pass sends every item of the lost call with the number it had then.
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + static_cast<long>(first.size())), first);
  // TRANSNUM is stored with its NUL; items already numbered do not advance it.
  EXPECT_EQ(queue_get_raw(s->globals, "TRANSNUM"), "20"s + '\0');  // not advanced again
}

TEST_F(Settle, AStopBetweenMessagesLosesTheBatch) {
  put_ready(invoices(3));
  EXPECT_EQ(settle([](Kind, int, const sp::Message &m) {
              // Setting the stop flag while answering the open makes the handler quit before the
              // upload, so no batch is sent and nothing is filed.
              px_engine_stop = 1;
              return sp::Answer{sp::Fault::none, sp::default_reply(m)};
            }),
            -1);
  EXPECT_EQ(log->story(), "0O");
  EXPECT_EQ(in(s->ready).size(), 3u);
}

/* ---- item numbers ------------------------------------------------------ */

TEST_F(Settle, NumbersComeFromTheCounterAndStayWithTheItems) {
  // Each case starts from an empty ready queue and a TRANSNUM set to stored, or absent when stored
  // is "".
  struct Case {
    const char *name;
    std::string stored;       // TRANSNUM before ("" none)
    std::vector<int> before;  // the items' numbers before (0 none)
    std::vector<int> after;
    std::string stored_after;
  } cases[] = {
      {"no counter yet", "", {0, 0, 0}, {1, 2, 3}, "3"},
      {"9999 is followed by 1", "9999", {0, 0}, {1, 2}, "2"},
      {"across the wrap", "9998", {0, 0, 0}, {9999, 1, 2}, "2"},
      {"a numbered item keeps its number", "40", {0, 7, 0}, {41, 7, 42}, "42"},
      {"all numbered: the counter stays", "40", {5, 6}, {5, 6}, "40"},
      {"a counter out of range starts again", "12000", {0}, {1}, "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &inv : in(s->ready)) {
      px_queue_item it = px_queue_find_item(s->ready, inv.c_str());
      px_queue_item_delete(s->ready, it);
    }
    px_queue_item t = px_queue_find_item(s->globals, "TRANSNUM");
    if (t) px_queue_item_delete(s->globals, t);
    if (!c.stored.empty()) queue_put_raw(s->globals, "TRANSNUM", c.stored + '\0');
    std::vector<std::string> names;
    for (size_t i = 0; i < c.before.size(); ++i) {
      names.push_back("N" + std::to_string(i));
      px_xaction_rec x = sale(names.back());
      x.inum = c.before[i];
      queue_put(s->ready, x);
    }
    // Declined at the open: the numbers stand in ready.
    EXPECT_EQ(settle([](Kind, int, const sp::Message &m) { return with_code(m, "0ZE"); }), 1);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(inum_in(s->ready, names[i]), c.after[i]) << names[i];
    EXPECT_EQ(queue_get_raw(s->globals, "TRANSNUM"), c.stored_after + '\0');
  }
}

TEST_F(Settle, AnItemThatCannotBeStoredStopsThePassBeforeAnythingIsSent) {
  put_ready(invoices(2));
  // The ready queue's work file for this process cannot be made.
  const std::string blocker = cfg.queue("ready") + "/.tmp." + std::to_string(getpid());
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  LogCapture captured;
  EXPECT_EQ(settle(), 1);
  // Removed at once so later tests can store in ready.
  rmdir(blocker.c_str());
  EXPECT_EQ(log->story(), "");
  // The numbering fails before dialling, so there is no call and the host saw nothing.
  EXPECT_EQ(line.connects(), 0);
  EXPECT_TRUE(
      captured.contains("px_bathan_southp_preparebatch: unable to store transaction numberi=1 (invoice ITEM1XXX)"))
      << captured.dump();
  EXPECT_EQ(in(s->ready).size(), 2u);
}

TEST_F(Settle, AnEmptyBatchIsNotSent) {
  px_batch b = px_batch_create(1);
  LogCapture captured;
  // A batch with no items is refused with null and a log line, not sent.
  EXPECT_EQ(px_bathan_southp_performbatch(s, b), nullptr);
  EXPECT_TRUE(captured.contains("Attempted to close empty batch!")) << captured.dump();
  px_batch_destroy(b);
}

/* ---- a crash in the middle of the numbering ---------------------------- */

const char *kill_point = nullptr;
// The named point lets kill_after hits pass; the decrement is after the comparison, so 2 kills at
// the third hit and 1 at the second.
int kill_after = 0;  // hits of the point to let pass first

void kill_at(const char *point) {
  // SIGKILL cannot be caught, so nothing in the settlement process runs after the point.
  if (kill_point && strcmp(point, kill_point) == 0 && kill_after-- == 0) raise(SIGKILL);
}

struct CrashArgs {
  std::string config;
};

// The child's own settlement pass; exit codes 3 (no session) and 4 (the pass ended without being
// killed) both differ from 128 + SIGKILL.
void settle_until_killed(void *arg) {
  auto *a = static_cast<CrashArgs *>(arg);
  px_session s = px_sinit(a->config.c_str());
  if (!s) _exit(3);
  tola_test::on_fault(kill_at);
  s->upload.batchhandler(s);  // killed while it numbers
  _exit(4);
}

class Crashes : public Settle, public testing::WithParamInterface<const char *> {};

TEST_P(Crashes, WhileNumberingEveryItemStaysOnceAndNoNumberIsGivenTwice) {
  const auto names = invoices(3);
  put_ready(names);
  // The puts of a pass: TRANSNUM in globals first, then one per item; the
  // second item's put is cut at the point.
  kill_point = GetParam();
  // Hits of every other point: the TRANSNUM put, ITEM1's put, then the kill on ITEM2's;
  // "put:old-removed" has no hit on the first TRANSNUM, so the kill after one hit lands on ITEM2.
  kill_after = strcmp(GetParam(), "put:old-removed") == 0 ? 1 : 2;  // a first TRANSNUM replaces nothing
  CrashArgs args{cfg.name()};
  EXPECT_EQ(tola_test::run_child(settle_until_killed, &args), 128 + SIGKILL);
  kill_point = nullptr;
  // Tidies what the killed put left in ready before the queue is read.
  EXPECT_EQ(px_queue_sanitize(s->ready), 0);  // as pxupload does first
  auto ready = in(s->ready);
  std::sort(ready.begin(), ready.end());
  // Sorted because the order in ready after the crash is not fixed; each item is there exactly
  // once.
  EXPECT_EQ(ready, (std::vector<std::string>{"ITEM1XXX", "ITEM2XXX", "ITEM3XXX"}));
  // The next pass settles each once, with numbers that differ.
  EXPECT_EQ(settle(), 0);
  const auto batches = log->batches();
  ASSERT_EQ(batches.size(), 1u);
  std::set<std::string> numbers;
  for (const auto &item : batches[0].items) numbers.insert(sp::value(item, "15"));
  // Three distinct numbers in field 15: no number was given twice across the crash.
  EXPECT_EQ(numbers.size(), 3u);
  EXPECT_EQ(in(s->done).size(), 3u);
  EXPECT_TRUE(in(s->ready).empty());
}

// Each point within a queue put is one crash case.
INSTANTIATE_TEST_SUITE_P(Southp, Crashes,
                         testing::Values("put:index-written", "put:temp-written", "put:linked", "put:temp-removed",
                                         "put:dir-synced", "put:key-written", "put:old-removed"),
                         [](const testing::TestParamInfo<const char *> &i) { return tola_test::param_name(i.param); });

}  // namespace

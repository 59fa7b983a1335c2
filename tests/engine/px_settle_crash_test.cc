// Crashes (SIGKILL) inside the engine's filing, inside the store of the
// sequence record and of an item's number: nothing is lost, nothing is
// sent twice, and what is sent again goes under the number it had.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "demo/demo_link.h"
#include "px_api_upload.h"
#include "px_bathan.h"
#include "px_sinit.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using tola_test::card_xaction;
using tola_test::ConfigDir;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_get_raw;
using tola_test::queue_invoices;
using tola_test::queue_put;
using tola_test::queue_put_raw;

const char *kill_point = nullptr;

void kill_at(const char *point) {
  if (kill_point && strcmp(point, kill_point) == 0) raise(SIGKILL);
}

// Every transaction the demo processor is asked about.
std::vector<std::string> *asked = nullptr;
int counting_do(px_session s, px_xaction x, px_result r) {
  if (asked && x) asked->push_back(x->data.retail.invoice);
  return px_fsm_dummy_do(s, x, r);
}

px_session open_demo(const ConfigDir &cfg, int phase) {
  px_session s = px_sinit(cfg.name().c_str());
  if (s) {
    s->prophase = phase;
    s->fsm.f[PX_FSM_CONNECTED] = counting_do;
    s->fsm.f[PX_FSM_ONLINEDONE] = counting_do;
  }
  return s;
}

// Runs body(cfg, point) in a child process, which the stop point is to
// kill: the child's exit status.
int killed_child(const ConfigDir &cfg, const char *point, void (*body)(const ConfigDir &, const char *)) {
  struct Arg {
    const ConfigDir *cfg;
    const char *point;
    void (*body)(const ConfigDir &, const char *);
  } arg{&cfg, point, body};
  return tola_test::run_child(
      [](void *p) {
        auto *a = static_cast<Arg *>(p);
        a->body(*a->cfg, a->point);
        _exit(4);  // never reached: the stop point kills the child
      },
      &arg);
}

struct CrashCase {
  const char *what;
  int flags;
  int source_bit;
  int target_bit;
  int code;
  const char *point;
};
void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.what; }

class FilingCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(FilingCrash, NextPassRemovesTheLeftoverAndSendsNothingTwice) {
  const CrashCase &c = GetParam();
  ConfigDir cfg("demo");
  cfg.write();
  {
    px_session s = open_demo(cfg, PX_PHASE_LIBRARY);
    ASSERT_NE(s, nullptr) << px_initerror;
    for (const char *inv : {"CR1", "CR2", "CR3"})
      queue_put(px_session_queue(s, c.source_bit), card_xaction(inv, "4111111111111111", 100, c.code));
    px_done(s);
  }

  // The child is killed after CR1 is stored in its target, before its delete.
  struct Arg {
    const ConfigDir *cfg;
    const CrashCase *c;
  } arg{&cfg, &c};
  int st = tola_test::run_child(
      [](void *p) {
        auto *a = static_cast<Arg *>(p);
        px_session s = open_demo(*a->cfg, PX_PHASE_LIBRARY);
        if (!s) _exit(3);
        kill_point = a->c->point;
        tola_test::on_fault(kill_at);
        px_upload(s, a->c->flags);
        _exit(4);  // never reached: the hook kills the child
      },
      &arg);
  ASSERT_EQ(st, 128 + SIGKILL);

  px_session s = open_demo(cfg, PX_PHASE_LIBRARY);
  ASSERT_NE(s, nullptr) << px_initerror;
  px_queue source = px_session_queue(s, c.source_bit), target = px_session_queue(s, c.target_bit);
  // The cut move left CR1 in both queues.
  EXPECT_EQ(queue_invoices(source), (std::vector<std::string>{"CR1XXXXX", "CR2XXXXX", "CR3XXXXX"}));
  EXPECT_EQ(queue_invoices(target), std::vector<std::string>{"CR1XXXXX"});
  auto filed = queue_get(target, "CR1");
  ASSERT_TRUE(filed);

  std::vector<std::string> seen;
  asked = &seen;
  LogCapture log;
  int r = px_upload(s, c.flags);
  asked = nullptr;
  EXPECT_EQ(r, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"CR2XXXXX", "CR3XXXXX"}));
  EXPECT_TRUE(queue_invoices(source).empty());
  EXPECT_EQ(queue_invoices(target), (std::vector<std::string>{"CR1XXXXX", "CR2XXXXX", "CR3XXXXX"}));
  auto after = queue_get(target, "CR1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->time.done, filed->time.done);  // the filed copy is untouched
  EXPECT_EQ(after->time.auth, filed->time.auth);
  EXPECT_TRUE(log.contains("'CR1XXXXX' is already filed in")) << log.dump();
  px_done(s);
}

INSTANTIATE_TEST_SUITE_P(Points, FilingCrash,
                         testing::Values(CrashCase{"settlement", PX_UPLOAD_OFFLINE, PX_STATE_READY, PX_STATE_DONE,
                                                   PX_CODE_SALE, "settle:stored"},
                                         CrashCase{"authorization", PX_UPLOAD_ONLINE, PX_STATE_UNAUTH, PX_STATE_AUTH,
                                                   PX_CODE_AUTH, "online:stored"}));

// Killed at each step of sending and filing one transaction, from its
// reservation on: the next pass asks the processor again only where the
// answer was never written down (before the request went out), and files
// every transaction once.
struct StepCase {
  const char *flow;  // "online" or "settle"
  const char *point;
  bool asked_again;
};
void PrintTo(const StepCase &c, std::ostream *os) { *os << c.flow << " " << c.point; }

class StepCrash : public testing::TestWithParam<StepCase> {};

void kill_at_any(const char *point) { kill_at(point); }
int g_step_flags = 0;  // the pass the child runs

TEST_P(StepCrash, OneStateEachAskedAgainOnlyWithoutAnAnswerWritten) {
  const StepCase &c = GetParam();
  const bool online = strcmp(c.flow, "online") == 0;
  const int flags = online ? PX_UPLOAD_ONLINE : PX_UPLOAD_OFFLINE;
  ConfigDir cfg("demo");
  cfg.write();
  {
    px_session s = open_demo(cfg, PX_PHASE_LIBRARY);
    ASSERT_NE(s, nullptr) << px_initerror;
    for (const char *inv : {"ST1", "ST2", "ST3"})
      queue_put(online ? s->unauth : s->ready,
                card_xaction(inv, "4111111111111111", 100, online ? PX_CODE_AUTH : PX_CODE_SALE));
    px_done(s);
  }
  g_step_flags = flags;
  int st = killed_child(cfg, c.point, [](const ConfigDir &config, const char *point) {
    px_session s = open_demo(config, PX_PHASE_LIBRARY);
    if (!s) _exit(3);
    kill_point = point;
    tola_test::on_fault(kill_at_any);
    px_upload(s, g_step_flags);
  });
  ASSERT_EQ(st, 128 + SIGKILL) << c.point;

  px_session s = open_demo(cfg, PX_PHASE_LIBRARY);
  ASSERT_NE(s, nullptr) << px_initerror;
  std::vector<std::string> seen;
  asked = &seen;
  EXPECT_EQ(px_upload(s, flags), 0);
  asked = nullptr;
  std::vector<std::string> want = {"ST2XXXXX", "ST3XXXXX"};
  if (c.asked_again) want.insert(want.begin(), "ST1XXXXX");
  EXPECT_EQ(seen, want);
  const std::vector<std::string> all = {"ST1XXXXX", "ST2XXXXX", "ST3XXXXX"};
  EXPECT_TRUE(queue_invoices(online ? s->unauth : s->ready).empty());
  EXPECT_EQ(queue_invoices(online ? s->auth : s->done), all);
  px_done(s);
}

std::vector<StepCase> step_cases() {
  std::vector<StepCase> out;
  for (const char *flow : {"online", "settle"}) {
    const bool online = strcmp(flow, "online") == 0;
    out.push_back({flow, "journal:reserved", true});
    out.push_back({flow, "answer:written", false});
    out.push_back({flow, online ? "online:answered" : "settle:answered", false});
    for (const char *p : {"journal:written", "put:index-written", "put:linked", "put:key-written", "put:done",
                          "delete:item-removed", "delete:key-removed"})
      out.push_back({flow, p, false});
    out.push_back({flow, online ? "online:stored" : "settle:stored", false});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Points, StepCrash, testing::ValuesIn(step_cases()),
                         [](const testing::TestParamInfo<StepCase> &i) {
                           return std::string(i.param.flow) + "_" + tola_test::point_name(i.param.point);
                         });

// A batch is filed in one journaled move: killed at any step of filing it,
// the next pass completes every record of the batch from the journal and
// sends nothing again.
int approving_do(px_session s, px_xaction x, px_result r) {
  if (asked && x && x->subtype.code != PX_CODE_CLOSE) asked->push_back(x->data.retail.invoice);
  r->rcode = 0;
  r->acode = 0;
  strcpy(r->text, "Ok");
  s->state = PX_FSM_OFFLINEDONE;
  return 0;
}
int numbered_batch(px_session s) { return px_bathan_seq_batchnumber(s, 0, 9); }
const px_bathan_style kBatch = {.batchnumber = numbered_batch, .limit = 0, .open_first = 0, .one_batch = 0, .last_single = 0, .item_modulus = 0};

px_session open_batch(const ConfigDir &cfg) {
  px_session s = px_sinit(cfg.name().c_str());
  if (s) {
    s->prophase = PX_PHASE_LIBRARY;
    for (int st : {PX_FSM_CONNECTED, PX_FSM_ONLINEDONE, PX_FSM_OFFLINEDONE}) s->fsm.f[st] = approving_do;
    s->upload.batchhandler = px_bathan_oldstyle;
    s->upload.style = &kBatch;
  }
  return s;
}

// Killed filing the batch's second record: at the second time a point
// comes once the batch's journal is written (at the journal's own point).
int g_seen = 0;
bool g_filing = false;
void kill_second(const char *point) {
  if (strcmp(point, "journal:written") == 0) g_filing = true;
  if (!g_filing || !kill_point || strcmp(point, kill_point) != 0) return;
  if (++g_seen == (strcmp(kill_point, "journal:written") == 0 ? 1 : 2)) raise(SIGKILL);
}

class BatchFilingCrash : public testing::TestWithParam<const char *> {};

TEST_P(BatchFilingCrash, CompletedFromTheJournalNothingSentAgain) {
  ConfigDir cfg("demo");
  cfg.write();
  {
    px_session s = open_batch(cfg);
    ASSERT_NE(s, nullptr) << px_initerror;
    for (const char *inv : {"BA1", "BA2", "BA3"}) queue_put(s->ready, card_xaction(inv, "4111111111111111", 100));
    px_done(s);
  }
  int st = killed_child(cfg, GetParam(), [](const ConfigDir &c, const char *point) {
    px_session s = open_batch(c);
    if (!s) _exit(3);
    kill_point = point;
    tola_test::on_fault(kill_second);
    px_upload(s, PX_UPLOAD_OFFLINE);
  });
  ASSERT_EQ(st, 128 + SIGKILL);

  px_session s = open_batch(cfg);
  ASSERT_NE(s, nullptr);
  std::vector<std::string> seen;
  asked = &seen;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  asked = nullptr;
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(queue_invoices(s->ready).empty());
  EXPECT_EQ(queue_invoices(s->done), (std::vector<std::string>{"BA1XXXXX", "BA2XXXXX", "BA3XXXXX"}));
  for (const char *inv : {"BA1", "BA2", "BA3"}) {
    auto x = queue_get(s->done, inv);
    ASSERT_TRUE(x) << inv;
    EXPECT_STREQ(x->result.text, "Ok");
    EXPECT_NE(x->time.done, 0);
  }
  px_done(s);
}

INSTANTIATE_TEST_SUITE_P(Points, BatchFilingCrash,
                         testing::Values("journal:written", "put:index-written", "put:linked", "put:key-written",
                                         "put:done", "settle:stored", "delete:item-removed", "delete:key-removed"),
                         [](const testing::TestParamInfo<const char *> &i) { return tola_test::point_name(i.param); });

// The sequence record is replaced in one put: a crash at any step of it
// leaves the old number or the new one, never none.
class SequenceCrash : public testing::TestWithParam<const char *> {};

TEST_P(SequenceCrash, RecordSurvives) {
  ConfigDir cfg;
  cfg.write();
  {
    auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
    ASSERT_NE(s, nullptr);
    queue_put_raw(s->globals, PX_BATHAN_SEQ_KEY, std::string("6\0", 2));
    px_done(s);
  }
  int st = killed_child(cfg, GetParam(), [](const ConfigDir &c, const char *point) {
    auto s = static_cast<px_session>(px_init(c.name().c_str()));
    if (!s) _exit(3);
    kill_point = point;
    tola_test::on_fault(kill_at);
    long stored = 0;
    px_bathan_seq_update(s, [](long cur, int, void *) { return cur + 1; }, nullptr, nullptr, &stored);
  });
  ASSERT_EQ(st, 128 + SIGKILL) << GetParam();
  auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
  ASSERT_NE(s, nullptr);
  auto raw = queue_get_raw(s->globals, PX_BATHAN_SEQ_KEY);
  ASSERT_TRUE(raw) << GetParam();
  EXPECT_TRUE(*raw == std::string("6\0", 2) || *raw == std::string("7\0", 2)) << GetParam() << ": " << *raw;
  px_done(s);
}

INSTANTIATE_TEST_SUITE_P(Points, SequenceCrash,
                         testing::Values("put:index-written", "put:temp-written", "put:linked", "put:temp-removed",
                                         "put:dir-synced", "put:key-written", "put:old-removed"),
                         [](const testing::TestParamInfo<const char *> &i) { return tola_test::point_name(i.param); });

// Numbered items: killed while an item's number is being stored with it,
// or once the host has its request, the rerun sends each item under one
// number only, and a request the host already got goes again with it.
const px_bathan_style kNumbered = {.batchnumber = nullptr, .limit = 0, .open_first = 0, .one_batch = 0, .last_single = 0, .item_modulus = 1000000};
const std::string *witness = nullptr;  // the host's notes: "<invoice> <number>" a line

int noting_do(px_session s, px_xaction x, px_result r) {
  if (FILE *f = fopen(witness->c_str(), "a")) {
    fprintf(f, "%s %d\n", x->data.retail.invoice, x->inum);
    fclose(f);
  }
  if (kill_point && strcmp(kill_point, "host:got") == 0) raise(SIGKILL);
  return px_fsm_dummy_do(s, x, r);
}

px_session open_numbered(const ConfigDir &cfg) {
  px_session s = open_demo(cfg, PX_PHASE_LIBRARY);
  if (s) {
    s->fsm.f[PX_FSM_CONNECTED] = noting_do;
    s->fsm.f[PX_FSM_ONLINEDONE] = noting_do;
    s->upload.batchhandler = px_bathan_oldstyle;
    s->upload.style = &kNumbered;
  }
  return s;
}

class NumberCrash : public testing::TestWithParam<const char *> {};

TEST_P(NumberCrash, EachItemGoesOutUnderOneNumber) {
  ConfigDir cfg("demo");
  cfg.write();
  const std::string notes = cfg.path() + "/host-notes";
  witness = &notes;
  {
    px_session s = open_numbered(cfg);
    ASSERT_NE(s, nullptr) << px_initerror;
    queue_put(s->ready, card_xaction("K1", "4111111111111111", 100));
    queue_put(s->ready, card_xaction("K2", "4111111111111111", 200));
    px_done(s);
  }
  struct Arg {
    const ConfigDir *cfg;
    const char *point;
  } arg{&cfg, GetParam()};
  int st = tola_test::run_child(
      [](void *p) {
        auto *a = static_cast<Arg *>(p);
        px_session s = open_numbered(*a->cfg);
        if (!s) _exit(3);
        kill_point = a->point;
        tola_test::on_fault(kill_at);
        px_upload(s, PX_UPLOAD_OFFLINE);
        _exit(4);
      },
      &arg);
  ASSERT_EQ(st, 128 + SIGKILL);

  px_session s = open_numbered(cfg);
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_TRUE(queue_invoices(s->ready).empty());
  EXPECT_EQ(queue_invoices(s->done), (std::vector<std::string>{"K1XXXXXX", "K2XXXXXX"}));
  px_done(s);
  witness = nullptr;

  std::vector<std::string> k1, k2;
  std::istringstream in(tola_test::read_file(notes));
  for (std::string inv, num; in >> inv >> num;) (inv == "K1XXXXXX" ? k1 : k2).push_back(num);
  ASSERT_FALSE(k1.empty());
  ASSERT_EQ(k2.size(), 1u);
  EXPECT_EQ(k1.size(), std::string(GetParam()) == "host:got" ? 2u : 1u);
  for (const std::string &n : k1) EXPECT_EQ(n, k1.front());
  EXPECT_NE(k2.front(), k1.front());
}

INSTANTIATE_TEST_SUITE_P(Points, NumberCrash, testing::Values("change:temp-written", "change:renamed", "host:got"),
                         [](const testing::TestParamInfo<const char *> &i) {
                           std::string n = i.param;
                           for (char &ch : n)
                             if (ch == ':' || ch == '-') ch = '_';
                           return n;
                         });

}  // namespace

// Killed at each stage after the host's answer, over the Hayes modem
// simulator on a pseudo-terminal: once the answer is written down (before
// anything more is done on the line), at the ACK, at the hang-up and while
// it is filed.  The engine runs in a child of this process (so that it can
// die at the very step); then the real pxupload or pxuploader goes on.
// Each transaction ends in the state its answer gives, and the host was
// asked once: one request per authorization, one close per batch, each
// record of it once.  A batch that another answer decides (a VITAL
// refusal, South Platform's open accepted on its totals) is filed as that
// answer decided, none of its records sent again.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_program.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_env.h"
#include "tola_modem_processors.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace tola_test::modem;
using tola_test::ConfigDir;

// The stages after an answer: its stop point (null: the filing's own, the
// store into the target queue).
struct Stage {
  const char *name;
  const char *point;
};
const Stage kStages[] = {{"answer", "answer:written"}, {"ack", "line:acked"}, {"hangup", "line:hangup"},
                         {"filing", nullptr}};

struct Case {
  const char *proc;
  std::function<std::unique_ptr<Processor>()> make;
  bool online;
  Stage stage;
};
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.proc << (c.online ? " online " : " settle ") << c.stage.name;
}

// Armed by the first answer written down, the child dies at the first
// stop point of its stage from there on.
const char *g_point = nullptr;
bool g_armed = false;
void kill_after_answer(const char *point) {
  if (strcmp(point, "answer:written") == 0) g_armed = true;
  if (g_armed && strcmp(point, g_point) == 0) raise(SIGKILL);
}

struct ChildArg {
  const ConfigDir *cfg;
  const Case *c;
};

void engine_child(void *p) {
  auto *a = static_cast<ChildArg *>(p);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  px_session s = px_sinit(a->cfg->name().c_str());
  if (!s) _exit(3);
  s->prophase = a->c->online ? PX_PHASE_DAEMON : PX_PHASE_UPLOAD;
  g_point = a->c->stage.point ? a->c->stage.point : a->c->online ? "online:stored" : "settle:stored";
  tola_test::on_fault(kill_after_answer);
  px_upload(s, a->c->online ? PX_UPLOAD_ONLINE : PX_UPLOAD_OFFLINE);
  // The programs hang up after the pass.
  if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
  _exit(10);  // the stage never came
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Royal Bank stores the transaction number an answer used with the
  // very next forced write after it.  A kill between the two (a detail's
  // "answer" stage) leaves the number behind; the next pass moves it past
  // the kept details' numbers, or its host would take the next detail for
  // the first one again.
  const struct {
    const char *name;
    std::function<std::unique_ptr<Processor>()> make;
    bool online, settle;
  } procs[] = {{"mapp", maker<Mapp>(), true, true},
               {"etc", maker<Etc>(), true, true},
               {"vital", maker<Vital>(), false, true},
               {"rbank", maker<RoyalBank>(), true, true},
               {"utf", maker<Utf>(), false, true}};
  for (const auto &p : procs)
    for (const Stage &st : kStages) {
      if (p.settle) out.push_back({p.name, p.make, false, st});
      if (p.online) out.push_back({p.name, p.make, true, st});
    }
  return out;
}

class Crash : public ModemProcessorTest {
 protected:
  // The journals hold nothing once every answer is filed.
  void expect_journals_empty() const {
    for (const char *q : {"ready", "unauth"})
      EXPECT_EQ(tola_test::read_file(cfg->datadir() + "/" + q + ".move").find_first_not_of('\0'), std::string::npos)
          << q;
  }

  // The daemon until unauth is empty.
  void authorize() {
    tola_test::Background daemon({"pxuploader", cfg->name()});
    constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
    EXPECT_TRUE(tola_test::eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }
};

class AnswerCrash : public Crash, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (!start(GetParam().make())) GTEST_SKIP() << "needs root for /dev links";
  }
};

TEST_P(AnswerCrash, AskedOnceFiledByItsAnswer) {
  const Case &c = GetParam();
  if (c.online)
    proc->auths(*cfg);
  else
    proc->sales(*cfg);
  ChildArg arg{cfg.get(), &c};
  ASSERT_EQ(tola_test::run_child(engine_child, &arg), 128 + SIGKILL);
  modem->port_let_go();
  if (c.online) {
    // Nothing left to authorize: no daemon (a SIGTERM could reach it
    // before it takes signals).
    if (!in("unauth").empty()) authorize();
    modem->stop();
    EXPECT_EQ(in("auth"), Invoices{key("A1")});
    EXPECT_EQ(in("denied"), Invoices{key("A2")});
    EXPECT_TRUE(in("review").empty());
    proc->expect_answered_once();
  } else {
    auto r = tola_test::run_program({"pxupload", cfg->name()});
    EXPECT_EQ(r.status, 0) << r.err;
    modem->stop();
    EXPECT_TRUE(in("ready").empty());
    EXPECT_TRUE(in("bad").empty());
    EXPECT_EQ(in("done"), (Invoices{key("S1"), key("S2")}));
    proc->expect_settled_once();
  }
  // The killed call ended as the modem saw the port let go; every later
  // one ran whole.
  EXPECT_EQ(modem->failures(), "");
  expect_journals_empty();
}

// The same stages with pxcancel waiting for the program's lock: the engine
// holds "unauth.lock" or "ready.lock" as pxuploader and pxupload do, stops
// at the stage, pxcancel of the transaction answered waits for the lock
// (where it was not filed before), and the engine is killed.  Its reservation is no live engine's then:
// pxcancel files the answer and answers for the state it gave, never "an
// answer ... waits to be filed".
int g_tell = -1;
void tell_and_wait(const char *point) {
  if (strcmp(point, "answer:written") == 0) g_armed = true;
  if (!g_armed || strcmp(point, g_point) != 0) return;
  tola_test::hold_clock();
  if (write(g_tell, "s", 1) != 1) _exit(8);
  for (;;) pause();
}

TEST_P(AnswerCrash, ACancelWaitingAnswersForTheStateItsAnswerGave) {
  const Case &c = GetParam();
  // A Royal Bank batch's first answers are its details, each stored back
  // in ready for the close: the stages before the close find the
  // transaction there, held by its host, and the cancel refuses it too.
  const bool held = !c.online && strcmp(c.proc, "rbank") == 0 &&
                    (strcmp(c.stage.name, "answer") == 0 || strcmp(c.stage.name, "ack") == 0);
  if (c.online)
    proc->auths(*cfg);
  else
    proc->sales(*cfg);
  int tell[2];
  ASSERT_EQ(pipe(tell), 0);
  const pid_t engine = fork();
  if (engine == 0) {
    alarm(120);
    close(tell[0]);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != tell[1]) close(fd);
    g_tell = tell[1];
    px_session s = px_sinit(cfg->name().c_str());
    if (!s) _exit(3);
    wbz::Fd lock = px_program_lock(s, c.online ? "unauth.lock" : "ready.lock", "engine", false);
    if (!lock.ok()) _exit(4);
    s->prophase = c.online ? PX_PHASE_DAEMON : PX_PHASE_UPLOAD;
    g_point = c.stage.point ? c.stage.point : c.online ? "online:stored" : "settle:stored";
    tola_test::on_fault(tell_and_wait);
    px_upload(s, c.online ? PX_UPLOAD_ONLINE : PX_UPLOAD_OFFLINE);
    // The programs hang up after the pass.
    if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
    _exit(10);  // the stage never came
  }
  close(tell[1]);
  char got = 0;
  const bool stopped = read(tell[0], &got, 1) == 1;
  close(tell[0]);
  if (!stopped) {
    EXPECT_EQ(tola_test::wait_child(engine, std::chrono::seconds(30)), 0) << "the stage never came";
    return;
  }
  const char *inv = c.online ? "A1" : "S1";
  tola_test::Background cancel({"pxcancel", "-C", cfg->name(), inv});
  // It waits for the lock, or has answered already: the transaction was
  // filed before the stage.
  EXPECT_TRUE(tola_test::eventually([&] { return tola_test::lock_waiter(cancel.pid()) || !cancel.running(); }));
  kill(engine, SIGKILL);
  ASSERT_EQ(tola_test::wait_child(engine, std::chrono::seconds(30)), 128 + SIGKILL);
  modem->port_let_go();
  EXPECT_EQ(cancel.wait(), 252) << cancel.out() << cancel.err();
  EXPECT_EQ(cancel.out().find("waits to be filed"), std::string::npos) << cancel.out();
  EXPECT_NE(cancel.out().find("illegal operation on that invoice"), std::string::npos) << cancel.out();
  if (c.online) {
    EXPECT_EQ(in("auth"), Invoices{key("A1")});
    if (!in("unauth").empty()) authorize();
    modem->stop();
    EXPECT_EQ(in("denied"), Invoices{key("A2")});
    proc->expect_answered_once();
  } else {
    const Invoices filed = in(held ? "ready" : "done");
    EXPECT_NE(std::find(filed.begin(), filed.end(), key("S1")), filed.end());
    if (held) {
      EXPECT_TRUE(programs.contains("Error canceling transaction S1: its host holds it")) << programs.dump();
    }
    auto r = tola_test::run_program({"pxupload", cfg->name()});
    EXPECT_EQ(r.status, 0) << r.err;
    modem->stop();
    EXPECT_EQ(in("done"), (Invoices{key("S1"), key("S2")}));
    proc->expect_settled_once();
  }
  EXPECT_EQ(modem->failures(), "");
  expect_journals_empty();
}

INSTANTIATE_TEST_SUITE_P(Stages, AnswerCrash, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) {
                           return std::string(i.param.proc) + (i.param.online ? "_online_" : "_settle_") +
                                  i.param.stage.name;
                         });

// ---- a batch decided by the answer to any of its records ---------------

// The amounts of the items a host received, in order, over every call.
class Received {
 public:
  virtual ~Received() = default;
  virtual std::vector<long long> received() const = 0;
  // The number of the last batch the host received, -1 where it sends none.
  virtual int last_batch() const { return -1; }
};

// VITAL refusing the trailer, naming the parameter record (every detail
// the host received goes to bad), or refusing the second detail, naming it
// (that one alone goes to bad; the first waits for the next batch).
class VitalRefusing : public Vital, public Received {
 public:
  explicit VitalRefusing(bool the_detail) : the_detail_(the_detail) {}
  sim::Script host() override {
    log_ = std::make_shared<sim::vital::Log>();
    sim::vital::Host h;
    h.record = [the_detail = the_detail_](const sim::vital::Record &r, int call) {
      sim::vital::RecordAnswer a;
      if (call == 0 && (the_detail ? r.kind == 'D' && r.seq == "0004" : r.kind == 'T')) {
        a.reply = true;
        a.code = "RB";
        a.text = the_detail ? "2" "0004" "D" "05" "EXPIRED CARD" : "1" "0002" "P" "03" "BAD PARAMETER";
      }
      return a;
    };
    return sim::vital::host(sim::vital::Merchant{}, h, log_);
  }
  std::vector<long long> received() const override {
    std::vector<long long> out;
    for (const auto &e : log_->entries())
      if (e.kind == 'D') out.push_back(std::stoll(e.record.amount));
    return out;
  }
  int last_batch() const override {
    int n = -1;
    for (const auto &e : log_->entries())
      if (e.kind == 'H') n = std::stoi(e.record.batch);
    return n;
  }

 private:
  bool the_detail_;
  std::shared_ptr<sim::vital::Log> log_;
};

// South Platform accepting the batch on the totals of its open: no item
// goes on the line.
class SouthPlatformOnTotals : public SouthPlatform, public Received {
 public:
  sim::Script host() override {
    log_ = std::make_shared<sim::southp::Log>();
    sim::southp::Host h;
    h.answer = [](const sim::southp::Message &m, int) {
      sim::southp::Answer a{sim::Fault::none, sim::southp::default_reply(m)};
      if (m.kind == sim::southp::Message::open) a.reply.code = "0ZC";
      return a;
    };
    return sim::southp::host(sim::southp::Merchant{"123456", "7890"}, h, log_);
  }
  std::vector<long long> received() const override {
    std::vector<long long> out;
    for (const auto &e : log_->entries())
      for (const auto &item : e.msg.items) out.push_back(std::stoll(sim::southp::value(item, "14")));
    return out;
  }

 private:
  std::shared_ptr<sim::southp::Log> log_;
};

struct Decided {
  const char *name;
  std::function<std::unique_ptr<Processor>()> make;
  Stage stage;
  Invoices done, bad;
  int calls;                       // the calls the host had in all
  std::vector<long long> received;  // the items it received, in order
  int bnum;                         // the number of the batch that settled those done
};
void PrintTo(const Decided &c, std::ostream *os) { *os << c.name << " " << c.stage.name; }

class DecidedCrash : public Crash, public testing::WithParamInterface<Decided> {
 protected:
  void SetUp() override {
    if (!start(GetParam().make())) GTEST_SKIP() << "needs root for /dev links";
  }
};

// Killed once the answer that decides the batch is written down, at the
// hang-up or while the batch is filed: pxupload files what that answer
// decided, every record of it once, and sends none of them again.
TEST_P(DecidedCrash, FiledAsItsAnswerDecidedNoneSentAgain) {
  const Decided &c = GetParam();
  proc->sales(*cfg);
  const Case run{c.name, c.make, false, c.stage};
  ChildArg arg{cfg.get(), &run};
  ASSERT_EQ(tola_test::run_child(engine_child, &arg), 128 + SIGKILL);
  modem->port_let_go();
  auto r = tola_test::run_program({"pxupload", cfg->name()});
  EXPECT_EQ(r.status, 0) << r.err;
  modem->stop();
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), c.done);
  EXPECT_EQ(in("bad"), c.bad);
  EXPECT_EQ(modem->calls(), c.calls);
  const auto &host = dynamic_cast<const Received &>(*proc);
  EXPECT_EQ(host.received(), c.received);
  // A number a killed run took is not used again: where the host saw
  // the batch numbers, the settled one is its last.
  const int bnum = host.last_batch() < 0 ? c.bnum : host.last_batch();
  EXPECT_GE(bnum, c.bnum);
  tola_test::with_session(cfg->name(), [&c, bnum](px_session s) {
    for (const std::string &inv : c.bad) {
      auto x = tola_test::queue_get(s->bad, inv.c_str());
      ASSERT_TRUE(x) << inv;
      EXPECT_EQ(x->result.rcode, 1) << inv;
      EXPECT_EQ(std::string(x->result.text).substr(0, 6), "ERROR ") << inv;
      EXPECT_NE(x->time.done, 0) << inv;
    }
    for (const std::string &inv : c.done) {
      auto x = tola_test::queue_get(s->done, inv.c_str());
      ASSERT_TRUE(x) << inv;
      EXPECT_EQ(x->result.rcode, 0) << inv;
      EXPECT_EQ(x->bnum, bnum) << inv;  // given as it was settled
      EXPECT_NE(x->time.done, 0) << inv;
    }
  });
  EXPECT_EQ(modem->failures(), "");
  expect_journals_empty();
}

std::vector<Decided> decided_cases() {
  std::vector<Decided> out;
  const Stage stages[] = {{"answer", "answer:written"}, {"hangup", "line:hangup"}, {"filing", "settle:stored"}};
  for (const Stage &st : stages) {
    out.push_back(
        {"vital_trailer_refused", maker<VitalRefusing>(false), st, {}, {key("S1"), key("S2")}, 1, {1100, 2200}, 0});
    out.push_back(
        {"vital_detail_refused", maker<VitalRefusing>(true), st, {key("S1")}, {key("S2")}, 2, {1100, 2200, 1100}, 2});
    out.push_back({"southp_open_accepted", maker<SouthPlatformOnTotals>(), st, {key("S1"), key("S2")}, {}, 1, {}, 1});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Stages, DecidedCrash, testing::ValuesIn(decided_cases()),
                         [](const testing::TestParamInfo<Decided> &i) {
                           return std::string(i.param.name) + "_" + i.param.stage.name;
                         });

// A Royal Bank reply without its 'X' field is written down before the
// completion goes out: killed there, the authorization stands declined as
// an uncompleted reply leaves it, and is never asked for again.
TEST_F(Crash, KilledBeforeTheCompletionTheAuthorizationStandsDeclined) {
  if (!start(std::make_unique<RoyalBankIncomplete>())) GTEST_SKIP() << "needs root for /dev links";
  proc->auths(*cfg);
  const Case c{"rbank_incomplete", maker<RoyalBankIncomplete>(), true, kStages[0]};
  ChildArg arg{cfg.get(), &c};
  ASSERT_EQ(tola_test::run_child(engine_child, &arg), 128 + SIGKILL);
  modem->port_let_go();
  authorize();
  modem->stop();
  EXPECT_TRUE(in("auth").empty());
  EXPECT_EQ(in("denied"), (Invoices{key("A1"), key("A2")}));
  tola_test::with_session(cfg->name(), [](px_session s) {
    auto a = tola_test::queue_get(s->denied, "A1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result.rcode, 1);
    EXPECT_STREQ(a->result.text, "bad data from host * retry =");
  });
  proc->expect_answered_once();
  EXPECT_EQ(modem->failures(), "");
  expect_journals_empty();
}

}  // namespace

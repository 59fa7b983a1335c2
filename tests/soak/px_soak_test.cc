// The soak: merchants filing, moving, querying and cancelling at random
// (pxbatch, pxcancel, pxstatus), the authorization daemon pxuploader and
// repeated settlement runs of pxupload, all on one dialdemo configuration
// over loopback TCP, against a host that plays a fault on some requests
// (NAK, bad LRC, EOT, silence, a dropped line), with kill -9 of any of the
// processes at random, and a data directory that fills up and frees again
// at random (tola_diskshim.c).  Then, without faults, the daemon and one
// settlement run finish what is left, and:
//  - every transaction a merchant saw filed stands in exactly one queue
//    (one whose filing run was killed may also have a leftover copy);
//  - no request whose approval the engine acknowledged reached the host
//    again, unless the program that sent it was killed in between (the
//    host's own log is the witness);
//  - every queue's count matches its item files;
//  - no program logged card data.
//
// The batch soak: merchants file sales (pxbatch) while settlement runs of
// pxupload follow one another on one VITAL configuration over loopback
// TCP, each killed with kill -9: often a random 1 us to 50 ms after one of
// the host's answers (its reply to the trailer, or its acknowledgement of a
// detail), so that kills land between the host's answer and the engine's
// filing of it; else at a random time.  The host refuses a batch or a
// detail now and then.  Then one run without kills or refusals finishes
// what is left, and:
//  - every sale filed stands in exactly one queue: done, or bad when the
//    host refused it;
//  - no detail reached the host again after the engine acknowledged the
//    reply that accepted its batch, and a batch whose accepting reply went
//    unacknowledged was cut by a kill (only then is a sale settled again:
//    the engine died before it held the answer);
//  - every sale in done was in a batch the host accepted;
//  - queue counts match item files, and no program logged card data.
//
// TOLA_SOAK_SECONDS sets how long the random part of each runs (default
// 20); the figures are printed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "px_queue.h"
#include "px_queue_journal.h"
#include "px_session.h"
#include "sim.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace dd = sim::dialdemo;
namespace sv = sim::vital;
using Clock = std::chrono::steady_clock;
using tola_test::Background;

const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";
const char *const kQueues[] = {"new", "unauth", "auth", "denied", "review", "ready", "done", "bad"};

int soak_seconds() {
  const char *s = getenv("TOLA_SOAK_SECONDS");
  const int n = s ? atoi(s) : 0;
  return n > 0 ? n : 20;
}

// The dialdemo host: approves all but kDecline, plays a fault on about a
// quarter of the requests while `faults` holds, and notes when each request
// came.
class Host {
 public:
  explicit Host(unsigned seed) : rng_(seed), log_(std::make_shared<dd::Log>()) {}

  sim::Script script() {
    return dd::host([this](const dd::Request &q, int) { return decide(q); }, log_);
  }
  std::vector<dd::Log::Entry> entries() const { return log_->entries(); }
  // When entry `i` of the log arrived (a resent frame: when its first did).
  Clock::time_point arrival(size_t i) const {
    std::lock_guard<std::mutex> g(mu_);
    Clock::time_point t{};
    for (const auto &[index, when] : arrivals_)
      if (index <= i) t = when;
    return t;
  }
  std::atomic<bool> faults{true};
  std::atomic<int> injected{0};

 private:
  dd::Answer decide(const dd::Request &q) {
    std::lock_guard<std::mutex> g(mu_);
    arrivals_.emplace_back(log_->entries().size() - 1, Clock::now());
    dd::Answer a;
    if (q.card == kDecline) a = {sim::Fault::none, "5", "DECLINED", ""};
    if (!faults) return a;
    const int r = static_cast<int>(rng_() % 100);
    a.fault = r < 6    ? sim::Fault::nak
              : r < 12 ? sim::Fault::bad_lrc
              : r < 17 ? sim::Fault::eot
              : r < 18 ? sim::Fault::silent
              : r < 23 ? sim::Fault::drop
                       : sim::Fault::none;
    if (a.fault != sim::Fault::none) ++injected;
    return a;
  }

  mutable std::mutex mu_;
  std::mt19937 rng_;
  std::shared_ptr<dd::Log> log_;
  std::vector<std::pair<size_t, Clock::time_point>> arrivals_;
};

enum class Kind { daemon, upload, batch, cancel, query };

struct Proc {
  Kind kind;
  std::unique_ptr<Background> bg;
  Clock::time_point started;
  std::vector<std::string> invoices;  // what a batch files, what a cancel removes
  bool killed = false;
};

// The VITAL host of the batch soak, and the kills it times.  It accepts
// batches, and while `refusals` holds refuses one batch in ten (its trailer)
// and one detail in forty; it has the settlement run under way killed as
// the run's plan says: a random 1 us to 50 ms after the host's reply to
// the trailer or its refusal of a detail, or after its acknowledgement of a
// detail (one in three), or at a random time.  The kill comes from a
// thread of its own, so that the host never waits for it; the run is only
// reaped under the same lock, so that its process id cannot be handed out
// again before the kill.
class BatchHost {
 public:
  enum class Plan { none, after_reply, after_ack, at_random };

  explicit BatchHost(unsigned seed) : rng_(seed), log_(std::make_shared<sv::Log>()) {
    host_.record = [this](const sv::Record &r, int call) { return on_record(r, call); };
    host_.accepting = [this](int) {
      std::lock_guard<std::mutex> g(mu_);
      if (plan_ == Plan::after_reply) schedule(Why::reply);
    };
    killer_ = std::thread([this] { kill_when_due(); });
  }
  ~BatchHost() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    killer_.join();
  }
  BatchHost(const BatchHost &) = delete;
  BatchHost &operator=(const BatchHost &) = delete;

  sim::Script script() const { return sv::host(sv::Merchant{}, host_, log_); }
  const sv::Log &log() const { return *log_; }

  // Starts the next run (`start` gives it) with its plan: under the lock,
  // so that the host knows it before it can call.
  void begin(const std::function<Proc &()> &start, Plan plan) {
    std::lock_guard<std::mutex> g(mu_);
    run_ = &start();
    plan_ = plan;
    due_.reset();
    fired_ = false;
    if (plan == Plan::at_random) {
      due_ = Clock::now() + std::chrono::milliseconds(rng_() % 300);
      why_ = Why::time;
    }
    cv_.notify_one();
  }
  // No more kills (one already on its way still comes).
  void stop_killing() {
    std::lock_guard<std::mutex> g(mu_);
    plan_ = Plan::none;
    due_.reset();
  }
  // Kills the run under way at once.
  void kill_now() {
    std::lock_guard<std::mutex> g(mu_);
    due_ = Clock::now();
    why_ = Why::time;
    cv_.notify_one();
  }
  // Whether `run` still runs (reaped when it ended).
  bool running(Proc &run) {
    std::lock_guard<std::mutex> g(mu_);
    return run.bg->running();
  }

  std::atomic<bool> refusals{true};

  // Read once the host is stopped.
  struct Figures {
    int kills = 0, after_reply = 0, after_ack = 0, batches_refused = 0, details_refused = 0;
  };
  Figures figures() const {
    std::lock_guard<std::mutex> g(mu_);
    return figures_;
  }
  // The details the host refused: their amounts (in cents) and calls.
  std::vector<std::pair<long long, int>> refused() const {
    std::lock_guard<std::mutex> g(mu_);
    return refused_;
  }
  // The run that call `call` carried a batch of (null: none known).
  Proc *run_of(int call) const {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = runs_.find(call);
    return it == runs_.end() ? nullptr : it->second;
  }

 private:
  enum class Why { time, reply, ack };

  sv::RecordAnswer on_record(const sv::Record &r, int call) {
    std::lock_guard<std::mutex> g(mu_);
    sv::RecordAnswer a;
    if (r.kind == 'H') {
      runs_[call] = run_;
      sent_.clear();
    } else if (r.kind == 'D') {
      const long long cents = std::stoll(r.amount);
      sent_.push_back(cents);
      if (refusals && rng_() % 40 == 0) {
        a.reply = true;
        a.code = "RB";
        a.text = "2" + r.seq + "D" "05" "EXPIRED CARD";
        refused_.emplace_back(cents, call);
        ++figures_.details_refused;
        if (plan_ == Plan::after_reply) schedule(Why::reply);
      } else if (plan_ == Plan::after_ack && rng_() % 3 == 0) {
        schedule(Why::ack);
      }
    } else if (r.kind == 'T' && refusals && rng_() % 10 == 0) {
      a.code = "RB";
      a.text = "3" + r.count.substr(r.count.size() - 4) + "T" "02" "OUT OF BALANCE";
      for (long long cents : sent_) refused_.emplace_back(cents, call);
      ++figures_.batches_refused;
      if (plan_ == Plan::after_reply) schedule(Why::reply);
    }
    return a;
  }

  // The run under way dies a random 1 us to 50 ms from now, spread evenly
  // over the orders of magnitude (mu_ held).
  void schedule(Why why) {
    if (!run_ || due_ || fired_) return;
    const double exponent = std::uniform_real_distribution<double>(0, 1)(rng_);
    due_ = Clock::now() + std::chrono::microseconds(static_cast<long>(std::pow(50000.0, exponent)));
    why_ = why;
    cv_.notify_one();
  }

  void kill_when_due() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
      if (!due_) {
        cv_.wait(g);
      } else if (Clock::now() < *due_) {
        cv_.wait_until(g, *due_);
      } else {
        due_.reset();
        fired_ = true;
        if (run_ && run_->bg->running()) {
          run_->bg->signal(SIGKILL);
          run_->killed = true;
          ++figures_.kills;
          figures_.after_reply += why_ == Why::reply;
          figures_.after_ack += why_ == Why::ack;
        }
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::mt19937 rng_;
  std::shared_ptr<sv::Log> log_;
  sv::Host host_;
  Proc *run_ = nullptr;
  Plan plan_ = Plan::none;
  std::optional<Clock::time_point> due_;
  Why why_ = Why::time;
  bool fired_ = false, stop_ = false;
  std::vector<long long> sent_;  // the details of the batch under way
  std::vector<std::pair<long long, int>> refused_;
  std::map<int, Proc *> runs_;
  Figures figures_;
  std::thread killer_;
};

// Item files of a queue directory: names of digits only.
int item_files(const std::string &dir) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
    }
    closedir(d);
  }
  return n;
}

class Soak : public testing::Test {
 protected:
  Soak() : cfg("dialdemo"), seed(static_cast<unsigned>(time(nullptr))), rng(seed) {}

  int below(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  std::string next_invoice() {
    char buf[16];
    snprintf(buf, sizeof buf, "K%07d", ++filed);
    return buf;
  }
  // A unique amount per invoice: the host's log tells them apart by it.
  static std::string amount_of(const std::string &invoice) {
    const int cents = 100 + atoi(invoice.c_str() + 1);
    return std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") + std::to_string(cents % 100);
  }
  // The invoice of an amount in cents.
  static std::string invoice_of(long long cents) {
    char buf[24];
    snprintf(buf, sizeof buf, "K%07lld", cents - 100);
    return buf;
  }

  Proc &start(Kind kind, std::vector<std::string> argv, const std::string &input = "",
              std::vector<std::string> invoices = {}) {
    auto bg = std::make_unique<Background>(argv);
    if (!input.empty()) bg->send(input);
    bg->close_input();
    procs.push_back({kind, std::move(bg), Clock::now(), std::move(invoices), false});
    ++operations;
    return procs.back();
  }

  bool running(Kind kind) {
    for (Proc &p : procs)
      if (p.kind == kind && p.bg->running()) return true;
    return false;
  }

  // A merchant filing one to four transactions: any of the commands, some
  // declined, and now and then a status line; or sales alone, each with
  // the approval code the merchant got by voice.
  void start_batch(bool sales_only = false) {
    std::string input;
    std::vector<std::string> invoices;
    for (int n = 1 + below(4); n > 0; --n) {
      const std::string inv = next_invoice();
      static const char *const kCommands[] = {"auth", "both", "sale", "return"};
      const char *command = sales_only ? "sale" : kCommands[below(4)];
      const char *card = !sales_only && below(8) == 0 ? kDecline : kApprove;
      input += std::string(command) + "," + inv + "," + amount_of(inv) + "," + card + ",1229" +
               (sales_only ? ",654321" : "") + "\n";
      invoices.push_back(inv);
    }
    if (!sales_only && below(3) == 0) input += "status," + some_invoice() + "\n";
    std::vector<std::string> argv = {"pxbatch", "-c", cfg.name()};
    if (sales_only) argv.insert(argv.end(), {"-I", "amount,cardnum,expdate,acode"});
    start(Kind::batch, argv, input, invoices);
  }

  std::string some_invoice() {
    char buf[16];
    snprintf(buf, sizeof buf, "K%07d", 1 + below(filed));
    return buf;
  }

  void kill_one() {
    std::vector<Proc *> live;
    for (Proc &p : procs)
      if (p.bg->running()) live.push_back(&p);
    if (live.empty()) return;
    kill(*live[static_cast<size_t>(below(static_cast<int>(live.size())))]);
  }

  void kill(Proc &p) {
    p.bg->signal(SIGKILL);
    p.killed = true;
    ++kills;
    if (p.kind == Kind::daemon || p.kind == Kind::upload) sender_kills.push_back(Clock::now());
    p.bg->wait_for(std::chrono::seconds(10));
  }

  // Ends what is still running: merchants and settlement runs are killed,
  // the daemon is asked to stop.
  void end_all() {
    for (Proc &p : procs) {
      if (!p.bg->running()) continue;
      if (p.kind == Kind::daemon) {
        p.bg->signal(SIGTERM);
        if (p.bg->wait_for(std::chrono::seconds(30)) < 0) kill(p);
      } else {
        kill(p);
      }
    }
  }

  // One settlement run to its end: it must settle all that is ready.
  void settle() {
    Background settle({"pxupload", cfg.name()});
    settle.close_input();
    const int status = settle.wait_for(std::chrono::seconds(120));
    EXPECT_EQ(status, 0) << (status < 0 ? "pxupload did not end\n" : "") << settle.out() << settle.err();
    EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "ready"), std::vector<std::string>{});
  }

  bool sender_killed_between(Clock::time_point a, Clock::time_point b) const {
    for (Clock::time_point k : sender_kills)
      if (k >= a && k <= b) return true;
    return false;
  }

  // The programs' log lines and the merchants' output lines naming `inv`.
  std::string said_of(const std::string &inv) {
    std::string out;
    for (const std::string &l : programs.lines())
      if (l.find(inv) != std::string::npos) out += l + "\n";
    for (Proc &p : procs) {
      std::istringstream lines(p.bg->out() + p.bg->err());
      for (std::string l; std::getline(lines, l);)
        if (l.find(inv) != std::string::npos) out += "  [" + std::to_string(p.bg->pid()) + "] " + l + "\n";
    }
    return out;
  }

  // The invoices the merchants saw filed ("<invoice>, <state>", a state
  // other than none: a full disk refused those), and of them the ones
  // whose merchant was killed.
  void merchants_filed(std::set<std::string> &acknowledged, std::set<std::string> &cut) {
    for (Proc &p : procs) {
      if (p.kind != Kind::batch) continue;
      const std::string out = p.bg->out();
      for (const std::string &inv : p.invoices) {
        const size_t at = out.find(inv + ",");
        if (at != std::string::npos && out.compare(at, inv.size() + 6, inv + ", none") != 0) acknowledged.insert(inv);
        if (p.killed) cut.insert(inv);
      }
    }
  }

  // The queues each invoice stands in.
  std::map<std::string, std::vector<std::string>> where() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const char *q : kQueues)
      for (const std::string &inv : tola_test::queue_invoices(cfg.name(), q)) out[inv].push_back(q);
    return out;
  }

  // Every queue's count matches its item files, and no program logged card
  // data.
  void expect_queues_and_log_sound() {
    tola_test::with_session(cfg.name(), [&](px_session_rec *s) {
      const std::pair<const char *, px_queue> queues[] = {
          {"new", s->new_},      {"unauth", s->unauth}, {"auth", s->auth}, {"denied", s->denied},
          {"review", s->review}, {"ready", s->ready},   {"done", s->done}, {"bad", s->bad}};
      for (const auto &[name, q] : queues) EXPECT_EQ(px_queue_count(q), item_files(cfg.queue(name))) << name;
    });
    EXPECT_EQ(tola_test::card_data_in(programs.lines()), std::vector<std::string>{}) << programs.dump();
  }

  tola_test::ConfigDir cfg;
  unsigned seed;
  std::mt19937 rng;
  tola_test::ProgramLog programs;
  std::deque<Proc> procs;  // stays in place: the batch host points at its runs
  std::vector<Clock::time_point> sender_kills;
  int filed = 0, operations = 0, kills = 0;
};

TEST_F(Soak, NothingLostOrSentTwice) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Host host(seed + 1);
  const auto line = tola_test::make_transport(tola_test::Via::tcp, host.script());
  line->configure(cfg);
  cfg.write();
  tola_test::DiskFault disk{cfg.datadir()};
  bool disk_full = false;
  int fills = 0;

  const auto end = Clock::now() + std::chrono::seconds(soak_seconds());
  while (Clock::now() < end) {
    if (!running(Kind::daemon)) start(Kind::daemon, {"pxuploader", cfg.name()});
    switch (below(10)) {
      case 0: case 1: case 2: {
        int merchants = 0;
        for (Proc &p : procs) merchants += p.kind == Kind::batch && p.bg->running();
        if (merchants < 3) start_batch();
        break;
      }
      case 3:
        if (filed > 0) {
          const std::string inv = some_invoice();
          start(Kind::cancel, {"pxcancel", "-c", cfg.name(), inv}, "", {inv});
        }
        break;
      case 4:
        if (filed > 0) start(Kind::query, {"pxstatus", "-c", cfg.name(), some_invoice()});
        break;
      case 5: case 6:
        if (!running(Kind::upload)) start(Kind::upload, {"pxupload", cfg.name()});
        break;
      case 7:
        kill_one();
        break;
      case 8:
        // The disk fills, or has room again.
        disk_full = !disk_full;
        disk.set(disk_full ? "full" : "");
        fills += disk_full;
        break;
      default:
        break;
    }
    // Whatever has hung on a silent host for long is killed too.
    for (Proc &p : procs)
      if (p.kind != Kind::daemon && p.bg->running() && Clock::now() - p.started > std::chrono::seconds(8)) kill(p);
    usleep(static_cast<useconds_t>(50000 + below(100000)));
  }
  end_all();
  disk.set("");
  // A program killed in a call leaves the host script a line it did not
  // expect to lose: only what fails from here on counts.
  const std::string cut_calls = line->failures();

  // Without faults, the daemon answers what waits and one settlement run
  // carries what is ready.
  host.faults = false;
  {
    Background daemon({"pxuploader", cfg.name()});
    EXPECT_TRUE(tola_test::eventually(
        [&] { return tola_test::queue_invoices(cfg.name(), "unauth").empty(); }, std::chrono::seconds(60)))
        << "unauth still holds transactions";
    daemon.signal(SIGTERM);
    // Stopped cleanly, or ended by the signal itself when it came before
    // the daemon had set up its handling (nothing was left to answer).
    const int status = daemon.wait_for(std::chrono::seconds(30));
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status << " " << daemon.err();
  }
  settle();
  line->stop();
  EXPECT_EQ(line->failures().substr(cut_calls.size()), "");

  // Where each invoice stands.
  std::map<std::string, std::vector<std::string>> where = this->where();
  std::set<std::string> acknowledged, cut, cancelled;
  merchants_filed(acknowledged, cut);
  // A cancel removes its transaction; one that was killed may have.
  for (Proc &p : procs)
    if (p.kind == Kind::cancel && (p.killed || p.bg->out().find("' canceled.") != std::string::npos))
      cancelled.insert(p.invoices.at(0));
  int checked = 0, lost = 0, twice = 0;
  for (const std::string &inv : acknowledged) {
    if (cancelled.count(inv)) continue;
    ++checked;
    const size_t n = where.count(inv) ? where[inv].size() : 0;
    if (n == 0) {
      ++lost;
      ADD_FAILURE() << inv << " is in no queue; what the programs said of it:\n" << said_of(inv);
    } else if (n > 1 && !cut.count(inv)) {
      ++twice;
      ADD_FAILURE() << inv << " is in " << n << " queues";
    }
  }
  for (const auto &[inv, queues] : where)
    if (queues.size() > 2 || (queues.size() == 2 && !cut.count(inv))) ADD_FAILURE() << inv << " is in " << queues.size() << " queues";

  // The host's witness: a request whose approval the engine acknowledged
  // never comes again, unless its sender was killed in between.
  const auto entries = host.entries();
  std::map<std::string, size_t> approved_at;  // kind and amount -> entry
  int sent_twice = 0, resent_after_kill = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const dd::Request &q = entries[i].request;
    const std::string key = std::string(1, q.kind) + " " + q.amount;
    if (auto it = approved_at.find(key); it != approved_at.end()) {
      if (sender_killed_between(host.arrival(it->second), host.arrival(i))) {
        ++resent_after_kill;
      } else {
        ++sent_twice;
        ADD_FAILURE() << "sent again after its approval was acknowledged: " << key;
      }
    }
    if (entries[i].acked && q.card == kApprove) approved_at[key] = i;
  }

  expect_queues_and_log_sound();

  printf("soak: %d s, seed %u: %d operations, %d kills, %d faults injected, the disk full %d times, %zu requests "
         "at the host, %d transactions checked, lost %d, in two queues %d, sent twice %d (resent after a kill of "
         "their sender %d)\n",
         soak_seconds(), seed, operations, kills, host.injected.load(), fills, entries.size(), checked, lost, twice,
         sent_twice, resent_after_kill);
}

// Whether the ready queue's journal holds an answer: the settlement run
// that died wrote it down before.
bool answer_held(const std::string &config) {
  bool held = false;
  tola_test::with_session(config, [&held](px_session s) {
    std::vector<px_queue_journal_entry> entries;
    if (px_queue_journal_read(s->ready, entries) > 0)
      for (const px_queue_journal_entry &e : entries) held = held || px_queue_journal_answered(e);
  });
  return held;
}

TEST_F(Soak, BatchNothingSettledTwice) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  cfg.set("ClearingProtocol", "VITAL");
  BatchHost host(seed + 1);
  const auto line = tola_test::make_transport(tola_test::Via::tcp, host.script());
  line->configure(cfg);
  cfg.write();

  Proc *run = nullptr;
  int runs = 0;
  std::set<const Proc *> held;  // killed runs whose answer stood written down
  const auto end = Clock::now() + std::chrono::seconds(soak_seconds());
  auto next_merchant = Clock::now(), next_run = Clock::now();
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next_merchant) {
      int merchants = 0;
      for (Proc &p : procs) merchants += p.kind == Kind::batch && p.bg->running();
      if (merchants < 2) start_batch(true);
      next_merchant = now + std::chrono::milliseconds(100 + below(300));
    }
    if (run && host.running(*run)) {
      // One hung on the line for long is killed too.
      if (now - run->started > std::chrono::seconds(30)) host.kill_now();
    } else if (run) {
      // Before anything else takes the ready queue's lock.
      if (run->killed && answer_held(cfg.name())) held.insert(run);
      run = nullptr;
      next_run = now + std::chrono::milliseconds(below(200));
    } else if (now >= next_run) {
      ++runs;
      const int r = below(10);
      host.begin([&]() -> Proc & { return *(run = &start(Kind::upload, {"pxupload", cfg.name()})); },
                 r < 4   ? BatchHost::Plan::after_reply
                 : r < 7 ? BatchHost::Plan::after_ack
                 : r < 9 ? BatchHost::Plan::at_random
                         : BatchHost::Plan::none);
    }
    usleep(2000);
  }
  // The run under way ends on its own, the merchants too.
  host.stop_killing();
  for (Proc &p : procs) {
    if (p.kind == Kind::upload && !host.running(p)) continue;
    if (p.bg->wait_for(std::chrono::seconds(120)) < 0) {
      ADD_FAILURE() << "a program did not end: " << p.bg->out() << p.bg->err();
      kill(p);
    }
  }
  if (run && run->killed && answer_held(cfg.name())) held.insert(run);
  const std::string cut_calls = line->failures();

  // Without kills or refusals, one run settles what is left.
  host.refusals = false;
  settle();
  line->stop();
  EXPECT_EQ(line->failures().substr(cut_calls.size()), "");

  // Every sale stands in done, or in bad.
  const auto where = this->where();
  std::set<std::string> sales, cut;
  merchants_filed(sales, cut);
  EXPECT_EQ(cut, std::set<std::string>{});
  std::set<std::string> done, bad;
  for (const auto &[inv, queues] : where) {
    if (!sales.count(inv)) {
      ADD_FAILURE() << inv << " stands in " << queues.at(0) << ", though no merchant saw it filed";
    } else if (queues == std::vector<std::string>{"done"}) {
      done.insert(inv);
    } else if (queues == std::vector<std::string>{"bad"}) {
      bad.insert(inv);
    } else {
      std::string in;
      for (const std::string &q : queues) in += " " + q;
      ADD_FAILURE() << inv << " stands in" << in << "; what the programs said of it:\n" << said_of(inv);
    }
  }
  for (const std::string &inv : sales)
    if (!where.count(inv)) ADD_FAILURE() << inv << " stands in no queue; what the programs said of it:\n" << said_of(inv);

  // The host's witness.  An answer the engine held -- it acknowledged it,
  // or its run ended without a kill, or the run died with the answer
  // written down -- is never asked for again: none of its details comes
  // back.  An accepting reply goes unacknowledged only when a kill cut its
  // run; when that came before the answer was written down, the batch's
  // details are sent, and settled, again.
  std::map<std::string, int> held_on;   // invoice -> the first call whose answer the engine held
  std::map<std::string, int> accepted;  // invoice -> batches the host accepted
  auto hold = [&held_on](const std::string &inv, int call) {
    if (!held_on.count(inv) || call < held_on[inv]) held_on[inv] = call;
  };
  auto engine_held = [&](int call) {
    const Proc *r = host.run_of(call);
    return r && (!r->killed || held.count(r));
  };
  const auto batches = host.log().batches();
  int unacknowledged = 0;
  for (const sv::Log::Batch &b : batches) {
    if (!b.acknowledged) {
      ++unacknowledged;
      const Proc *r = host.run_of(b.call);
      if (!r || !r->killed)
        ADD_FAILURE() << "batch " << b.number << " accepted on call " << b.call
                      << " went unacknowledged, though no kill cut its run";
    }
    for (const sv::Record &d : b.details) {
      const std::string inv = invoice_of(std::stoll(d.amount));
      ++accepted[inv];
      if (b.acknowledged || engine_held(b.call)) hold(inv, b.call);
    }
  }
  std::set<std::string> refused;
  for (const auto &[cents, call] : host.refused()) {
    refused.insert(invoice_of(cents));
    if (engine_held(call)) hold(invoice_of(cents), call);
  }
  int sent_again = 0, settled_again = 0;
  for (const sv::Log::Entry &e : host.log().entries()) {
    if (e.kind != 'D') continue;
    const std::string inv = invoice_of(std::stoll(e.record.amount));
    if (const auto it = held_on.find(inv); it != held_on.end() && e.call > it->second) {
      ++sent_again;
      ADD_FAILURE() << inv << " sent again on call " << e.call << ", after the engine held the host's answer to it "
                    << "on call " << it->second << "; what the programs said of it:\n"
                    << said_of(inv);
    }
  }
  for (const auto &[inv, n] : accepted) settled_again += n - 1;
  for (const std::string &inv : done)
    if (!accepted.count(inv)) ADD_FAILURE() << inv << " stands in done, but was in no batch the host accepted";
  for (const std::string &inv : bad)
    if (!refused.count(inv)) ADD_FAILURE() << inv << " stands in bad, but the host never refused it";

  expect_queues_and_log_sound();

  const BatchHost::Figures f = host.figures();
  printf("batch soak: %d s, seed %u: %zu sales filed, %d settlement runs, %d kills (%d right after the host's "
         "answers: %d after a reply to a trailer or a refusal, %d after a detail's acknowledgement; %zu with the "
         "answer written down), %zu batches accepted (%d replies unacknowledged), %d batches and %d details "
         "refused; %zu sales in done, %zu in bad; sent again after their answer was held %d, settled again after a "
         "kill before it was written down %d\n",
         soak_seconds(), seed, sales.size(), runs, f.kills, f.after_reply + f.after_ack, f.after_reply, f.after_ack,
         held.size(), batches.size(), unacknowledged, f.batches_refused, f.details_refused, done.size(), bad.size(),
         sent_again, settled_again);
}

}  // namespace

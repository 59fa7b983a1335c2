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
// TOLA_SOAK_SECONDS sets how long the random part runs (default 20); the
// figures are printed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "px_queue.h"
#include "px_session.h"
#include "sim.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace dd = sim::dialdemo;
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

// The host: approves all but kDecline, plays a fault on about a quarter of
// the requests while `faults` holds, and notes when each request came.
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

class Soak : public testing::Test {
 protected:
  Soak() : cfg("dialdemo"), seed(static_cast<unsigned>(time(nullptr))), rng(seed), host(seed + 1) {}

  void SetUp() override {
    line = tola_test::make_transport(tola_test::Via::tcp, host.script());
    line->configure(cfg);
    cfg.write();
  }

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

  void start(Kind kind, std::vector<std::string> argv, const std::string &input = "",
             std::vector<std::string> invoices = {}) {
    auto bg = std::make_unique<Background>(argv);
    if (!input.empty()) bg->send(input);
    bg->close_input();
    procs.push_back({kind, std::move(bg), Clock::now(), std::move(invoices), false});
    ++operations;
  }

  bool running(Kind kind) {
    for (Proc &p : procs)
      if (p.kind == kind && p.bg->running()) return true;
    return false;
  }

  void start_batch() {
    std::string input;
    std::vector<std::string> invoices;
    for (int n = 1 + below(4); n > 0; --n) {
      const std::string inv = next_invoice();
      static const char *const kCommands[] = {"auth", "both", "sale", "return"};
      const char *card = below(8) == 0 ? kDecline : kApprove;
      input += std::string(kCommands[below(4)]) + "," + inv + "," + amount_of(inv) + "," + card + ",1229\n";
      invoices.push_back(inv);
    }
    if (below(3) == 0) input += "status," + some_invoice() + "\n";
    start(Kind::batch, {"pxbatch", "-c", cfg.name()}, input, invoices);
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

  tola_test::ConfigDir cfg;
  unsigned seed;
  std::mt19937 rng;
  Host host;
  std::unique_ptr<tola_test::Transport> line;
  tola_test::ProgramLog programs;
  tola_test::DiskFault disk{cfg.datadir()};
  bool disk_full = false;
  std::vector<Proc> procs;
  std::vector<Clock::time_point> sender_kills;
  int filed = 0, operations = 0, kills = 0, fills = 0;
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

TEST_F(Soak, NothingLostOrSentTwice) {
  SCOPED_TRACE("seed " + std::to_string(seed));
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
  {
    Background settle({"pxupload", cfg.name()});
    settle.close_input();
    const int status = settle.wait_for(std::chrono::seconds(120));
    EXPECT_EQ(status, 0) << (status < 0 ? "pxupload did not end\n" : "") << settle.out() << settle.err();
  }
  EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "ready"), std::vector<std::string>{});
  line->stop();
  EXPECT_EQ(line->failures().substr(cut_calls.size()), "");

  // Where each invoice stands.
  std::map<std::string, std::vector<std::string>> where;
  for (const char *q : kQueues)
    for (const std::string &inv : tola_test::queue_invoices(cfg.name(), q)) where[inv].push_back(q);
  std::set<std::string> acknowledged, cut, cancelled;
  for (Proc &p : procs) {
    if (p.kind == Kind::batch) {
      for (const std::string &inv : p.invoices) {
        // "<invoice>, <state>": filed, unless no state holds it (a full
        // disk refused it).
        const std::string out = p.bg->out();
        const size_t at = out.find(inv + ",");
        if (at != std::string::npos && out.compare(at, inv.size() + 6, inv + ", none") != 0) acknowledged.insert(inv);
        if (p.killed) cut.insert(inv);
      }
    }
  }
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

  // Queue counts match the item files.
  tola_test::with_session(cfg.name(), [&](px_session_rec *s) {
    const std::pair<const char *, px_queue> queues[] = {{"new", s->new_},   {"unauth", s->unauth}, {"auth", s->auth},
                                                        {"denied", s->denied}, {"review", s->review}, {"ready", s->ready},
                                                        {"done", s->done}, {"bad", s->bad}};
    for (const auto &[name, q] : queues) EXPECT_EQ(px_queue_count(q), item_files(cfg.queue(name))) << name;
  });

  EXPECT_EQ(tola_test::card_data_in(programs.lines()), std::vector<std::string>{}) << programs.dump();

  printf("soak: %d s, seed %u: %d operations, %d kills, %d faults injected, the disk full %d times, %zu requests "
         "at the host, %d transactions checked, lost %d, in two queues %d, sent twice %d (resent after a kill of "
         "their sender %d)\n",
         soak_seconds(), seed, operations, kills, host.injected.load(), fills, entries.size(), checked, lost, twice,
         sent_twice, resent_after_kill);
}

}  // namespace

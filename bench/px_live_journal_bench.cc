// What another process's journal costs a merchant: px_init and px_status
// with no journal, and while another process holds a settlement's
// reservation of ready's journal for 10,000 records (its requests, each
// record held as it stands: about 29 MB), with ready's lock, as pxupload
// holds them through a batch.  Then the same process killed: px_init
// reads no more than the journal's first block, and the first program to
// take ready's lock (px_count) completes it, once.
//
// The benchmarks take an argument: 0 no journal, 1 the live reservation.
// The summary after them prints the median of each, and live against none.
//
// usage: px_live_journal_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "px_queue.h"
#include "px_queue_journal.h"
#include "px_session.h"
#include "px_xaction.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "bench_procs.h"
#include "tola_test.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 10000;
// The sale px_status asks about: not one of the batch's, whose state a
// search would wait for until the batch is over.
const char kInvoice[] = "S0000001";

std::string invoice(int i) { return bench::numbered_key(i); }

// A configuration with one sale in ready, the one px_status asks about.
struct Scene {
  tola_test::ConfigDir cfg;
  Scene() {
    cfg.write();
    tola_test::with_session(cfg.name(), [](px_session s) {
      tola_test::queue_put(s->ready, tola_test::approved_sale(kInvoice, "4111111111111111", 100));
    });
  }
  std::string journal() const { return cfg.datadir() + "/ready.move"; }
};

// In this child: ready's lock, and its journal reserved for kRecords
// requests with room as the engine makes it, each record held; then the
// parent is told, and the child waits until it is killed or let go.
[[noreturn]] void hold_reservation(const Scene &sc, int ready_fd, int go_fd) {
  auto s = static_cast<px_session>(px_init(sc.cfg.name().c_str()));
  if (!s || px_queue_lockqueue(s->ready) != 0) _exit(2);
  const px_xaction_rec base = tola_test::approved_sale(invoice(0), "4111111111111111", 100);
  std::vector<px_queue_journal_entry> requests, held;
  const size_t record = static_cast<size_t>(px_xaction_packed_max());
  size_t room = 8192 + 2 * record;
  std::string packed(record, '\0');
  for (int i = 0; i < kRecords; ++i) {
    px_xaction_rec x = base;
    snprintf(x.data.retail.invoice, sizeof x.data.retail.invoice, "%s", invoice(i).c_str());
    const int n = px_xaction_pack(packed.data(), &x, static_cast<int>(packed.size()));
    if (n <= 0) _exit(3);
    requests.push_back({"", invoice(i), i + 1});
    held.push_back({"", invoice(i), i + 1, packed.substr(0, static_cast<size_t>(n))});
    room += record + invoice(i).size() + 128;
  }
  if (px_queue_journal_reserve(s->ready, requests, room) != 0 || px_queue_journal_hold(s->ready, held) != 0) _exit(4);
  char c = 'r';
  if (write(ready_fd, &c, 1) != 1) _exit(5);
  if (read(go_fd, &c, 1) < 0) _exit(6);
  _exit(0);
}

// Another process holding the reservation while this lives; kill() ends
// it as a crash would.
class Holder {
 public:
  explicit Holder(const Scene &sc) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      hold_reservation(sc, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    go_ = down[1];
    char c;
    ok_ = pid_ > 0 && read(up[0], &c, 1) == 1;
    close(up[0]);
  }
  ~Holder() {
    kill();
    if (go_ >= 0) close(go_);
  }
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;
  bool ok() const { return ok_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool ok_ = false;
};

bool open_close(const Scene &sc) {
  void *s = px_init(sc.cfg.name().c_str());
  if (!s) return false;
  px_done(s);
  return true;
}

// The reservation held while it lives when the benchmark's argument asks
// for it; false (the benchmark skipped) when it could not be made.
bool held_as_asked(benchmark::State &state, const Scene &sc, std::unique_ptr<Holder> &holder) {
  if (state.range(0)) holder = std::make_unique<Holder>(sc);
  if (holder && !holder->ok()) {
    state.SkipWithError("the reservation could not be made");
    return false;
  }
  return true;
}

void BM_Init(benchmark::State &state) {
  Scene sc;
  std::unique_ptr<Holder> holder;
  if (!held_as_asked(state, sc, holder)) return;
  for (auto _ : state)
    if (!open_close(sc)) {
      state.SkipWithError("px_init failed");
      return;
    }
}

void BM_Status(benchmark::State &state) {
  Scene sc;
  std::unique_ptr<Holder> holder;
  if (!held_as_asked(state, sc, holder)) return;
  void *s = px_init(sc.cfg.name().c_str());
  if (!s) {
    state.SkipWithError("px_init failed");
    return;
  }
  for (auto _ : state)
    if (px_status(s, kInvoice) != PX_STATE_READY) {
      state.SkipWithError("px_status failed");
      break;
    }
  px_done(s);
}

BENCHMARK(BM_Init)->Arg(0)->Arg(1)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Status)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------ the summary

// The median of `runs` timings of `f`, in microseconds; negative when f failed.
template <class F>
double median_us(int runs, F &&f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!f()) return -1;
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Figures {
  double init = -1, status = -1;
};

Figures measure(const Scene &sc) {
  Figures f;
  f.init = median_us(30, [&] { return open_close(sc); });
  void *s = px_init(sc.cfg.name().c_str());
  if (!s) return f;
  f.status = median_us(1000, [&] { return px_status(s, kInvoice) == PX_STATE_READY; });
  px_done(s);
  return f;
}

off_t size_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void summary() {
  Scene sc;
  const Figures none = measure(sc);
  Figures live;
  off_t journal = -1, left = -1;
  double first = -1, next = -1, count = -1, after = -1;
  {
    Holder h(sc);
    if (!h.ok()) {
      printf("the reservation could not be made\n");
      return;
    }
    journal = size_of(sc.journal());
    live = measure(sc);
    h.kill();
  }
  // The holder died: its journal waits for the first program that takes
  // ready's lock; px_count takes every queue's, and completes it once.
  first = median_us(1, [&] { return open_close(sc); });
  next = median_us(30, [&] { return open_close(sc); });
  left = size_of(sc.journal());
  void *s = px_init(sc.cfg.name().c_str());
  if (s) {
    count = median_us(1, [&] { return px_count(s, PX_STATE_ALL) == 1; });
    px_done(s);
  }
  after = median_us(30, [&] { return open_close(sc); });
  const auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0; };
  printf("A live reservation of %d records in another process (journal %.1f MB), medians:\n", kRecords,
         static_cast<double>(journal) / 1e6);
  printf("  %-10s %14s %14s %8s\n", "call", "no journal", "live journal", "ratio");
  printf("  %-10s %11.0f us %11.0f us %8.2f\n", "px_init", none.init, live.init, ratio(live.init, none.init));
  printf("  %-10s %11.1f us %11.1f us %8.2f\n", "px_status", none.status, live.status,
         ratio(live.status, none.status));
  printf("Its holder killed: px_init %.0f us, then %.0f us (the journal, %lld bytes, left to the holder of ready's "
         "lock);\n  px_count, which completes it: %.0f us (journal now %lld bytes); px_init after it %.0f us\n",
         first, next, static_cast<long long>(left), count, static_cast<long long>(size_of(sc.journal())), after);
}

}  // namespace

int main(int argc, char **argv) { return bench::benchmark_main(argc, argv, summary); }

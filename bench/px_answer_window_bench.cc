// VITAL settlement of one batch of N sales over loopback TCP: the engine
// (px_upload offline, as pxupload runs it) and the VITAL host simulator in
// one process, so that both ends read one steady clock.  The window: from
// the host's reply that accepts the batch ("BATCH ... ACCEPTED"; stamped
// right before the one write that carries all of it, so no byte of it can
// be read earlier) to the end of the engine's forced write of that answer
// (the journal's "journal:written" that the engine's "answer:written"
// follows).
//
// Printed per N, over the runs: the window's median and max; the median
// of the forced writes (fsync) that end inside it: how many, the time in
// them, and that of the answer's own; the median time from the end of the
// forced write before the answer's to the start of the answer's (the rest
// of the reply read, decoded, the answer decided and put into words); the
// time from px_upload's start to the host's reply and to its end (the
// call, every record, the filing of each into done).  Each run checks
// that the host accepted one batch of N details, and that all N ended in
// done and none in ready.  Then the window of the largest N against that
// of the smallest.
//
// The engine forces about a dozen writes per record (its status report,
// each record held before the next request, the filing): a batch of
// 10,000 so takes many minutes.  So by default fsync is real only from the
// host's receipt of the last detail (all written so far flushed then, as
// the engine's own forced writes would have left it) until the answer is
// written down: the window, and the exchanges just before it, see the disk
// as in a real run; the rest of the batch does not (its times are marked
// '*').  With -a every forced write is real, as pxupload runs.  The ready
// queue is filled through the queue before each run, unforced, then
// flushed.  The data directory lies in $TMPDIR (default /tmp).
//
// usage: px_answer_window_bench [-a] [runs [N ...]]
//        (defaults: 3 runs, N = 1, 1000 and 10000; an N of 5000 or more runs
//        once unless runs is given)
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_queue.h"
#include "px_session.h"
#include "px_sinit.h"
#include "sim_tcp.h"
#include "sim_vital.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_queue_fixture.h"
#include "bench_procs.h"
#include "tola_test.h"

namespace {

namespace sv = sim::vital;
using Clock = std::chrono::steady_clock;

constexpr const char *kName = "vbench";
constexpr int kLarge = 5000;  // run once by default

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Every forced write real (-a).
bool g_all = false;
// Whether fsync reaches the disk now.
std::atomic<bool> g_forced{true};
// Set by the host's thread right before it writes its accepting reply.
std::atomic<long long> g_accepted{-1};

struct Span {
  long long start, end;
};

// Seen by the engine's thread, at its stop points and forced writes.
struct Points {
  long long answer = -1;      // "answer:written" after the host's reply
  long long written = -1;     // the end of the forced journal write before it
  std::vector<Span> forced;   // fsyncs ending after the host's reply, until then
};
Points g_points;
long long g_last_write = -1;  // the latest forced journal write's end

void on_point(const char *point) {
  const bool write = strcmp(point, "journal:written") == 0 || strcmp(point, "journal:held") == 0;
  if (write) {
    g_last_write = now_ns();
    return;
  }
  if (strcmp(point, "answer:written") != 0 || g_accepted.load() < 0 || g_points.answer >= 0) return;
  g_points.answer = now_ns();
  g_points.written = g_last_write;
  if (!g_all) g_forced = false;
}

}  // namespace

// Every forced write of the engine comes here (wbz_fdlib_fsync, the
// configuration's codec): real or not as g_forced says, those of the
// window kept.
extern "C" int fsync(int fd) {
  if (!g_forced.load()) return 0;
  const long long start = now_ns();
  const int r = static_cast<int>(syscall(SYS_fsync, fd));
  const long long end = now_ns(), accepted = g_accepted.load();
  if (accepted >= 0 && end > accepted && g_points.answer < 0) g_points.forced.push_back({start, end});
  return r;
}

namespace {

std::string invoice(int i) { return bench::numbered_key(i); }

// N approved sales in ready, as the online pass leaves them.
bool fill(const tola_test::ConfigDir &cfg, int n) {
  try {
    tola_test::with_session(cfg.name(), [n](px_session s) {
      for (int i = 0; i < n; ++i)
        tola_test::queue_put(s->ready, tola_test::approved_sale(invoice(i), "4111111111111111", 100 + i % 900));
    });
  } catch (const std::exception &e) {
    fprintf(stderr, "filling ready: %s\n", e.what());
    return false;
  }
  return true;
}

// Flushes the file system that holds `dir`.
void flush(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

double ms(long long ns) { return static_cast<double>(ns) / 1e6; }

struct Run {
  double window = -1;   // ms
  int forced = 0;       // fsyncs ending in the window
  double in_forced = 0; // ms in them, within the window
  double own = 0;       // ms in the answer's own fsync
  double before = 0;    // ms from the end of the forced write before to the start of the answer's
  double accepted = -1; // s from px_upload's start to the host's reply
  double batch = -1;    // s px_upload took
};

// One batch of N; false when it did not settle all N (said on stderr).
bool run_once(int n, Run &r) {
  tola_test::ConfigDir cfg("VITAL", kName);
  int details = 0, accepted_batches = 0;  // as the host saw them
  sv::Host h;
  h.record = [n, &details, &cfg](const sv::Record &rec, int) {
    // What went before stands on disk, as the engine's forced writes leave it.
    if (rec.kind == 'D' && ++details == n && !g_all) {
      flush(cfg.path());
      g_forced = true;
    }
    return sv::RecordAnswer{};
  };
  h.accepting = [&accepted_batches](int) {
    ++accepted_batches;
    g_accepted = now_ns();
  };
  // No host log: its copy of the batch would run in the window.
  sim::TcpHost host(sv::host(sv::Merchant{}, h), sim::Parity::even7);
  cfg.set("ConfigConnection", "TCP");
  cfg.set("ModemPort", host.endpoint());
  cfg.write();
  tola_test::LogCapture log;  // not to the console, where syslog falls back
  g_forced = false;
  const bool filled = fill(cfg, n);
  flush(cfg.path());
  g_forced = g_all;
  if (!filled) return false;

  px_session s = px_sinit(kName);
  if (!s) {
    fprintf(stderr, "px_sinit: %s\n", px_initerror);
    return false;
  }
  s->prophase = PX_PHASE_UPLOAD;
  g_accepted = -1;
  g_points = Points{};
  g_points.forced.reserve(64);
  tola_test::on_fault(on_point);
  const long long start = now_ns();
  const int rc = px_upload(s, PX_UPLOAD_OFFLINE);
  const long long end = now_ns();
  tola_test::on_fault(nullptr);
  if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
  const int done = px_queue_count(s->done), ready = px_queue_count(s->ready);
  const std::string text = px_textvalue(s);
  px_done(s);
  host.stop();
  g_forced = true;

  bool ok = true;
  auto fail = [&ok](const std::string &why) {
    fprintf(stderr, "  %s\n", why.c_str());
    ok = false;
  };
  if (rc != 0) fail("px_upload: " + std::to_string(rc) + " (" + text + ")");
  if (done != n || ready != 0) fail("done " + std::to_string(done) + ", ready " + std::to_string(ready));
  if (!host.failures().empty()) fail("host: " + host.failures());
  if (accepted_batches != 1 || details != n)
    fail("the host accepted " + std::to_string(accepted_batches) + " batches of " + std::to_string(details) +
         " details");
  const long long accepted = g_accepted.load();
  const auto &f = g_points.forced;
  if (accepted < 0 || g_points.answer < 0 || g_points.written < accepted || f.empty() ||
      f.back().end > g_points.written)
    fail("no answer written down after the host's accepting reply");
  if (!ok) {
    fprintf(stderr, "%s", log.dump().c_str());
    return false;
  }
  r.window = ms(g_points.written - accepted);
  r.forced = static_cast<int>(f.size());
  for (const Span &sp : f) r.in_forced += ms(sp.end - std::max(sp.start, accepted));
  r.own = ms(f.back().end - f.back().start);
  r.before = ms(f.back().start - (f.size() > 1 ? std::max(f[f.size() - 2].end, accepted) : accepted));
  r.accepted = ms(accepted - start) / 1000;
  r.batch = ms(end - start) / 1000;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t k = v.size();
  return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

template <typename F>
double median_of(const std::vector<Run> &runs, F field) {
  std::vector<double> v;
  for (const Run &r : runs) v.push_back(field(r));
  return median(v);
}

}  // namespace

int main(int argc, char **argv) {
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "-a") == 0) {
    g_all = true;
    ++arg;
  }
  const bool runs_given = arg < argc;
  const int runs = runs_given ? atoi(argv[arg++]) : 3;
  std::vector<int> sizes;
  for (; arg < argc; ++arg) sizes.push_back(atoi(argv[arg]));
  if (sizes.empty()) sizes = {1, 1000, 10000};
  if (runs < 1 || std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 1 || n > 10000; })) {
    fprintf(stderr, "usage: px_answer_window_bench [-a] [runs [N ...]]  (N from 1 to 10000)\n");
    return 2;
  }

  printf("VITAL settlement, one batch over loopback TCP; %s\n",
         g_all ? "every forced write real" : "forced writes real from the last detail to the answer written down");
  printf("%6s %4s  %9s %9s  %6s %9s %9s  %9s  %9s %9s  %s\n", "N", "runs", "window", "max", "fsyncs", "in them",
         "answer's", "before it", "accepted", "batch", "filed");
  const char *mark = g_all ? " " : "*";
  struct Figures {
    int n;
    double window;
  };
  std::vector<Figures> all;
  for (int n : sizes) {
    const int k = runs_given || n < kLarge ? runs : 1;
    std::vector<Run> done;
    for (int i = 0; i < k; ++i) {
      Run r;
      if (!run_once(n, r)) {
        fprintf(stderr, "N %d: run %d failed\n", n, i + 1);
        return 1;
      }
      done.push_back(r);
    }
    const double window = median_of(done, [](const Run &r) { return r.window; });
    double max = 0;
    for (const Run &r : done) max = std::max(max, r.window);
    all.push_back({n, window});
    printf("%6d %4d  %6.2f ms %6.2f ms  %6.0f %6.2f ms %6.2f ms  %6.2f ms  %7.2f s%s %7.2f s%s  %d done, 0 ready\n",
           n, k, window, max, median_of(done, [](const Run &r) { return static_cast<double>(r.forced); }),
           median_of(done, [](const Run &r) { return r.in_forced; }),
           median_of(done, [](const Run &r) { return r.own; }),
           median_of(done, [](const Run &r) { return r.before; }),
           median_of(done, [](const Run &r) { return r.accepted; }), mark,
           median_of(done, [](const Run &r) { return r.batch; }), mark, n);
    fflush(stdout);
  }
  if (all.size() > 1) {
    const Figures &lo = all.front(), &hi = all.back();
    printf("window, medians: N=%d %.2f ms, N=%d %.2f ms: %.2fx (target: at most 2x, and under 50 ms)\n", lo.n,
           lo.window, hi.n, hi.window, lo.window > 0 ? hi.window / lo.window : 0);
  }
  return 0;
}

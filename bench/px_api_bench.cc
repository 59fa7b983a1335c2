// The merchant API end to end: transactions filed through the C API
// (px_new, five px_add, px_auth with an accepting validator) and then sold
// (px_sale), with forced writes (fsync calls) per transaction.
//
// A sale starts from the auth queue, where the daemon files an authorized
// transaction; between the two measured phases the bench does that filing
// itself, directly on the queues and untimed.
//
// After the benchmarks, a summary of the life cycle (px_new, five px_add,
// px_auth): forced writes and system calls per operation, counted in a
// traced child, and the rate of one and of eight processes filing at once
// on one configuration, beside an SQLite peer that makes the same seven
// durable commits (WAL, synchronous FULL) in a database on the same disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_procs.h"
#include "px_api_text.h"
#include "px_queue.h"
#include "px_session.h"
#include "tola.h"
#include "tola_test.h"
#include "wbz_fdlib.h"

namespace {

int accept(px_session sess, px_xaction) {
  px_apitext_clear(sess);
  return 1;
}

// Operations as the summary marks them.
enum Op { kNew = 1, kAdd, kAuth };

// A session on `cfg` whose validators accept every card transaction.
void *open_session(const tola_test::ConfigDir &cfg) {
  void *vsess = px_init(cfg.name().c_str());
  auto sess = static_cast<px_session>(vsess);
  if (!sess) return nullptr;
  sess->dbtype = PX_DBTYPE_CARD;
  sess->val.px_auth = accept;
  sess->val.px_sale = accept;
  return vsess;
}

// One transaction from px_new to px_auth, each call marked for the tracer
// when `marks`; false when a call failed.
bool file_one(void *vsess, const std::string &inv, bool marks) {
  const char *i = inv.c_str();
  auto at = [marks](Op op) {
    if (marks) bench::mark(op);
    return true;
  };
  return at(kNew) && px_new(vsess, i) == 0 && at(kAdd) && px_add(vsess, i, PX_ARG_AMOUNT, "12.34") == 0 &&
         at(kAdd) && px_add(vsess, i, PX_ARG_CARDNUM, "4111111111111111") == 0 && at(kAdd) &&
         px_add(vsess, i, PX_ARG_EXPDATE, "1229") == 0 && at(kAdd) && px_add(vsess, i, PX_ARG_ZIPCODE, "12345") == 0 &&
         at(kAdd) && px_add(vsess, i, PX_ARG_COMMENT, "bench") == 0 && at(kAuth) && px_auth(vsess, i) == 0;
}

struct Bench {
  tola_test::ConfigDir cfg;
  void *vsess = nullptr;
  px_session sess = nullptr;
  int serial = 0;

  Bench() {
    cfg.write();
    vsess = open_session(cfg);
    sess = static_cast<px_session>(vsess);
  }
  ~Bench() { px_done(vsess); }

  std::string next_invoice() { return "B" + std::to_string(++serial); }

  bool file(const std::string &inv) { return file_one(vsess, inv, false); }

  // The daemon's filing after an approval: unauth -> auth.
  bool authorize(const std::string &inv) {
    px_queue_item qi = px_queue_find_item(sess->unauth, inv.c_str());
    if (!qi) return false;
    bool ok = px_queue_put(sess->auth, qi->buf, qi->size, qi->primary_key) >= 1;
    return px_queue_item_delete(sess->unauth, qi) == 0 && ok;
  }
};

void report(benchmark::State &state, unsigned long fsyncs) {
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["fsync/tx"] = static_cast<double>(fsyncs) / static_cast<double>(state.iterations());
}

// px_new, five px_add and px_auth per transaction.
void BM_File(benchmark::State &state) {
  Bench b;
  if (!b.sess) {
    state.SkipWithError("px_init failed");
    return;
  }
  unsigned long f0 = wbz_fdlib_fsync_count();
  for (auto _ : state) {
    if (!b.file(b.next_invoice())) {
      state.SkipWithError("filing failed");
      return;
    }
  }
  report(state, wbz_fdlib_fsync_count() - f0);
}

// px_sale of authorized transactions.
void BM_Sale(benchmark::State &state) {
  Bench b;
  if (!b.sess) {
    state.SkipWithError("px_init failed");
    return;
  }
  const auto n = static_cast<size_t>(state.max_iterations);
  std::vector<std::string> invoices;
  invoices.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    invoices.push_back(b.next_invoice());
    if (!b.file(invoices.back()) || !b.authorize(invoices.back())) {
      state.SkipWithError("set-up failed");
      return;
    }
  }
  size_t k = 0;
  unsigned long f0 = wbz_fdlib_fsync_count();
  for (auto _ : state) {
    if (px_sale(b.vsess, invoices[k++].c_str()) != 0) {
      state.SkipWithError("px_sale failed");
      return;
    }
  }
  report(state, wbz_fdlib_fsync_count() - f0);
}

BENCHMARK(BM_File)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sale)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------ the summary

// The SQLite peer: one table of transactions; the life cycle is an insert,
// five updates that add a field, and one that changes the state, each its
// own durable commit.
class Peer {
 public:
  // Makes the database (WAL is kept in the file) when `create`.
  explicit Peer(const std::string &path, bool create = false) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 60000);
    if (create && (!exec("PRAGMA journal_mode=WAL") ||
                   !exec("CREATE TABLE tx(invoice TEXT PRIMARY KEY, state INTEGER, data TEXT)")))
      return;
    if (!exec("PRAGMA synchronous=FULL")) return;
    ok_ = sqlite3_prepare_v2(db_, "INSERT INTO tx VALUES(?1, 1, '')", -1, &ins_, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db_, "UPDATE tx SET data = data || ?2 WHERE invoice = ?1", -1, &add_, nullptr) ==
              SQLITE_OK &&
          sqlite3_prepare_v2(db_, "UPDATE tx SET state = 16 WHERE invoice = ?1", -1, &auth_, nullptr) == SQLITE_OK;
  }
  ~Peer() {
    sqlite3_finalize(ins_);
    sqlite3_finalize(add_);
    sqlite3_finalize(auth_);
    sqlite3_close(db_);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  bool ok() const { return ok_; }

  bool file(const std::string &inv, bool marks) {
    if (marks) bench::mark(kNew);
    if (!run(ins_, inv, nullptr)) return false;
    for (const char *field : {"12.34", "4111111111111111", "1229", "12345", "bench"}) {
      if (marks) bench::mark(kAdd);
      if (!run(add_, inv, field)) return false;
    }
    if (marks) bench::mark(kAuth);
    return run(auth_, inv, nullptr);
  }

 private:
  bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  static bool run(sqlite3_stmt *st, const std::string &inv, const char *field) {
    sqlite3_bind_text(st, 1, inv.c_str(), -1, SQLITE_TRANSIENT);
    if (field) sqlite3_bind_text(st, 2, field, -1, SQLITE_STATIC);
    const bool done = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    return done;
  }

  sqlite3 *db_ = nullptr;
  sqlite3_stmt *ins_ = nullptr, *add_ = nullptr, *auth_ = nullptr;
  bool ok_ = false;
};

constexpr int kTracedCycles = 20;
constexpr int kCyclesPerProcess = 50;

void print_counts(const char *who, const std::map<int, bench::SysCounts> &counts) {
  printf("%s, per operation (traced, %d life cycles)\n", who, kTracedCycles);
  printf("  %-10s %8s %8s %8s %8s\n", "operation", "forced", "fcntl", "open", "syscalls");
  bench::SysCounts cycle;
  cycle.calls = kTracedCycles;
  for (const auto &[op, name] : std::map<int, const char *>{{kNew, "new"}, {kAdd, "add"}, {kAuth, "auth"}}) {
    auto it = counts.find(op);
    if (it == counts.end()) continue;
    const bench::SysCounts &c = it->second;
    printf("  %-10s %8.1f %8.1f %8.1f %8.1f\n", name, c.per(c.forced), c.per(c.fcntl), c.per(c.open), c.per(c.total));
    cycle.forced += c.forced;
    cycle.fcntl += c.fcntl;
    cycle.open += c.open;
    cycle.total += c.total;
  }
  printf("  %-10s %8.1f %8.1f %8.1f %8.1f\n", "life cycle", cycle.per(cycle.forced), cycle.per(cycle.fcntl),
         cycle.per(cycle.open), cycle.per(cycle.total));
}

// Life cycles per second of `procs` processes filing at once.
double tola_rate(int procs) {
  tola_test::ConfigDir cfg;
  cfg.write();
  void *vsess = nullptr;
  double secs = bench::timed_children(
      procs,
      [&](int) {
        vsess = open_session(cfg);
        return vsess != nullptr;
      },
      [&](int k) {
        for (int i = 0; i < kCyclesPerProcess; ++i)
          if (!file_one(vsess, "P" + std::to_string(k) + "N" + std::to_string(i), false)) return false;
        return true;
      });
  return secs > 0 ? procs * kCyclesPerProcess / secs : 0;
}

double sqlite_rate(int procs) {
  tola_test::TempDir dir;
  const std::string path = dir.path() + "/peer.db";
  if (!Peer(path, true).ok()) return 0;
  std::unique_ptr<Peer> peer;
  double secs = bench::timed_children(
      procs,
      [&](int) {
        peer = std::make_unique<Peer>(path);
        return peer->ok();
      },
      [&](int k) {
        for (int i = 0; i < kCyclesPerProcess; ++i)
          if (!peer->file("P" + std::to_string(k) + "N" + std::to_string(i), false)) return false;
        return true;
      });
  return secs > 0 ? procs * kCyclesPerProcess / secs : 0;
}

void summary() {
  std::map<int, bench::SysCounts> tola, peer;
  {
    tola_test::ConfigDir cfg;
    cfg.write();
    void *vsess = nullptr;
    bool ok = bench::traced([&] { return (vsess = open_session(cfg)) != nullptr; },
                            [&] {
                              for (int i = 0; i < kTracedCycles; ++i)
                                if (!file_one(vsess, "T" + std::to_string(i), true)) return false;
                              return true;
                            },
                            tola);
    if (!ok) printf("life cycle: the traced run failed\n");
  }
  {
    tola_test::TempDir dir;
    const std::string path = dir.path() + "/peer.db";
    std::unique_ptr<Peer> p;
    bool ok = Peer(path, true).ok() &&
              bench::traced([&] { return (p = std::make_unique<Peer>(path))->ok(); },
                            [&] {
                              for (int i = 0; i < kTracedCycles; ++i)
                                if (!p->file("T" + std::to_string(i), true)) return false;
                              return true;
                            },
                            peer);
    if (!ok) printf("SQLite peer: the traced run failed\n");
  }
  print_counts("TOLA life cycle", tola);
  print_counts("SQLite peer (WAL, synchronous FULL)", peer);

  printf("Life cycles per second, %d per process\n", kCyclesPerProcess);
  printf("  %-10s %10s %10s %12s\n", "processes", "TOLA", "SQLite", "TOLA/SQLite");
  double t1 = 0, t8 = 0;
  for (int procs : {1, 8}) {
    const double t = tola_rate(procs), s = sqlite_rate(procs);
    (procs == 1 ? t1 : t8) = t;
    printf("  %-10d %10.1f %10.1f %12.3f\n", procs, t, s, s > 0 ? t / s : 0);
  }
  printf("  TOLA, eight processes against one: %.2f\n", t1 > 0 ? t8 / t1 : 0);
}

}  // namespace

int main(int argc, char **argv) { return bench::benchmark_main(argc, argv, summary); }

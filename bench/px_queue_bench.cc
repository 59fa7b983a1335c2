// px_queue: time and forced writes per operation with 10, 1 000 and 100 000
// items already in the queue, and a whole listing walk nth(1..n).
//
// Each queue is built once per run under /tmp.  The big ones are laid out
// directly in the on-disk format (item files, key files, .index) without
// forcing, which keeps the set-up to seconds; every measured operation goes
// through the library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "bench_procs.h"
#include "px_queue.h"
#include "wbz_fdlib.h"

namespace {

constexpr int kDataSize = 200;

std::string bench_root() {
  static const std::string root = "/tmp/px_queue_bench." + std::to_string(getpid());
  return root;
}

void write_whole(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

std::string item_key(int i) { return bench::numbered_key(i); }

struct BenchQueue {
  std::string spool;
  px_queue q = nullptr;
  int items = 0;
  int serial = 0;  // for fresh keys
};

BenchQueue &queue_with(int items) {
  static std::map<int, std::unique_ptr<BenchQueue>> queues;
  auto &slot = queues[items];
  if (slot) return *slot;
  slot = std::make_unique<BenchQueue>();
  slot->items = items;
  slot->spool = bench_root() + "/" + std::to_string(items);
  std::filesystem::create_directories(slot->spool);
  px_queue q = px_queue_open("ready", 0, slot->spool.c_str());
  const std::string qd = slot->spool + "/ready";
  const std::string data(kDataSize, 'd');
  for (int i = 0; i < items; ++i) {
    std::string key = item_key(i);
    write_whole(qd + "/" + std::to_string(i + 2), key + "\n" + std::to_string(kDataSize) + "\n" + data);
    write_whole(qd + "/i_" + key, std::to_string(i + 2) + "\n");
  }
  write_whole(qd + "/.index", std::to_string(items + 1) + "\n");
  write_whole(qd + "/.head", "2\n");
  px_queue_close(q, 0);
  slot->q = px_queue_open("ready", 0, slot->spool.c_str());
  return *slot;
}

void set_fsyncs(benchmark::State &state, unsigned long forced) {
  state.counters["fsyncs/op"] = benchmark::Counter(static_cast<double>(forced), benchmark::Counter::kAvgIterations);
}

std::string fresh_key(BenchQueue &b, char prefix) {
  char key[16];
  snprintf(key, sizeof key, "%c%07d", prefix, b.serial++ % 10000000);
  return key;
}

const std::string kData(kDataSize, 'p');

void BM_Put(benchmark::State &state) {
  BenchQueue &b = queue_with(static_cast<int>(state.range(0)));
  unsigned long forced = 0;
  for (auto _ : state) {
    std::string key = fresh_key(b, 'P');
    unsigned long before = wbz_fdlib_fsync_count();
    int n = px_queue_put(b.q, kData.data(), kDataSize, key.c_str());
    forced += wbz_fdlib_fsync_count() - before;
    if (n < 0) state.SkipWithError("put failed");
    state.PauseTiming();  // keep the queue at its size
    if (px_queue_item qi = px_queue_find_item(b.q, key.c_str())) px_queue_item_delete(b.q, qi);
    state.ResumeTiming();
  }
  set_fsyncs(state, forced);
}

void BM_Replace(benchmark::State &state) {
  BenchQueue &b = queue_with(static_cast<int>(state.range(0)));
  std::string key = item_key(b.items / 2);
  unsigned long before = wbz_fdlib_fsync_count();
  for (auto _ : state)
    if (px_queue_put(b.q, kData.data(), kDataSize, key.c_str()) < 0) state.SkipWithError("put failed");
  set_fsyncs(state, wbz_fdlib_fsync_count() - before);
}

// Finds random invoices among the first `among` items of the queue.
void find_by_invoice(benchmark::State &state, int among) {
  BenchQueue &b = queue_with(static_cast<int>(state.range(0)));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, std::min(b.items, among) - 1);
  unsigned long before = wbz_fdlib_fsync_count();
  for (auto _ : state) {
    // Lower case: the lookup forms the invoice key itself.
    std::string text = "b" + item_key(pick(rng)).substr(1);
    px_queue_item qi = px_queue_find_item(b.q, text.c_str());
    if (!qi) {
      state.SkipWithError("not found");
      break;
    }
    px_queue_item_close(b.q, qi);
  }
  set_fsyncs(state, wbz_fdlib_fsync_count() - before);
}

void BM_FindByInvoice(benchmark::State &state) { find_by_invoice(state, INT_MAX); }

// The same, over 64 items read before: no item lock file left to create.
void BM_FindByInvoiceAgain(benchmark::State &state) { find_by_invoice(state, 64); }

void BM_Delete(benchmark::State &state) {
  BenchQueue &b = queue_with(static_cast<int>(state.range(0)));
  unsigned long forced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string key = fresh_key(b, 'D');
    px_queue_put(b.q, kData.data(), kDataSize, key.c_str());
    px_queue_item qi = px_queue_find_item(b.q, key.c_str());
    state.ResumeTiming();
    unsigned long before = wbz_fdlib_fsync_count();
    if (!qi || px_queue_item_delete(b.q, qi) != 0) state.SkipWithError("delete failed");
    forced += wbz_fdlib_fsync_count() - before;
  }
  set_fsyncs(state, forced);
}

void BM_Count(benchmark::State &state) {
  BenchQueue &b = queue_with(static_cast<int>(state.range(0)));
  unsigned long before = wbz_fdlib_fsync_count();
  for (auto _ : state)
    if (px_queue_count(b.q) != b.items) state.SkipWithError("wrong count");
  set_fsyncs(state, wbz_fdlib_fsync_count() - before);
}

// One nth_item of the middle item, on a handle that has walked nothing yet.
void BM_NthCold(benchmark::State &state) {
  BenchQueue &b = queue_with(static_cast<int>(state.range(0)));
  unsigned long before = wbz_fdlib_fsync_count();
  for (auto _ : state) {
    state.PauseTiming();
    px_queue q = px_queue_open("ready", 0, b.spool.c_str());
    state.ResumeTiming();
    px_queue_item qi = px_queue_nth_item(q, b.items / 2 + 1);
    if (!qi) state.SkipWithError("nth failed");
    px_queue_item_close(q, qi);
    state.PauseTiming();
    px_queue_close(q, 0);
    state.ResumeTiming();
  }
  set_fsyncs(state, wbz_fdlib_fsync_count() - before);
}

// The next item of a walk, as a listing asks for it.
void BM_NthNext(benchmark::State &state) {
  BenchQueue &b = queue_with(static_cast<int>(state.range(0)));
  int k = 0;
  unsigned long before = wbz_fdlib_fsync_count();
  for (auto _ : state) {
    k = k % b.items + 1;
    px_queue_item qi = px_queue_nth_item(b.q, k);
    if (!qi) state.SkipWithError("nth failed");
    px_queue_item_close(b.q, qi);
  }
  set_fsyncs(state, wbz_fdlib_fsync_count() - before);
}

// A whole listing: count, then nth(1), nth(2), ... nth(n).
void BM_ListingWalk(benchmark::State &state) {
  BenchQueue &b = queue_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int c = px_queue_count(b.q);
    for (int i = 1; i <= c; ++i) {
      px_queue_item qi = px_queue_nth_item(b.q, i);
      if (!qi) {
        state.SkipWithError("nth failed");
        break;
      }
      px_queue_item_close(b.q, qi);
    }
  }
  state.SetItemsProcessed(state.iterations() * b.items);
}

void sizes(benchmark::internal::Benchmark *bm) { bm->Arg(10)->Arg(1000)->Arg(100000); }

BENCHMARK(BM_Put)->Apply(sizes);
BENCHMARK(BM_Replace)->Apply(sizes);
BENCHMARK(BM_FindByInvoice)->Apply(sizes);
BENCHMARK(BM_FindByInvoiceAgain)->Apply(sizes);
BENCHMARK(BM_Delete)->Apply(sizes);
BENCHMARK(BM_Count)->Apply(sizes);
BENCHMARK(BM_NthCold)->Apply(sizes);
BENCHMARK(BM_NthNext)->Apply(sizes);
BENCHMARK(BM_ListingWalk)->Apply(sizes)->Unit(benchmark::kMillisecond);

void remove_root() {
  std::error_code ec;
  std::filesystem::remove_all(bench_root(), ec);
}

}  // namespace

int main(int argc, char **argv) { return bench::benchmark_main(argc, argv, remove_root); }

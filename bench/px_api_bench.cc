// The merchant API end to end: transactions filed through the C API
// (px_new, five px_add, px_auth with an accepting validator) and then sold
// (px_sale), with forced writes (fsync calls) per transaction.
//
// A sale starts from the auth queue, where the daemon files an authorized
// transaction; between the two measured phases the bench does that filing
// itself, directly on the queues and untimed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

struct Bench {
  tola_test::ConfigDir cfg;
  void *vsess = nullptr;
  px_session sess = nullptr;
  int serial = 0;

  Bench() {
    cfg.write();
    vsess = px_init(cfg.name().c_str());
    sess = static_cast<px_session>(vsess);
    if (!sess) return;
    sess->dbtype = PX_DBTYPE_CARD;
    sess->val.px_auth = accept;
    sess->val.px_sale = accept;
  }
  ~Bench() { px_done(vsess); }

  std::string next_invoice() { return "B" + std::to_string(++serial); }

  // One transaction from px_new to px_auth; false when a call failed.
  bool file(const std::string &inv) {
    const char *i = inv.c_str();
    return px_new(vsess, i) == 0 && px_add(vsess, i, PX_ARG_AMOUNT, "12.34") == 0 &&
           px_add(vsess, i, PX_ARG_CARDNUM, "4111111111111111") == 0 &&
           px_add(vsess, i, PX_ARG_EXPDATE, "1229") == 0 && px_add(vsess, i, PX_ARG_ZIPCODE, "12345") == 0 &&
           px_add(vsess, i, PX_ARG_COMMENT, "bench") == 0 && px_auth(vsess, i) == 0;
  }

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

}  // namespace

BENCHMARK_MAIN();

// pxlist: one whole run of the program (start, px_init, count and lookup of
// every item, px_done) over a ready queue of 100, 1 000, 10 000 and 100 000
// transactions.  Linear listing shows as a steady time per item.
//
// Each queue is laid out once per run directly in the on-disk format (item
// files holding packed transactions, key files, .index, .head) without
// forcing; every measured step goes through the real program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "px_xaction.h"
#include "tola.h"
#include "tola_test.h"

namespace {

void write_whole(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

struct Listing {
  tola_test::ConfigDir cfg{"demo", "bench"};
};

// A configuration whose ready queue holds `items` card transactions.
Listing &listing_with(int items) {
  static std::map<int, std::unique_ptr<Listing>> made;
  auto &slot = made[items];
  if (slot) return *slot;
  slot = std::make_unique<Listing>();
  slot->cfg.write();
  void *sess = px_init("bench");  // creates the queue directories
  if (!sess) return *slot;
  px_done(sess);
  const std::string qd = slot->cfg.queue("ready");
  for (int i = 0; i < items; ++i) {
    char invoice[16];
    snprintf(invoice, sizeof invoice, "P%07d", i);
    px_xaction_rec x;
    memset(&x, 0, sizeof x);
    px_xaction_retail_init(&x);
    px_xaction_retail_setinvoice(&x, invoice);
    px_xaction_setamount(&x, 1250);
    px_xaction_setcardnum(&x, "4111111111111111");
    px_xaction_setedate(&x, "1299");
    char buf[10240];
    int len = px_xaction_pack(buf, &x, sizeof buf);
    const std::string num = std::to_string(i + 2);
    write_whole(qd + "/" + num, std::string(invoice) + "\n" + std::to_string(len) + "\n" + std::string(buf, len));
    write_whole(qd + "/i_" + invoice, num + "\n");
  }
  write_whole(qd + "/.index", std::to_string(items + 1) + "\n");
  write_whole(qd + "/.head", "2\n");
  return *slot;
}

// Runs pxlist -c bench ready with its output discarded; its exit status.
int run_pxlist(const std::string &prog) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) _exit(126);
    dup2(null, 1);
    execl(prog.c_str(), prog.c_str(), "-c", "bench", "ready", static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_PxlistWholeQueue(benchmark::State &state) {
  const int items = static_cast<int>(state.range(0));
  Listing &l = listing_with(items);
  l.cfg.write();  // points TOLA_CONFIG_DIR at this configuration
  const std::string prog = tola_test::program("pxlist");
  for (auto _ : state) {
    if (run_pxlist(prog) != 0) state.SkipWithError("pxlist failed");
  }
  state.SetItemsProcessed(state.iterations() * items);
  // Seconds per listed item (printed with an SI prefix: "12u" is 12 us).
  state.counters["time/item"] = benchmark::Counter(static_cast<double>(state.iterations()) * items,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PxlistWholeQueue)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

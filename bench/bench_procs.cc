// Children traced (tola_trace.h) and children timed together.  A mark is
// a getpid system call whose first argument carries a tag and the
// operation: glibc's getpid passes no argument, so no other call looks
// like one.
#include "bench_procs.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tola_trace.h"

namespace bench {
namespace {

// mark puts the operation in the low eight bits, so traced clears that byte and compares the rest
// with kTag to tell a marker from an ordinary getpid.
constexpr uint64_t kTag = 0x70784d4b00ULL;  // "pxMK", then the operation

// Every call that is not a marker adds to total; only the listed calls also add to one of the
// kinds.
void count(SysCounts &c, uint64_t nr) {
  ++c.total;
  switch (nr) {
    case SYS_fsync:
    case SYS_fdatasync:
      ++c.forced;
      break;
    case SYS_fcntl:
      ++c.fcntl;
      break;
    case SYS_open:
    case SYS_openat:
      ++c.open;
      break;
    default:
      break;
  }
}

}  // namespace

// Masking with 0xff keeps the operation out of the tag's bits: op 3 sends kTag | 3, and op 259
// would also send kTag | 3.
void mark(int op) { syscall(SYS_getpid, kTag | static_cast<uint64_t>(op & 0xff)); }

bool traced(const std::function<bool()> &prepare, const std::function<bool()> &work,
            std::map<int, SysCounts> &counts) {
  // Calls made before the first mark count under operation 0.
  int op = 0;
  return tola_test::trace_child(prepare, work, nullptr, [&](const tola_test::SyscallStop &s) {
    // Each call is counted at its entry stop only, so it is not counted again at its exit.
    if (!s.entry) return;
    if (s.nr == SYS_getpid && (s.args[0] & ~0xffULL) == kTag) {
      op = static_cast<int>(s.args[0] & 0xff);
      ++counts[op].calls;
      return;
    }
    count(counts[op], s.nr);
  });
}

double timed_children(int procs, const std::function<bool(int)> &prepare, const std::function<bool(int)> &work) {
  int ready[2], go[2];
  if (pipe(ready) != 0) return -1;
  if (pipe(go) != 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  std::vector<pid_t> kids;
  for (int k = 0; k < procs; ++k) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      bool ok = prepare(k);
      char b = ok ? 1 : 0;
      // A child whose prepare failed still writes its byte, a 0, so the parent's read of it does
      // not wait.
      if (write(ready[1], &b, 1) != 1 || !ok) _exit(2);
      close(ready[1]);
      // Every child starts when the parent closes its end: read sees EOF.
      while (read(go[0], &b, 1) > 0) {
      }
      _exit(work(k) ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // Closing the parent's own write end lets a read see EOF once every child has written its byte
  // or died, so the wait cannot hang.
  close(ready[1]);
  close(go[0]);
  bool ok = static_cast<int>(kids.size()) == procs;
  for (size_t k = 0; k < kids.size(); ++k) {
    char b = 0;
    if (read(ready[0], &b, 1) != 1 || b != 1) ok = false;
  }
  // The clock starts only after every child reported, so prepare is not timed.
  const auto start = std::chrono::steady_clock::now();
  close(go[1]);
  for (pid_t pid : kids) {
    int st = 0;
    // A failed fork leaves ok false, but the children already forked are still started and reaped.
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) ok = false;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  close(ready[0]);
  return ok ? took.count() : -1;
}

std::string numbered_key(int i) {
  char key[16];
  snprintf(key, sizeof key, "B%07d", i);
  return key;
}

int benchmark_main(int argc, char **argv, void (*after)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // stdout is flushed so that what after prints follows the benchmark output.
  fflush(stdout);
  if (after) after();
  return 0;
}

}  // namespace bench

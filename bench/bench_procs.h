// Benchmark helpers that run work in child processes: the system calls a
// child makes, counted by tracing it, and the rate of several children
// working at once.
#ifndef BENCH_PROCS_H
#define BENCH_PROCS_H

#include <functional>
#include <map>
#include <string>

namespace bench {

// System calls of one kind of operation, summed over its calls.
struct SysCounts {
  unsigned long calls = 0;  // operations marked
  unsigned long total = 0;  // system calls, markers excluded
  unsigned long forced = 0; // fsync and fdatasync
  unsigned long fcntl = 0;
  unsigned long open = 0;   // open and openat
  double per(unsigned long v) const { return calls ? static_cast<double>(v) / static_cast<double>(calls) : 0; }
};

// Marks the start of one operation of kind `op` (1 .. 15) for the tracer:
// the system calls that follow, until the next mark, count for it.
void mark(int op);

// Runs `prepare` then, traced, `work` in a child process, and counts each
// system call of `work` for the operation last marked (0 before any mark).
// False when the child could not be traced or `work` returned false.
bool traced(const std::function<bool()> &prepare, const std::function<bool()> &work,
            std::map<int, SysCounts> &counts);

// Runs `procs` children: each runs `prepare(k)`, waits until all are
// prepared, then `work(k)`.  The seconds from the start of the work until
// the last child ended, or a negative value when a child failed.
double timed_children(int procs, const std::function<bool(int)> &prepare, const std::function<bool(int)> &work);

// "B0000042": the key of item `i` of a benchmark's batch.
std::string numbered_key(int i);

// The main of a Google Benchmark program: runs the benchmarks asked for,
// then `after` (a summary), when given.
int benchmark_main(int argc, char **argv, void (*after)() = nullptr);

}  // namespace bench

#endif

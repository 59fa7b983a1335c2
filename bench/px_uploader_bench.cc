// pxuploader with the demo processor (answers at once): N card
// authorizations wait in unauth, the real program is started on them and
// timed until it hangs up with the queue empty.  Prints authorizations per
// second of each run and their median.
//
// The waiting queue is filed once through the C API (px_new, three px_add,
// px_auth, by several processes) and copied for each run, then flushed to
// disk before the program starts.  Each run checks that all N ended in
// auth and none in unauth.
//
// With strace installed, one more run is traced (not timed): system calls
// and forced writes (fsync, fdatasync) per authorization, the forced
// writes by file (digits shown as '#'; "data.#" is the status report).
//
// usage: px_uploader_bench [N [runs]]     (defaults: 1000, 5)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "px_queue.h"
#include "px_session.h"
#include "tola.h"
#include "tola_test.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char *kName = "bench";
constexpr int kFilers = 8;
constexpr auto kLimit = std::chrono::seconds(600);

std::string invoice(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "U%07d", i);
  return buf;
}

// Files invoices [from, to) into unauth on the current configuration.
bool file_range(int from, int to) {
  void *s = px_init(kName);
  if (!s) return false;
  bool ok = true;
  for (int i = from; i < to && ok; ++i) {
    const std::string inv = invoice(i);
    const char *v = inv.c_str();
    ok = px_new(s, v) == 0 && px_add(s, v, PX_ARG_AMOUNT, "12.34") == 0 &&
         px_add(s, v, PX_ARG_CARDNUM, "4111111111111111") == 0 && px_add(s, v, PX_ARG_EXPDATE, "1230") == 0 &&
         px_auth(s, v) == 0;
  }
  px_done(s);
  return ok;
}

// N transactions filed by kFilers processes at once.
bool file_all(int n) {
  std::vector<pid_t> kids;
  for (int k = 0; k < kFilers; ++k) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(file_range(n * k / kFilers, n * (k + 1) / kFilers) ? 0 : 1);
    kids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : kids) {
    int st = 0;
    ok = waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0 && ok;
  }
  return ok;
}

// Items in the queue of `state` (-1 when it cannot be counted).
int count_in(px_session sess, int state) {
  px_queue q = px_session_queue(sess, state);
  return q ? px_queue_count(q) : -1;
}

struct Run {
  double secs = -1;
  std::string trace;  // strace output file, when traced
  std::string base;   // the configuration's directory, with a final '/'
};

// One run on a fresh copy of `tmpl`'s data directory: pxuploader started
// (under strace when `strace` is not empty), stopped once it hangs up.
Run run_once(const tola_test::ConfigDir &tmpl, int n, const std::string &strace) {
  Run r;
  tola_test::ConfigDir cfg("demo", kName);
  cfg.write();
  std::error_code ec;
  fs::copy(tmpl.datadir(), cfg.datadir(), fs::copy_options::recursive, ec);
  if (ec) {
    fprintf(stderr, "copy: %s\n", ec.message().c_str());
    return r;
  }
  sync();  // the copy's writeback is not the daemon's

  const std::string prog = tola_test::program("pxuploader");
  const std::string report = cfg.datadir() + ".dstat";
  if (!strace.empty()) r.trace = cfg.path() + "/strace.out";
  const std::string trace_path = r.trace;
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    if (strace.empty())
      execl(prog.c_str(), "pxuploader", kName, static_cast<char *>(nullptr));
    else
      execl(strace.c_str(), "strace", "-f", "-y", "-o", trace_path.c_str(), prog.c_str(), kName,
            static_cast<char *>(nullptr));
    _exit(127);
  }
  bool done = false;
  while (Clock::now() - start < kLimit) {
    if (tola_test::read_file(report).rfind("task {hanging up}", 0) == 0) {
      done = true;
      break;
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  if (pid > 0) {
    // Under strace the daemon is strace's child: it holds the daemon lock.
    pid_t daemon = pid;
    if (!strace.empty()) {
      int fd = open((cfg.datadir() + "/unauth.lock").c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      if (fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) daemon = fl.l_pid;
      if (fd >= 0) close(fd);
    }
    kill(daemon, SIGHUP);
    int st = 0;
    waitpid(pid, &st, 0);
    done = done && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  void *s = px_init(kName);
  if (!s) return r;
  auto sess = static_cast<px_session>(s);
  const int unauth = count_in(sess, PX_STATE_UNAUTH), auth = count_in(sess, PX_STATE_AUTH);
  px_done(s);
  if (!done || unauth != 0 || auth != n) {
    fprintf(stderr, "run failed: done %d, unauth %d, auth %d of %d\n", done, unauth, auth, n);
    return r;
  }
  r.secs = took.count();
  if (!r.trace.empty()) {
    // Kept past the configuration's removal.
    const std::string kept = "/tmp/px_uploader_bench.strace." + std::to_string(getpid());
    fs::copy_file(r.trace, kept, fs::copy_options::overwrite_existing, ec);
    r.trace = ec ? "" : kept;
    r.base = cfg.path() + "/";
  }
  return r;
}

// A path from the trace with its configuration prefix dropped, key files
// as "i_*" and digits as '#'.
std::string file_class(std::string path, const std::string &base) {
  if (path.rfind(base, 0) == 0) path = path.substr(base.size());
  std::string out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part.rfind("i_", 0) == 0) part = "i_*";
    std::string squeezed;
    for (char c : part) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit || squeezed.empty() || squeezed.back() != '#') squeezed += digit ? '#' : c;
    }
    out += squeezed;
    if (slash == std::string::npos) break;
    out += '/';
    at = slash + 1;
  }
  return out;
}

void count_trace(const std::string &trace, const std::string &base, int n) {
  std::ifstream in(trace);
  unsigned long calls = 0, forced = 0;
  std::map<std::string, unsigned long> by_file;
  for (std::string line; std::getline(in, line);) {
    // "pid  name(args...) = result": a call (an unfinished one counts once).
    size_t p = line.find_first_not_of("0123456789");
    if (p == std::string::npos) continue;
    p = line.find_first_not_of(' ', p);
    if (p == std::string::npos) continue;
    size_t paren = line.find('(', p);
    if (paren == std::string::npos) continue;
    const std::string name = line.substr(p, paren - p);
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) continue;
    ++calls;
    if (name != "fsync" && name != "fdatasync") continue;
    ++forced;
    size_t lt = line.find('<', paren), gt = line.find(">)", paren);
    by_file[lt != std::string::npos && gt != std::string::npos && lt < gt ? file_class(line.substr(lt + 1, gt - lt - 1), base)
                                                                          : "?"]++;
  }
  printf("traced run (strace -f, whole program): %lu system calls, %lu forced writes\n", calls, forced);
  printf("  per authorization: %.2f system calls, %.3f forced writes\n", static_cast<double>(calls) / n,
         static_cast<double>(forced) / n);
  std::vector<std::pair<unsigned long, std::string>> files;
  for (const auto &[f, c] : by_file) files.emplace_back(c, f);
  std::sort(files.rbegin(), files.rend());
  printf("  forced writes by file (per authorization, total):\n");
  for (const auto &[c, f] : files) printf("    %-40s %8.3f %8lu\n", f.c_str(), static_cast<double>(c) / n, c);
}

std::string find_strace() {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t colon = dirs.find(':', at);
    std::string d = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string p = (d.empty() ? "." : d) + "/strace";
    if (access(p.c_str(), X_OK) == 0) return p;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 1000;
  const int runs = argc > 2 ? atoi(argv[2]) : 5;
  if (n <= 0 || runs <= 0) {
    fprintf(stderr, "usage: %s [N [runs]]\n", argv[0]);
    return 2;
  }
  tola_test::ConfigDir tmpl("demo", kName);
  tmpl.write();
  const auto f0 = Clock::now();
  if (!file_all(n)) {
    fprintf(stderr, "filing failed: %s\n", px_initerror);
    return 1;
  }
  const std::chrono::duration<double> filing = Clock::now() - f0;
  printf("pxuploader, demo processor: %d authorizations waiting (filed in %.1f s by %d processes)\n", n,
         filing.count(), kFilers);
  std::vector<double> rates;
  for (int k = 0; k < runs; ++k) {
    Run r = run_once(tmpl, n, "");
    if (r.secs <= 0) return 1;
    rates.push_back(n / r.secs);
    printf("  run %d: %8.3f s %10.1f authorizations/s %8.3f ms each\n", k + 1, r.secs, n / r.secs,
           1000 * r.secs / n);
    fflush(stdout);
  }
  std::vector<double> sorted = rates;
  std::sort(sorted.begin(), sorted.end());
  const double median =
      sorted.size() % 2 ? sorted[sorted.size() / 2] : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  printf("  median of %d: %.1f authorizations/s (min %.1f, max %.1f)\n", runs, median, sorted.front(),
         sorted.back());

  const std::string strace = find_strace();
  if (strace.empty()) {
    printf("strace not found: system calls not counted\n");
    return 0;
  }
  Run r = run_once(tmpl, n, strace);
  if (r.secs <= 0 || r.trace.empty()) {
    fprintf(stderr, "traced run failed\n");
    return 1;
  }
  count_trace(r.trace, r.base, n);
  unlink(r.trace.c_str());
  return 0;
}

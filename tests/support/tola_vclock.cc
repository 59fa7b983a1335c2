// tola_vclock: the shared virtual clock, its waits and its advancer.  Built
// into the test support and into tola_clockshim, which preloads it into
// the programs a test runs; it uses nothing but the C library.
#include "tola_vclock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <linux/futex.h>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace tola_vclock {
namespace {

constexpr uint64_t kMagic = 0x32544c4341544c54ULL;
constexpr int kProcs = 128;
constexpr int kWaiters = 256;
constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kNsPerMs = 1000000;
// A wait looks at the clock at least this often (real time), in case a
// nudge was lost; the advancer nudges it after every jump.
constexpr int64_t kSliceNs = 50 * kNsPerMs;
// Every party must have waited this long (real time), with no wait begun
// or ended, before the clock jumps: a byte written just before its writer
// went to wait reaches its reader well within it.  A byte on a
// pseudo-terminal is handed to its reader by a kernel worker, which a
// loaded machine may run 10 ms late: before a jump that ends a wait for a
// descriptor (a time-out) the grace is longer than that; a jump that ends
// a sleep only shortens a pause.
constexpr int64_t kGraceNs = 5 * kNsPerMs;
constexpr int64_t kTimeOutGraceNs = 40 * kNsPerMs;
// How often the advancer looks while some party runs.
constexpr int64_t kBusyNs = 2 * kNsPerMs;
// A fork whose child never said it runs (the fork failed) holds the clock
// no longer than this.
constexpr int64_t kForkHoldNs = 1000 * kNsPerMs;
// The nudge: a signal that interrupts a wait of the clock (blocked
// everywhere else, so that a nudge sent before the wait began is taken
// when it begins).  SIGURG: no program of ours uses it, and a signal that
// is already pending is not queued again.
constexpr int kNudge = SIGURG;

struct Proc {
  std::atomic<int32_t> pid;
  uint64_t start;              // its start time in /proc: a reused number is another process
  std::atomic<int32_t> held;   // frozen by its test in the middle of a step: time stands still
};

struct Waiter {
  std::atomic<int32_t> tid;  // 0: free
  int32_t pid;
  int32_t on_fds;  // waits for descriptors, not only for its deadline
  std::atomic<int64_t> deadline;  // virtual ns; kNever: none
  std::atomic<int32_t> nudged;    // the advancer told it its deadline has come
};

struct Shared {
  uint64_t magic;
  pthread_mutex_t mu;
  std::atomic<int64_t> offset;  // virtual = monotonic + offset (ns)
  std::atomic<uint32_t> gen;    // changes with every wait begun or ended, every party come or gone
  std::atomic<uint32_t> idle;   // the advancer sleeps on `gen` until a wait with a deadline begins
  std::atomic<int32_t> forks;   // forks whose child has not yet joined
  std::atomic<int64_t> fork_at;
  Proc procs[kProcs];
  Waiter waiters[kWaiters];
};

static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

Shared *g_shared = nullptr;
pid_t g_pid = 0;  // the process registered as a party (changes after fork)
wbz_env g_env;
thread_local volatile sig_atomic_t t_nudged = 0;

int64_t mono_ns(clockid_t id = CLOCK_MONOTONIC) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t vnow_ns() { return mono_ns() + g_shared->offset.load(std::memory_order_acquire); }

pid_t tid_self() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct timespec span(int64_t ns) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  t.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return t;
}

void futex_wait(std::atomic<uint32_t> *word, uint32_t seen, int64_t ns) {
  const struct timespec t = span(ns);
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, seen, &t, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Something changed: a wait begun or ended, a party come or gone.
void changed() {
  g_shared->gen.fetch_add(1);
  if (g_shared->idle.load()) futex_wake(&g_shared->gen);
}

class Locked {
 public:
  explicit Locked(Shared *s) : s_(s) {
    if (pthread_mutex_lock(&s_->mu) == EOWNERDEAD) pthread_mutex_consistent(&s_->mu);
  }
  ~Locked() { pthread_mutex_unlock(&s_->mu); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  Shared *s_;
};

// Reads /proc/<pid>[/task/<tid>]/stat: its state letter and start time;
// false when there is no such task.  No allocation (forked children).
bool read_stat(const char *path, char *state, uint64_t *start) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char *p = strrchr(buf, ')');
  if (!p || p[1] != ' ') return false;
  p += 2;
  *state = *p;
  if (start) {
    // Field 22 (starttime); the state is field 3.
    int field = 3;
    while (*p && field < 22) {
      if (*p++ == ' ') ++field;
    }
    *start = strtoull(p, nullptr, 10);
  }
  return true;
}

bool gone(const Proc &p) {
  char path[64], state;
  uint64_t start = 0;
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(p.pid.load()));
  return !read_stat(path, &state, &start) || start != p.start || state == 'Z' || state == 'X';
}

// Frees the places of a party that is gone, and of its waits.
void forget(Proc &p) {
  const pid_t pid = p.pid.load();
  for (Waiter &w : g_shared->waiters)
    if (w.tid.load() != 0 && w.pid == pid) w.tid.store(0);
  p.pid.store(0);
}

void register_self() {
  const pid_t pid = getpid();
  if (g_pid == pid) return;
  char path[64], state;
  uint64_t start = 0;
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  read_stat(path, &state, &start);
  {
    Locked l(g_shared);
    bool have = false;
    for (Proc &p : g_shared->procs)
      if (p.pid.load() == pid) {
        p.start = start;
        have = true;
      }
    for (int pass = 0; !have && pass < 2; ++pass) {
      if (pass == 1)  // full: the places of parties that are gone are freed
        for (Proc &p : g_shared->procs)
          if (p.pid.load() != 0 && gone(p)) forget(p);
      for (int i = 0; !have && i < kProcs; ++i)
        if (g_shared->procs[i].pid.load() == 0) {
          g_shared->procs[i].start = start;
          g_shared->procs[i].held.store(0);
          g_shared->procs[i].pid.store(pid);
          have = true;
        }
    }
  }
  changed();
  g_pid = pid;
}

void before_fork() {
  g_shared->fork_at.store(mono_ns());
  g_shared->forks.fetch_add(1);
}
void in_child() {
  register_self();
  g_shared->forks.fetch_sub(1);
}

void on_nudge(int) { t_nudged = 1; }

// The nudge is handled, and blocked but inside the clock's waits.
void take_nudges() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_nudge;
  sigemptyset(&sa.sa_mask);
  sigaction(kNudge, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kNudge);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A wait's place in the file while it lasts.
class Wait {
 public:
  Wait(int64_t deadline, bool on_fds) {
    register_self();
    const pid_t tid = tid_self();
    {
      Locked l(g_shared);
      for (int i = 0; i < kWaiters; ++i) {
        Waiter &w = g_shared->waiters[i];
        if (w.tid.load() != 0) continue;
        w.pid = g_pid;
        w.deadline.store(deadline);
        w.on_fds = on_fds;
        w.nudged.store(0);
        w.tid.store(tid);
        slot_ = i;
        break;
      }
    }
    changed();
    // The mask a wait takes: the thread's own, with the nudge let in.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    sigdelset(&mask_, kNudge);
  }
  ~Wait() {
    const int saved = errno;
    {
      Locked l(g_shared);
      if (slot_ >= 0) g_shared->waiters[slot_].tid.store(0);
    }
    changed();
    errno = saved;
  }
  Wait(const Wait &) = delete;
  Wait &operator=(const Wait &) = delete;

  // ppoll until `deadline` (virtual; kNever: none): its result, 0 when the
  // deadline came; -1 with errno EINTR for a signal other than the nudge.
  int until(struct pollfd *fds, nfds_t n, int64_t deadline) {
    for (;;) {
      int64_t left = deadline == kNever ? kSliceNs : deadline - vnow_ns();
      if (left <= 0) return n ? ::poll(fds, n, 0) : 0;  // a last look: what came counts
      if (left > kSliceNs) left = kSliceNs;
      const struct timespec t = span(left);
      t_nudged = 0;
      const int r = ppoll(fds, n, &t, &mask_);
      if (r > 0) return r;
      if (r < 0 && !(errno == EINTR && t_nudged)) return -1;
    }
  }

 private:
  int slot_ = -1;
  sigset_t mask_;
};

long long v_now_ms() { return vnow_ns() / kNsPerMs; }

time_t v_wall() { return static_cast<time_t>((mono_ns(CLOCK_REALTIME) + g_shared->offset.load()) / 1000000000LL); }

int v_poll(struct pollfd *fds, nfds_t n, long long ms) {
  if (ms == 0) return ::poll(fds, n, 0);
  const int64_t deadline = ms < 0 ? kNever : vnow_ns() + ms * kNsPerMs;
  Wait w(deadline, n > 0);
  return w.until(fds, n, deadline);
}

int v_sleep_ms(long long ms, int whole) {
  const int64_t deadline = vnow_ns() + (ms > 0 ? ms : 0) * kNsPerMs;
  Wait w(deadline, false);
  for (;;) {
    if (w.until(nullptr, 0, deadline) == 0) return 0;
    if (!whole) return -1;  // errno EINTR: a signal came
  }
}

// ---- the advancer
//
// It allocates nothing: a test forks its children while it runs, and a
// child must never inherit an allocator's lock that the advancer held (the
// sanitizers' allocator has no fork handler).

// Calls `fn` with the name of each entry of `dir` until it returns false.
struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};
template <typename F>
void each_entry(const char *dir, F fn) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buf[4096];
  for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;)
    for (long off = 0; off < n;) {
      const auto *d = reinterpret_cast<const Dirent64 *>(buf + off);
      off += d->reclen;
      if (d->name[0] != '.' && !fn(d->name)) {
        close(fd);
        return;
      }
    }
  close(fd);
}

// Calls `fn` with each line of `path` (without its newline; lines longer
// than 511 bytes are cut).
template <typename F>
void each_line(const char *path, F fn) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[8192], line[512];
  size_t held = 0;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        line[held] = '\0';
        fn(line);
        held = 0;
      } else if (held < sizeof line - 1) {
        line[held++] = buf[i];
      }
    }
  close(fd);
}

// True when every thread of every party waits, in a wait of the clock or
// in the kernel: /proc says it sleeps ('S').  A thread that a byte has
// woken runs ('R') until it has taken it, even inside a wait of the clock.
// A party stopped (SIGSTOP) or held by its test is frozen in the middle of
// a step: time stands still for it.
bool all_waiting() {
  for (Proc &p : g_shared->procs) {
    const pid_t pid = p.pid.load();
    if (pid == 0) continue;
    if (gone(p)) {
      {
        Locked l(g_shared);
        if (p.pid.load() == pid) forget(p);
      }
      changed();
      return false;
    }
    if (p.held.load()) return false;
    char path[96];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    bool quiet = true;
    each_entry(path, [&](const char *name) {
      const pid_t tid = static_cast<pid_t>(atoi(name));
      char stat[96], state;
      snprintf(stat, sizeof stat, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
      if (read_stat(stat, &state, nullptr) && (state == 'R' || state == 'D' || state == 'W' || state == 'T'))
        quiet = false;
      return quiet;
    });
    if (!quiet) return false;
  }
  return true;
}

// The inodes of TCP sockets that hold bytes not yet taken by their peer
// (/proc/net/tcp's tx_queue): a small write that Nagle's rule holds until
// the peer's delayed ACK, some 40 ms on loopback, while both ends sleep.
int unsent_sockets(unsigned long *inodes, int max) {
  int n = 0;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"})
    each_line(table, [&](const char *line) {
      unsigned long tx = 0, rx = 0, inode = 0, when = 0;
      char local[64], remote[64];
      int sl, st;
      unsigned tr, retr, uid, timeout;
      if (n < max &&
          sscanf(line, "%d: %63s %63s %x %lx:%lx %x:%lx %x %u %u %lu", &sl, local, remote, &st, &tx, &rx, &tr, &when,
                 &retr, &uid, &timeout, &inode) == 12 &&
          tx != 0 && inode != 0)
        inodes[n++] = inode;
    });
  return n;
}

// Whether a party's TCP socket holds bytes on their way.
bool bytes_on_their_way() {
  unsigned long inodes[256];
  const int n = unsent_sockets(inodes, 256);
  if (n == 0) return false;
  for (Proc &p : g_shared->procs) {
    const pid_t pid = p.pid.load();
    if (pid == 0) continue;
    char dir[96];
    snprintf(dir, sizeof dir, "/proc/%d/fd", static_cast<int>(pid));
    bool found = false;
    each_entry(dir, [&](const char *name) {
      char link[400], target[64];
      snprintf(link, sizeof link, "%s/%s", dir, name);
      const ssize_t len = readlink(link, target, sizeof target - 1);
      if (len <= 8 || strncmp(target, "socket:[", 8) != 0) return true;
      target[len] = '\0';
      const unsigned long inode = strtoul(target + 8, nullptr, 10);
      for (int i = 0; i < n && !found; ++i) found = inodes[i] == inode;
      return !found;
    });
    if (found) return true;
  }
  return false;
}

// The nearest deadline; *time_out: some wait for descriptors ends there.
int64_t nearest_deadline(bool *time_out) {
  int64_t nearest = kNever;
  *time_out = false;
  for (Waiter &w : g_shared->waiters)
    if (w.tid.load() != 0) {
      const int64_t d = w.deadline.load();
      if (d < nearest) {
        nearest = d;
        *time_out = w.on_fds;
      } else if (d == nearest && w.on_fds) {
        *time_out = true;
      }
    }
  return nearest;
}

// Every waiter whose deadline has come, and that was not yet told, is
// nudged: after a jump, or when real time brought it while its wait slept
// on a span the jump had shortened.
void nudge_due() {
  const int64_t now = vnow_ns();
  for (Waiter &w : g_shared->waiters) {
    const pid_t tid = w.tid.load();
    if (tid == 0 || w.deadline.load() > now || w.nudged.exchange(1)) continue;
    syscall(SYS_tgkill, w.pid, tid, kNudge);
  }
}

bool quiet() { return all_waiting() && !bytes_on_their_way(); }

bool held_still(uint32_t gen, int64_t ns);

// Before a time-out: every wait for descriptors looks at them once more.
// A byte on a pseudo-terminal may still sit with the kernel's worker, run
// late on a loaded machine; a reader's poll hands it over at once.  The
// nudge wakes each such wait (it runs until it sleeps again, or leaves
// with what came); then time may jump only if all stayed quiet.
bool looked_again(uint32_t gen) {
  for (Waiter &w : g_shared->waiters) {
    const pid_t tid = w.tid.load();
    if (tid != 0 && w.on_fds) syscall(SYS_tgkill, w.pid, tid, kNudge);
  }
  return held_still(gen, kGraceNs) && quiet();
}

void nap(int64_t ns) {
  const struct timespec t = span(ns);
  nanosleep(&t, nullptr);
}

// Waits up to `ns` for `gen` to change; true when it held still.
bool held_still(uint32_t gen, int64_t ns) {
  g_shared->idle.store(1);
  const int64_t until = mono_ns() + ns;
  for (int64_t left = ns; left > 0 && g_shared->gen.load() == gen; left = until - mono_ns())
    futex_wait(&g_shared->gen, gen, left);
  g_shared->idle.store(0);
  return g_shared->gen.load() == gen;
}

// The advancer looks at /proc only when nothing has changed for the
// grace, and at most every kBusyNs while parties are busy, so that it
// costs little beside a party that reads its line byte by byte.
[[noreturn]] void advance() {
  for (;;) {
    nudge_due();
    const uint32_t gen = g_shared->gen.load();
    bool time_out = false;
    const int64_t nearest = nearest_deadline(&time_out);
    if (nearest == kNever) {  // nothing to jump to: sleep until a wait begins
      held_still(gen, kSliceNs);
      continue;
    }
    const bool forking = g_shared->forks.load() > 0 && mono_ns() - g_shared->fork_at.load() < kForkHoldNs;
    if (forking || nearest <= vnow_ns() || !held_still(gen, time_out ? kTimeOutGraceNs : kGraceNs) || !quiet() ||
        (time_out && !looked_again(gen))) {
      nap(kBusyNs);
      continue;
    }
    {
      Locked l(g_shared);
      if (g_shared->gen.load() != gen) continue;
      const int64_t step = nearest - vnow_ns();
      if (step > 0) g_shared->offset.fetch_add(step);
    }
    changed();
    nudge_due();
  }
}

// The advancer is a process of its own, made before the test process has a
// second thread: a thread beside the test would be in the way of its forks
// (the sanitizers' allocator has no fork handler, and a child can inherit
// its lock taken).  It ends with the test process, and keeps none of its
// descriptors (a pipe held open would never show its reader the end).
[[noreturn]] void advancer_main(pid_t owner) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != owner) _exit(0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  close_range(3, ~0U, 0);
  advance();
}

void no_fault(const char *) {}
const char *system_lock_dir() { return "/var/lock"; }

// The programs' table: the clock, and the system's lock directory.
const wbz_env *table() {
  g_env = {v_now_ms, v_wall, v_sleep_ms, v_poll, no_fault, system_lock_dir};
  return &g_env;
}

bool map_file(int fd) {
  void *m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return false;
  g_shared = static_cast<Shared *>(m);
  return true;
}

char g_dir[256];
char g_file[300];
pid_t g_owner = 0;

void remove_files() {
  if (getpid() != g_owner) return;
  unlink(g_file);
  rmdir(g_dir);
}

}  // namespace

const wbz_env *start() {
  static const wbz_env *const env = []() -> const wbz_env * {
    const char *tmp = getenv("TMPDIR");
    snprintf(g_dir, sizeof g_dir, "%s/tola-clock-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(g_dir)) return nullptr;
    snprintf(g_file, sizeof g_file, "%s/clock", g_dir);
    int fd = open(g_file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // Programs a test runs as another user join the clock too.
    if (fchmod(fd, 0666) != 0 || chmod(g_dir, 0755) != 0 || ftruncate(fd, sizeof(Shared)) != 0 || !map_file(fd)) {
      close(fd);
      return nullptr;
    }
    close(fd);
    g_owner = getpid();
    atexit(remove_files);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&g_shared->mu, &a);
    pthread_mutexattr_destroy(&a);
    g_shared->magic = kMagic;
    setenv("TOLA_TEST_CLOCK", g_file, 1);
    const pid_t advancer = fork();
    if (advancer < 0) return nullptr;
    if (advancer == 0) advancer_main(g_owner);
    take_nudges();
    register_self();
    pthread_atfork(before_fork, nullptr, in_child);
    return table();
  }();
  return env;
}

const wbz_env *attach() {
  static const wbz_env *const env = []() -> const wbz_env * {
    const char *path = getenv("TOLA_TEST_CLOCK");
    if (!path || !*path) return nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_size == static_cast<off_t>(sizeof(Shared)) && map_file(fd);
    close(fd);
    if (!ok || g_shared->magic != kMagic) return nullptr;
    take_nudges();
    register_self();
    pthread_atfork(before_fork, nullptr, in_child);
    return table();
  }();
  return env;
}

void hold() {
  if (!g_shared) return;
  register_self();
  for (Proc &p : g_shared->procs)
    if (p.pid.load() == getpid()) p.held.store(1);
  changed();
}

long long jumped_ms() { return g_shared ? g_shared->offset.load() / kNsPerMs : 0; }

}  // namespace tola_vclock

// wbz_env: the system's own clocks, sleeps and waits, and the table in force.
#include "wbz_env.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <dlfcn.h>
#include <poll.h>

namespace {

constexpr long long kMsPerSec = 1000;
constexpr long kNsPerMs = 1000000;

// Milliseconds on CLOCK_MONOTONIC, from whole seconds times 1000 plus the nanoseconds cut to whole
// milliseconds: 2 s and 345678901 ns give 2345.
long long system_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * kMsPerSec + ts.tv_nsec / kNsPerMs;
}

time_t system_wall() { return time(nullptr); }

// A negative span is taken as 0. 1500 ms becomes 1 s and 500000000 ns.
struct timespec span_of(long long ms) {
  if (ms < 0) ms = 0;
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ms / kMsPerSec);
  t.tv_nsec = static_cast<long>(ms % kMsPerSec) * kNsPerMs;
  return t;
}

// nanosleep writes the time still left back into t, so with `whole` each retry after EINTR sleeps
// only the rest. Any other error ends the sleep with -1.
int system_sleep_ms(long long ms, int whole) {
  struct timespec t = span_of(ms);
  while (nanosleep(&t, &t) != 0) {
    if (errno != EINTR) return -1;
    if (!whole) return -1;  // errno EINTR: the caller reads its flags
  }
  return 0;
}

int system_poll(struct pollfd *fds, nfds_t n, long long ms) {
  // With no time-out, ppoll waits until a descriptor is ready or a signal comes.
  if (ms < 0) return ppoll(fds, n, nullptr, nullptr);
  const struct timespec t = span_of(ms);
  return ppoll(fds, n, &t, nullptr);
}

void system_fault(const char *) {}

const char *system_lock_dir() { return "/var/lock"; }

const wbz_env kSystem = {system_now_ms, system_wall, system_sleep_ms, system_poll, system_fault, system_lock_dir};

// The table of a library preloaded into the program, else the system's.
const wbz_env *resolve_default() {
  // Looked up across the whole process, so a preloaded library that defines the symbol wins. If
  // its function returns null, the system's table is used.
  void *sym = dlsym(RTLD_DEFAULT, "wbz_env_preloaded");
  if (!sym) return &kSystem;
  const wbz_env *env = reinterpret_cast<wbz_env_preloaded_fn>(sym)();
  return env ? env : &kSystem;
}

const wbz_env *default_env() {
  // A function-local static, so the lookup runs once, at the first call.
  static const wbz_env *const env = resolve_default();
  return env;
}

std::atomic<const wbz_env *> installed{nullptr};

}  // namespace

extern "C" {

const wbz_env *wbz_env_get(void) {
  const wbz_env *env = installed.load(std::memory_order_acquire);
  return env ? env : default_env();
}

const wbz_env *wbz_env_system(void) { return &kSystem; }

const wbz_env *wbz_env_install(const wbz_env *env) {
  // The table it replaces is reported as the default one when none was installed.
  const wbz_env *before = installed.exchange(env, std::memory_order_acq_rel);
  return before ? before : default_env();
}

}  // extern "C"

namespace wbz {

int wait_fd(int fd, short events, long long ms) {
  struct pollfd p = {fd, events, 0};
  // Inside namespace wbz this call goes to wbz::poll, the table's poll, because its long long
  // time-out matches exactly.
  const int r = poll(&p, 1, ms);
  // A ready count with no revents set is reported as the requested events, so the result stays
  // above 0.
  return r > 0 ? (p.revents ? p.revents : events) : r;
}

}  // namespace wbz

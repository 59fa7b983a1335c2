// The tests' wbz_env: the virtual clock (or the system's), the test's
// fault points and lock directory.
#include "tola_env.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "tola_test.h"
#include "tola_vclock.h"
#include "wbz_env.h"

namespace tola_test {
namespace {

std::atomic<FaultFn> g_fault{nullptr};
std::atomic<void (*)(long long)> g_on_sleep{nullptr};
int (*g_sleep)(long long, int) = nullptr;  // the clock's own
std::mutex g_mu;
std::string g_lock_dir;  // "": the system's own
wbz_env g_table;
bool g_virtual = false;

void fault(const char *point) {
  if (FaultFn fn = g_fault.load()) fn(point);
}

int sleep_told(long long ms, int whole) {
  if (auto fn = g_on_sleep.load()) fn(ms);
  return g_sleep(ms, whole);
}

const char *lock_dir() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_lock_dir.empty() ? wbz_env_system()->lock_dir() : g_lock_dir.c_str();
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_table = *wbz_env_system();
    g_table.fault = fault;
    g_table.lock_dir = lock_dir;
    g_sleep = g_table.sleep_ms;
    g_table.sleep_ms = sleep_told;
    wbz_env_install(&g_table);
  });
}

}  // namespace

void use_virtual_clock() {
  install();
  const wbz_env *clock = tola_vclock::start();
  if (!clock) {
    fprintf(stderr, "the virtual clock cannot be made; the tests run in real time\n");
    return;
  }
  g_table.now_ms = clock->now_ms;
  g_table.wall = clock->wall;
  g_sleep = clock->sleep_ms;
  g_table.poll = clock->poll;
  g_virtual = true;
  // Every program this process runs joins the clock, ours and others (a
  // compiler, a shell): those get the shim alone, without the sanitizers'
  // run-time libraries, which gcc's sanitizers then must not ask to come
  // first.
  const char *prior = getenv("LD_PRELOAD");
  std::string all = TOLA_TEST_CLOCKSHIM;
  if (prior && *prior) all = std::string(prior) + ":" + all;
  setenv("LD_PRELOAD", all.c_str(), 1);
  if (!setting("TOLA_SANITIZE_FLAGS").empty()) {
    const char *asan = getenv("ASAN_OPTIONS");
    std::string opts = asan && *asan ? std::string(asan) + ":" : "";
    setenv("ASAN_OPTIONS", (opts + "verify_asan_link_order=0").c_str(), 1);
  }
}

bool on_virtual_clock() { return g_virtual; }

void hold_clock() {
  if (g_virtual) tola_vclock::hold();
}

std::string preload(std::initializer_list<const char *> more) {
  std::string out = setting("TOLA_TCL_PRELOAD");
  auto add = [&out](const char *lib) {
    if (!out.empty()) out += ":";
    out += lib;
  };
  if (g_virtual) add(TOLA_TEST_CLOCKSHIM);
  for (const char *lib : more) add(lib);
  return out;
}

void on_sleep(void (*fn)(long long ms)) {
  install();
  g_on_sleep.store(fn);
}

void on_fault(FaultFn fn) {
  install();
  g_fault.store(fn);
}

void set_lock_dir(const std::string &dir) {
  install();
  std::lock_guard<std::mutex> g(g_mu);
  g_lock_dir = dir;
}

}  // namespace tola_test

/*
 * Makes fork wait for threads that hold a gate. A pthread_atfork handler, installed when the
 * library loads, makes each fork wait until no thread but the forking one holds it. A thread that
 * would enter while a fork is under way steps back until every fork ends. ForkGateHold holds for a
 * scope; ForkGateOpen lets go for one and takes the gate back after.
 */
#include "tola_forkgate.h"

#include <pthread.h>

#include <atomic>

namespace tola_test {
namespace {

std::atomic<int> g_running{0};  // holders not waiting now
std::atomic<int> g_forking{0};  // forks under way
thread_local bool t_held = false;

void enter() {
  for (;;) {
    g_running.fetch_add(1);
    if (g_forking.load() == 0) break;
    g_running.fetch_sub(1);
    g_running.notify_all();
    for (int f; (f = g_forking.load()) != 0;) g_forking.wait(f);
  }
  t_held = true;
}

void leave() {
  t_held = false;
  g_running.fetch_sub(1);
  g_running.notify_all();
}

void before_fork() {
  g_forking.fetch_add(1);
  const int self = t_held ? 1 : 0;
  for (int r; (r = g_running.load()) > self;) g_running.wait(r);
}

void after_fork_parent() {
  g_forking.fetch_sub(1);
  g_forking.notify_all();
}

// The child has only the thread that forked.
void after_fork_child() {
  g_forking.store(0);
  g_running.store(t_held ? 1 : 0);
}

const bool g_installed = [] {
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  return true;
}();

}  // namespace

ForkGateHold::ForkGateHold() {
  (void)g_installed;
  enter();
}
ForkGateHold::~ForkGateHold() { leave(); }

ForkGateOpen::ForkGateOpen() : was_held_(t_held) {
  if (was_held_) leave();
}
ForkGateOpen::~ForkGateOpen() {
  if (was_held_) enter();
}

}  // namespace tola_test

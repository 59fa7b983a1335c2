// The surroundings the tests give the system (wbz_env): a virtual clock
// (tola_vclock) shared with every program the test runs, fault points
// that a test turns into a stop of the process, and a directory of its
// own for the serial ports' lock files.  All of it stays in a forked
// child.
#ifndef TOLA_ENV_H
#define TOLA_ENV_H

#include <initializer_list>
#include <string>

namespace tola_test {

// Puts this process and every program it runs from now on on the virtual
// clock (the test programs' main does it; the soaks run in real time).
void use_virtual_clock();
bool on_virtual_clock();

// This process is frozen by its test in the middle of a step (a fault point
// it waits at until it is killed): the virtual clock stands still while it
// lives, as the world does around a process stopped at an instant.
void hold_clock();

// What the programs this process runs preload: the sanitizers' run-time
// libraries where they need them first, the clock's shim when the clock is
// virtual, then `more`.
std::string preload(std::initializer_list<const char *> more = {});

// From now on every sleep of the system in this process is told to `fn`
// first, with its milliseconds (the sleep then takes place); null: none.
void on_sleep(void (*fn)(long long ms));

using FaultFn = void (*)(const char *point);

// From now on every fault point of this process (the queue's, the
// journal's, the engine's and the line's) calls `fn`; null: none does.
void on_fault(FaultFn fn);

// The directory of the serial ports' lock files in this process; "" gives
// the system's own back.
void set_lock_dir(const std::string &dir);

}  // namespace tola_test

#endif

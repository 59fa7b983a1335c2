// tola_vclock: a virtual clock shared by a test process and every program
// it starts, that moves forward when every party waits.
//
// The clock is a small file mapped by each party (TOLA_TEST_CLOCK names
// it).  Virtual time is the system's monotonic time plus an offset that
// only grows (the wall clock moves with it).  A party is a process: the
// test's own, each child it forks, each program it runs (the preloaded
// tola_clockshim attaches those at their start).  Every wait through the
// system's wbz_env (a sleep, a wait on descriptors with a time-out) is
// written in the file with its deadline while it lasts.
//
// The test process starts the advancer, a process of its own: when every
// thread of every party is either in such a wait or asleep in the kernel
// (a lock, a pipe, waitpid: /proc says 'S'), and has stayed so for a few
// milliseconds of real time, with no TCP socket of a party holding bytes
// on their way, the offset jumps to the nearest deadline.  So a 30 s
// time-out on a silent line costs a few milliseconds, while a party that
// runs, or a byte on its way, holds the clock: a host that answers in time
// is never timed out.  A wait with no deadline never moves the clock:
// parties that all wait for nothing hang, and the test's own bound (real
// time) ends it.
//
// A wait sleeps in the kernel until its deadline or a nudge: after a jump
// the advancer sends each wait whose deadline has come a signal (SIGURG,
// let in only while the wait sleeps).  Forks are followed: a child is a
// party from its first instruction (pthread_atfork), a program from its
// first constructor.
#ifndef TOLA_VCLOCK_H
#define TOLA_VCLOCK_H

#include "wbz_env.h"

namespace tola_vclock {

// Makes the clock of this process and starts its advancer: a file in a
// fresh directory, named in TOLA_TEST_CLOCK for the programs this process
// runs.  Once per process; later calls give the same table.
const wbz_env *start();

// The clock named by TOLA_TEST_CLOCK, with this process a party of it;
// null when there is none (or it cannot be mapped).  Once per process.
const wbz_env *attach();

// This process is frozen by its test in the middle of a step (at a fault
// point, until it is killed): the clock stands still while it lives.
void hold();

// Virtual milliseconds the clock has jumped so far (0 without a clock).
long long jumped_ms();

}  // namespace tola_vclock

#endif

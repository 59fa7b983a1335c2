/* tola_clockshim: the virtual clock in our programs, for tests only.
 * Loaded with LD_PRELOAD, it joins the program to the clock that
 * TOLA_TEST_CLOCK names as soon as the program starts, and gives it to the
 * system's wbz_env, which looks for `wbz_env_preloaded`.  Without
 * TOLA_TEST_CLOCK the program keeps the system's clock. */
#include "tola_vclock.h"

extern "C" __attribute__((visibility("default"))) const wbz_env *wbz_env_preloaded(void) {
  return tola_vclock::attach();
}

__attribute__((constructor)) static void join_clock(void) { tola_vclock::attach(); }

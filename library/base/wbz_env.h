/* wbz_env: the one door to the system's surroundings: the clocks, sleeping,
 * waiting on descriptors with a time-out, the named fault points between
 * the steps of a write, and the directory of serial-port locks.
 *
 * Nothing else in the system reads a clock, sleeps or waits with a
 * time-out.  By default the table is the system's own (CLOCK_MONOTONIC,
 * time(2), nanosleep, ppoll, "/var/lock", fault points that do nothing).
 * Another table replaces it for the whole process: installed with
 * wbz_env_install, or supplied by a library preloaded into a program that
 * defines `wbz_env_preloaded` (looked up once, at the first call).  Tests
 * use that to run the programs on a virtual clock and to stop them at a
 * fault point; nothing in the system installs one.
 *
 * Every function of an installed table must be set (copy wbz_env_system()
 * and replace what differs).  The functions may be called from any thread
 * and from a forked child. */
#ifndef WBZ_ENV_H
#define WBZ_ENV_H

#include <poll.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wbz_env {
  /* Milliseconds on a clock that never goes back. */
  long long (*now_ms)(void);
  /* Seconds since the epoch, as time(2). */
  time_t (*wall)(void);
  /* Sleeps `ms` milliseconds: 0.  Unless `whole`, a signal ends it early:
   * -1 with errno EINTR.  With `whole` it sleeps on through signals. */
  int (*sleep_ms)(long long ms, int whole);
  /* poll(2) with the time-out in milliseconds of now_ms (< 0: none): the
   * number of descriptors ready, 0 when the time ran out, -1 with errno
   * (EINTR: a signal came). */
  int (*poll)(struct pollfd *fds, nfds_t n, long long ms);
  /* A named point between two steps of a write or an exchange
   * ("put:linked", "answer:written", ...), where a test may stop the
   * process.  The system's own does nothing. */
  void (*fault)(const char *point);
  /* The directory that holds the serial ports' lock files. */
  const char *(*lock_dir)(void);
} wbz_env;

/* The table in force. */
const wbz_env *wbz_env_get(void);
/* The system's own table. */
const wbz_env *wbz_env_system(void);
/* Puts `env` in force for this process (null: the system's own, or the
 * preloaded one where a program has it); returns the table it replaces. */
const wbz_env *wbz_env_install(const wbz_env *env);

/* The name a preloaded library defines: a function that returns its table. */
typedef const wbz_env *(*wbz_env_preloaded_fn)(void);

#ifdef __cplusplus
}

namespace wbz {

inline long long now_ms() { return wbz_env_get()->now_ms(); }
inline time_t wall() { return wbz_env_get()->wall(); }
/* A sleep that a signal ends early (the caller reads its stop flag). */
inline int sleep_ms(long long ms) { return wbz_env_get()->sleep_ms(ms, 0); }
/* A sleep that a signal does not cut short. */
inline void sleep_whole_ms(long long ms) { wbz_env_get()->sleep_ms(ms, 1); }
inline int poll(struct pollfd *fds, nfds_t n, long long ms) { return wbz_env_get()->poll(fds, n, ms); }
/* Waits for `events` on one descriptor: its revents (> 0), 0 when `ms`
 * ran out, -1 with errno. */
int wait_fd(int fd, short events, long long ms);
inline void fault(const char *point) { wbz_env_get()->fault(point); }
inline const char *lock_dir() { return wbz_env_get()->lock_dir(); }

}  // namespace wbz
#endif

#endif

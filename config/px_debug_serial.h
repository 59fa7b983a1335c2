/* px_debug_serial: tests a serial port and its modem on the spot.
 *
 * The port is claimed with the engine's lock file, opened 7E1 at 1200 baud,
 * sent the command and a carriage return one byte every 50 ms, and given
 * at most PX_DEBUG_SERIAL_BOUND_MS in all to answer "OK": a silent port and
 * one that keeps sending other characters both end the test then.  The port
 * is closed and its lock removed before the function returns (unless the
 * lock was another process's). */
#ifndef PX_DEBUG_SERIAL_H
#define PX_DEBUG_SERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
  PX_DEBUG_SERIAL_OK = 0,        /* the modem answered "OK"; *error 0 */
  PX_DEBUG_SERIAL_NOLOCK = 1,    /* the lock file could not be created; *error its code */
  PX_DEBUG_SERIAL_NOOPEN = 2,    /* the port could not be opened; *error its code */
  PX_DEBUG_SERIAL_NOWRITE = 3,   /* the command was not written whole; *error its code or -1 */
  PX_DEBUG_SERIAL_NOREAD = 4,    /* reading failed; *error its code */
  PX_DEBUG_SERIAL_NOANSWER = 5,  /* no "OK" in time; *error -1 */
  PX_DEBUG_SERIAL_BUSY = 6,      /* another live process holds the lock; *error 0 */
  PX_DEBUG_SERIAL_NOMEM = -28    /* no memory for the command; *error unchanged */
};

/* `port` is the name under /dev ("ttyS0"); `command` is sent as it is,
 * followed by "\r". */
int px_debug_serial(int *error, const char *port, const char *command);

#define PX_DEBUG_SERIAL_BOUND_MS 30000

#ifdef __cplusplus
}

#include <functional>

#include "px_kit.h"

/* Waits on `line` for `reply`, reading one byte at a time, for at most
 * `bound_ms` as `now_ms` counts it: 0 when it came, 1 when the time ran
 * out first (silence or chatter), or the line's negative code. */
int px_debug_serial_await(const px_kit_line &line, const char *reply, long long bound_ms,
                          const std::function<long long()> &now_ms);

/* px_debug_serial with another bound on the wait for "OK". */
int px_debug_serial_bounded(int *error, const char *port, const char *command, long long bound_ms);

#endif

#endif

/* px_engine: what the engine's loops share with the programs that run them.
 *
 * px_engine_stop is the process-wide stop flag.  The programs' SIGHUP,
 * SIGINT and SIGTERM handlers set it with px_engine_request_stop (safe in a
 * signal handler); the engine reads it between exchanges and before every
 * retry, never in the middle of one: an exchange that has reached the host
 * runs to its end, so that what the host answered is filed.
 *
 * The engine's fault points (wbz_env), where a test may stop the process:
 * of its filing, "answer:written" (the processor's answer is written down
 * in the journal, on the line, before anything more is done there),
 * "online:answered" and "settle:answered" (the exchange is over, its
 * answer not yet filed), "online:stored" and "settle:stored" (the
 * transaction is stored in its target queue and not yet deleted from its
 * source); of the line, "line:acked" (an ACK is written) and "line:hangup"
 * (a line that is up is about to be hung up). */
#ifndef PX_ENGINE_H
#define PX_ENGINE_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

extern volatile sig_atomic_t px_engine_stop;

/* Sets the stop flag and wakes px_engine_pause; async-signal-safe. */
void px_engine_request_stop(void);

/* Makes the pipe that a stop request writes to, so that a pause ends at
 * once on a stop, whenever the signal comes: 0, or -1 with errno.  Called
 * before the stop handlers are installed (px_program_on_stop does it). */
int px_engine_watch_stop(void);

/* Waits `ms` milliseconds, or less once a stop is requested: 1 when the
 * stop flag is set, 0 when the time ran out. */
int px_engine_pause(int ms);

#ifdef __cplusplus
}
#endif

#endif

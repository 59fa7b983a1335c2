/* px_engine: what the engine's loops share with the programs that run them.
 *
 * px_engine_stop is the process-wide stop flag.  The programs' SIGHUP,
 * SIGINT and SIGTERM handlers set it with px_engine_request_stop (safe in a
 * signal handler); the engine reads it between exchanges and before every
 * retry, never in the middle of one: an exchange that has reached the host
 * runs to its end, so that what the host answered is filed. */
#ifndef PX_ENGINE_H
#define PX_ENGINE_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

extern volatile sig_atomic_t px_engine_stop;

/* Sets the stop flag; async-signal-safe. */
void px_engine_request_stop(void);

#ifdef __cplusplus
}
#endif

#endif

/* px_session_server: the state-machine driver.
 *
 * px_session_transact runs one exchange: it calls the handler of the
 * session's current state (the `fsm` slot table) until the state is 7 or 8
 * (done; the line stays up) or 10 (failed; the line is hung up).  Before
 * each handler call it writes a status report: the state's name and the
 * transaction's invoice.
 *
 * Bounds, where a protocol sets none:
 *   - at most PX_DRIVER_MAX_CALLS calls for one exchange: a handler that
 *     hangs up and goes back to state 0 places a new call, and a fourth one
 *     fails the exchange;
 *   - at most PX_DRIVER_MAX_STEPS handler calls for one exchange;
 *   - the stop flag (px_engine.h) ends the exchange before a new call is
 *     placed and while the start handler waits for a free line; once a
 *     call is up the exchange runs to its end.
 * A state outside 0..14, or a state without a handler, fails the exchange.
 * px_fsm_connect runs the same loop to bring a line up. */
#ifndef PX_SESSION_SERVER_H
#define PX_SESSION_SERVER_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_DRIVER_MAX_CALLS 3
#define PX_DRIVER_MAX_STEPS 10000

/* The names of the 15 states, by number. */
extern const char *const px_fsm_name[PX_FSM_STATES];

/* A zeroed result record, or null; freed by px_result_destroy. */
px_result px_result_create(void);
void px_result_destroy(px_result r);

/* One exchange: the filled result (the caller's), or null when it failed. */
px_result px_session_transact(px_session sess, px_xaction x);

/* Brings the line up before an online pass: runs the handlers, with no
 * transaction, until "Connected." (a line still up in 7 or 8 counts as
 * connected), under the same bounds.  0 connected; -1 when it failed
 * (logged "unable to connect", hung up, state 0). */
int px_fsm_connect(px_session sess);

/* Calls the hang-up slot, then sets the state to 0; returns 1. */
int px_session_hangup(px_session sess);

/* The state-10 handler: logs the transaction's subtype, then hangs up. */
int px_fsm_error(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

/* px_fsm: bringing a session's connection up before an online pass.
 *
 * px_fsm_connect runs the state handlers, with no transaction, from the
 * current state until "Connected." (state 2).  A line still up from an
 * earlier exchange (7 or 8) already counts as connected: its handlers start
 * an exchange and need a transaction, so none is called.  Each step is
 * written to the status report of the session's program.
 *
 * Bounds, as in the driver: at most PX_DRIVER_MAX_CALLS calls and
 * PX_DRIVER_MAX_STEPS handler calls; the stop flag ends the attempt before
 * a new call is placed and while the start handler waits for a line.
 * Returns 0 connected, -1 when it ended in "Error!" (logged "unable to
 * connect", hung up, state 0). */
#ifndef PX_FSM_H
#define PX_FSM_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

int px_fsm_connect(px_session sess);

#ifdef __cplusplus
}
#endif

#endif

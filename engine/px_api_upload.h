/* px_api_upload: one pass of the engine over the queues.
 *
 * px_upload(session, flags): flag 16 sends the unauth queue online, oldest
 * first, on one call, and files each answered transaction as auth, denied
 * or review; flag 4 hands the ready queue to the session's batch handler.
 * With both, the online pass runs first.
 *
 * Returns 0 (also: nothing to do, an online exchange that failed, an empty
 * ready queue), the batch handler's value for the offline pass, -5 when a
 * queue could not be counted or a transaction could not be stored in its
 * target (it stays where it was), -6 when a transaction could not be
 * created, read or packed, -7 without a session.
 *
 * px_upload_moved(): how many transactions the last px_upload filed, or
 * removed as leftovers of a cut filing.  A pass that moved nothing made no
 * progress, whatever it returned.  It names no session: the last
 * px_upload is the process's last, whichever session it served (a caller
 * that uses two sessions in turn reads after each).  This one count is
 * kept by the process; each session keeps its own (px_filing_moved). */
#ifndef PX_API_UPLOAD_H
#define PX_API_UPLOAD_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_UPLOAD_ONLINE 16
#define PX_UPLOAD_OFFLINE 4

int px_upload(px_session sess, int flags);
int px_upload_moved(void);

/* The queue that the online filing rule chooses for an answered
 * transaction (its result already copied in). */
px_queue px_upload_destination(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

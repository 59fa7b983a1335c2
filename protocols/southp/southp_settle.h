/* southp_settle: South Platform settlement, the hooks of the generic
 * batch handler px_bathan_batch.
 *
 * A pass settles the ready items as one batch on one call.  The open
 * carries the batch's sale and return totals; the host accepts the batch on
 * them ("0ZC": every item is filed done, by the rule of an accepted close,
 * and no close follows) or asks for the items ("0ZX"): they are uploaded in
 * messages of at most PX_SOUTHP_UPLOAD_MAX bytes, then the batch is
 * closed.  A close answered "0ZX" is followed by an upload without items
 * and the close again, at most PX_SOUTHP_MAX_CLOSES closes in all; a close
 * answered "0ZC" files every item done.
 *
 * Item numbers (field "15", 1 to 9999 and then 1 again) are given before
 * anything is sent, to the items that have none yet, and kept with the
 * items in ready, so that a later attempt sends the same numbers.  The
 * numbers are taken from the counter TRANSNUM in the globals queue, which
 * is advanced and stored before any item is rewritten: a crash in between
 * leaves a gap in the numbers, never a number given twice.  Each item is
 * rewritten by a put of its new copy under its key, which removes the old
 * copy only once the new one stands.
 *
 * A call lost at any point (no answer, the host ending the call, the line
 * dropped, a stop request between messages) files nothing: the items stay
 * in ready, keep their numbers, and the next pass starts again from the
 * open.  A declined open, upload or close (rcode 1) files nothing either;
 * the pass returns 1.  A batch holds at most PX_SOUTHP_BATCH_MAX items,
 * the most that its counts and item numbers can tell apart: more wait for
 * the next pass. */
#ifndef PX_BATHAN_SOUTHP_H
#define PX_BATHAN_SOUTHP_H

#include "px_batch.h"
#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_SOUTHP_BATCH_MAX 9999
#define PX_SOUTHP_ITEM_FIRST 1
#define PX_SOUTHP_ITEM_LAST 9999
#define PX_SOUTHP_MAX_CLOSES 6 /* a close, and five more after "0ZX" */

/* Installs the batch handler px_bathan_batch with the hooks below, and the
 * settlement style by which an open accepted on its totals files the batch
 * as an accepted close does. */
void px_bathan_southp_setup(px_session sess);

/* The `initbatch` hook: at most PX_SOUTHP_BATCH_MAX items in a batch; 0. */
int px_bathan_southp_initbatch(px_session sess, px_batch b, int *limit);

/* The `preparebatch` hook: numbers the pending items that have no number
 * yet, storing each in ready.  0, or 1 (logged) when the counter or an item
 * could not be stored: then nothing is sent. */
int px_bathan_southp_preparebatch(px_session sess, px_batch b);

/* The `performbatch` hook: sends the batch on one call and hangs up.  The
 * result that decides it (accepted: acode and rcode 0, every item in the
 * sent list; declined: rcode 1), or null when the call was lost or the
 * batch is empty. */
px_result px_bathan_southp_performbatch(px_session sess, px_batch b);

/* The item number after `n`: n + 1, or the first again past the last (or
 * from a value outside them). */
int px_bathan_southp_next_item(int n);

#ifdef __cplusplus
}
#endif

#endif

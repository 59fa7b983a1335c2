/* nash_settle: Envoy batch settlement, the hooks of px_bathan_batch.
 *
 * One batch per call, at most 999 items: the batch open ("960", whose
 * reply gives the batch number and may give new dial numbers), the
 * details one by one, the close with counts and totals, then the
 * parameter message (another "960").
 *
 *   - A batch whose totals do not fit the close is not sent at all.
 *   - A refused or unreadable open, a detail answered other than "00", or
 *     a refused close ends the batch there: nothing is filed and its items
 *     stay in ready for a new batch.
 *   - Once the host accepted the close ('C') it holds the batch: the items
 *     are filed done whatever the parameter message gets (its batch number
 *     becomes the batch identifier when it is answered "00").
 *   - A call lost before the close is answered, or a stop asked for between
 *     records, files nothing; the next pass starts again from the open.
 *     The open alone may be sent on a new call (nothing of the batch went
 *     out yet); the records after it never are. */
#ifndef PX_BATHAN_NASH_H
#define PX_BATHAN_NASH_H

#include "px_batch.h"
#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* `initbatch`: at most 999 items a batch; 0. */
int px_bathan_nash_initbatch(px_session sess, px_batch b, int *limit);
/* `performbatch`: the result that decides the batch, or null (nothing of
 * it may be filed). */
px_result px_bathan_nash_performbatch(px_session sess, px_batch b);

#ifdef __cplusplus
}
#endif

#endif

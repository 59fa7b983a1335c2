/* px_filing: how the engine files a transaction it has sent, and how it
 * recognises a copy left behind by a filing that a crash cut short.
 *
 * A filing is a put into the target queue followed by the delete of the
 * source item.  The delete happens only after the put succeeded: a failed
 * put leaves the transaction where it was and is reported to the caller.
 * A crash between the two leaves the transaction in both queues; before
 * sending an item from unauth or ready the engine asks px_filing_leftover
 * whether a later queue already holds the copy filed from it, and if so
 * deletes the leftover instead of sending it again.
 *
 * The engine counts, per process, the items a pass has filed or removed as
 * leftovers: px_upload clears the count, px_upload_moved reads it. */
#ifndef PX_FILING_H
#define PX_FILING_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores `x` in `target` under its invoice, then deletes its item from
 * `source`: `*item` when given (consumed: deleted on success, released on
 * failure, and set to null), else the item found by the invoice.  `point`
 * names the test stop point between the put and the delete.
 * 0 filed; -6 the record could not be packed; -5 the put failed.  In both
 * failures the source item is untouched. */
int px_filing_move(px_xaction x, px_queue target, px_queue source, px_queue_item *item, const char *point);

/* 1 when one of the `n` queues of `later` holds the copy filed from `x`:
 * the same invoice, creation and ready stamps and pending code, an
 * authorization (4) matching a pending sale (3) there.  *where (optional)
 * names that queue. */
int px_filing_leftover(px_xaction x, const px_queue *later, int n, px_queue *where);

/* When `x` is a leftover (above), deletes its item from `source` (`*item`
 * when given, consumed and set to null; else found by the invoice), logs it
 * and returns 1; otherwise returns 0 and touches nothing. */
int px_filing_drop_leftover(px_xaction x, px_queue source, px_queue_item *item, const px_queue *later, int n);

/* The pass counter. */
void px_filing_reset(void);
int px_filing_moved(void);

#ifdef __cplusplus
}
#endif

#endif

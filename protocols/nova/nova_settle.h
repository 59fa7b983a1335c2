/* nova_settle: NOVA settlement (dial-up and TCP/IP), the hooks of the
 * generic batch handler px_bathan_batch.
 *
 * A pass settles at most PX_NOVA_BATCH_LIMIT ready items as one batch on
 * one call (the rest wait for the next pass): the header, each detail in
 * ready order (numbered 1, 2, ... in the batch), the trailer; then the
 * line is hung up.  The host's reply to the trailer decides: "GB" accepts
 * the batch and the generic handler files every detail (one the host
 * answered with a message in place of its acknowledgement goes to bad,
 * the others to done); any other reply, or a refused header, files
 * nothing and keeps the host's code (the pass returns 1).
 *
 * A call lost anywhere in the batch (no answer to a record, the host
 * ending the call between records, a stop request) files nothing: every
 * item stays in ready, and the next pass starts again from the header.
 * No record is ever sent on a call that did not carry the batch's header. */
#ifndef PX_BATHAN_NOVA_H
#define PX_BATHAN_NOVA_H

#include "px_batch.h"
#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_NOVA_BATCH_LIMIT 950

/* The `initbatch` hook: *limit = PX_NOVA_BATCH_LIMIT; 0. */
int px_bathan_nova_initbatch(px_session sess, px_batch b, int *limit);

/* The `performbatch` hook: the trailer's reply, a refused header's reply,
 * or null (logged) when the batch is empty or its call was lost. */
px_result px_bathan_nova_performbatch(px_session sess, px_batch b);

#ifdef __cplusplus
}
#endif

#endif

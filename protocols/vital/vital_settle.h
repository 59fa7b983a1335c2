/* vital_settle: VITAL settlement, the hooks of the generic batch
 * handler px_bathan_batch.
 *
 * A pass settles every ready item as one batch on one call: header,
 * parameter record, the details in ready order, trailer.  The batch number
 * comes from the sequence record "IDXXXXXX", 1 to 999 and then 1 again;
 * it is used up even when the batch fails.
 *
 * The batch is accepted only by the host's batch reply to the trailer with
 * the code "GB": the generic handler then files every detail as done.  A
 * call lost before that (no answer to some record, the host ending the
 * call, a stop request between records) files nothing: every item stays in
 * ready and a later pass sends the batch again from its header.
 *
 * A refusal (a reply other than "GB" to any record) files nothing as done
 * and keeps its response code (the pass returns 1):
 *   - naming a detail record ('D', record r above 2): the detail sent as
 *     record r alone goes to bad, carrying the refusal; the others stay in
 *     ready for the next pass;
 *   - naming anything else: every detail the host has received goes to bad,
 *     carrying the refusal; details never sent stay in ready.
 * What a refusal files is decided once, written down as it comes, and filed
 * so in one journaled move (px_bathan_file_decision): each once, and a
 * crash while they are filed completes them all.  A refusal that cannot be
 * filed ends the pass as any filing that failed (-5, its reason as the
 * result text), its answer kept in the journal. */
#ifndef PX_BATHAN_VITAL_H
#define PX_BATHAN_VITAL_H

#include "px_batch.h"
#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The `initbatch` hook: the batch's number from the sequence record; 0 (the
 * limit left alone: the batch takes every ready item), or -1 when no number
 * can be had ("text {protocol error}"; nothing is sent). */
int px_bathan_vital_initbatch(px_session sess, px_batch b, int *limit);

/* The `performbatch` hook: sends the batch on one call and hangs up.  The
 * batch reply (accepted, or refused and filed as above), or null when the
 * call was lost or the batch is empty. */
px_result px_bathan_vital_performbatch(px_session sess, px_batch b);

#ifdef __cplusplus
}
#endif

#endif

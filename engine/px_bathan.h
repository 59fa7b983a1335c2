/* px_bathan: the settlement handlers that a pass over the ready queue runs
 * (the session's `upload`.`batchhandler`), their default hooks, and what
 * they share.
 *
 *   px_bathan_batch     generic batch, driven by the `upload` hooks
 *   px_bathan_oldstyle  default: one offline exchange per item, or one
 *                       numbered batch with batch-control records, as
 *                       the processor's style (`upload.style`) says
 *   px_bathan_simple    one exchange per item through `performxact`
 *
 * Results: 0 the ready queue is empty afterwards; 4 items remain (also
 * after a stop request); 1 the processor declined the batch; 2 it refused
 * it; -1 no result came back (nothing is filed); -5 a queue could not be
 * counted, the answers could not be made sure of before sending (nothing
 * sent), an item filed in this run stands in ready again (nothing sent),
 * or a settled transaction could not be stored or its ready item removed
 * (it stays in ready, its answer in the ready queue's journal, never sent
 * again);
 * -6 a transaction could not be read or packed; or a hook's nonzero value.
 * A failed per-item exchange returns 0 with the item left in ready.
 *
 * Sending is bounded: one transaction or batch-control record is sent at
 * most PX_DRIVER_MAX_CALLS times, and not again once a stop was asked for.
 * A batch whose call is lost files nothing.  Before an item is sent the
 * done and bad queues are asked whether they already hold its filed copy
 * (px_filing.h): such a leftover is deleted from ready, never sent. */
#ifndef PX_BATHAN_H
#define PX_BATHAN_H

#include "px_batch.h"
#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

int px_bathan_batch(px_session sess);
int px_bathan_batch_initbatch(px_session sess, px_batch b, int *limit);
int px_bathan_batch_batchselect(px_session sess, px_batch b, px_xaction x);
int px_bathan_batch_preparebatch(px_session sess, px_batch b);
px_result px_bathan_batch_performbatch(px_session sess, px_batch b);

/* How px_bathan_oldstyle settles, and what an answer to a batch files
 * (px_bathan_decide, px_bathan_filing, for every batch handler); a
 * processor's engine set-up installs its own in `upload.style` (null: one
 * offline exchange per item, unnumbered). */
typedef struct px_bathan_style {
  /* The number of this pass's batch, or -1 when none can be used (logged);
   * null: one offline exchange per item. */
  int (*batchnumber)(px_session sess);
  int limit;         /* batch: at most this many items (0: every item) */
  int open_first;    /* batch: an open and a parameter record go first, and
                        every later record of the batch goes on the open's
                        call only: a record without an answer loses the
                        batch (nothing filed; the next pass starts again
                        from the open, never from the middle) */
  int one_batch;     /* batch: only items of the first item's batch number;
                        a refused batch files them as bad, with that number */
  int last_single;   /* batch: the last detail is sent with `multi` 0 */
  long item_modulus; /* per item: items numbered from the sequence record,
                        modulo this (0: unnumbered).  An item's number is
                        chosen once and stored with its ready item (`inum`,
                        marked by `sent`) before its first send; every
                        resend, in this pass or a later one, reuses it */
  /* batch: each detail the processor answers is stored back in ready with
     its answer and `sent` 1, so that when the call is lost before the
     close, the next pass closes it with the others without sending it
     again (for a processor whose batch stays open on its side) */
#ifdef __cplusplus
  int keep_sent = 0;
#else
  int keep_sent;
#endif
  /* batch: the details go on one call: once one is answered, a detail
     without an answer ends the batch (nothing filed) instead of a new call
     going on with the rest; the close may still be sent again */
#ifdef __cplusplus
  int one_call = 0;
#else
  int one_call;
#endif
  /* batch: called once the batch's items are taken and before anything is
     sent, when some of them are kept sent: the processor moves its own
     numbering past the numbers those details took (a stop between an
     answer's write and the store of the counter it moved leaves the counter
     behind).  Non-zero stops the pass. */
#ifdef __cplusplus
  int (*details_kept)(px_session sess, px_batch b) = nullptr;
#else
  int (*details_kept)(px_session sess, px_batch b);
#endif
  /* batch: an open that the host accepts (acode and rcode 0) settles the
     batch on its totals as an accepted close does, and its pending records
     go with the sent ones, with the batch's number: whichever of the two
     accepts it, one rule files the batch (px_bathan_filing) */
#ifdef __cplusplus
  int open_settles = 0;
#else
  int open_settles;
#endif
} px_bathan_style;

int px_bathan_oldstyle(px_session sess);
px_result px_bathan_oldstyle_performbatch(px_session sess, px_batch b);

int px_bathan_simple(px_session sess);
px_result px_bathan_simple_performxact(px_session sess, px_xaction x);

/* ---- shared by the handlers (and by protocols with hooks of their own) */

/* Sends one record: px_session_transact, again after a failure, at most
 * PX_DRIVER_MAX_CALLS times and not again after a stop request.  The
 * result, or null. */
px_result px_bathan_send(px_session sess, px_xaction x);

/* Sends one record on the call that is up (the driver's state 2, 7 or 8),
 * once, never placing a new call.  The result, or null when no call is up
 * (logged) or the record got no answer (the call is then lost). */
px_result px_bathan_send_on_call(px_session sess, px_xaction x);

/* Sends one ready record on its own by `send`, and files it with its
 * answer, as the session's pass does (px_pass_send_one), freeing it: 1
 * filed; 0 no answer came ("Problem uploading auth '<invoice>'." logged;
 * it stays in ready); -5 the answer could not be made sure of (nothing
 * sent) or filed, or the record was filed in this run before; -6 it
 * cannot be packed. */
int px_bathan_send_one(px_session sess, px_xaction x, px_result (*send)(px_session, px_xaction));

/* Sends the batch's pending records in order, each numbered in the batch
 * (bnum, and the next sent index as inum) and, once answered, moved to the
 * sent list with its result taken over (and, when the session's style says
 * `keep_sent`, stored back in ready marked sent).  `multi` is 1 for every
 * record, or 0 for the last pending one when `last_single`.  With the
 * session's style `one_call`, a record after the first answered one gets a
 * single exchange, never a new call.  0 with the
 * last answer in *last (null when nothing was pending; the caller frees
 * it); -1 when a record got no answer (the call is lost: nothing of the
 * batch may be filed) or could not be moved to the sent list (logged, line
 * hung up). */
int px_bathan_send_pending(px_session sess, px_batch b, int last_single, px_result *last);
/* The same, each record sent by `send` (px_bathan_send, px_bathan_send_on_call). */
typedef px_result (*px_bathan_sender)(px_session sess, px_xaction x);
int px_bathan_send_pending_by(px_session sess, px_batch b, int last_single, px_bathan_sender send,
                              px_result *last);

/* Files what the batch's deciding answer files (px_bathan_filing: every
 * record of the sent list, and where `refused` or the style settles on the
 * open, the pending ones too), as px_bathan_file_decision files it,
 * emptying the sent list.  0, or the code of the filing: -6 none filed;
 * -5 those from the first that could not be stored stay in ready, their
 * filing kept in the journal; -5 when no batch is in effect. */
int px_bathan_file_sent(px_session sess, px_batch b, int refused);

/* Reads ready item n (1 = oldest) of `count` into a new record.
 *   1  *out holds it
 *   0  it was the leftover of a cut filing and has been deleted from ready
 *  -1  the item could not be found, retrieved or unpacked (logged) */
int px_bathan_take(px_session sess, int n, int count, px_xaction *out);

/* Keeps the result that decided a batch as the session's `lastresult`, with
 * the result text "text {...} batidnum {...}" and a level-2 log line. */
void px_bathan_keep_result(px_session sess, px_result res);
/* No result: `lastresult` with rcode 1, "text {protocol error}". */
void px_bathan_no_result(px_session sess);

/* The sequence record "IDXXXXXX" of the globals queue: the decimal text of
 * one number and a NUL.  Under the globals queue's lock, reads it (a
 * missing record: found 0, current 0), computes next(current, found, arg)
 * and stores that in place of the old record (the put replaces it, so a
 * crash leaves the old value or the new, never none).  0, with the value
 * read in *current and the one stored in *stored; -1 when the queue cannot
 * be locked or the record read or stored: then no number may be used. */
typedef long (*px_bathan_seq_fn)(long current, int found, void *arg);
int px_bathan_seq_update(px_session sess, px_bathan_seq_fn next, void *arg, long *current, long *stored);

/* A batch number kept in the sequence record: `lo` the first time, then
 * one more each call, after `hi` (or from a value outside lo..hi) `lo`
 * again.  The number, or -1 when the record cannot be read or stored. */
int px_bathan_seq_batchnumber(px_session sess, long lo, long hi);

#define PX_BATHAN_SEQ_KEY "IDXXXXXX"

#ifdef __cplusplus
}

#include <vector>

#include "px_filing.h"

/* What the answer `r` to `sent`, a record of batch `b`, files (a
 * px_filing_decider, the default of a batch (px_pass_batch)): the close
 * accepted, or the open where the style settles on it (`open_settles`),
 * the batch by its accepted rule (px_bathan_filing); a batch-control
 * record refused where the style files a refused batch (`one_batch`,
 * acode set, rcode 0), every record, as bad; a detail answered, where the
 * style keeps it (`keep_sent`), that detail back in ready, marked sent.
 * Nothing else.  Whole batches go by one rule. */
void px_bathan_decide(px_session sess, px_batch b, px_xaction sent, px_result r, px_filing_decision &out);

/* Appends `x` as px_bathan_file would file it: into bad where `refused`
 * or its own result refused it, else done, with its done time. */
void px_bathan_file_as(px_session sess, px_xaction x, int refused, std::vector<px_filing_entry> &out);

/* A rule that files records as px_bathan_file_as would (px_filing_rule):
 * into done, or into bad where `refused` or their own results refuse
 * them. */
px_filing_rule px_bathan_rule(px_session sess, bool refused);

/* What the deciding answer of batch `b` files, as one rule: accepted, the
 * sent list, each into done, or bad where its own result refuses it, and
 * where the style settles on the open (`open_settles`) the pending records
 * with them, all with the batch's number; a batch refused whole
 * (`refused`), the sent and the pending records, with the batch's number,
 * into bad.  Written down by px_bathan_decide as the answer comes, and
 * filed by px_bathan_file_sent. */
px_filing_rule px_bathan_filing(px_session sess, px_batch b, bool refused);

/* Files what the decision `d` of the answer `r` to a record of batch `b`
 * files, as it was written down when `r` came: the records of its rules,
 * in order, each as its rule files it (px_filing_apply, with `r` put in it
 * first where the rule takes the answer), then its entries, each in place
 * of the batch's record of its invoice; in one journaled move through the
 * batch in effect, under the ready queue's lock (a crash while they are
 * filed completes them all from the journal).  Each record of the batch
 * so filed leaves its list and is freed.  0, or the code of the filing:
 * -6 none filed; -5 those from the first that could not be stored stay in
 * ready, their filing kept in the journal; -5 when no batch is in effect. */
int px_bathan_file_decision(px_session sess, px_batch b, const px_filing_decision &d, px_result r);

/* Whether `x` is one of the batch's pending records. */
bool px_bathan_pending_in(px_batch b, px_xaction x);

/* Before the batch's close goes out: makes sure, through the batch in
 * effect (px_pass_batch::reserve_close), that its answer, which files the
 * batch's sent records, can be recorded.  False (logged) when it cannot
 * be: the close must not be sent. */
bool px_bathan_reserve_close(px_session sess);

/* What an answer to a record of the batch in effect files is decided by
 * `decide` from now on (a processor's own rules around px_bathan_decide). */
using px_bathan_decider = void (*)(px_session, px_batch, px_xaction, px_result, px_filing_decision &);
void px_bathan_rules(px_session sess, px_bathan_decider decide);
#endif

#endif

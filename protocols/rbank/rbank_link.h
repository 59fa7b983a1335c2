/* rbank_link: the Royal Bank ("RBank", processor 8, cards only) state
 * machine over a dial-up connection.
 *
 * A call (rbank_link_call.cc): the connect override takes the write locks on
 * "<data>/INITREQF.use.lock" and then "<data>/globals.use.lock", waiting
 * for them, loads the terminal's kept records (INITREQF, INITSTAT,
 * NETTIMEF, TIMEOUTS, TRANSNUM, BATCHNUM, MERCHANT, SERVICES) and dials; the
 * hang-up override hangs up, stores what changed and releases the locks in
 * reverse order.  So a daemon, a settlement run and the "initialize"
 * command never change the counters or the initialisation request under
 * each other.  A call that cannot take both locks, or load the records,
 * does not go on: the connect fails and the transaction stays queued.
 *
 * An exchange: 2 wait for ENQ (`timeouts.enq` per byte), 3/7 send, 11 wait
 * for STX, NAK (the request again) or, after a completion, ACK (a decline)
 * (`timeouts.rsp` per byte), 5 read the reply (60 s per byte, 1024 bytes
 * at most), check its LRC (NAK twice, EOT and the end of the call at the
 * third bad one) and act on it:
 *   - a transaction reply: "899" or the host's retry flag send the same
 *     request again; "80Q" keeps the reply and answers it with a completion
 *     on the same exchange, the transaction written down first as declined
 *     (its number then used) until the completion's answer takes its
 *     place; any other code is the answer: the transaction is marked sent
 *     and the transaction number advances (999, then 1);
 *   - a batch close: service inquiries while the host answers "881", the
 *     totals request after "880"; its answer advances the batch number and
 *     sets the transaction number back to 1;
 *   - each answer is written down (px_filing_answered) and the numbers it
 *     moved on are stored before anything more goes on the line; then,
 *     with `multi`, the next request follows at once; without, ACK and a
 *     short wait for the host's EOT (`timeouts.eot`).
 * Terminal initialisation, before the first transaction and when due: the
 * held transaction waits while "90" (again while the host answers "881"),
 * "95" and "50" run; the last "007" hangs up and the driver calls again
 * for the transaction.  A re-initialisation the host asks for is held
 * until the next 03:00 local time; replies then carry "* PLEASE
 * RE-INITIALIZE".
 *
 * Bounds: every wait has its time-out (a downloaded time-out of 0 takes
 * the default: 3 s, 9 s, 0.4 s); one request goes again at most
 * PX_KIT_MAX_RESENDS times (host NAKs, retry flags, "899", completions);
 * one exchange sends at most PX_RBANK_MAX_REQUESTS requests (pages of
 * "881"); a failed or short write of a request, a read error, a reply that
 * does not end within the buffer end the call (state 10: the transaction
 * stays queued, never counted as sent).  A completion belongs to its
 * exchange: the transaction's type is given back when the exchange ends. */
#ifndef PX_FSM_RBANK_H
#define PX_FSM_RBANK_H

#include <time.h>

#include "px_batch.h"
#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_RBANK_MAX_REQUESTS 128 /* requests of one exchange */
#define PX_RBANK_FRAME_TENTHS 600 /* one byte of a reply */

void px_fsm_rbank_setup(px_session sess);
int px_fsm_rbank_connectoverride(px_session sess, px_xaction x, px_result r);
int px_fsm_rbank_hangupoverride(px_session sess, px_xaction x, px_result r);
int px_fsm_rbank_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_rbank_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_rbank_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_rbank_recv(px_session sess, px_xaction x, px_result r);

/* A completion is over: the transaction gets its own type back (kept in
 * its result's icookie1 while the kept reply waits in result.buf).  Every
 * hang-up does this: a completion never outlives its exchange. */
void px_rbank_end_completion(px_xaction x);

/* Schedules (on != 0, phase 4 -> 5, due at the next 03:00 local time) or
 * cancels (on == 0, phase 5 -> 4) a re-initialisation; other phases stay. */
void px_rbank_schedule_reinit(px_session sess, int on);
/* The next 03:00 local time after `now`: the same day before 03:00, else
 * the next day; 0 when the time cannot be formed. */
time_t px_rbank_reinit_due(time_t now);

/* Settlement: the batch number of the pass (BATCHNUM loaded), or -1. */
int px_rbank_batchnumber(px_session sess);

/* The batch or transaction number after `n`: 999 is followed by 1. */
int px_rbank_next_number(int n);

/* Settlement, before the details go: the transaction number moves past
 * every number a detail of this batch kept sent in ready took already, so
 * that no new detail goes under one the host holds (the host would take
 * it for that detail again).  0, or -1 when the record cannot be stored
 * (logged). */
int px_rbank_details_kept(px_session sess, px_batch b);

#ifdef __cplusplus
}
#endif

#endif

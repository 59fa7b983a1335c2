/* utf_link: UTF (Paymentech), processor 9: the engine set-up, the
 * connect and hang-up overrides, and the state handlers that serve both the
 * online exchange (authorization, reversal) and the batch records.
 *
 * States: 2 and 7 wait for the host's ENQ (4 s for the first request of a
 * call, 5 s for a later one; none right after a batch record the host took
 * with ACK: the next one follows at once), 3 sends, 11 waits 20 s for the
 * answer, 5 reads the reply (30 s a byte), checks its LRC, decodes it and
 * answers ACK.  The terminal never sends EOT: every call ends with the
 * hang-up.
 *
 * - NAK from the host: the very same bytes go again (the same transaction
 *   counter: the host sees a repeat, not a new transaction).
 * - A reply with a bad LRC is answered with NAK and awaited again.
 *   Resends and refused replies together are bounded by
 *   PX_KIT_MAX_RESENDS per exchange.
 * - EOT instead of an answer, silence, a read or write error, a short
 *   write, a reply that does not fit its buffer: hang-up, state 10, no new
 *   call; the transaction stays queued.
 * - ACK answers a detail or the parameter record: it is taken, and as an
 *   ACK carries no data the record keeps what it holds (approval code,
 *   network, source: a batch sent again after "resend" goes out as
 *   before); after any other record ACK is an unexpected byte.
 *
 * The connect override (on the dialling step, or on the start of a line
 * that has none, TCP) loads the counters (the batch number again at every
 * call) and marks the call's first request; the hang-up override stores
 * any counter still to be stored after the line's own hang-up. */
#ifndef PX_FSM_UTF_H
#define PX_FSM_UTF_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_UTF_ENQ_FIRST_TENTHS 40
#define PX_UTF_ENQ_TENTHS 50
#define PX_UTF_ANSWER_TENTHS 200
#define PX_UTF_REPLY_TENTHS 300

void px_fsm_utf_setup(px_session sess);
int px_fsm_utf_connectoverride(px_session sess, px_xaction x, px_result r);
int px_fsm_utf_hangupoverride(px_session sess, px_xaction x, px_result r);
int px_fsm_utf_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_utf_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_utf_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_utf_recv(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

/* etc_link: "ETC+" over a dial-up line (or TCP/IP): authorizations
 * online, settlement in numbered batches of offline records closed by a
 * batch close, during which the host may poll for records of the batch.
 *
 *   state 2 (connected) and 8 (offline done)  px_fsm_etc_prepare
 *   state 3 and 4 (send)                      px_fsm_etc_xmit
 *   state 5 (reply)                           px_fsm_etc_recv
 *   state 7 (online done)                     px_fsm_etc_postresult
 *
 * A call starts with the host's ENQ (15 s; silence gets one ACK and ends
 * the exchange).  A request waits 4 s for the host's ACK and is sent again
 * on NAK, at most PX_KIT_MAX_RESENDS times; an authorization is followed
 * by EOT.  The reply is awaited 30 s per byte, refused with NAK for a bad
 * LRC (the session's `naks` counts refused replies across transactions:
 * the fourth hangs up) and acknowledged.  A reply longer than its
 * PX_ETC_BUFSIZE buffer, a silence, a read error, and a failed or short
 * write of a request end the exchange as a line failure: hang up, state
 * 10, the transaction stays queued.  Offline records follow each other on
 * the call without ENQ; a call never carries both online requests and
 * offline records.
 *
 * Settlement: the default batch handler with batches numbered 0 to 9 from
 * the sequence record, at most 500 records each, all on one call (a call
 * lost after the first record ends the batch; nothing of it is filed and
 * the next pass sends it again from its start under a new number).  A
 * reply to the close with acode 1 polls for item n of the batch: answered
 * with that record (ptype 2, type 6), or the negative poll answer (code
 * 'N') for an item the batch does not hold. */
#ifndef PX_FSM_ETC_H
#define PX_FSM_ETC_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_ETC_BATCH_LIMIT 500
#define PX_ETC_ENQ_TENTHS 150   /* the host's ENQ at the start of a call */
#define PX_ETC_ACK_TENTHS 40    /* the host's ACK of a request */
#define PX_ETC_REPLY_TENTHS 300 /* each byte of a reply */
#define PX_ETC_NEXT_TENTHS 40   /* the host's ENQ for the next request of a call */
#define PX_ETC_REFUSED_REPLIES 4 /* refused replies (bad LRC) that end the call */

void px_fsm_etc_setup(px_session sess);
int px_fsm_etc_prepare(px_session sess, px_xaction x, px_result r);
int px_fsm_etc_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_etc_recv(px_session sess, px_xaction x, px_result r);
int px_fsm_etc_postresult(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

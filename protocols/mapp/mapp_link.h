/* mapp_link: "MAPP", card authorizations and captures over a dial-up
 * line, one transaction a request (messages in mapp_codec.h).
 *
 * A call: the host sends ENQ (state 2); the engine sends the request (3),
 * waits for the answer (11) and reads the reply (5).  A reply for a
 * transaction marked `multi` is not acknowledged: the next request of the
 * call follows it at once from state 7.  The last reply is acknowledged
 * with ACK and the exchange ends in 7 with the line up; the caller hangs
 * up.  Settlement sends every ready item as an exchange of its own (the
 * default per-item handler).
 *
 * Bounds: ENQ and the answer are awaited 20 s, each byte of the reply
 * 30 s; a host NAK resends the request, a bad LRC is answered with NAK,
 * at most PX_KIT_MAX_RESENDS times in one exchange together.  A time-out,
 * a read error, an overflowing reply, a request that cannot be built and a
 * failed or short write hang up and end in state 10: the transaction stays
 * in its queue and was not counted as sent.  Bytes other than ENQ before
 * the ENQ are passed over; other bytes while the answer is awaited are
 * logged at level 3 by name (an EOT among them), and the wait goes on. */
#ifndef PX_FSM_MAPP_H
#define PX_FSM_MAPP_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_MAPP_WAIT_TENTHS 200  /* ENQ, and the answer to a request */
#define PX_MAPP_REPLY_TENTHS 300 /* each byte of a reply and its LRC */

void px_fsm_mapp_setup(px_session sess);
int px_fsm_mapp_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_mapp_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_mapp_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_mapp_recv(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

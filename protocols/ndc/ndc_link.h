/* ndc_link: "NDC", card authorizations and captures over a dial-up
 * line, one transaction a request (messages in ndc_codec.h).
 *
 * A call: the host sends ENQ before every request (states 2 and 7); the
 * engine sends the request (3), waits for the answer (11), reads the reply
 * (5) and acknowledges it with ACK, whether or not another transaction
 * follows (the request's own flag tells the host).  An EOT in place of the
 * ENQ or of the reply hangs up and leaves state 0: the driver calls again
 * and sends the same request (at most PX_DRIVER_MAX_CALLS calls for one
 * exchange).  Settlement sends every ready item as an exchange of its own
 * (the default per-item handler).
 *
 * Bounds: every byte is awaited 30 s at most (the ENQ, the answer, each
 * byte of the reply and its LRC); a host NAK resends the request, a bad LRC
 * is answered with NAK, at most PX_KIT_MAX_RESENDS times in one exchange
 * together.  A time-out, a read error, an overflowing reply, a request that
 * cannot be built and a failed or short write hang up and end in state 10:
 * the transaction stays in its queue.  A reply that was read whole is kept
 * even when its ACK cannot be written: the call is hung up, the exchange
 * ends in 7 with the answer, and the next transaction places a new call, so
 * that a capture the host answered is never sent again. */
#ifndef PX_FSM_NDC_H
#define PX_FSM_NDC_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_NDC_TENTHS 300 /* every wait for one byte */

void px_fsm_ndc_setup(px_session sess);
int px_fsm_ndc_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_ndc_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_ndc_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_ndc_recv(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

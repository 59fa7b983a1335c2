/* southp_link: "SouthP", the South Platform processor (15), card
 * transactions only, over a dial-up (or TCP) line.  Online it carries
 * authorizations and reversals, one request and reply each; at settlement
 * the batch open, upload and close messages of southp_settle.h go
 * through the same handlers (messages: southp_codec.h).
 *
 *   2  awaitenq   wait for the host's ENQ (EOT, silence: hang up)
 *   3  xmit       build and send the request (7 as well: the next request
 *                 on the call follows a reply at once)
 *   11 awaitrepl  wait for STX (the reply) or NAK (send the request again)
 *   5  recv       read the reply, check its LRC (NAK a bad one), decode it,
 *                 and acknowledge it: ACK and half a second's pause, unless
 *                 `multi` is set, when the next request is the answer.  An
 *                 accepted batch open is acknowledged all the same: the
 *                 settlement ends there.
 *
 * The item counter (TRANSNUM in the globals queue) is loaded by the connect
 * override on the first call of a process and stored by the hang-up
 * override when it changed.
 *
 * Bounds: every byte is awaited 30 s at most; a reply must end within
 * PX_SOUTHP_FRAME_SIZE bytes; one request is sent at most
 * 1 + PX_KIT_MAX_RESENDS times on a call, and a reply with a bad LRC is
 * asked for again at most PX_KIT_MAX_RESENDS times.  A read error, a reply
 * that cannot be decoded, a request that cannot be encoded, or a failed or
 * short write ends the exchange as a line failure: the line is hung up and
 * the transaction stays queued (never counted as sent). */
#ifndef PX_FSM_SOUTHP_H
#define PX_FSM_SOUTHP_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_SOUTHP_TENTHS 300       /* every byte awaited */
#define PX_SOUTHP_ACK_PAUSE_MS 500 /* after an ACK */

void px_fsm_southp_setup(px_session sess);
int px_fsm_southp_connectoverride(px_session sess, px_xaction x, px_result r);
int px_fsm_southp_hangupoverride(px_session sess, px_xaction x, px_result r);
int px_fsm_southp_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_southp_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_southp_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_southp_recv(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

/* telecheck_link: "TeleCheck", check verification over a dial-up line.
 * The host opens the call with ENQ; the engine sends one request of tagged
 * fields per check, telling the host whether another check follows on the
 * call; the host answers with a free-text reply, approved when it holds
 * one of five approval words; the engine acknowledges every reply with ACK
 * and sends the next check of the call right after it.
 *
 * The handlers are the ENQ exchange of px_channel: every byte is awaited
 * 20 s at most (the ENQ, the answer) or 30 s (each byte of the reply and
 * its LRC); a silent host, a read error or a reply that does not end
 * within PX_TELECHECK_REPLY_SIZE bytes fails the exchange, and the check
 * stays unauthorized for a later pass.  The request goes again after a
 * host NAK, or after a NAK of ours for a bad LRC, at most
 * PX_KIT_MAX_RESENDS times; a host EOT instead of the reply makes the
 * driver call again with the same request (at most PX_DRIVER_MAX_CALLS
 * calls).  Bytes other than STX, NAK and EOT before the reply are
 * ignored. */
#ifndef PX_FSM_TELECHECK_H
#define PX_FSM_TELECHECK_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_TELECHECK_REQUEST_SIZE 1024 /* room for the longest request */
#define PX_TELECHECK_REPLY_SIZE 1024   /* a reply from its STX */
#define PX_TELECHECK_TENTHS 200        /* the ENQ, the answer to a request */
#define PX_TELECHECK_BYTE_TENTHS 300   /* each byte of the reply */

void px_fsm_telecheck_setup(px_session sess);
int px_fsm_telecheck_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_telecheck_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_telecheck_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_telecheck_recv(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

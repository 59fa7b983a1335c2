/* scan_link: "SCAN", check verification over a dial-up line.  The host
 * opens the call with ENQ; the engine sends one request per check; the
 * host answers with a free-text reply, approved when it says "APPROVED".
 * The engine acknowledges a reply with ACK, except when another check
 * follows on the call: its request, sent at once, stands for the ACK.
 *
 * The handlers are the ENQ exchange of px_channel: every byte is awaited
 * 20 s at most (the ENQ, the answer) or 30 s (each byte of the reply and
 * its LRC); a silent host, a read error or a reply that does not end
 * within PX_SCAN_REPLY_SIZE bytes fails the exchange, and the check stays
 * unauthorized for a later pass.  The request goes again after a host NAK,
 * or after a NAK of ours for a bad LRC, at most PX_KIT_MAX_RESENDS times;
 * a host EOT instead of the reply makes the driver call again with the
 * same request (at most PX_DRIVER_MAX_CALLS calls). */
#ifndef PX_FSM_SCAN_H
#define PX_FSM_SCAN_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_SCAN_REQUEST_SIZE 1024 /* room for the longest request */
#define PX_SCAN_REPLY_SIZE 1024   /* a reply from its STX */
#define PX_SCAN_TENTHS 200        /* the ENQ, the answer to a request */
#define PX_SCAN_BYTE_TENTHS 300   /* each byte of the reply */

void px_fsm_scan_setup(px_session sess);
int px_fsm_scan_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_scan_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_scan_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_scan_recv(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

/* vital_link: "VITAL" (processor 6).  One dial-up (or TCP) line carries
 * both kinds of exchange: online authorizations and reversals, one request
 * and reply each, and settlement, a batch of header, parameter, detail and
 * trailer records on one call (records: vital_codec.h; the batch:
 * vital_settle.h).
 *
 * Online: wait for the host's ENQ (15 s), send the request, wait for the
 * reply (two waits of 17.5 s; ACKs in between are ignored), read it, check
 * its LRC (NAK a bad one; the third for one request ends the call), ACK it;
 * when no transaction follows on the call, wait up to 2 s for the host's
 * EOT and end the call with DLE EOT.  A host EOT instead of the reply hangs
 * up, and the driver calls again with the same request.
 *
 * Batch records: each is acknowledged by ACK or BEL in strict alternation
 * (header ACK, parameter BEL, detail k ACK for odd k, BEL for even k), or
 * answered with a reply.  Silence: ENQ after 16 s, then 4 s more, then 3 s
 * for each DC2 the host sent.  The trailer is answered with the batch
 * reply only: an ACK or BEL after it accepts nothing.  A batch is one call:
 * a host EOT, a wrong acknowledgement before any time-out, or a third bad
 * LRC ends the call and the batch (it is sent again whole, from its
 * header, by a later pass), never a lone record on a new call.
 *
 * Bounds: every byte is awaited with a time-out (inside a reply 17.5 s); a
 * reply must end within PX_VITAL_REPLY_SIZE bytes; one request or record is
 * sent at most 1 + PX_KIT_MAX_RESENDS times on a call; a failed or short
 * write ends the call as a line failure (never counted as sent).  A
 * transaction that cannot be encoded ends the call without a byte of it
 * written. */
#ifndef PX_FSM_VITAL_H
#define PX_FSM_VITAL_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Waits, in tenths of a second. */
#define PX_VITAL_ENQ_TENTHS 150      /* the host's ENQ */
#define PX_VITAL_REPLY_TENTHS 175    /* an online reply (twice) */
#define PX_VITAL_BYTE_TENTHS 175     /* each byte inside a reply */
#define PX_VITAL_EOT_TENTHS 20       /* the host's EOT after the last reply */
#define PX_VITAL_ACK_TENTHS 160      /* a batch record's acknowledgement */
#define PX_VITAL_ENQ_WAIT_TENTHS 40  /* after our ENQ */
#define PX_VITAL_CREDIT_TENTHS 30    /* for each DC2 the host sent */

void px_fsm_vital_setup(px_session sess);
int px_fsm_vital_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_vital_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_vitalon_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_vitaloff_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_vital_recv(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

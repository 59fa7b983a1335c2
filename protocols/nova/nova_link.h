/* nova_link: "NOVA" (dial-up) and "NOVA-TCP" (TCP/IP, 8-bit), processor
 * 12 and 14.  Messages: nova_codec.h; settlement: nova_settle.h.
 *
 * Dial-up: wait for the host's ENQ (20 s), send the request; an
 * authorization (or reversal, or batch trailer) is answered by a reply
 * (30 s, 30 s per byte), which is checked (a bad LRC is NAKed and the host
 * sends it again), decoded and ACKed; a lone transaction then waits 5 s
 * for the host's EOT (whatever comes, the result stands).  With another
 * transaction to follow on the call the host sends ENQ (3 s): the next is
 * sent at once; EOT or silence end the call with the result kept (the next
 * dials anew); a repeated reply (our ACK was lost) is read and ACKed again,
 * and when two or more were repeated an EOT means the host never took our
 * ACK: the exchange fails.  A line error there keeps the result too: the
 * host has it, so the transaction is never sent a second time.
 * Batch header and detail records are acknowledged by ACK or BEL; a reply
 * in their place declines the record.  NAK sends the frame again.
 *
 * TCP/IP: the request goes out at once on the connection; batch header
 * and details are not answered.  Awaiting a reply, each silence of 30 s
 * sends a keepalive, twice; the third silence fails the exchange; a
 * keepalive (or a packet of another type) from the host starts the count
 * again.  A reply is read by its length field (120 s per byte) and must end
 * with ETX; one longer than the receive buffer is refused as a line
 * failure without reading it.  Records that follow on the connection are
 * spaced: none before an authorization or batch header, 0.25 s before a
 * detail, 1 s before a trailer.  NOVA-TCP needs the 8-bit connection
 * "RTCP": its set-up refuses any other (the session is not made).
 *
 * Bounds: every wait has its time-out; one exchange repeats a frame (a
 * NAK from the host, a reply with a bad LRC, a repeated reply) at most
 * PX_KIT_MAX_RESENDS times; a failed or short write ends the exchange as a
 * line failure (nothing counted as sent); a frame that cannot be built
 * sends nothing and fails the exchange. */
#ifndef PX_FSM_NOVA_H
#define PX_FSM_NOVA_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Waits, in tenths of a second. */
#define PX_NOVA_ENQ_TENTHS 200   /* the host's ENQ on a new call */
#define PX_NOVA_REPLY_TENTHS 300 /* a reply, an acknowledgement, each byte of a reply */
#define PX_NOVA_EOT_TENTHS 50    /* the host's EOT after a lone transaction's reply */
#define PX_NOVA_ENQ2_TENTHS 30   /* the host's ENQ for the next transaction */
#define PX_NOVATCP_BYTE_TENTHS 1200 /* each byte of a TCP/IP reply */

/* Pauses before a record on a TCP/IP connection, in microseconds. */
#define PX_NOVATCP_DETAIL_PAUSE 250000L
#define PX_NOVATCP_TRAILER_PAUSE 1000000L

void px_fsm_nova_setup(px_session sess);
int px_fsm_nova_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_nova_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_nova_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_nova_awaitackbel(px_session sess, px_xaction x, px_result r);
int px_fsm_nova_recv(px_session sess, px_xaction x, px_result r);
int px_fsm_nova_awaitenq2(px_session sess, px_xaction x, px_result r);
int px_fsm_nova_donehangup(px_session sess, px_xaction x, px_result r);

void px_fsm_novatcp_setup(px_session sess);
int px_fsm_novatcp_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_novatcp_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_novatcp_xmitkeepalive(px_session sess, px_xaction x, px_result r);
int px_fsm_novatcp_recv(px_session sess, px_xaction x, px_result r);
int px_fsm_novatcp_delay(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}

#include "nova_codec.h"

/* Shared by the two connections (nova_link.cc). */
bool px_fsm_nova_online(const px_xaction_rec *x); /* answered by a reply: codes 0, 4, 6 */
/* Counts one more repetition in this exchange; false (logged, hung up,
 * state 10) past PX_KIT_MAX_RESENDS. */
bool px_fsm_nova_again(px_session sess, px_xaction x, px_result r, const char *who);
/* Records a line's error (px_kit_line_error), hangs up: 10. */
int px_fsm_nova_line_error(px_session sess, px_xaction x, px_result r, const char *fmt, int code);
/* The decoder of the reply to `x`: by its operation (none: an interruption). */
px_nova_reply px_fsm_nova_reply_kind(const px_xaction_rec *x);
#endif

#endif

/* nash_link: Envoy ("Nashville", processor 17, cards only) over a
 * dial-up line: the host's ENQ once per call, then per transaction the
 * request (nash_codec.h), the host's framed reply and, when its response
 * code is "00", our ACK.  Settlement is one batch per call
 * (nash_settle.h).
 *
 * A call: 1 the connect override loads the host's dial numbers (the
 * "PHONENUM" record; DirectDialDyn dials its primary number, else the
 * configured one), 2 wait for ENQ (30 s per byte; other bytes ignored), 3
 * send, 11 wait for the reply (60 s per byte; ACK read past; ENQ or NAK
 * send the request again), 5 read it (90 s per byte, 1024 bytes at most),
 * check its LRC (NAK a bad one and wait again), decode it, ACK a "00" one
 * (no ACK for any other code: its decline stands), 7; the next transaction
 * of the call is sent from 7.  The hang-up override hangs up and stores
 * numbers that a batch-open reply changed.
 *
 * Bounds: every byte is awaited with its time-out; a silent host, a read
 * error or a reply that does not end within the buffer hangs up (state
 * 10: the transaction stays queued); one request is sent again at most
 * PX_KIT_MAX_RESENDS times for one exchange (host ENQs or NAKs and bad
 * LRCs together); a request that cannot be built, or a failed or short
 * write, ends the call and is never counted as sent.  A dial number from
 * the stored record that a modem may not dial is refused (logged) and the
 * configured number is dialled instead. */
#ifndef PX_FSM_NASH_H
#define PX_FSM_NASH_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Waits for one byte, in tenths of a second. */
#define PX_NASH_ENQ_TENTHS 300
#define PX_NASH_REPLY_TENTHS 600
#define PX_NASH_BYTE_TENTHS 900
/* The pause after the ACK of a transaction that no other follows. */
#define PX_NASH_LAST_PAUSE_USEC 500000L

void px_fsm_nash_setup(px_session sess);
int px_fsm_nash_connectoverride(px_session sess, px_xaction x, px_result r);
int px_fsm_nash_hangupoverride(px_session sess, px_xaction x, px_result r);
int px_fsm_nash_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_nash_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_nash_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_nash_recv(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

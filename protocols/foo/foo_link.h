/* foo_link: "foo", a test of a TCP/IP line.  Once connected it sends
 * "<foo>" and reads what comes back, over and over; the exchange never
 * completes.  A line that fails or closes, or a stop request, ends it as a
 * failed exchange. */
#ifndef PX_FSM_FOO_H
#define PX_FSM_FOO_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_foo_setup(px_session sess);
int px_fsm_foo_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_foo_recv(px_session sess, px_xaction x, px_result r);

#ifdef __cplusplus
}
#endif

#endif

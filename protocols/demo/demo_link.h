/* demo_link: the demonstration processors "demo" (cards) and "demc"
 * (checks).  They answer every request locally after the configured delays
 * (DemoDelayDial, DemoDelayTransaction, DemoDelayHangup: a minimum and a
 * maximum in milliseconds), and never open a line: their set-ups replace
 * the connection's start and hang-up handlers.
 *
 * Answers: a card number that passes the Luhn test "Ok", any other
 * "Invalid Card Number"; a check number whose last digit is odd, or an
 * empty check number, "Invalid Check Sequence Number", else "Ok". */
#ifndef PX_FSM_DUMMY_H
#define PX_FSM_DUMMY_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_dummy_setup(px_session sess);
void px_fsm_demc_setup(px_session sess);
int px_fsm_dummy_connect(px_session sess, px_xaction x, px_result r);
int px_fsm_dummy_hangup(px_session sess, px_xaction x, px_result r);
int px_fsm_dummy_do(px_session sess, px_xaction x, px_result r);

/* The delay in milliseconds for a configured minimum and maximum: none
 * when the maximum is 0; a maximum below the minimum counts as the
 * minimum; otherwise min + rnd % (max - min).  Negative values count as 0. */
int px_fsm_dummy_delay(int min, int max, unsigned rnd);

#ifdef __cplusplus
}
#endif

#endif

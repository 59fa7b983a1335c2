/* Test hook of the South Platform handlers, kept out of the production
 * header: every 30-second wait is divided by `divisor` (at least one tenth
 * remains), so that tests of a silent host over a real line need not wait
 * 30 seconds per byte.  0 or 1 restores the real waits. */
#ifndef PX_FSM_SOUTHP_TESTHOOK_H
#define PX_FSM_SOUTHP_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_southp_testhook_divisor(int divisor);

#ifdef __cplusplus
}
#endif

#endif

/* Test hook of the connection modules, kept out of the production header:
 * every modem wait ("OK", "CONNECT", the SprintNet prompts) gets `seconds`
 * per byte instead of its own time-out, so that tests of a silent or
 * refusing modem need not wait 30 or 90 seconds.  0 restores the real
 * time-outs. */
#ifndef PX_FSM_CONN_TESTHOOK_H
#define PX_FSM_CONN_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_conn_testhook_waits(int seconds);

#ifdef __cplusplus
}
#endif

#endif

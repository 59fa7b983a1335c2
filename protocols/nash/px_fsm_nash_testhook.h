/* Test hooks of the Envoy handlers, kept out of the production header:
 * every wait for one byte in tenths of a second, so that tests of a silent
 * host over a real line need not wait 30 to 90 seconds (0 restores the
 * protocol's own), and the pause after the last ACK in microseconds (a
 * negative value restores the protocol's own). */
#ifndef PX_FSM_NASH_TESTHOOK_H
#define PX_FSM_NASH_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_nash_testhook_tenths(int tenths);
void px_fsm_nash_testhook_pause(long usec);

#ifdef __cplusplus
}
#endif

#endif

/* Test hook of the UTF handlers, kept out of the production header: every
 * wait for a byte (ENQ, the answer, the reply) in tenths of a second, so
 * that tests of a silent host over a real line need not wait 20 seconds.
 * 0 restores the protocol's waits. */
#ifndef PX_FSM_UTF_TESTHOOK_H
#define PX_FSM_UTF_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_utf_testhook_tenths(int tenths);

#ifdef __cplusplus
}
#endif

#endif

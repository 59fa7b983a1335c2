/* Test hook of the ETC+ handlers, kept out of the production header: the
 * longest wait for one byte in tenths of a second, so that tests of a
 * silent host over a real line need not wait 15 or 30 seconds.  0 restores
 * the protocol's waits. */
#ifndef PX_FSM_ETC_TESTHOOK_H
#define PX_FSM_ETC_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_etc_testhook_tenths(int tenths);

#ifdef __cplusplus
}
#endif

#endif

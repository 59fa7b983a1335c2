/* Test hook of the MAPP handlers, kept out of the production header: every
 * wait for one byte in tenths of a second, so that tests of a silent host
 * over a real line need not wait 20 or 30 seconds.  0 restores the
 * protocol's own. */
#ifndef PX_FSM_MAPP_TESTHOOK_H
#define PX_FSM_MAPP_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_mapp_testhook_tenths(int tenths);

#ifdef __cplusplus
}
#endif

#endif

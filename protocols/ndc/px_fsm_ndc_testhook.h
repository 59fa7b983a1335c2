/* Test hook of the NDC handlers, kept out of the production header: every
 * wait for one byte in tenths of a second, so that tests of a silent host
 * over a real line need not wait 30 seconds.  0 restores the
 * protocol's own. */
#ifndef PX_FSM_NDC_TESTHOOK_H
#define PX_FSM_NDC_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_ndc_testhook_tenths(int tenths);

#ifdef __cplusplus
}
#endif

#endif

/* Test hook of the Royal Bank handlers, kept out of the production header:
 * the wait for one byte of a reply in tenths of a second, so that tests of
 * a line dropped in the middle of a reply over a real line need not wait
 * 60 seconds.  0 restores PX_RBANK_FRAME_TENTHS. */
#ifndef PX_FSM_RBANK_TESTHOOK_H
#define PX_FSM_RBANK_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_rbank_testhook_frame_tenths(int tenths);

#ifdef __cplusplus
}
#endif

#endif

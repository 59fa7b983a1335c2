/* Test hook of the SWACH handlers, kept out of the production header: the
 * wait for one byte in tenths of a second (ENQ, the answer, the reply), so
 * that tests of a silent host over a real line need not wait 20 seconds
 * per byte.  0 restores PX_SWACH_TENTHS.  It is the
 * ENQ exchange's hook (px_kit_enq_testhook.h): every processor on that
 * exchange in the process waits so. */
#ifndef PX_FSM_SWACH_TESTHOOK_H
#define PX_FSM_SWACH_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_swach_testhook_tenths(int tenths);

#ifdef __cplusplus
}
#endif

#endif

/* Test hook of px_kit_enq, kept out of the production header: every wait
 * of the ENQ protocols (the ENQ, the answer, each byte of the reply) takes
 * `tenths` instead of its own time-out, so that end-to-end tests of a
 * silent host need not wait 20 seconds per byte.  0 restores the real
 * time-outs. */
#ifndef PX_KIT_ENQ_TESTHOOK_H
#define PX_KIT_ENQ_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_kit_enq_testhook_tenths(int tenths);

#ifdef __cplusplus
}
#endif

#endif

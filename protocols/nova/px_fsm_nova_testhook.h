/* Test hooks of the NOVA handlers, kept out of the production header:
 * every wait is divided by `divisor` (at least one tenth remains; 0 or 1
 * restores the real waits), and the pauses between records on a TCP/IP
 * connection go to `sleeper` (null restores wbz_usleep), so that tests
 * over real lines need not wait and tests on the virtual clock can see the
 * pauses. */
#ifndef PX_FSM_NOVA_TESTHOOK_H
#define PX_FSM_NOVA_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_nova_testhook_divisor(int divisor);
void px_fsm_nova_testhook_sleep(int (*sleeper)(long usec));

#ifdef __cplusplus
}
#endif

#endif

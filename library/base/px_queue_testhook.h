/* px_queue stop points, for crash tests only.
 *
 * The queue calls the hook, when one is installed, at named points between
 * the steps of its writes ("put:linked", "delete:item-removed", ...), so that
 * a test can kill the process exactly there.  Production code never installs
 * one; the pointer is null by default. */
#ifndef PX_QUEUE_TESTHOOK_H
#define PX_QUEUE_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*px_queue_testhook_fn)(const char *point);
extern px_queue_testhook_fn px_queue_testhook;

#ifdef __cplusplus
}
#endif

#endif

/* px_queue stop points, for crash tests only.
 *
 * The queue calls the hook, when one is installed, at named points between
 * the steps of its writes, so that a test can kill the process exactly
 * there.  Production code never installs one; the pointer is null by
 * default.  The points, each after the step it names:
 *
 *   put     put:index-written put:temp-written put:linked put:temp-removed
 *           put:dir-synced put:key-written put:old-removed put:done
 *   change  change:temp-written change:renamed
 *   delete  delete:head-written delete:item-removed delete:key-removed
 *           delete:done
 *   rebuild sanitize:key-written sanitize:keys-written sanitize:stale-removed
 *   move    journal:written (a move's journal forced, before its first put) */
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

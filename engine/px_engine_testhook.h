/* px_engine stop points, for crash tests only.
 *
 * The engine calls the hook, when one is installed, at named points of its
 * filing ("answer:written": the processor's answer is written down in the
 * journal, on the line, before anything more is done there;
 * "online:answered", "settle:answered": the exchange is over, its answer
 * not yet filed; "online:stored", "settle:stored": the transaction is
 * stored in its target queue and not yet deleted from its source), and of
 * the line ("line:acked": an ACK is written; "line:hangup": a line that is
 * up is about to be hung up), so that a test can kill the process exactly
 * there.  Production
 * code never installs one; the pointer is null by default. */
#ifndef PX_ENGINE_TESTHOOK_H
#define PX_ENGINE_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*px_engine_testhook_fn)(const char *point);
extern px_engine_testhook_fn px_engine_testhook;

#ifdef __cplusplus
}
#endif

#endif

/* px_cmd: processor command handlers behind px_command.
 *
 * Handlers form a chain: a handler serves its own command code and passes
 * any other to the handler it replaced, parked in the session's dll. */
#ifndef PX_CMD_H
#define PX_CMD_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Serves no command: "text {invalid operation for this protocol}", 5. */
int px_cmd_defaulthandler(px_session sess, int cmd, const char *argval);

/* UTF "resend", Envoy "phonenum", Royal Bank "receipt" and "initialize". */
int px_cmd_utf_resend(px_session sess, int cmd, const char *argval);
int px_cmd_nash_phonenum(px_session sess, int cmd, const char *argval);
int px_cmd_rbank_receipt(px_session sess, int cmd, const char *argval);
int px_cmd_rbank_init(px_session sess, int cmd, const char *argval);

/* Puts `handler` first in the chain, parking the current first in *slot. */
void px_cmd_install(px_session sess, px_cmdhandler *slot, px_cmdhandler handler);

#ifdef __cplusplus
}

#include "px_outcome.h"

/* The frame of a handler in the chain: serves `cmd` with `run` when it is
 * `own`, and gives the API's number of its outcome; else passes it on to
 * `parked` (the handler this one replaced, or the default handler when
 * none).  A failure inside `run` (out of memory) leaves "text {the <name>
 * command could not run}" and returns PX_NO_RESOURCE. */
int px_cmd_serve(px_session sess, int cmd, const char *argval, int own, px_cmdhandler parked, const char *name,
                 px_outcome (*run)(px_session, const char *));
#endif

#endif

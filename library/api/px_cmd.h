/* px_cmd: processor command handlers behind px_command. */
#ifndef PX_CMD_H
#define PX_CMD_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Serves no command: "text {invalid operation for this protocol}", 5. */
int px_cmd_defaulthandler(px_session sess, int cmd, const char *argval);

#ifdef __cplusplus
}
#endif

#endif

// px_cmd_utf: the UTF "resend" command (not yet served: passes the command on).
#include "px_cmd.h"

extern "C" int px_cmd_utf_resend(px_session sess, int cmd, const char *argval) {
  px_cmdhandler next = sess->dll.resendhandlerslot ? sess->dll.resendhandlerslot : px_cmd_defaulthandler;
  return next(sess, cmd, argval);
}

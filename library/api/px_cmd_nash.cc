// px_cmd_nash: the Envoy "phonenum" command (not yet served: passes the command on).
#include "px_cmd.h"

extern "C" int px_cmd_nash_phonenum(px_session sess, int cmd, const char *argval) {
  px_cmdhandler next = sess->dll.phonenumhandlerslot ? sess->dll.phonenumhandlerslot : px_cmd_defaulthandler;
  return next(sess, cmd, argval);
}

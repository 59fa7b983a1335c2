// px_cmd_rbank: Royal Bank "receipt" and "initialize" (not yet served: passed on).
#include "px_cmd.h"

extern "C" {

int px_cmd_rbank_receipt(px_session sess, int cmd, const char *argval) {
  px_cmdhandler next = sess->dll.receipthandlerslot ? sess->dll.receipthandlerslot : px_cmd_defaulthandler;
  return next(sess, cmd, argval);
}

int px_cmd_rbank_init(px_session sess, int cmd, const char *argval) {
  px_cmdhandler next = sess->dll.inithandlerslot ? sess->dll.inithandlerslot : px_cmd_defaulthandler;
  return next(sess, cmd, argval);
}

}  // extern "C"

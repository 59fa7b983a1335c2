// px_cmd: the default command handler, last in every chain, and installation.
#include "px_cmd.h"

#include "px_api_text.h"

extern "C" {

int px_cmd_defaulthandler(px_session sess, int, const char *) {
  px_apitext_set(sess, "text", "invalid operation for this protocol");
  return 5;
}

void px_cmd_install(px_session sess, px_cmdhandler *slot, px_cmdhandler handler) {
  *slot = sess->commandhandler;
  sess->commandhandler = handler;
}

}  // extern "C"

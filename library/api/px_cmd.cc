// px_cmd: the default command handler, last in every chain, installation,
// and the frame every chained handler shares.
#include "px_cmd.h"

#include "px_api_text.h"

extern "C" {

int px_cmd_defaulthandler(px_session sess, int, const char *) {
  px_text::set(sess, "text", "invalid operation for this protocol");
  return px_code(px_outcome::not_served);
}

void px_cmd_install(px_session sess, px_cmdhandler *slot, px_cmdhandler handler) {
  *slot = sess->commandhandler;
  sess->commandhandler = handler;
}

}  // extern "C"

int px_cmd_serve(px_session sess, int cmd, const char *argval, int own, px_cmdhandler parked, const char *name,
                 px_outcome (*run)(px_session, const char *)) {
  if (cmd != own) {
    px_cmdhandler next = parked ? parked : px_cmd_defaulthandler;
    return next(sess, cmd, argval);
  }
  try {
    return px_code(run(sess, argval));
  } catch (...) {
    px_text::set(sess, "text", "the %s command could not run", name);
    return px_code(px_outcome::no_resource);
  }
}

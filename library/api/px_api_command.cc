// px_command: hands a processor command to the session's handler chain.
#include "px_api_text.h"
#include "px_ident.h"
#include "px_session.h"
#include "tola.h"

extern "C" int px_command(void *vsess, int cmd, const char *argval) {
  auto sess = static_cast<px_session>(vsess);
  if (!sess) return -7;
  if (argval && !*argval) argval = nullptr;
  px_apitext_clear(sess);
  if (px_ident_enter(sess) != 0) return px_ident_refused(sess);
  if (!sess->commandhandler) return 5;
  return sess->commandhandler(sess, cmd, argval);
}

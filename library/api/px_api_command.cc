// px_command: hands a processor command to the session's handler chain.
#include "px_api.h"
#include "px_outcome.h"
#include "px_session.h"
#include "tola.h"

extern "C" int px_command(void *vsess, int cmd, const char *argval) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  if (argval && !*argval) argval = nullptr;
  if (!sess->commandhandler) return px_code(px_outcome::not_served);
  return sess->commandhandler(sess, cmd, argval);
}

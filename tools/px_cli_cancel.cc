// pxcancel: removes a transaction waiting in the ready or unauth queue.
// Waits while the settlement program or the daemon holds that queue.
#include <cstdio>

#include "px_cli_util.h"
#include "tola.h"
#include "wbz_out.h"

int main(int argc, char **argv) {
  px_cli_tool t;
  if (int status = px_cli_tool_start(argc, argv, "pxcancel", "invoice",
                                     "Removes a transaction that waits in ready or unauth.", t);
      status >= 0)
    return status;
  int r = px_cancel(t.session, t.operand);
  if (r == 0) {
    wbz::say(stdout, "%s: Transaction '%s' canceled.\n", t.prog, t.operand);
  } else if (r == -4 || r == -3) {
    wbz::say(stdout, "%s: Invalid operation on transaction '%s'.\n", t.prog, t.operand);
    wbz::say(stdout, "%s\n", px_cli_result(t.session));
  } else {
    wbz::say(stdout, "%s: Unknown problem canceling transaction '%s'.\n", t.prog, t.operand);
    wbz::say(stdout, "%s\n", px_cli_result(t.session));
  }
  px_done(t.session);
  return r;
}

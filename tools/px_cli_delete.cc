// pxdelete: forgets a transaction (any state but ready and unauth).
#include <cstdio>

#include "px_cli_util.h"
#include "tola.h"
#include "wbz_out.h"

int main(int argc, char **argv) {
  px_cli_tool t;
  // A non-negative status ends the program with it; only a negative one goes on with t's session
  // and operand.
  if (int status = px_cli_tool_start(argc, argv, "pxdelete", "invoice",
                                     "Forgets a transaction in any state but ready and unauth.", t);
      status >= 0)
    return status;
  // The library's result is also the exit status; -4 and -3 are reported as an invalid operation,
  // any other non-zero value as an unknown problem.
  int r = px_delete(t.session, t.operand);
  if (r == 0)
    wbz::say(stdout, "%s: Transaction '%s' deleted.\n", t.prog, t.operand);
  else if (r == -4 || r == -3)
    wbz::say(stdout, "%s: Invalid operation on transaction '%s'.\n", t.prog, t.operand);
  else
    wbz::say(stdout, "%s: Unknown problem deleting transaction '%s'.\n", t.prog, t.operand);
  // Reached on every path once a session was started.
  px_done(t.session);
  return r;
}

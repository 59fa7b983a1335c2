// pxcancel: removes a transaction waiting in the ready or unauth queue.
// Waits while the settlement program or the daemon holds that queue.
#include <cstdio>
#include <string>

#include "px_cli_util.h"
#include "tola.h"
#include "wbz_util.h"

int main(int argc, char **argv) {
  px_cli_tool t;
  if (int status = px_cli_tool_start(argc, argv, "invoice", t); status >= 0) return status;
  const std::string operand = wbz_util_escape(t.operand);
  int r = px_cancel(t.session, t.operand);
  if (r == 0) {
    printf("%s: Transaction '%s' canceled.\n", t.prog, operand.c_str());
  } else if (r == -4 || r == -3) {
    printf("%s: Invalid operation on transaction '%s'.\n", t.prog, operand.c_str());
    printf("%s\n", px_textvalue(t.session));
  } else {
    printf("%s: Unknown problem canceling transaction '%s'.\n", t.prog, operand.c_str());
    printf("%s\n", px_textvalue(t.session));
  }
  px_done(t.session);
  return r;
}

// pxdelete: forgets a transaction (any state but ready and unauth).
#include <cstdio>
#include <string>

#include "px_cli_util.h"
#include "tola.h"
#include "wbz_util.h"

int main(int argc, char **argv) {
  px_cli_tool t;
  if (int status = px_cli_tool_start(argc, argv, "invoice", t); status >= 0) return status;
  const std::string operand = wbz_util_escape(t.operand);
  int r = px_delete(t.session, t.operand);
  if (r == 0)
    printf("%s: Transaction '%s' deleted.\n", t.prog, operand.c_str());
  else if (r == -4 || r == -3)
    printf("%s: Invalid operation on transaction '%s'.\n", t.prog, operand.c_str());
  else
    printf("%s: Unknown problem deleting transaction '%s'.\n", t.prog, operand.c_str());
  px_done(t.session);
  return r;
}

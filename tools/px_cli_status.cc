// pxstatus: one transaction's state and details, one pair a line.
#include "px_cli_util.h"
#include "tola.h"
#include "wbz_out.h"

int main(int argc, char **argv) {
  px_cli_tool t;
  if (int status = px_cli_tool_start(argc, argv, "pxstatus", "invoice",
                                     "Shows the state of an invoice's transaction and its details, one a line.", t);
      status >= 0)
    return status;
  px_status(t.session, t.operand);
  px_cli_print_pairs(px_cli_result(t.session), false);
  px_done(t.session);
  return 0;
}

// pxreport: the status report of the daemon ("server") or of the
// settlement program ("upload").
#include <cstdio>

#include "px_cli_util.h"
#include "tola.h"
#include "wbz_out.h"

int main(int argc, char **argv) {
  px_cli_tool t;
  if (int status = px_cli_tool_start(argc, argv, "pxreport", "reptype",
                                     "Shows the status report of the daemon (server) or of the settlement\n"
                                     "program (upload).", t);
      status >= 0)
    return status;
  // The operand word goes to px_str2rep unchecked, so only px_report's nonzero return marks a
  // failure, and then nothing is written to standard output.
  if (px_report(t.session, px_str2rep(t.operand)) != 0) {
    wbz::say(stderr, "%s: Unable to generate report of type '%s' for config '%s'.\n", t.prog, t.operand,
             t.configname);
  } else {
    wbz::say(stdout, "REPORT: %s\n", t.operand);
    // Passing true drops the text's own newlines, so each closing brace alone ends a printed line
    // under the REPORT heading.
    px_cli_print_pairs(px_cli_result(t.session), true);
  }
  px_done(t.session);
  return 0;
}

// pxinstall: installs the distribution archive (run as root).
#include "px_cli_about.h"
#include "px_minst.h"

int main(int argc, char **argv) {
  // The fixed name is used when argv is empty or argv[0] is null.
  const char *prog = argc > 0 && argv[0] ? argv[0] : "pxinstall";
  // A status of 0 or more ends the program with that status; only a negative one goes on to the
  // installer.
  if (int status = px_cli_about(argc, argv, "pxinstall", wbz::text("usage: %s\n", prog),
                                wbz::text("Installs TOLA, run by root in the directory that holds its archive,\n"
                                          "by asking its questions on the terminal.\n"));
      status >= 0)
    return status;
  return px_minst_main(argc, argv);
}

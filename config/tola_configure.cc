// tola_configure [-p]: the configuration dialogue.
#include "px_cli_about.h"
#include "px_mconf.h"

int main(int argc, char **argv) {
  // The fixed name is used when there is no argv[0], so the usage text always has a program name.
  const char *prog = argc > 0 && argv[0] ? argv[0] : "tola_configure";
  // A non-negative status is returned as it is; a negative one passes all arguments on to the
  // dialogue.
  if (int status = px_cli_about(argc, argv, "tola_configure", px_mconf_usage(prog),
                                wbz::text("Writes a configuration by asking its questions on the terminal.\n"
                                          "  -p  do not test the modem's serial port\n"));
      status >= 0)
    return status;
  return px_mconf_main(argc, argv);
}

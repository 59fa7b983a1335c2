// px_cli_about: the programs' --help and --version.
#include "px_cli_about.h"

#include <cstdio>
#include <cstring>

#include "tola.h"

int px_cli_about(int argc, char *const *argv, const char *name, const wbz::Text &usage,
                 const wbz::Text &details) {
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char *a = argv[i];
    if (strcmp(a, "--") == 0) break;
    if (strcmp(a, "--version") == 0) {
      wbz::say(stdout, "%s (TOLA) " TOLA_VERSION "\n", name);
    } else if (strcmp(a, "--help") == 0) {
      wbz::say(stdout, usage);
      wbz::say(stdout, details);
      wbz::say(stdout,
               "  --help     show this help and exit\n"
               "  --version  show the version and exit\n");
    } else {
      // Any other argument, such as an unknown option or a program operand, is passed over, so a
      // later --help or --version still answers.
      continue;
    }
    // Either request returns at once, so only the first one is answered; a flush or write error on
    // standard output turns the status into 1.
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  }
  return -1;
}

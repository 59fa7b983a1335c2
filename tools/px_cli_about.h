/* px_cli_about: --help and --version, which every program answers the same
 * way, before it reads a configuration, a queue or its other arguments.
 * Both write on standard output and end the program with status 0. */
#ifndef PX_CLI_ABOUT_H
#define PX_CLI_ABOUT_H

#include "wbz_out.h"

/* Looks for --help or --version among the arguments before a "--" (the
 * first of them wins).  --help writes `usage` (the program's usage, the
 * same text a wrong command line gets), then `details` (what the options
 * do; may be empty) and the lines of the two long options; --version
 * writes one line, "<name> (TOLA) <version>".  Returns -1 when neither
 * was asked, else the exit status: 0, or 1 when standard output could not
 * be written. */
int px_cli_about(int argc, char *const *argv, const char *name, const wbz::Text &usage,
                 const wbz::Text &details);

#endif

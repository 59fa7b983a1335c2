// px_program: stop signals, the session's closing and the run's lock file
// for the engine's programs.
#include "px_program.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tola.h"
#include "wbz_log.h"
#include "wbz_util.h"

void px_program_on_stop(void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

px_program_session::~px_program_session() { px_done(sess); }

wbz::Fd px_program_lock(px_session sess, const char *name, const char *what, bool log) {
  const std::string path = std::string(sess->qdir) + "/" + name;
  // The reason, naming the file, is logged: a detached daemon has no
  // standard error.
  wbz::Fd fd = wbz::open_lockfile(path, WBZ_FDLIB_CREATE, 0600, 5);
  if (!fd.ok()) {
    fprintf(stderr, "Can't open the %s lockfile.\n", what);
    return fd;
  }
  if (wbz_fdlib_lockfd(fd.get(), WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_WAIT) != 0) {
    if (log) wbz_log_errf(5, "%s", wbz_util_escape(path).c_str());
    fprintf(stderr, "Can't lock the %s lockfile.\n", what);
    fd.reset();
  }
  return fd;
}

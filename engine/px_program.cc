// px_program: stop signals, the session's closing and the run's lock file
// for the engine's programs.
#include "px_program.h"

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "px_engine.h"
#include "px_move.h"
#include "px_queue_journal.h"
#include "tola.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

void px_program_on_stop(void (*handler)(int)) {
  // Before the handlers: a stop that comes at any moment ends a pause.
  if (px_engine_watch_stop() != 0) wbz::log_err(4, "the stop pipe");
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void px_program_say_lines(FILE *stream, std::string_view text) {
  for (size_t at = 0; at < text.size() || at == 0;) {
    const size_t end = std::min(text.find('\n', at), text.size());
    wbz::say(stream, "%s\n", text.substr(at, end - at));
    at = end + 1;
  }
}

px_program_session::~px_program_session() {
  // An answer the program could never write down is lost as it ends: said
  // on standard error as in the log.
  for (int bit = PX_STATE_NEW; sess && bit <= PX_STATE_BAD; bit <<= 1)
    if (px_queue q = px_session_queue(sess, bit))
      for (const auto &line : px_queue_journal_give_up(q)) px_program_say_lines(stderr, line);
  px_done(sess);
}

wbz::Fd px_program_lock(px_session sess, const char *name, const char *what, bool log) {
  const std::string path = std::string(sess->qdir) + "/" + name;
  // The reason, naming the file, is logged (a detached daemon has no
  // standard error) and printed after the message.
  std::string why;
  wbz::Fd fd = wbz::open_lockfile(path, WBZ_FDLIB_CREATE, 0600, 5, &why);
  if (!fd.ok()) {
    wbz::say(stderr, "Can't open the %s lockfile.\n", what);
    px_program_say_lines(stderr, why);
    return fd;
  }
  if (wbz_fdlib_lockfd(fd.get(), WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_WAIT) != 0) {
    const int err = errno;
    if (log) wbz::log(5, "%s: %s", strerror(err), path);
    wbz::say(stderr, "Can't lock the %s lockfile.\n%s: %s\n", what, path, strerror(err));
    fd.reset();
    return fd;
  }
  // No other engine sends from its queue while this one holds its lock.
  if (strcmp(name, "unauth.lock") == 0) px_move_own(sess->unauth, 1);
  if (strcmp(name, "ready.lock") == 0) px_move_own(sess->ready, 1);
  return fd;
}

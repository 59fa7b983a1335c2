/* px_program: what the engine's programs (pxupload, pxuploader) share
 * around their work: the stop signals, the session closed on every way out
 * of main, and the lock file held for the whole run. */
#ifndef PX_PROGRAM_H
#define PX_PROGRAM_H

#include <string_view>

#include "px_session.h"
#include "wbz_fdlib.h"
#include "wbz_out.h"

/* Failed passes in a row that a program bears: the next one ends its run
 * (pxupload) or its cycle (pxuploader). */
inline constexpr int PX_PROGRAM_MAX_FAILURES = 20;

/* A reason the library keeps raw (why a move, a repair or a lock failed),
 * on `stream`: each of its lines shown, and ended by a newline. */
void px_program_say_lines(FILE *stream, std::string_view text);

/* Installs `handler` for SIGHUP, SIGINT and SIGTERM (after the pipe that
 * px_engine_pause watches); system calls that a signal meets are
 * restarted.  The handler calls px_engine_request_stop. */
void px_program_on_stop(void (*handler)(int));

/* Closes the session (px_done) when main leaves its scope, first saying on
 * standard error each answer that could never be written down, lost
 * (px_queue_journal_give_up).  Declared before the lock file's descriptor,
 * so that the lock is released first. */
struct px_program_session {
  px_session sess;
  ~px_program_session();
};

/* Opens `name` in the session's data directory (created 0600; never
 * through a symbolic link, without waiting, only a regular file) and takes
 * its exclusive lock, waiting while another process holds it.  On failure:
 * the reason logged at level 5 (naming the file; for the lock only when
 * `log`), then "Can't open the <what> lockfile." or "Can't lock the <what>
 * lockfile." on standard error with the reason on the next line, and no
 * descriptor. */
wbz::Fd px_program_lock(px_session sess, const char *name, const char *what, bool log);

#endif

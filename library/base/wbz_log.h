/* wbz_log: logging to syslog and portable system-error codes.
 *
 * A line is the level text, ": " and the message; it is sent to syslog as
 * data (never as a format).  The log is opened once per process, at the
 * first line, with the identity current then.  Logging never fails. */
#ifndef WBZ_LOG_H
#define WBZ_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Log identity; null means "wbz-no-name". */
extern const char *wbz_log_ident;

void wbz_log(int type, const char *msg);
void wbz_log_err(int type, const char *function);

/* The portable code (0, -1 .. -44) of the current errno, and its text. */
int px_debug_error(void);
const char *px_debug_strerror(int error);

/* Test hook: while a sink is installed, lines go to it instead of syslog.
 * `priority` is the syslog priority, `line` the whole line with its newline. */
typedef void (*wbz_log_sink)(void *arg, int priority, const char *ident, const char *line);
void wbz_log_set_sink(wbz_log_sink sink, void *arg);

#ifdef __cplusplus
}

#include <cerrno>
#include <cstring>
#include <string>

#include "wbz_out.h"

namespace wbz {

/* wbz_log_err through the writer: "<level>(<what>): <system error>",
 * `what` formatted; errno as it was. */
template <class... A>
void log_err(int type, Format<A...> format, const A &...args) {
  const int saved = errno;
  const Text what = text<A...>(format, args...);
  errno = saved;
  wbz_log_err(type, what.c_str());
  errno = saved;
}

/* wbz_log_errf through the writer: "<level>: <system error>: <message>";
 * errno as it was. */
template <class... A>
void log_sys(int type, Format<A...> format, const A &...args) {
  const int saved = errno;
  log(type, text("%s: ", strerror(saved)) + text<A...>(format, args...));
  errno = saved;
}

/* A trouble met again on every try is said once while it lasts: logs
 * `line` at `type` unless it is the line last logged under `key` in this
 * process (true when logged).  With `cause`, unless that is the cause last
 * logged under `key`: a line that names what changes from try to try (a
 * new item number) is said once while its cause lasts.  log_once_end
 * forgets it: true when one was lasting. */
bool log_once(const std::string &key, int type, const Text &line);
bool log_once(const std::string &key, int type, const Text &line, const std::string &cause);
bool log_once_end(const std::string &key);

}  // namespace wbz
#endif

#endif

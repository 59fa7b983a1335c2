/* tola_logshim: a stand-in for the system log, for tests only.  Loaded
 * with LD_PRELOAD into our programs, it takes their openlog/syslog calls
 * and appends each line, as "<ident>[<pid>] <priority> <message>\n", to
 * the file named by TOLA_TEST_LOG (one write per line, O_APPEND, so the
 * lines of several processes never interleave).  Without TOLA_TEST_LOG
 * the lines are dropped. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

static char shim_ident[128] = "";

/* The log file, opened when the program starts: a program that later runs
 * out of descriptors still logs, as one that logs early through the system
 * log keeps its socket. */
static int log_fd = -1;

static void open_log(void) {
  const char *path = getenv("TOLA_TEST_LOG");
  if (log_fd < 0 && path && *path) log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

__attribute__((constructor)) static void shim_start(void) { open_log(); }

void openlog(const char *ident, int option, int facility) {
  (void)option;
  (void)facility;
  snprintf(shim_ident, sizeof shim_ident, "%s", ident ? ident : "");
}

void closelog(void) {}

void vsyslog(int priority, const char *format, va_list ap) {
  const char *path = getenv("TOLA_TEST_LOG");
  if (!path || !*path) return;
  char message[8192];
  vsnprintf(message, sizeof message, format, ap);
  char line[8448];
  int n = snprintf(line, sizeof line, "%s[%d] %d %s\n", shim_ident, (int)getpid(), priority & 7, message);
  if (n < 0) return;
  if ((size_t)n >= sizeof line) {
    n = (int)sizeof line - 1;
    line[n - 1] = '\n';
  }
  open_log();
  if (log_fd < 0) return;
  ssize_t w = write(log_fd, line, (size_t)n);
  (void)w;
}

void syslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

/* The fortified entry points that <syslog.h> may route calls to. */
void __syslog_chk(int priority, int flag, const char *format, ...) {
  (void)flag;
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list ap) {
  (void)flag;
  vsyslog(priority, format, ap);
}

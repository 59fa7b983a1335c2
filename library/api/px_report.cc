// px_report: status-report files of the daemon and the settlement program.
#include "px_report.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "px_api.h"
#include "px_api_text.h"
#include "px_ident.h"
#include "px_outcome.h"
#include "px_session.h"
#include "tola.h"
#include "wbz_env.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"
#include "wbz_util.h"

extern "C" const char *const px_repname[3] = {"debug", "dstat", "ustat"};

namespace {

std::string report_path(px_session s, int type) { return std::string(s->qdir) + "." + px_repname[type]; }

// The temporary file of a report writer: "<qdir>.<pid>".
std::string temp_path(px_session s, pid_t pid) { return std::string(s->qdir) + "." + std::to_string(pid); }

// The process id that a temporary file's name ends in after `prefix`, or
// 0 when the name is no such file's.
pid_t writer_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Whether a process of that id lives (one of another user counts too).
bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

int sweep(px_session sess) {
  const std::string prefix = std::string(sess->qdir) + ".";
  const size_t slash = prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
  const std::string stem = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  const int dfd = dirfd(d);
  const uid_t me = geteuid();
  int removed = 0;
  while (const struct dirent *e = readdir(d)) {
    const pid_t pid = writer_of(e->d_name, stem);
    if (pid <= 0 || pid == getpid() || alive(pid)) continue;
    // Judged on the name itself, never followed; unlinkat removes the
    // name, whatever stands there by then, and nothing it leads to.
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (unlinkat(dfd, e->d_name, 0) != 0) continue;
    ++removed;
    wbz::log(2, "removed '%s', a status report that process %ld left unfinished", temp_path(sess, pid), pid);
  }
  closedir(d);
  return removed;
}

int setreport(px_session sess, int type, const char *task, const char *current) {
  if (!sess) return -7;
  if (type != 1 && type != 2) return -2;
  if (!current) current = "none";
  time_t now = wbz::wall();
  std::string line = std::string("task {") + (task ? task : "") + "} current {" + current + "} time {" +
                     wbz_util_ctimestr(&now) + "}\n";
  std::string tmp = temp_path(sess, getpid());
  // A name left by an earlier process of the same id is replaced; a link
  // planted there is removed, never followed.
  unlink(tmp.c_str());
  wbz::Fd fd(wbz_fdlib_open(tmp.c_str(), WBZ_FDLIB_CREATE | WBZ_FDLIB_RDWR | WBZ_FDLIB_EXCL, 0600));
  if (!fd.ok()) return 128;
  if (wbz_fdlib_writeall(fd.get(), line.data(), line.size()) < 0 || wbz_fdlib_fsync(fd.get()) != 0) {
    fd.reset();
    unlink(tmp.c_str());
    return 128;
  }
  if (close(fd.release()) != 0) {
    unlink(tmp.c_str());
    return 128;
  }
  if (rename(tmp.c_str(), report_path(sess, type).c_str()) != 0) {
    int code = px_debug_error();
    unlink(tmp.c_str());
    return code;
  }
  return 0;
}

// The file's first line, newline included, into the result text (emptied
// by the caller); a line that holds control bytes (put there by someone
// else) shows escaped.  The
// file lies beside the data directory, where others than the programs may
// put a name: only a regular file is read, never through a link, and
// nothing else at the name is even opened (a FIFO would hold us forever).
px_outcome getreport(px_session sess, int type) {
  if (type != 1 && type != 2) return px_outcome::syntax;
  const std::string path = report_path(sess, type);
  const int fd = wbz_fdlib_open_regular(path.c_str(), WBZ_FDLIB_PROBE, PX_REPORT_FILE_MAX, nullptr);
  if (fd == WBZ_FDLIB_NOTREG || fd == WBZ_FDLIB_TOOBIG) {
    char why[WBZ_FDLIB_REFUSAL_SIZE];
    wbz::log(3, "%s; refused.", wbz_fdlib_refusal("Report file", path.c_str(), fd, why, sizeof why));
  }
  if (fd < 0) return px_outcome::system;
  FILE *f = fdopen(fd, "r");
  if (!f) {
    close(fd);
    return px_outcome::system;
  }
  char line[PX_APITEXT_SIZE];
  if (!fgets(line, sizeof line, f)) {
    fclose(f);
    return px_outcome::system;
  }
  std::string_view l(line);
  const bool ended = l.ends_with('\n');
  if (ended) l.remove_suffix(1);
  px_text::append_stored(sess, l);
  if (ended) px_text::append(sess, "\n");
  return fclose(f) == 0 ? px_outcome::ok : px_outcome::system;
}

}  // namespace

extern "C" {

int px_setreport(void *vsess, int type, const char *task, const char *current) {
  auto sess = static_cast<px_session>(vsess);
  // The result text stays as it was.
  if (sess && px_ident_enter(sess) != 0) return 128;
  try {
    return setreport(sess, type, task, current);
  } catch (...) {
    return 128;
  }
}

int px_getreport(void *vsess, int type) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  try {
    return px_code(getreport(sess, type));
  } catch (...) {
    return 128;  // no memory for the file's name
  }
}

int px_report(void *vsess, int type) { return px_getreport(vsess, type); }

int px_report_sweep(void *vsess) {
  auto sess = static_cast<px_session>(vsess);
  // As the session's user, whose files these are.
  if (!sess || px_ident_enter(sess) != 0) return -1;
  try {
    return sweep(sess);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"

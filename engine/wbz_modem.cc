// wbz_modem: paced modem writes, reply matching and serial-port locks.
//
// Breaking a stale lock races with other processes that found the same
// stale file.  Exclusive creation alone does not settle it: after one
// process removed the stale file and created its own, a second process that
// had read the stale content could remove the new, live lock.  So a breaker
// holds flock on the file it read, and removes the name only while the name
// still refers to that very file (same device and inode) and the file still
// names the dead owner.  A breaker that waited on the flock finds the name
// gone or replaced and starts over, meeting the new owner's lock.
#include "wbz_modem.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "px_line.h"
#include "wbz_env.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_serial.h"
#include "wbz_util.h"

namespace {

// Pauses that a signal does not cut short: a stop requested while the
// hang-up string goes out must not rob "+++" of its guard silence, or the
// modem takes it for data and the call stays up.
constexpr int kPauseCharMs = 300;  // WBZ_MODEM_PAUSE in a string
constexpr int kCharGapMs = 50;     // before every character written

// Without an overall bound a modem that keeps talking would hold us forever.
constexpr int kExpectMaxBytes = 4096;
// Bytes a discard before a request drops at most.
constexpr int kDiscardMax = 65536;
// How often wbz_modem_lock starts over after a stale lock went away.
constexpr int kLockAttempts = 8;

// The result line of a lost carrier, as a Hayes modem writes it.
constexpr std::string_view kNoCarrier = "\r\nNO CARRIER\r\n";

// What the reads of one modem line have seen since its call went up: its
// last bytes, as many as the result line has, so that the line is found
// across reads.  Kept with the session's line, as the descriptor is.
class Watch final : public px_line_watch {
 public:
  int read(px_comm_read read, int fd, char *buf, int count, int tenths) override {
    if (dropped_) return dropped_code();
    const int n = read(fd, buf, count, tenths);
    if (n <= 0) return n;
    // The bytes before the result line's last one are data, as they would
    // be read one at a time; the read that would bring that byte fails.
    const size_t before = pass(std::string_view(buf, static_cast<size_t>(n)));
    return before > 0 ? static_cast<int>(before) : dropped_code();
  }

  int discard(int fd) override {
    const int n = dropped_ ? 0 : wbz_serial_drain(fd, kDiscardMax, seen, this);
    if (n < 0 || !dropped_) return n;
    return dropped_code();
  }

 private:
  char tail_[kNoCarrier.size()];
  size_t held_ = 0;
  bool dropped_ = false;
  bool told_ = false;  // the drop is logged

  // Takes one byte; true when it completes the result line.
  bool take(char c) {
    if (held_ == sizeof tail_) {
      memmove(tail_, tail_ + 1, sizeof tail_ - 1);
      --held_;
    }
    tail_[held_++] = c;
    return std::string_view(tail_, held_) == kNoCarrier;
  }

  // How many of the bytes read come before the byte that completes the
  // result line (the line has dropped), or all of them.
  size_t pass(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
      if (take(bytes[i])) {
        dropped_ = true;
        return i;
      }
    return bytes.size();
  }

  static int seen(void *self, const char *buf, int n) {
    auto *w = static_cast<Watch *>(self);
    return w->pass(std::string_view(buf, static_cast<size_t>(n))) < static_cast<size_t>(n) ? 1 : 0;
  }

  // The code of a dropped line, the first time logged.
  int dropped_code() {
    if (!told_) {
      told_ = true;
      wbz::log(4, "the modem reports NO CARRIER: the line dropped");
    }
    errno = EIO;
    const int c = px_debug_error();
    return c ? c : -1;
  }
};

int code_of_errno() {
  int c = px_debug_error();
  return c ? c : -1;
}

bool port_name_ok(const char *port) {
  return port && *port && !strchr(port, '/') && strcmp(port, ".") != 0 && strcmp(port, "..") != 0;
}

std::string lock_path(const char *port) {
  return std::string(wbz::lock_dir()) + "/LCK.." + port;
}

// The leading decimal number of a lock file (blanks before it allowed);
// 0 when there is none or it does not fit a process id.
long pid_of(const char *text) {
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return 0;
  errno = 0;
  char *end = nullptr;
  long v = strtol(p, &end, 10);
  if (errno != 0 || v > INT_MAX) return 0;
  return v;
}

// Removes `path` if it still names the file open on `fd`; 0 when removed,
// 2 when the name went away or names another file, a negative code else.
int remove_if_same(const std::string &path, int fd) {
  struct stat held, now;
  if (fstat(fd, &held) != 0) return code_of_errno();
  if (lstat(path.c_str(), &now) != 0) return errno == ENOENT ? 2 : code_of_errno();
  if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) return 2;
  if (unlink(path.c_str()) != 0) return errno == ENOENT ? 2 : code_of_errno();
  return 0;
}

// The breaking logic; 2 means "the lock changed under us, look again".
int breaklock(const char *port) {
  if (!port_name_ok(port)) {
    errno = EINVAL;
    return code_of_errno();
  }
  const std::string path = lock_path(port);
  // O_NOFOLLOW: a planted symbolic link is never followed, only refused.
  wbz::Fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return code_of_errno();
  // Serialises breakers of this file; creators make new files and never wait.
  while (flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return code_of_errno();

  char buf[12] = {0};
  ssize_t n;
  do n = pread(fd.get(), buf, 11, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return code_of_errno();
  buf[n] = '\0';
  long pid = pid_of(buf);

  if (pid == static_cast<long>(getpid())) {
    wbz::log(3, "found our own stale lockfile, removing it");
    return remove_if_same(path, fd.get());
  }
  if (pid < 2) return -1;
  if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return 1;
  wbz::log(3, "found stale lockfile, removing it");
  return remove_if_same(path, fd.get());
}

struct Created {
  enum Kind { kOk, kExists, kCreateFailed, kWriteFailed } kind;
  int code;  // portable code of a failure
  int err;   // its errno, for the log line
};

Created create_lock(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {Created::kExists, 0, 0};
    return {Created::kCreateFailed, code_of_errno(), errno};
  }
  char line[32];
  int len = snprintf(line, sizeof line, "%10d\n", static_cast<int>(getpid()));
  if (wbz_fdlib_writeall(fd, line, static_cast<size_t>(len)) != len) {
    int code = code_of_errno();
    close(fd);  // the file stays; its id may be incomplete, which reads as busy
    return {Created::kWriteFailed, code, 0};
  }
  if (close(fd) != 0) return {Created::kWriteFailed, code_of_errno(), 0};
  return {Created::kOk, 0, 0};
}

}  // namespace

extern "C" {

int wbz_modem_twrite(int fd, const char *buf, int count) {
  for (int i = 0; i < count; ++i) {
    if (static_cast<unsigned char>(buf[i]) == WBZ_MODEM_PAUSE) {
      wbz::sleep_whole_ms(kPauseCharMs);
      continue;
    }
    wbz::sleep_whole_ms(kCharGapMs);
    int r = wbz_serial_write(fd, buf + i, 1);
    if (r < 0) return r;
  }
  return count;
}

int wbz_modem_expect(int fd, const char *pattern, int length, int seconds) {
  if (!pattern || length <= 0) return 0;
  try {
    std::vector<char> window(static_cast<size_t>(length));
    const int tenths = seconds * 10;
    int filled = 0, total = 0;
    for (;;) {
      if (filled == length) {
        if (memcmp(window.data(), pattern, static_cast<size_t>(length)) == 0) return 0;
        memmove(window.data(), window.data() + 1, static_cast<size_t>(length - 1));
        --filled;
      }
      if (++total > kExpectMaxBytes) return 1;
      char c;
      int r = wbz_serial_read(fd, &c, 1, tenths);
      if (r == 0) return 1;
      if (r < 0) return r;
      window[static_cast<size_t>(filled++)] = c;
    }
  } catch (...) {
    return -28;  // ENOMEM
  }
}

int wbz_modem_lock(const char *port) {
  try {
    if (!port_name_ok(port)) {
      wbz::log(4, "%s: locking %s", strerror(EINVAL), port);
      errno = EINVAL;
      return -16;  // EINVAL
    }
    const std::string path = lock_path(port);
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      Created c = create_lock(path);
      switch (c.kind) {
        case Created::kOk: return 0;
        case Created::kWriteFailed: return c.code;
        case Created::kCreateFailed: {
          wbz::log(4, "%s: locking %s", strerror(c.err), port);
          errno = c.err;
          return c.code;
        }
        case Created::kExists: break;
      }
      int b = breaklock(port);
      // Removed, replaced meanwhile, or gone meanwhile: try to create again.
      if (b == 0 || b == 2 || b == -25 /* ENOENT */) continue;
      return 1;
    }
    return 1;
  } catch (...) {
    return -28;
  }
}

int wbz_modem_unlock(const char *port) {
  if (!port_name_ok(port)) return -16;  // EINVAL
  try {
    if (unlink(lock_path(port).c_str()) != 0) return code_of_errno();
    return 0;
  } catch (...) {
    return -28;
  }
}

int wbz_modem_breaklock(const char *port) {
  try {
    int r = breaklock(port);
    return r == 2 ? 0 : r;  // already broken by another process: not ours to claim
  } catch (...) {
    return -28;
  }
}

}  // extern "C"

void wbz_modem_online(px_line_state *line) {
  // Without room for a watch the bytes are passed on as they are.
  if (line) line->watch.reset(new (std::nothrow) Watch());
}

int wbz_modem_read(px_line_state *line, int fd, char *buf, int count, int tenths) {
  if (!line || !line->watch) return wbz_serial_read(fd, buf, count, tenths);
  return line->watch->read(wbz_serial_read, fd, buf, count, tenths);
}

int wbz_modem_discard(px_line_state *line, int fd) {
  if (!line || !line->watch) return wbz_serial_discard(fd);
  return line->watch->discard(fd);
}

int wbz_modem_flush(px_line_state *line, int fd, int which) {
  // What is waiting now goes through the watch first; whatever comes
  // later is the flush's.
  if (which == 1 || which == 3) wbz_modem_discard(line, fd);
  return wbz_serial_flush(fd, which);
}

// wbz_fdlib_regular: opens a regular file for reading and nothing else.
//
// open() itself acts on what it opens: a FIFO blocks until a writer comes,
// a device runs its driver's open, a link leads anywhere.  With
// WBZ_FDLIB_PROBE the name is first held by an O_PATH descriptor, which
// opens nothing, and looked at with fstat; only a regular file within the
// bound is then opened for reading, by reopening that descriptor through
// /proc/self/fd, which reaches the very file looked at even when the name
// has been swapped since.  Where /proc is missing, the name is opened
// again without waiting and must still be the file looked at.  Without
// it, the name is opened at once, without waiting and without following a
// link, and the descriptor checked: cheaper, for the files of a directory
// of the process's own user, where no one else can put a device.
//
// A lock file is opened for writing, and made when missing, so it cannot
// be held by O_PATH first: it is opened at once, without following a link
// (with O_CREAT that also makes nothing at a link's target) and without
// waiting, and anything but a regular file is closed again.  A device put
// there has seen its open; only root can make one.
//
// open_regular_walked resolves the name with wbz::walk, which ends holding
// the file by an O_PATH descriptor, and goes on from there as the probe
// does; the directory that holds the name is looked at through the walk's
// own descriptor of it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "wbz_fdlib.h"
#include "wbz_util.h"

namespace {

int open_path(const char *path, int flags, mode_t mode = 0, int dir = AT_FDCWD) {
  int fd;
  do {
    fd = ::openat(dir, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes a descriptor, keeping errno.
void close_quietly(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the descriptor is a regular file within the bound: 0, or what it is not.
int check(int fd, off_t max, struct stat &st) {
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return WBZ_FDLIB_NOTREG;
  }
  if (st.st_size > max) {
    errno = EFBIG;
    return WBZ_FDLIB_TOOBIG;
  }
  return 0;
}

// Opens for reading what the O_PATH descriptor `probe` holds, when it is a
// regular file within the bound.  Where /proc is missing, `name` in `dir`
// is opened again and must still be that file.
int reopen(int probe, int dir, const char *name, int nofollow, off_t max, struct stat &seen) {
  if (const int r = check(probe, max, seen); r != 0) return r;
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", probe);
  int fd = open_path(self, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  struct stat proc;
  if (fd < 0 && errno == ENOENT && stat("/proc/self/fd", &proc) != 0) {
    fd = open_path(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow, 0, dir);
    struct stat now;
    if (fd >= 0 && (fstat(fd, &now) != 0 || !same_file(now, seen))) {
      ::close(fd);
      fd = WBZ_FDLIB_NOTREG;
      errno = EINVAL;
    }
  }
  return fd;
}

int open_probed(const char *path, int nofollow, off_t max, struct stat &seen) {
  const int probe = open_path(path, O_PATH | O_CLOEXEC | nofollow);
  if (probe < 0) return -1;
  const int fd = reopen(probe, AT_FDCWD, path, nofollow, max, seen);
  close_quietly(probe);
  return fd;
}

int open_direct(const char *path, int nofollow, off_t max, struct stat &st) {
  const int fd = open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow);
  if (fd < 0) {
    // A link, not followed.
    if (errno == ELOOP && nofollow) return WBZ_FDLIB_NOTREG;
    return -1;
  }
  if (const int r = check(fd, max, st); r != 0) {
    close_quietly(fd);
    return r;
  }
  return fd;
}

}  // namespace

extern "C" int wbz_fdlib_open_regular(const char *path, int flags, off_t max, struct stat *st) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  const int nofollow = (flags & WBZ_FDLIB_FOLLOW) ? 0 : O_NOFOLLOW;
  struct stat seen;
  const int fd = (flags & WBZ_FDLIB_PROBE) ? open_probed(path, nofollow, max, seen)
                                            : open_direct(path, nofollow, max, seen);
  if (fd >= 0 && st) *st = seen;
  return fd;
}

int wbz::open_regular_walked(const char *path, off_t max, struct stat *st, std::vector<Link> &links, WalkDir *dir) {
  Walked w;
  if (walk(path, w, links) != 0) return -1;
  if (dir) {
    if (fstat(w.dir.get(), &dir->st) != 0) return -1;
    dir->path = std::move(w.where);
  }
  struct stat seen;
  const int fd = reopen(w.end.get(), w.dir.get(), w.name.c_str(), O_NOFOLLOW, max, seen);
  if (fd >= 0 && st) *st = seen;
  return fd;
}

extern "C" int wbz_fdlib_open_lockfile(const char *path, int flags, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  const int create = (flags & WBZ_FDLIB_CREATE) ? O_CREAT | ((flags & WBZ_FDLIB_EXCL) ? O_EXCL : 0) : 0;
  const int fd = open_path(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | create, mode);
  if (fd < 0) {
    // A link not followed, a directory, a socket or a device without a driver.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return WBZ_FDLIB_NOTREG;
    return -1;
  }
  if (flags & WBZ_FDLIB_TRUNC) {
    // Emptied, which only a regular file can be: that is its check.
    int r;
    do {
      r = ::ftruncate(fd, 0);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return fd;
    const bool notreg = errno == EINVAL;
    close_quietly(fd);
    if (!notreg) return -1;
    errno = EINVAL;
    return WBZ_FDLIB_NOTREG;
  }
  struct stat st;
  if (const int r = check(fd, std::numeric_limits<off_t>::max(), st); r != 0) {
    close_quietly(fd);
    return r;
  }
  return fd;
}

extern "C" const char *wbz_fdlib_refusal(const char *what, const char *path, int result, char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  const char *const error = strerror(errno);
  if (!what) what = "file";
  if (!path) path = "";
  if (result == WBZ_FDLIB_NOTREG)
    snprintf(buf, size, "%s '%s' is not a regular file", what, path);
  else if (result == WBZ_FDLIB_TOOBIG)
    snprintf(buf, size, "%s '%s' is too long", what, path);
  else
    snprintf(buf, size, "%s: %s", path, error);
  return buf;
}

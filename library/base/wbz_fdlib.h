/* wbz_fdlib: files, descriptors, directory listings and byte-0 record locks.
 *
 * fcntl record locks belong to the process and the file: locking a byte the
 * process already holds changes the kind of its lock instead of waiting, and
 * closing or unlocking through ANY descriptor of the file ends the process's
 * lock on it.  The queue's lock protocol depends on both. */
#ifndef WBZ_FDLIB_H
#define WBZ_FDLIB_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of wbz_fdlib_open. */
#define WBZ_FDLIB_CREATE 1
#define WBZ_FDLIB_RDWR 2
#define WBZ_FDLIB_EXCL 4
#define WBZ_FDLIB_TRUNC 8
/* Of wbz_fdlib_open_regular: a symbolic link is followed; what the name
 * leads to is looked at before anything is opened. */
#define WBZ_FDLIB_FOLLOW 16
#define WBZ_FDLIB_PROBE 32

/* What wbz_fdlib_open_regular or _open_lockfile found instead of a
 * regular file it may use. */
#define WBZ_FDLIB_NOTREG (-2) /* no regular file (a link, without WBZ_FDLIB_FOLLOW) */
#define WBZ_FDLIB_TOOBIG (-3) /* a regular file longer than the bound */

/* Lock kinds and waiting. */
#define WBZ_FDLIB_SHARED 1
#define WBZ_FDLIB_EXCLUSIVE 2
#define WBZ_FDLIB_NOWAIT 1
#define WBZ_FDLIB_WAIT 2

typedef struct wbz_dirlist_ {
  int num;
  char **entries;
} wbz_dirlist;

int wbz_fdlib_open(const char *pathname, int in_flags, mode_t mode);
/* wbz_fdlib_open_lockfile creating with mode 0666: the descriptor, or -1
 * with errno set (also for what is no regular file). */
int wbz_fdlib_createlockfile(const char *filename);
int wbz_fdlib_lockfd(int fd, int type, int wait);
int wbz_fdlib_unlockfd(int fd);
int wbz_fdlib_fdgets(char *s, int size, int fd);
int wbz_fdlib_dirlist(const char *dirname, wbz_dirlist **res);
int wbz_fdlib_dirlist_free(wbz_dirlist *ls);
int wbz_fdlib_checkdir(const char *name);
int wbz_fdlib_fileexists(const char *name);
int wbz_fdlib_mkdir(const char *pathname, mode_t mode);
off_t wbz_fdlib_fdrewind(int fd);
ssize_t wbz_fdlib_read(int fd, void *buf, size_t count);
ssize_t wbz_fdlib_write(int fd, const void *buf, size_t count);
int wbz_fdlib_ftruncate(int fd, off_t length);
int wbz_fdlib_fsync(int fd);
int wbz_fdlib_close(int fd);
int wbz_fdlib_unlink(const char *name);

/* Writes all `count` bytes, retrying short writes and EINTR; count or -1. */
ssize_t wbz_fdlib_writeall(int fd, const void *buf, size_t count);
/* The same at `offset`, leaving the file offset alone. */
ssize_t wbz_fdlib_pwriteall(int fd, const void *buf, size_t count, off_t offset);
/* Reads until `count` bytes or end of file, retrying EINTR; bytes read or -1. */
ssize_t wbz_fdlib_readall(int fd, void *buf, size_t count);
/* Forces a directory's entries to disk; 0 or -1. */
int wbz_fdlib_fsyncdir(const char *dirname);
/* Opens a regular file of at most `max` bytes for reading, without ever
 * waiting (wbz_fdlib_regular.cc, which needs only the C library and
 * wbz_util).  With
 * WBZ_FDLIB_PROBE what the name leads to is looked at first, through a
 * descriptor that opens nothing (O_PATH), and only a regular file within
 * the bound is then opened, through that same descriptor: a FIFO, a
 * device, a directory or a socket is never opened (no device acts) and a
 * file swapped in meanwhile is not the one read.  Without it the name is
 * opened without waiting and the descriptor checked.  A link is followed
 * only with WBZ_FDLIB_FOLLOW.  The descriptor, with *st (when given)
 * filled from it; -1 with errno set when the name cannot be opened;
 * WBZ_FDLIB_NOTREG; WBZ_FDLIB_TOOBIG. */
int wbz_fdlib_open_regular(const char *path, int flags, off_t max, struct stat *st);
/* Opens a lock file (or an index file) read-write, never through a link
 * and without waiting, creating it with `mode` (less the umask) when it is
 * missing and `flags` holds WBZ_FDLIB_CREATE (with WBZ_FDLIB_EXCL: only
 * made, EEXIST when it stands); with WBZ_FDLIB_TRUNC it is emptied, which
 * only a regular file can be, instead of looked at; only a regular file is kept
 * (wbz_fdlib_regular.cc).  The file is locked by callers, who can plant
 * anything at its name.  The result:
 *   the descriptor (close-on-exec; O_NONBLOCK, which a regular file ignores);
 *   WBZ_FDLIB_NOTREG: a link (nothing made at its target), a FIFO, a device,
 *     a directory or a socket stands at the name; what was opened is closed;
 *   -1 with errno set: it cannot be opened or created. */
int wbz_fdlib_open_lockfile(const char *path, int flags, mode_t mode);
/* Why opening `path` gave `result`, into buf (at most size-1 characters):
 * "<what> '<path>' is not a regular file" for WBZ_FDLIB_NOTREG, "<what>
 * '<path>' is too long" for WBZ_FDLIB_TOOBIG, else "<path>: <system error
 * of errno>", the path as it is (whoever shows the text shows it through
 * the writer, wbz_out).  Returns buf. */
const char *wbz_fdlib_refusal(const char *what, const char *path, int result, char *buf, size_t size);
/* Room for a refusal text of any path the system builds (data directory
 * paths stay under 4095 characters, each shown in at most four). */
#define WBZ_FDLIB_REFUSAL_SIZE 16700
/* Number of fsync calls made by this process (for the benchmarks). */
unsigned long wbz_fdlib_fsync_count(void);

#ifdef __cplusplus
}

#include <string>
#include <unistd.h>
#include <vector>

namespace wbz {

/* Owns a descriptor; closes it once. */
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/* A symbolic link that a path led through: the name it was reached by
 * (the path resolved up to its directory, then its own name) and its owner. */
struct Link {
  std::string path;
  uid_t owner;
};

/* Where walk() found a path to end. */
struct Walked {
  Fd dir;            /* O_PATH: the directory it stands in */
  std::string where; /* that directory's path as the walk reached it */
  std::string name;  /* its name there */
  Fd end;            /* O_PATH: what it is, never a link */
};

/* Resolves `path` one name at a time, as the system would, but never lets
 * a call follow a link (wbz_fdlib_walk.cc): each name is held by an O_PATH
 * descriptor opened without following, and a link is read through that
 * descriptor, appended to `links` and its target resolved in turn.  What
 * is recorded is what is used: no name is looked up twice.  0, or -1 with
 * errno set (ELOOP past 40 links, ENOTDIR, ENOENT, EACCES, ...). */
int walk(const char *path, Walked &out, std::vector<Link> &links);

/* The directory a walk ended in: its path as reached, and what fstat
 * told of the very directory the walk held. */
struct WalkDir {
  std::string path;
  struct stat st;
};

/* wbz_fdlib_open_regular with WBZ_FDLIB_PROBE, the name resolved by walk():
 * each link on the way is in `links` (also on a refusal), the file opened
 * is the one the walk ended at, and *dir (when given) tells the directory
 * that holds its name.  The same results. */
int open_regular_walked(const char *path, off_t max, struct stat *st, std::vector<Link> &links,
                        WalkDir *dir = nullptr);

/* wbz_fdlib_open_lockfile; a failure is logged at `level` naming the file
 * ("Lock file '<path>' is not a regular file; refused.", "<path>: <system
 * error>"; level 0: not logged, for a caller that says it itself) and its
 * reason, without the capital and the full stop, left raw in *why when given.  `what` names the kind of file ("lock file"). */
Fd open_lockfile(const std::string &path, int flags, mode_t mode, int level, std::string *why = nullptr,
                 const char *what = "lock file");

/* Holds the byte-0 lock of a descriptor it does not own; releases it once. */
class FdLock {
 public:
  FdLock() = default;
  FdLock(int fd, int type) { lock(fd, type); }
  FdLock(const FdLock &) = delete;
  FdLock &operator=(const FdLock &) = delete;
  ~FdLock() { unlock(); }
  bool lock(int fd, int type) {
    unlock();
    if (wbz_fdlib_lockfd(fd, type, WBZ_FDLIB_WAIT) != 0) return false;
    fd_ = fd;
    return true;
  }
  bool held() const { return fd_ >= 0; }
  int unlock() {
    int r = 0;
    if (fd_ >= 0) r = wbz_fdlib_unlockfd(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_ = -1;
};

}  // namespace wbz
#endif

#endif

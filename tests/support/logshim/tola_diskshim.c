/* tola_diskshim: a file system that fills up, for tests only.  Loaded with
 * LD_PRELOAD into our programs, it fails the calls that act on files under
 * the directory TOLA_TEST_DISK_DIR the way a full, over-quota, inode-less
 * or read-only file system does, while the file named by
 * TOLA_TEST_DISK_FAULT holds one of these words (read at every call, so
 * that a test, or a host simulator at a chosen moment, fills and frees
 * the disk of running programs):
 *
 *   full      ENOSPC for a write past a file's end, and for making a file,
 *             a directory or a link
 *   quota     the same with EDQUOT
 *   inodes    ENOSPC for making a file, a directory or a link
 *   readonly  EROFS for every change: opening to write, writing,
 *             truncating, making, renaming and removing
 *
 * Writes within a file's length, and removals, go on while the disk is
 * full, as on a real one: space already held is kept.  Without both
 * variables, or with the file missing or empty, nothing is failed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum fault { NONE, FULL, QUOTA, INODES, READONLY };

static enum fault current(void) {
  const char *path = getenv("TOLA_TEST_DISK_FAULT");
  if (!path || !*path || !getenv("TOLA_TEST_DISK_DIR")) return NONE;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NONE;
  char word[16] = "";
  long n = syscall(SYS_read, fd, word, sizeof word - 1);
  syscall(SYS_close, fd);
  if (n <= 0) return NONE;
  word[n] = '\0';
  if (strncmp(word, "full", 4) == 0) return FULL;
  if (strncmp(word, "quota", 5) == 0) return QUOTA;
  if (strncmp(word, "inodes", 6) == 0) return INODES;
  if (strncmp(word, "readonly", 8) == 0) return READONLY;
  return NONE;
}

/* Whether an absolute path lies under the directory. */
static int under(const char *abs) {
  const char *dir = getenv("TOLA_TEST_DISK_DIR");
  if (!dir || !*dir) return 0;
  size_t n = strlen(dir);
  return strncmp(abs, dir, n) == 0 && (abs[n] == '/' || abs[n] == '\0');
}

static int fd_path(int fd, char *out, size_t size) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  long n = syscall(SYS_readlinkat, AT_FDCWD, self, out, size - 1);
  if (n < 0) return -1;
  out[n] = '\0';
  return 0;
}

static int fd_under(int fd) {
  char path[PATH_MAX];
  return fd_path(fd, path, sizeof path) == 0 && under(path);
}

static int path_under(int dirfd, const char *path) {
  if (!path) return 0;
  char abs[PATH_MAX * 2];
  if (path[0] == '/') return under(path);
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else if (fd_path(dirfd, base, sizeof base) != 0) {
    return 0;
  }
  snprintf(abs, sizeof abs, "%s/%s", base, path);
  return under(abs);
}

static int exists(int dirfd, const char *path) {
  struct stat st;
  return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static int fail(int err) {
  errno = err;
  return -1;
}

/* The error for making a name under the directory, 0 when none.  A name
 * that stands gives EEXIST first, as the kernel looks it up before it
 * weighs room or writability. */
static int making(int dirfd, const char *path) {
  if (!path_under(dirfd, path) || exists(dirfd, path)) return 0;
  switch (current()) {
    case FULL: case INODES: return ENOSPC;
    case QUOTA: return EDQUOT;
    case READONLY: return EROFS;
    default: return 0;
  }
}

/* The error for changing a name under the directory, 0 when none. */
static int changing(int dirfd, const char *path) {
  return path_under(dirfd, path) && current() == READONLY ? EROFS : 0;
}

/* The error for writing `len` bytes at `off` (-1: the file offset). */
static int writing(int fd, off_t off, size_t len) {
  if (len == 0 || !fd_under(fd)) return 0;
  enum fault f = current();
  if (f == READONLY) return EROFS;
  if (f != FULL && f != QUOTA) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (off < 0) {
    int fl = fcntl(fd, F_GETFL);
    off = (fl >= 0 && (fl & O_APPEND)) ? st.st_size : lseek(fd, 0, SEEK_CUR);
  }
  if (off < 0 || off + (off_t)len <= st.st_size) return 0;
  return f == FULL ? ENOSPC : EDQUOT;
}

#define REAL(name)                       \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int open_error(int dirfd, const char *path, int flags) {
  if (!path_under(dirfd, path)) return 0;
  if ((flags & O_CREAT) && !exists(dirfd, path)) return making(dirfd, path);
  if ((flags & (O_WRONLY | O_RDWR | O_TRUNC)) && current() == READONLY) return EROFS;
  return 0;
}

/* The mode argument of an open that creates. */
#define MODE_OF(flags)                       \
  mode_t mode = 0;                           \
  if ((flags) & (O_CREAT | O_TMPFILE)) {     \
    va_list ap;                              \
    va_start(ap, flags);                     \
    mode = va_arg(ap, mode_t);               \
    va_end(ap);                              \
  }

int open(const char *path, int flags, ...) {
  REAL(open);
  MODE_OF(flags);
  int err = open_error(AT_FDCWD, path, flags);
  return err ? fail(err) : real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  REAL(open64);
  MODE_OF(flags);
  int err = open_error(AT_FDCWD, path, flags);
  return err ? fail(err) : real_open64(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  REAL(openat);
  MODE_OF(flags);
  int err = open_error(dirfd, path, flags);
  return err ? fail(err) : real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  REAL(openat64);
  MODE_OF(flags);
  int err = open_error(dirfd, path, flags);
  return err ? fail(err) : real_openat64(dirfd, path, flags, mode);
}

int creat(const char *path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

ssize_t write(int fd, const void *buf, size_t len) {
  REAL(write);
  int err = writing(fd, -1, len);
  return err ? fail(err) : real_write(fd, buf, len);
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) {
  REAL(pwrite);
  int err = writing(fd, off, len);
  return err ? fail(err) : real_pwrite(fd, buf, len, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off_t off) {
  REAL(pwrite64);
  int err = writing(fd, off, len);
  return err ? fail(err) : real_pwrite64(fd, buf, len, off);
}

static size_t iov_len(const struct iovec *iov, int n) {
  size_t len = 0;
  for (int i = 0; i < n; ++i) len += iov[i].iov_len;
  return len;
}

ssize_t writev(int fd, const struct iovec *iov, int n) {
  REAL(writev);
  int err = writing(fd, -1, iov_len(iov, n));
  return err ? fail(err) : real_writev(fd, iov, n);
}

ssize_t pwritev(int fd, const struct iovec *iov, int n, off_t off) {
  REAL(pwritev);
  int err = writing(fd, off, iov_len(iov, n));
  return err ? fail(err) : real_pwritev(fd, iov, n, off);
}

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  if (fd_under(fd) && current() == READONLY) return fail(EROFS);
  return real_ftruncate(fd, len);
}

int ftruncate64(int fd, off_t len) {
  REAL(ftruncate64);
  if (fd_under(fd) && current() == READONLY) return fail(EROFS);
  return real_ftruncate64(fd, len);
}

int fallocate(int fd, int mode, off_t off, off_t len) {
  REAL(fallocate);
  int err = writing(fd, off, (size_t)len);
  return err ? fail(err) : real_fallocate(fd, mode, off, len);
}

int posix_fallocate(int fd, off_t off, off_t len) {
  REAL(posix_fallocate);
  int err = writing(fd, off, (size_t)len);
  return err ? err : real_posix_fallocate(fd, off, len);
}

int mkdir(const char *path, mode_t mode) {
  REAL(mkdir);
  int err = making(AT_FDCWD, path);
  return err ? fail(err) : real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
  REAL(mkdirat);
  int err = making(dirfd, path);
  return err ? fail(err) : real_mkdirat(dirfd, path, mode);
}

int link(const char *from, const char *to) {
  REAL(link);
  int err = making(AT_FDCWD, to);
  return err ? fail(err) : real_link(from, to);
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags) {
  REAL(linkat);
  int err = making(tofd, to);
  return err ? fail(err) : real_linkat(fromfd, from, tofd, to, flags);
}

int symlink(const char *target, const char *path) {
  REAL(symlink);
  int err = making(AT_FDCWD, path);
  return err ? fail(err) : real_symlink(target, path);
}

int rename(const char *from, const char *to) {
  REAL(rename);
  int err = changing(AT_FDCWD, to);
  return err ? fail(err) : real_rename(from, to);
}

int renameat(int fromfd, const char *from, int tofd, const char *to) {
  REAL(renameat);
  int err = changing(tofd, to);
  return err ? fail(err) : real_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned flags) {
  REAL(renameat2);
  int err = changing(tofd, to);
  return err ? fail(err) : real_renameat2(fromfd, from, tofd, to, flags);
}

int unlink(const char *path) {
  REAL(unlink);
  int err = changing(AT_FDCWD, path);
  return err ? fail(err) : real_unlink(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  REAL(unlinkat);
  int err = changing(dirfd, path);
  return err ? fail(err) : real_unlinkat(dirfd, path, flags);
}

int rmdir(const char *path) {
  REAL(rmdir);
  int err = changing(AT_FDCWD, path);
  return err ? fail(err) : real_rmdir(path);
}

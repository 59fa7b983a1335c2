// wbz_fdlib: thin, checked wrappers over files, directories and fcntl locks.
#include "wbz_fdlib.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wbz_log.h"
#include "wbz_util.h"

namespace {
// Counts every call of wbz_fdlib_fsync, including those made by wbz_fdlib_fsyncdir.
// wbz_fdlib_fsync_count reads it.
unsigned long fsyncs = 0;
}

extern "C" {

int wbz_fdlib_open(const char *pathname, int in_flags, mode_t mode) {
  if (!pathname) {
    errno = EINVAL;
    return -1;
  }
  // Without WBZ_FDLIB_RDWR the file opens read-only. With EXCL a symbolic link at the path also
  // makes the open fail. Every descriptor is close-on-exec.
  int flags = (in_flags & WBZ_FDLIB_RDWR) ? O_RDWR : O_RDONLY;
  if (in_flags & WBZ_FDLIB_CREATE) flags |= O_CREAT;
  if (in_flags & WBZ_FDLIB_EXCL) flags |= O_EXCL | O_NOFOLLOW;
  if (in_flags & WBZ_FDLIB_TRUNC) flags |= O_TRUNC;
  flags |= O_CLOEXEC;
  int fd;
  do {
    fd = ::open(pathname, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int wbz_fdlib_createlockfile(const char *filename) {
  // Any negative result of wbz_fdlib_open_lockfile, such as WBZ_FDLIB_NOTREG, is reported as a
  // plain -1.
  const int fd = wbz_fdlib_open_lockfile(filename, WBZ_FDLIB_CREATE, 0666);
  return fd >= 0 ? fd : -1;
}

// Locks only byte 0 of the file, so every party must lock that same byte to exclude one another.
// Both arguments are checked before returning, so a call wrong in both prints both messages.
// NOWAIT returns -1 at once when the lock is held.
int wbz_fdlib_lockfd(int fd, int type, int wait) {
  if (fd == -1) return -1;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  bool ok = true;
  if (type == WBZ_FDLIB_SHARED) {
    fl.l_type = F_RDLCK;
  } else if (type == WBZ_FDLIB_EXCLUSIVE) {
    fl.l_type = F_WRLCK;
  } else {
    wbz::say(stderr, "Usage error: WBZ_FDLIB_LTYPE var not set.\n");
    ok = false;
  }
  int cmd = F_SETLKW;
  if (wait == WBZ_FDLIB_NOWAIT) {
    cmd = F_SETLK;
  } else if (wait != WBZ_FDLIB_WAIT) {
    wbz::say(stderr, "Usage error: WBZ_FDLIB_LGRANT var not set.\n");
    ok = false;
  }
  if (!ok) return -1;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r;
  // A wait cut short by a signal is taken up again.
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int wbz_fdlib_unlockfd(int fd) {
  // A descriptor of -1 counts as nothing to unlock and succeeds.
  if (fd == -1) return 0;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r;
  do {
    r = fcntl(fd, F_SETLKW, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

// Reads one byte at a time so nothing after the newline is taken from the descriptor. It returns 0
// when a line or a full buffer is read: with size 4 and "abcdef" it stores "abc". On a read error
// it returns errno. At end of file it returns -1, even when some bytes are already stored.
int wbz_fdlib_fdgets(char *s, int size, int fd) {
  if (!s || size < 1) return EINVAL;
  int n = 0;
  while (n < size - 1) {
    char c;
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      s[n] = '\0';
      return errno ? errno : EIO;
    }
    if (r == 0) {
      s[n] = '\0';
      wbz::log(3, "Read returned 0 in fdgets!\n");
      return -1;
    }
    s[n++] = c;
    if (c == '\n') break;
  }
  s[n] = '\0';
  return 0;
}

// Lists every name readdir gives, "." and ".." included, in readdir's order. Room starts at 32 and
// doubles when full. On any failure everything is freed and *res stays null.
int wbz_fdlib_dirlist(const char *dirname, wbz_dirlist **res) {
  if (!res) return -1;
  *res = nullptr;
  DIR *d = dirname ? opendir(dirname) : nullptr;
  if (!d) return -1;
  auto *ls = static_cast<wbz_dirlist *>(calloc(1, sizeof(wbz_dirlist)));
  int cap = 32;
  char **entries = static_cast<char **>(calloc(cap, sizeof(char *)));
  if (!ls || !entries) {
    free(ls);
    free(entries);
    closedir(d);
    return -1;
  }
  ls->entries = entries;
  while (struct dirent *e = readdir(d)) {
    if (ls->num == cap) {
      auto *grown = static_cast<char **>(realloc(ls->entries, sizeof(char *) * cap * 2));
      if (!grown) {
        closedir(d);
        wbz_fdlib_dirlist_free(ls);
        return -1;
      }
      ls->entries = grown;
      cap *= 2;
    }
    char *name = wbz_util_strdup(e->d_name);
    if (!name) {
      closedir(d);
      wbz_fdlib_dirlist_free(ls);
      return -1;
    }
    ls->entries[ls->num++] = name;
  }
  closedir(d);
  *res = ls;
  return 0;
}

int wbz_fdlib_dirlist_free(wbz_dirlist *ls) {
  if (!ls) return 0;
  for (int i = 0; i < ls->num; ++i) free(ls->entries[i]);
  free(ls->entries);
  free(ls);
  return 0;
}

int wbz_fdlib_checkdir(const char *name) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one.
  return name && stat(name, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int wbz_fdlib_fileexists(const char *name) {
  struct stat st;
  return name && stat(name, &st) == 0 ? 1 : 0;
}

int wbz_fdlib_mkdir(const char *pathname, mode_t mode) { return ::mkdir(pathname, mode); }

off_t wbz_fdlib_fdrewind(int fd) { return lseek(fd, 0, SEEK_SET); }

ssize_t wbz_fdlib_read(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }

ssize_t wbz_fdlib_write(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }

int wbz_fdlib_ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int wbz_fdlib_fsync(int fd) {
  ++fsyncs;
  return ::fsync(fd);
}

int wbz_fdlib_close(int fd) { return ::close(fd); }

int wbz_fdlib_unlink(const char *name) { return ::unlink(name); }

// Loops over short writes and EINTR until all `count` bytes are written. On an error it returns -1
// and drops the count already written.
ssize_t wbz_fdlib_writeall(int fd, const void *buf, size_t count) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t w = ::write(fd, p + done, count - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

ssize_t wbz_fdlib_pwriteall(int fd, const void *buf, size_t count, off_t offset) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < count) {
    // Each retry writes at the offset advanced by the bytes already done. It does not use the file
    // position.
    ssize_t w = ::pwrite(fd, p + done, count - done, offset + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

ssize_t wbz_fdlib_readall(int fd, void *buf, size_t count) {
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t r = ::read(fd, p + done, count - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file ends the loop early, so a result below `count` means the file was shorter.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Syncs the directory itself so that entries created or removed in it last. This call is counted
// like any other fsync.
int wbz_fdlib_fsyncdir(const char *dirname) {
  int fd = ::open(dirname, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = wbz_fdlib_fsync(fd);
  ::close(fd);
  return r;
}

unsigned long wbz_fdlib_fsync_count(void) { return fsyncs; }

}  // extern "C"

namespace wbz {

Fd open_lockfile(const std::string &path, int flags, mode_t mode, int level, std::string *why, const char *what) {
  Fd fd(wbz_fdlib_open_lockfile(path.c_str(), flags, mode));
  if (fd.ok()) return fd;
  // On failure the Fd holds the negative result code; release hands it over. With level <= 0 the
  // refusal only fills *why. For a path that is not a regular file, the first letter is
  // capitalised and "; refused." is added.
  const int result = fd.release();
  char text[WBZ_FDLIB_REFUSAL_SIZE];
  wbz_fdlib_refusal(what, path.c_str(), result, text, sizeof text);
  if (why) *why = text;
  if (level <= 0) return fd;
  if (result == WBZ_FDLIB_NOTREG) {
    text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
    wbz::log(level, "%s; refused.", text);
  } else {
    wbz::log(level, "%s", text);
  }
  return fd;
}

}  // namespace wbz

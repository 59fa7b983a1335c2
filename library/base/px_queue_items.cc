// px_queue_items: index and key values, and item files (px_queue_impl.h).
//
// Index and key files are rewritten in place: the value at offset 0, then
// truncated to its length, then (but for .head) forced.  A value is one
// short write, so it is never seen half-made, and the descriptors are kept.
//
// Item files are written whole under a temporary name and forced before
// any name of the queue refers to them, and never written in place again:
// a change renames a new file over the number.  They are checked when
// read: the key line must be the key looked up and the data exactly as long
// as the size line says, so a torn or foreign file is refused rather than
// returned.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "px_queue_impl.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace pxq {

// -------------------------------------------------------- system errors

namespace {
thread_local int system_errno = 0;
}  // namespace

void note_system(int err) {
  if (system_errno == 0) system_errno = err ? err : EIO;
}
void clear_system() { system_errno = 0; }
int system_error() { return system_errno; }

// -------------------------------------------------------------- numbers

// No lock of its own: every caller holds the index locks, and every writer
// of .index, .head and key files holds .dblock exclusively, so a reader
// that holds it shared meets no writer.  (A lock taken and released here
// would also end the operation's own lock on the file: locks belong to the
// process and the file.)
long read_number(int fd) {
  char buf[32];
  ssize_t r;
  do {
    r = pread(fd, buf, sizeof buf - 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) {
    wbz::log_err(2, "Initializing queue count");
    return 0;
  }
  buf[r] = '\0';
  long v = strtol(buf, nullptr, 10);
  return std::clamp<long>(v, INT_MIN, INT_MAX);
}

// Values only grow outside a rebuild, and a shorter one ends at its
// newline, so no intermediate state reads as a different number.
int write_number(int fd, long v, bool force) {
  char buf[32];
  int len = snprintf(buf, sizeof buf, "%ld\n", v);
  if (len < 0 || wbz_fdlib_pwriteall(fd, buf, static_cast<size_t>(len), 0) < 0) return -1;
  if (wbz_fdlib_ftruncate(fd, len) != 0) return -1;
  return !force || wbz_fdlib_fsync(fd) == 0 ? 0 : -1;
}

wbz::Fd open_file(const std::string &path, off_t max, struct stat &st, bool *missing) {
  wbz::Fd fd(wbz_fdlib_open_regular(path.c_str(), 0, max, &st));
  const bool gone = fd.get() == -1 && errno == ENOENT;
  if (missing) *missing = gone;
  // Not to be had now, which says nothing of the file.
  if (fd.get() == -1 && !gone) note_system(errno);
  return fd;
}

long read_keyfile(const std::string &path, bool *missing) {
  if (missing) *missing = false;
  if (path.empty()) return -1;
  struct stat st;
  wbz::Fd fd = open_file(path, kKeyFileMax, st, missing);
  if (!fd.ok()) return -1;
  const long n = read_number(fd.get());
  if (n < 0) note_system(errno);
  return n;
}

long named_item(px_queue q, const std::string &key) {
  const std::string kpath = key_path(q, key);
  if (kpath.empty()) return 0;
  struct stat st;
  bool missing = false;
  wbz::Fd kfd = open_file(kpath, kKeyFileMax, st, &missing);
  if (missing) return 0;
  const long n = kfd.ok() && st.st_size > 0 ? read_number(kfd.get()) : -1;
  if (n < 1) return -1;
  kfd.reset();
  open_file(item_path(q, n), kItemFileMax, st, &missing);
  return missing ? 0 : n;
}

wbz::Fd open_keyfile(const std::string &path, bool &created, bool absent) {
  created = false;
  auto make = [&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    created = fd >= 0;
    return fd;
  };
  // Whichever open fails on the name's state tries the other: either way
  // an existing name (never followed) is opened, a missing one made.
  int fd = absent ? make() : -1;
  if (absent && (fd >= 0 || errno != EEXIST)) return wbz::Fd(fd);
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) fd = make();
  return wbz::Fd(fd);
}

// ----------------------------------------------------------- item files

// A file of that name left by a dead process that had our process id is
// replaced: no live writer owns it while we hold the index lock (or, at
// open, while the name carries our id).
int write_new_file(const std::string &path, std::string_view head, const char *data, size_t len) {
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = wbz_fdlib_open(path.c_str(), WBZ_FDLIB_CREATE | WBZ_FDLIB_RDWR | WBZ_FDLIB_EXCL, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt > 0) return -1;
    ::unlink(path.c_str());
  }
  bool ok = wbz_fdlib_writeall(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
            (len == 0 || wbz_fdlib_writeall(fd, data, len) == static_cast<ssize_t>(len)) &&
            wbz_fdlib_fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) return 0;
  ::unlink(path.c_str());
  errno = saved;
  return -1;
}

int write_item_file(const std::string &path, std::string_view key, const char *data, int size) {
  if (size > PX_QUEUE_DATA_MAX) {
    errno = EFBIG;
    return -1;
  }
  std::string head(key);
  head += '\n';
  head += std::to_string(size);
  head += '\n';
  return write_new_file(path, head, data, static_cast<size_t>(size));
}

// A line missing or longer than its buffer, a size that is not a number,
// or data that is not exactly `size` bytes long makes a damaged file.
bool parse_header(std::string_view head, size_t file_len, Header &h) {
  size_t nl = head.substr(0, kLineMax - 1).find('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view rest = head.substr(nl + 1);
  size_t nl2 = rest.substr(0, kLineMax - 1).find('\n');
  if (nl2 == std::string_view::npos || nl2 == 0 || nl2 > 10) return false;
  long v = 0;
  for (char c : rest.substr(0, nl2)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > PX_QUEUE_DATA_MAX) return false;
  h.key.assign(head.substr(0, nl));
  h.size = v;
  h.data_off = nl + 1 + nl2 + 1;
  return file_len >= h.data_off && file_len - h.data_off == static_cast<size_t>(v);
}

unsigned long long item_check(std::string_view file) {
  const unsigned long long c = wbz::fnv1a(file);
  return c ? c : 1;
}

namespace {

// Reads a whole item file: 1; 0 when it is missing or cannot be had now
// (noted: a system error); -1 when it is no regular file of a size an
// item file can have (damage).  *read_failed tells a read that failed.
int read_whole(const std::string &path, std::string &content, bool *missing, bool *read_failed = nullptr) {
  struct stat st;
  wbz::Fd fd = open_file(path, kItemFileMax, st, missing);
  if (fd.get() == -1) return 0;
  if (!fd.ok()) return -1;
  content.resize(static_cast<size_t>(st.st_size));
  const ssize_t got = wbz_fdlib_readall(fd.get(), content.data(), content.size());
  if (got < 0) {
    note_system(errno);
    if (read_failed) *read_failed = true;
    return 0;
  }
  // Shorter than it was a moment ago: torn.
  return got == static_cast<ssize_t>(content.size()) ? 1 : -1;
}

}  // namespace

bool read_item(const std::string &path, Header &h, unsigned long long &check, bool *missing) {
  std::string content;
  if (read_whole(path, content, missing) != 1) return false;
  check = item_check(content);
  return parse_header(content, content.size(), h);
}

bool read_header(const std::string &path, Header &h, bool *missing) {
  struct stat st;
  wbz::Fd fd = open_file(path, kItemFileMax, st, missing);
  if (!fd.ok()) return false;
  char buf[2 * kLineMax];
  ssize_t r;
  do {
    r = pread(fd.get(), buf, sizeof buf, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    note_system(errno);
    return false;
  }
  return parse_header(std::string_view(buf, static_cast<size_t>(r)), static_cast<size_t>(st.st_size), h);
}

char *dup_text(std::string_view s) {
  auto *p = static_cast<char *>(malloc(s.size() + 1));
  if (!p) return nullptr;
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void free_item(px_queue_item qi) {
  if (!qi) return;
  free(qi->fname);
  free(qi->lname);
  free(qi->primary_key);
  free(qi->buf);
  free(qi);
}

namespace {

px_queue_item make_item(const std::string &fname, const std::string &lname, const std::string &key, long n,
                        const char *data, long size, unsigned long long check) {
  auto *qi = static_cast<px_queue_item>(calloc(1, sizeof(struct _px_queue_item)));
  if (!qi) return nullptr;
  qi->fname = dup_text(fname);
  qi->lname = dup_text(lname);
  qi->primary_key = dup_text(key);
  qi->buf = static_cast<char *>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (!qi->fname || !qi->lname || !qi->primary_key || !qi->buf) {
    free_item(qi);
    return nullptr;
  }
  if (size > 0) memcpy(qi->buf, data, static_cast<size_t>(size));
  qi->indexno = static_cast<unsigned long>(n);
  qi->size = static_cast<int>(size);
  qi->check = check;
  return qi;
}

}  // namespace

px_queue_item load_item(px_queue q, long n, const std::string *expect, bool log) {
  // No item lock: every writer of item files holds .dblock exclusively,
  // and the caller holds it.
  std::string path = item_path(q, n);
  bool missing = false, read_failed = false;
  std::string content;
  const int got = read_whole(path, content, &missing, &read_failed);
  if (got == 0) {
    // Not there, or not to be had now (noted): no damage either way.
    if (read_failed && log) {
      wbz::log_sys(5, "Could not read spool file '%s'", path);
    } else if (!missing && log) {
      wbz::log_sys(5, "Could not open spool file '%s' for reading", path);
    }
    return nullptr;
  }
  Header h;
  // No regular file, or one longer than an item can be, is damage.
  if (got < 0 || !parse_header(content, content.size(), h)) {
    if (log) wbz::log(4, "Damaged spool file '%s' refused", path);
    return nullptr;
  }
  if (expect && h.key != *expect) {
    if (log) wbz::log(4, "Spool file '%s' belongs to another key; refused", path);
    return nullptr;
  }
  return make_item(path, path + ".lock", h.key, n, content.data() + h.data_off, h.size, item_check(content));
}

px_queue_item unusable_item(px_queue q, long n) {
  const std::string path = item_path(q, n);
  px_queue_item qi = make_item(path, path + ".lock", "", n, nullptr, 0, 0);
  if (qi) qi->size = -1;
  return qi;
}

bool named(px_queue q, long n, const std::string &key) {
  std::string kpath = key_path(q, key);
  return !kpath.empty() && read_keyfile(kpath) == n;
}

bool remove_item(px_queue q, long n) {
  std::string path = item_path(q, n);
  bool gone = ::unlink(path.c_str()) == 0 || errno == ENOENT;
  if (gone) ::unlink((path + ".lock").c_str());
  return gone;
}

}  // namespace pxq

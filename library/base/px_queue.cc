// px_queue: one state's directory of numbered item files, found by key.
//
// Every write is ordered so that a crash or kill -9 at any instant leaves a
// queue in which each key still finds a complete item (its older or its newer
// one) and no half-written item is ever read:
//
//   put     .index := n, forced             crash: n is a gap, never used
//           item written to ".tmp.<pid>",   crash: a temporary file that
//           forced, linked to "<n>"          sanitize removes
//           (exclusive), temporary removed,
//           key file opened (made empty
//           when new), directory forced     crash: item n complete but not
//                                            named; the key finds its older one
//           key file := n, forced           crash: both items of the key, the
//                                            key finds n; sanitize drops the older
//           older item and its lock file
//           removed, directory forced
//   change  new content written to a        crash: the old content or the new,
//           temporary file, forced,          whole
//           renamed over "<n>", directory
//           forced
//   delete  .head moved (only over missing  crash: the item present and
//           numbers), item file, then key    found, or gone
//           file (only while it names this
//           item), then lock file removed,
//           directory forced
//
// Index and key files are rewritten in place: the value at offset 0, then
// truncated to its length, then forced.  A value is one short write, so it
// is never seen half-made, and the descriptors (and their locks) are kept.
//
// Item files are checked when read: the key line must be the key looked up
// and the data exactly as long as the size line says, so a torn or foreign
// file is refused rather than returned.

#include "px_queue.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "px_queue_testhook.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"

extern "C" {
px_queue_testhook_fn px_queue_testhook = nullptr;
}

namespace {

// Path bounds, terminating NUL included: index and lock file paths, and item
// and key file paths.  Longer paths are refused, never cut.
constexpr size_t kIndexPathMax = 1024;
constexpr size_t kItemPathMax = 1026;
// The longest fixed-form name in a queue directory: "2147483647.lock", and
// ".tmp." with a process id.
constexpr size_t kLongestName = 15;
// Key and size lines are read into 100 bytes: a key has at most 98 bytes.
constexpr size_t kLineMax = 100;
constexpr size_t kMaxKey = kLineMax - 2;
constexpr std::string_view kTmpPrefix = ".tmp.";

void stop(const char *point) {
  if (px_queue_testhook) px_queue_testhook(point);
}

// ---------------------------------------------------------------- names

std::string in_dir(px_queue q, std::string_view name) {
  std::string p(q->qdpath);
  p += '/';
  p += name;
  return p;
}

std::string item_path(px_queue q, long n) { return in_dir(q, std::to_string(n)); }

std::string temp_path(const std::string &dir) {
  return dir + "/" + std::string(kTmpPrefix) + std::to_string(getpid());
}

// The value of a name that is exactly the "%d" rendering of a non-negative
// int ("12", not "012" or "12.lock"), else -1.
long canonical(std::string_view name) {
  if (name.empty() || name.size() > 10) return -1;
  if (name.size() > 1 && name[0] == '0') return -1;
  long v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= INT_MAX ? v : -1;
}

bool plain_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '-' || c == '+';
}

// "i_" and the key, every other byte as '%' and two upper-case hex digits.
std::string key_file_name(std::string_view key) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s = "i_";
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    if (plain_char(c)) {
      s += ch;
    } else {
      s += '%';
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  return s;
}

// A key that an item file can hold: its line must fit the line buffer.
bool storable_key(std::string_view key) {
  return key.size() <= kMaxKey && key.find('\n') == std::string_view::npos;
}

// Path of a key's file, or "" when it would not fit the path bound.
std::string key_path(px_queue q, std::string_view key) {
  std::string p = in_dir(q, key_file_name(key));
  return p.size() < kItemPathMax ? p : std::string();
}

// ------------------------------------------------------- index values

// Locks on .head, .index and .dblock, taken in that order for the whole
// operation, released in reverse.  A failed lock is logged and the operation
// goes on.
class IndexLocks {
 public:
  IndexLocks(px_queue q, int type) : q_(q) {
    const int fds[3] = {q->qdfirstindexfd, q->qdmaxindexfd, q->dblockfd};
    for (int i = 0; i < 3; ++i) {
      if (wbz_fdlib_lockfd(fds[i], type, WBZ_FDLIB_WAIT) == 0) continue;
      int saved = errno;
      for (int j = i - 1; j >= 0; --j) wbz_fdlib_unlockfd(fds[j]);
      errno = saved;
      wbz_log_err(4, "queue lock_indexes failed.");
      break;
    }
  }
  ~IndexLocks() {
    wbz_fdlib_unlockfd(q_->dblockfd);
    wbz_fdlib_unlockfd(q_->qdmaxindexfd);
    wbz_fdlib_unlockfd(q_->qdfirstindexfd);
  }
  IndexLocks(const IndexLocks &) = delete;
  IndexLocks &operator=(const IndexLocks &) = delete;

 private:
  px_queue q_;
};

// The number in an index or key file: shared lock, read from offset 0,
// release.  Locks belong to the process and the file, so the release also
// ends the operation's own lock on that file; the lock on .dblock is the one
// that lasts.  -1 when the lock or the read fails; 0 for an empty file.
long read_number(int fd) {
  if (wbz_fdlib_lockfd(fd, WBZ_FDLIB_SHARED, WBZ_FDLIB_WAIT) != 0) return -1;
  char buf[32];
  ssize_t r;
  do {
    r = pread(fd, buf, sizeof buf - 1, 0);
  } while (r < 0 && errno == EINTR);
  wbz_fdlib_unlockfd(fd);
  if (r < 0) return -1;
  if (r == 0) {
    wbz_log_err(2, "Initializing queue count");
    return 0;
  }
  buf[r] = '\0';
  long v = strtol(buf, nullptr, 10);
  return std::clamp<long>(v, INT_MIN, INT_MAX);
}

int pwrite_all(int fd, const char *p, size_t len, off_t off) {
  while (len > 0) {
    ssize_t w = pwrite(fd, p, len, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    off += w;
    len -= static_cast<size_t>(w);
  }
  return 0;
}

// Value at offset 0, then truncation to its length, then forced.  Values
// only grow outside a rebuild, and a shorter one ends at its newline, so no
// intermediate state reads as a different number.
int write_number(int fd, long v) {
  char buf[32];
  int len = snprintf(buf, sizeof buf, "%ld\n", v);
  if (len < 0 || pwrite_all(fd, buf, static_cast<size_t>(len), 0) != 0) return -1;
  if (wbz_fdlib_ftruncate(fd, len) != 0) return -1;
  return wbz_fdlib_fsync(fd) == 0 ? 0 : -1;
}

// The item number a key file names; -1 when it is missing or unreadable.
long read_keyfile(const std::string &path) {
  if (path.empty()) return -1;
  wbz::Fd fd(wbz_fdlib_open(path.c_str(), 0, 0));
  if (!fd.ok()) return -1;
  return read_number(fd.get());
}

// Opens a key file read-write, making it (empty, 0600) when missing;
// `created` tells whether a directory entry was made.
wbz::Fd open_keyfile(const std::string &path, bool &created) {
  created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    created = fd >= 0;
  }
  return wbz::Fd(fd);
}

// ------------------------------------------------------------ item files

// Writes a new file exclusively (0600): `head`, then `len` data bytes,
// forced.  A file of that name left by a dead process that had our process
// id is replaced: no live writer owns it while we hold the index lock (or,
// at open, while the name carries our id).  0, or -1 with errno set and no
// file left behind.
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
  std::string head(key);
  head += '\n';
  head += std::to_string(size);
  head += '\n';
  return write_new_file(path, head, data, static_cast<size_t>(size));
}

struct Header {
  std::string key;
  long size = 0;
  size_t data_off = 0;
};

// Parses "key\nsize\n" at the start of an item file of `file_len` bytes,
// whose first bytes are in `head`.  False for a torn or damaged file: a line
// missing or longer than its buffer, a size that is not a number, or data
// that is not exactly `size` bytes long.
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
  if (v > INT_MAX) return false;
  h.key.assign(head.substr(0, nl));
  h.size = v;
  h.data_off = nl + 1 + nl2 + 1;
  return file_len >= h.data_off && file_len - h.data_off == static_cast<size_t>(v);
}

// Reads and checks an item file's header without its item lock (for writers,
// which hold the index lock exclusively, so no reader holds an item lock).
// `missing` tells a file that does not exist from a damaged one.
bool read_header(const std::string &path, Header &h, bool *missing = nullptr) {
  if (missing) *missing = false;
  wbz::Fd fd(wbz_fdlib_open(path.c_str(), 0, 0));
  if (!fd.ok()) {
    if (missing) *missing = errno == ENOENT;
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  char buf[2 * kLineMax];
  ssize_t r;
  do {
    r = pread(fd.get(), buf, sizeof buf, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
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

px_queue_item make_item(const std::string &fname, const std::string &lname, const std::string &key,
                        long n, const char *data, long size) {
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
  return qi;
}

// Loads item n under its item lock.  Null when the file is missing, cannot
// be read, is torn, or (with `expect`) belongs to another key.
px_queue_item load_item(px_queue q, long n, const std::string *expect) {
  std::string path = item_path(q, n);
  if (!wbz_fdlib_fileexists(path.c_str())) return nullptr;
  std::string lpath = path + ".lock";
  wbz::Fd lfd(wbz_fdlib_open(lpath.c_str(), WBZ_FDLIB_CREATE | WBZ_FDLIB_RDWR, 0600));
  wbz::FdLock ilock;
  if (lfd.ok()) ilock.lock(lfd.get(), WBZ_FDLIB_EXCLUSIVE);
  wbz::Fd fd(wbz_fdlib_open(path.c_str(), 0, 0));
  if (!fd.ok()) {
    wbz_log_errf(5, "Could not open spool file '%s' for reading", path.c_str());
    return nullptr;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return nullptr;
  Header h;
  std::string content;
  bool ok = st.st_size <= static_cast<off_t>(INT_MAX) + static_cast<off_t>(2 * kLineMax);
  if (ok) {
    content.resize(static_cast<size_t>(st.st_size));
    ok = wbz_fdlib_readall(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
         parse_header(content, content.size(), h);
  }
  if (!ok) {
    wbz_logf(4, "Damaged spool file '%s' refused", path.c_str());
    return nullptr;
  }
  if (expect && h.key != *expect) {
    wbz_logf(4, "Spool file '%s' belongs to another key; refused", path.c_str());
    return nullptr;
  }
  return make_item(path, lpath, h.key, n, content.data() + h.data_off, h.size);
}

// ------------------------------------------------------------ scanning

wbz::Fd open_dir(px_queue q) { return wbz::Fd(::open(q->qdpath, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

bool exists_at(int dirfd, long n) {
  char name[24];
  snprintf(name, sizeof name, "%ld", n);
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Every name in the queue directory; false when it cannot be listed.
bool list_dir(px_queue q, std::vector<std::string> &names) {
  DIR *d = opendir(q->qdpath);
  if (!d) return false;
  while (struct dirent *e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  return true;
}

long highest_item(px_queue q) {
  std::vector<std::string> names;
  if (!list_dir(q, names)) return -1;
  long high = 0;
  for (const auto &n : names) high = std::max(high, canonical(n));
  return high;
}

// ------------------------------------------------------------- listings

// Which item numbers exist.  Walking every number from .head to .index costs
// the range, not the items, once deletes have left gaps, and a listing
// (nth_item(1), nth_item(2), ...) that walked from .head each time would be
// quadratic.  So a count or nth reads the directory once (linear in the
// entries present) into a sorted list of the item numbers from .head on,
// with a Fenwick tree over which of them are still alive; both questions
// are then O(log n).
//
// Each queue handle keeps its list while an inotify watch on the directory
// reports every item file that appears or disappears, by any process:
// writers change the directory before they release .dblock, and the events
// are read after taking it.  A removal marks the number dead, a new number
// above the list is appended; anything else (a number reused below the end
// after a rebuild lowered .index, a lost event, .head moving below the
// list) drops the list and the next call reads the directory again.
// Without a watch (no inotify; a network file system, where other hosts'
// changes are not reported) every call reads the directory.
class ItemList {
 public:
  // The item numbers >= head among `names`.
  void build(const std::vector<std::string> &names, long head) {
    nums_.clear();
    for (const auto &name : names) {
      long v = canonical(name);
      if (v >= head) nums_.push_back(static_cast<int>(v));
    }
    std::sort(nums_.begin(), nums_.end());
    alive_.assign(nums_.size(), 1);
    dead_ = 0;
    head_ = head;
    rebuild_tree();
  }
  long head() const { return head_; }

  // Items numbered head .. idx.
  long count(long head, long idx) const {
    return prefix(upper(idx)) - prefix(lower(head));
  }
  // The n-th item numbered head .. idx (1 = the oldest), or -1.
  long nth(long head, long idx, long n) const {
    long i = kth(prefix(lower(head)) + n);
    return i >= 0 && nums_[static_cast<size_t>(i)] <= idx ? nums_[static_cast<size_t>(i)] : -1;
  }

  void removed(long d) {
    size_t i = lower(d);
    if (i == nums_.size() || nums_[i] != d || !alive_[i]) return;
    alive_[i] = 0;
    add(i, -1);
    if (++dead_ > 64 && dead_ * 2 > nums_.size()) compact();
  }
  // False when the list cannot follow (a number reused below its end).
  bool appeared(long d) {
    if (d < head_) return true;  // below every scan
    size_t i = lower(d);
    if (i < nums_.size() && nums_[i] == d) {  // renamed over, or back again
      if (!alive_[i]) {
        alive_[i] = 1;
        --dead_;
        add(i, 1);
      }
      return true;
    }
    if (i != nums_.size()) return false;
    nums_.push_back(static_cast<int>(d));
    alive_.push_back(1);
    if (nums_.size() > cap_) {
      rebuild_tree();
    } else {
      add(nums_.size() - 1, 1);
    }
    return true;
  }

 private:
  size_t lower(long v) const {
    return static_cast<size_t>(std::lower_bound(nums_.begin(), nums_.end(), v) - nums_.begin());
  }
  size_t upper(long v) const {
    return static_cast<size_t>(std::upper_bound(nums_.begin(), nums_.end(), v) - nums_.begin());
  }
  // Alive entries among the first i.
  long prefix(size_t i) const {
    long s = 0;
    for (; i > 0; i -= i & (~i + 1)) s += tree_[i];
    return s;
  }
  void add(size_t i, int delta) {
    for (++i; i <= cap_; i += i & (~i + 1)) tree_[i] += delta;
  }
  // Index of the k-th alive entry (k from 1), or -1.
  long kth(long k) const {
    if (k < 1) return -1;
    size_t pos = 0;
    for (size_t step = std::bit_floor(cap_ ? cap_ : 1); step > 0; step >>= 1) {
      if (pos + step <= cap_ && tree_[pos + step] < k) {
        pos += step;
        k -= tree_[pos];
      }
    }
    return pos < nums_.size() ? static_cast<long>(pos) : -1;
  }
  void rebuild_tree() {
    cap_ = std::max<size_t>(64, std::bit_ceil(nums_.size() + 1));
    tree_.assign(cap_ + 1, 0);
    for (size_t i = 1; i <= cap_; ++i) {
      if (i <= alive_.size()) tree_[i] += alive_[i - 1];
      size_t j = i + (i & (~i + 1));
      if (j <= cap_) tree_[j] += tree_[i];
    }
  }
  void compact() {
    size_t out = 0;
    for (size_t i = 0; i < nums_.size(); ++i)
      if (alive_[i]) nums_[out++] = nums_[i];
    nums_.resize(out);
    alive_.assign(out, 1);
    dead_ = 0;
    rebuild_tree();
  }

  long head_ = 0;
  std::vector<int> nums_;
  std::vector<unsigned char> alive_;
  std::vector<int> tree_;
  size_t cap_ = 0;
  size_t dead_ = 0;
};

struct Listing {
  int wd = -1;
  bool valid = false;
  ItemList items;
};

struct Watcher {
  std::mutex mu;
  int fd = -1;
  pid_t owner = 0;
  std::unordered_map<int, int> refs;  // watch -> handles using it
  std::unordered_map<const struct _px_queue *, Listing> listings;
};

Watcher &watcher() {
  static Watcher w;
  return w;
}

// After fork the inotify descriptor is shared with the parent: reading it
// would take the parent's events.  The child starts over with its own.
void fork_check(Watcher &w) {
  if (w.fd < 0 || w.owner == getpid()) return;
  ::close(w.fd);
  w.fd = -1;
  w.refs.clear();
  for (auto &entry : w.listings) entry.second = Listing{};
}

bool reported_fs(px_queue q) {
  struct statfs s;
  if (statfs(q->qdpath, &s) != 0) return false;
  switch (static_cast<unsigned long>(s.f_type) & 0xFFFFFFFFul) {
    case 0x6969ul:      // NFS
    case 0x517Bul:      // SMB
    case 0xFF534D42ul:  // CIFS
    case 0xFE534D42ul:  // SMB2
    case 0x65735546ul:  // FUSE
    case 0x00C36400ul:  // Ceph
    case 0x5346414Ful:  // AFS
    case 0x73757245ul:  // Coda
    case 0x01021997ul:  // 9P
    case 0x01161970ul:  // GFS2
    case 0x7461636Ful:  // OCFS2
      return false;
    default:
      return true;
  }
}

void drop_watch(Watcher &w, int wd) {
  for (auto &entry : w.listings)
    if (entry.second.wd == wd) entry.second = Listing{};
  w.refs.erase(wd);
}

void apply_event(Watcher &w, const struct inotify_event &ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    for (auto &entry : w.listings) entry.second.valid = false;
    return;
  }
  if (ev.mask & IN_IGNORED) {
    drop_watch(w, ev.wd);
    return;
  }
  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // The handle's path no longer names this directory.
    inotify_rm_watch(w.fd, ev.wd);
    drop_watch(w, ev.wd);
    return;
  }
  if (ev.len == 0 || (ev.mask & IN_ISDIR)) return;
  long d = canonical(std::string_view(ev.name, strnlen(ev.name, ev.len)));
  if (d < 0) return;
  for (auto &entry : w.listings) {
    Listing &l = entry.second;
    if (l.wd != ev.wd || !l.valid) continue;
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      l.items.removed(d);
    } else if (!l.items.appeared(d)) {
      l.valid = false;
    }
  }
}

void drain(Watcher &w) {
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    ssize_t len = ::read(w.fd, buf, sizeof buf);
    if (len < 0 && errno == EINTR) continue;
    if (len <= 0) return;
    // The kernel pads each name so that the next event is aligned.
    for (ssize_t off = 0; off < len;) {
      const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
      apply_event(w, *ev);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
}

bool ensure_watch(Watcher &w, px_queue q, Listing &l) {
  if (l.wd >= 0) return true;
  if (w.fd < 0) {
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) return false;
    w.owner = getpid();
  }
  int wd = inotify_add_watch(w.fd, q->qdpath,
                             IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return false;
  ++w.refs[wd];
  l = Listing{};
  l.wd = wd;
  return true;
}

// Runs `use` on an item list of the queue that is current from `head` on.
// The caller holds the index lock (shared or exclusive), so no writer runs.
template <typename Use>
auto with_items(px_queue q, long head, Use use) -> decltype(use(std::declval<const ItemList &>())) {
  Watcher &w = watcher();
  std::lock_guard<std::mutex> guard(w.mu);
  fork_check(w);
  Listing &l = w.listings[q];
  bool watched = reported_fs(q) && ensure_watch(w, q, l);
  if (watched) {
    drain(w);
    Listing &cur = w.listings[q];
    if (cur.valid && cur.wd >= 0 && head >= cur.items.head()) return use(cur.items);
  }
  std::vector<std::string> names;
  bool listed = list_dir(q, names);
  ItemList fresh;
  fresh.build(names, head);
  Listing &cur = w.listings[q];
  if (watched && listed && cur.wd >= 0) {
    cur.items = std::move(fresh);
    cur.valid = true;
    return use(cur.items);
  }
  return use(fresh);
}

void forget_queue(px_queue q) {
  Watcher &w = watcher();
  std::lock_guard<std::mutex> guard(w.mu);
  fork_check(w);
  auto it = w.listings.find(q);
  if (it == w.listings.end()) return;
  int wd = it->second.wd;
  w.listings.erase(it);
  if (wd >= 0 && --w.refs[wd] <= 0) {
    inotify_rm_watch(w.fd, wd);
    w.refs.erase(wd);
  }
}

// ------------------------------------------------------------ operations

px_queue open_queue(const char *qname, const char *spooldir) {
  if (!qname || !spooldir) {
    wbz_logf(5, "Could not build spool dir for '%s'", qname ? qname : "(null)");
    return nullptr;
  }
  std::string qdpath = std::string(spooldir) + "/" + qname;
  // Every fixed-form name must fit below it: refuse rather than cut.
  if (qdpath.size() + 1 + kLongestName >= kItemPathMax || qdpath.size() + 8 >= kIndexPathMax) {
    wbz_logf(5, "Could not build spool dir for '%s'", qname);
    return nullptr;
  }
  if (!wbz_fdlib_checkdir(qdpath.c_str())) {
    wbz_logf(2, "Creating spooldir '%s'.", qdpath.c_str());
    if (wbz_fdlib_mkdir(qdpath.c_str(), 0700) == 0) {
      wbz_fdlib_fsyncdir(spooldir);
    } else if (errno != EEXIST) {
      wbz_log_errf(5, "Could not create spool '%s'.", qdpath.c_str());
      return nullptr;
    }
    // EEXIST: another process made it a moment ago, which is success.
    if (!wbz_fdlib_checkdir(qdpath.c_str())) {
      errno = ENOTDIR;
      wbz_log_err(5, qdpath.c_str());
      wbz_log_errf(5, "px_queue_open(%s/%s)", qdpath.c_str(), qname);
      return nullptr;
    }
  }
  const std::string mi = qdpath + "/.index", fi = qdpath + "/.head";
  const std::string lk = qdpath + "/.lock", db = qdpath + "/.dblock";

  // A missing index file gets its first value "1\n" in a temporary file,
  // forced, then linked exclusively: a concurrent opener sees no file or the
  // whole value, and an existing file is never written here, so a live
  // queue's numbers are never reset.
  bool made = false;
  for (const std::string *path : {&mi, &fi}) {
    if (wbz_fdlib_fileexists(path->c_str())) continue;
    std::string tpath = temp_path(qdpath);
    int r = write_new_file(tpath, "1\n", nullptr, 0);
    if (r == 0) r = ::link(tpath.c_str(), path->c_str());
    int saved = errno;
    ::unlink(tpath.c_str());
    if (r == 0) {
      made = true;
    } else if (saved != EEXIST) {
      errno = saved;
      wbz_log_err(5, path->c_str());
      return nullptr;
    }
  }
  if (made) wbz_fdlib_fsyncdir(qdpath.c_str());

  wbz::Fd mfd(wbz_fdlib_open(mi.c_str(), WBZ_FDLIB_RDWR, 0600));
  if (!mfd.ok()) {
    wbz_log_err(5, mi.c_str());
    return nullptr;
  }
  wbz::Fd ffd(wbz_fdlib_open(fi.c_str(), WBZ_FDLIB_RDWR, 0600));
  if (!ffd.ok()) {
    wbz_log_err(5, fi.c_str());
    return nullptr;
  }
  wbz::Fd lfd(wbz_fdlib_createlockfile(lk.c_str()));
  if (!lfd.ok()) {
    wbz_log_err(5, lk.c_str());
    return nullptr;
  }
  wbz::Fd dfd(wbz_fdlib_createlockfile(db.c_str()));
  if (!dfd.ok()) {
    wbz_log_err(5, db.c_str());
    return nullptr;
  }
  auto *q = static_cast<px_queue>(calloc(1, sizeof(struct _px_queue)));
  if (!q) return nullptr;
  q->qname = dup_text(qname);
  q->qdpath = dup_text(qdpath);
  q->qdmipath = dup_text(mi);
  q->qdfipath = dup_text(fi);
  if (!q->qname || !q->qdpath || !q->qdmipath || !q->qdfipath) {
    free(q->qname);
    free(q->qdpath);
    free(q->qdmipath);
    free(q->qdfipath);
    free(q);
    return nullptr;
  }
  q->qdmaxindexfd = mfd.release();
  q->qdfirstindexfd = ffd.release();
  q->lockfd = lfd.release();
  q->dblockfd = dfd.release();
  return q;
}

// Removes the item that a key named before a replacement, once the key file
// names the new one.  Only an item that really holds this key is removed: a
// key file that lies never costs another key its item.
void remove_replaced(px_queue q, long old, const std::string &key) {
  std::string path = item_path(q, old);
  Header h;
  bool missing = false;
  if (!read_header(path, h, &missing)) {
    if (missing) ::unlink((path + ".lock").c_str());
    return;
  }
  if (h.key != key) return;
  if (::unlink(path.c_str()) != 0) return;
  stop("put:old-removed");
  ::unlink((path + ".lock").c_str());
  wbz_fdlib_fsyncdir(q->qdpath);
}

int put_failed(const std::string &ipath) {
  wbz_log_errf(5, "px_queue_put: Could not build spool file for '%s'", ipath.c_str());
  return -5;
}

int put_locked(px_queue q, const char *outbuf, int size, const char *pkey) {
  long max = read_number(q->qdmaxindexfd);
  if (max < 0) max = 0;
  long n = max + 1;
  auto key_of = [pkey](long num) {
    char buf[24];
    snprintf(buf, sizeof buf, "%08ld", num);
    return pkey ? std::string(pkey) : std::string(buf);
  };
  std::string key = key_of(n);
  std::string ipath = item_path(q, n);
  if (n > INT_MAX) {
    errno = EOVERFLOW;
    return put_failed(ipath);
  }
  std::string kpath = key_path(q, key);
  if (!storable_key(key) || kpath.empty()) {
    // The key line would not fit its buffer, or the key file's path its bound.
    errno = ENAMETOOLONG;
    return put_failed(ipath);
  }
  long old = read_keyfile(kpath);

  // The number is taken first: a crash from here on leaves at worst a gap.
  if (write_number(q->qdmaxindexfd, n) != 0) return put_failed(ipath);
  stop("put:index-written");

  const std::string tpath = temp_path(q->qdpath);
  if (write_item_file(tpath, key, outbuf, size) != 0) return put_failed(ipath);
  stop("put:temp-written");
  if (::link(tpath.c_str(), ipath.c_str()) != 0) {
    int saved = errno;
    long high = saved == EEXIST ? highest_item(q) : -1;
    if (high < 0 || std::max(high, n) >= INT_MAX) {
      ::unlink(tpath.c_str());
      errno = saved;
      return put_failed(ipath);
    }
    // .index is behind the items on disk: number after the highest item
    // present, repair .index and try once more.  The item that holds the
    // number is never touched.
    n = std::max(high, n) + 1;
    wbz_logf(3, "px_queue_put: %s: .index was behind its items; set to %ld", q->qdpath, n);
    ipath = item_path(q, n);
    bool retry_ok = write_number(q->qdmaxindexfd, n) == 0;
    if (retry_ok && !pkey) {
      // The key of an unnamed item is its own number.
      key = key_of(n);
      kpath = key_path(q, key);
      old = read_keyfile(kpath);
      retry_ok = !kpath.empty() && write_item_file(tpath, key, outbuf, size) == 0;
    }
    if (!retry_ok || ::link(tpath.c_str(), ipath.c_str()) != 0) {
      saved = errno;
      ::unlink(tpath.c_str());
      errno = saved;
      return put_failed(ipath);
    }
  }
  stop("put:linked");
  ::unlink(tpath.c_str());
  bool created = false;
  wbz::Fd kfd = open_keyfile(kpath, created);
  stop("put:temp-removed");
  if (!kfd.ok() || wbz_fdlib_fsyncdir(q->qdpath) != 0) {
    wbz_logf(4, "db entry %s (%ld) cannot be written", key.c_str(), n);
    int saved = errno;
    // Nothing names the new item yet: take it back, leave the older one.
    ::unlink(ipath.c_str());
    if (created) ::unlink(kpath.c_str());
    wbz_fdlib_fsyncdir(q->qdpath);
    errno = saved;
    return -5;
  }
  stop("put:dir-synced");
  if (write_number(kfd.get(), n) != 0) {
    wbz_logf(4, "db entry %s (%ld) cannot be written", key.c_str(), n);
    // Name the older item again before taking the new one back.
    if (old >= 1) {
      write_number(kfd.get(), old);
    } else if (created) {
      kfd.reset();
      ::unlink(kpath.c_str());
    } else {
      wbz_fdlib_ftruncate(kfd.get(), 0);
    }
    ::unlink(ipath.c_str());
    wbz_fdlib_fsyncdir(q->qdpath);
    return -5;
  }
  kfd.reset();
  stop("put:key-written");
  if (old >= 1 && old != n) remove_replaced(q, old, key);
  return static_cast<int>(n);
}

int change_failed(const std::string &ipath) {
  wbz_log_errf(5, "px_queue_change: Could not build spool file for '%s'", ipath.c_str());
  return -5;
}

int change_locked(px_queue q, const char *outbuf, int size, const std::string &key) {
  std::string kpath = key_path(q, key);
  long n = read_keyfile(kpath);
  if (n < 1) return 0;
  std::string ipath = item_path(q, n);
  Header h;
  bool missing = false;
  if (!read_header(ipath, h, &missing)) {
    if (missing) errno = ENOENT;
    return change_failed(ipath);
  }
  if (h.key != key) {
    wbz_logf(4, "Spool file '%s' belongs to another key; refused", ipath.c_str());
    return 0;
  }
  // The new content replaces the old in one rename: never half of each.
  const std::string tpath = temp_path(q->qdpath);
  if (write_item_file(tpath, key, outbuf, size) != 0) return change_failed(ipath);
  stop("change:temp-written");
  if (::rename(tpath.c_str(), ipath.c_str()) != 0) {
    int saved = errno;
    ::unlink(tpath.c_str());
    errno = saved;
    return change_failed(ipath);
  }
  stop("change:renamed");
  if (wbz_fdlib_fsyncdir(q->qdpath) != 0) return change_failed(ipath);
  return static_cast<int>(n);
}

px_queue_item find_locked(px_queue q, const std::string &key) {
  std::string kpath = key_path(q, key);
  long n = read_keyfile(kpath);
  if (n < 1) return nullptr;
  return load_item(q, n, &key);
}

px_queue_item nth_locked(px_queue q, int n) {
  if (n < 1) return nullptr;
  long head = read_number(q->qdfirstindexfd);
  long idx = read_number(q->qdmaxindexfd);
  if (head < 0 || idx < 0) return nullptr;
  long found = with_items(q, head, [&](const ItemList &items) { return items.nth(head, idx, n); });
  return found >= 0 ? load_item(q, found, nullptr) : nullptr;
}

int count_locked(px_queue q, long limit) {
  long head = read_number(q->qdfirstindexfd);
  long idx = read_number(q->qdmaxindexfd);
  if (head < 0 || idx < 0 || limit <= 0) return 0;
  long c = with_items(q, head, [&](const ItemList &items) { return items.count(head, idx); });
  return static_cast<int>(std::min(c, limit));
}

int delete_locked(px_queue q, px_queue_item qi) {
  long max = read_number(q->qdmaxindexfd);
  long first = read_number(q->qdfirstindexfd);
  bool failed = false;
  if (max >= 0 && first >= 0) {
    // Found before the item goes, so the new head may be its own number;
    // .head only ever moves over numbers without an item.
    long head = max;
    wbz::Fd dir = open_dir(q);
    for (long i = std::max(first, 0L); dir.ok() && i < max; ++i) {
      if (exists_at(dir.get(), i)) {
        head = i;
        break;
      }
    }
    if (head != first && write_number(q->qdfirstindexfd, head) != 0) {
      wbz_log_err(4, q->qdfipath);
      failed = true;
    }
  }
  stop("delete:head-written");
  const long n = static_cast<long>(qi->indexno);
  const std::string key = qi->primary_key ? qi->primary_key : "";
  const std::string ipath = item_path(q, n);
  bool removed = false;
  Header h;
  bool missing = false;
  if (read_header(ipath, h, &missing)) {
    if (h.key == key) {
      if (::unlink(ipath.c_str()) == 0) {
        removed = true;
      } else {
        wbz_log_err(4, ipath.c_str());
        failed = true;
      }
    } else {
      // The number now holds another key's item (renumbered by a rebuild).
      wbz_logf(4, "Spool file '%s' belongs to another key; refused", ipath.c_str());
      failed = true;
    }
  } else if (!missing) {
    wbz_logf(4, "Damaged spool file '%s' refused", ipath.c_str());
    failed = true;
  }
  stop("delete:item-removed");
  std::string kpath = key_path(q, key);
  if (!kpath.empty() && read_keyfile(kpath) == n && ::unlink(kpath.c_str()) == 0) removed = true;
  stop("delete:key-removed");
  ::unlink((ipath + ".lock").c_str());
  if (removed && wbz_fdlib_fsyncdir(q->qdpath) != 0) failed = true;
  return failed ? -1 : 0;
}

int sanitize_locked(px_queue q) {
  std::vector<std::string> names;
  if (!list_dir(q, names)) return -1;
  bool error = false;
  std::vector<long> nums, lockfiles;
  std::vector<std::string> keyfiles, temps;
  for (const auto &name : names) {
    std::string_view v(name);
    if (canonical(v) >= 0) {
      nums.push_back(canonical(v));
    } else if (v.starts_with("i_")) {
      keyfiles.push_back(name);
    } else if (v.starts_with(kTmpPrefix)) {
      temps.push_back(name);
    } else if (v.ends_with(".lock") && canonical(v.substr(0, v.size() - 5)) >= 0) {
      lockfiles.push_back(canonical(v.substr(0, v.size() - 5)));
    }
  }
  std::sort(nums.begin(), nums.end());

  // In ascending order, so the newest item of a key wins; an older item of
  // the same key is left over from a replacement that a crash cut short.
  std::unordered_map<std::string, long> latest;
  std::vector<long> superseded;
  for (long n : nums) {
    Header h;
    if (!read_header(item_path(q, n), h)) {
      printf("queue_sanitize: unreadable transaction! (%s, #%ld)\n", q->qname, n);
      error = true;
      continue;
    }
    auto [it, fresh] = latest.try_emplace(h.key, n);
    if (!fresh) {
      superseded.push_back(it->second);
      it->second = n;
    }
  }
  std::vector<std::pair<long, const std::string *>> winners;
  winners.reserve(latest.size());
  for (const auto &[key, n] : latest) winners.emplace_back(n, &key);
  std::sort(winners.begin(), winners.end());

  // Key files first, each forced only when its value changes.
  std::unordered_set<std::string> wanted;
  bool created_any = false;
  for (const auto &[n, key] : winners) {
    std::string name = key_file_name(*key);
    std::string kpath = in_dir(q, name);
    if (!storable_key(*key) || kpath.size() >= kItemPathMax) {
      error = true;
      continue;
    }
    wanted.insert(name);
    if (read_keyfile(kpath) == n) continue;
    bool created = false;
    wbz::Fd kfd = open_keyfile(kpath, created);
    created_any |= created;
    if (!kfd.ok() || write_number(kfd.get(), n) != 0) {
      wbz_log_err(4, kpath.c_str());
      error = true;
    }
    stop("sanitize:key-written");
  }
  if (created_any && wbz_fdlib_fsyncdir(q->qdpath) != 0) error = true;
  stop("sanitize:keys-written");

  // Only now what is stale: key files of no item, temporary files, items
  // replaced by a newer one of their key, lock files of no item.
  bool removed = false;
  auto remove = [&removed, q](const std::string &name) {
    if (::unlink(in_dir(q, name).c_str()) == 0) removed = true;
  };
  for (const auto &name : keyfiles)
    if (!wanted.count(name)) remove(name);
  for (const auto &name : temps) remove(name);
  std::sort(superseded.begin(), superseded.end());
  for (long n : superseded) {
    remove(std::to_string(n));
    remove(std::to_string(n) + ".lock");
  }
  std::vector<long> live;
  std::set_difference(nums.begin(), nums.end(), superseded.begin(), superseded.end(),
                      std::back_inserter(live));
  for (long n : lockfiles)
    if (!std::binary_search(live.begin(), live.end(), n) &&
        !std::binary_search(superseded.begin(), superseded.end(), n))
      remove(std::to_string(n) + ".lock");
  if (removed && wbz_fdlib_fsyncdir(q->qdpath) != 0) error = true;
  stop("sanitize:stale-removed");

  // Both 0 for an empty queue, so its next item gets number 1.
  long highest = live.empty() ? 0 : live.back();
  long lowest = live.empty() ? 0 : live.front();
  if (read_number(q->qdmaxindexfd) != highest && write_number(q->qdmaxindexfd, highest) != 0) {
    printf("queue_sanitize: cannot write .index! (%s)\n", q->qname);
    error = true;
  }
  if (read_number(q->qdfirstindexfd) != lowest && write_number(q->qdfirstindexfd, lowest) != 0) {
    printf("queue_sanitize: cannot write .head! (%s)\n", q->qname);
    error = true;
  }
  return error ? -1 : 0;
}

}  // namespace

extern "C" {

px_queue px_queue_open(const char *qname, int flags, const char *spooldir) {
  (void)flags;
  try {
    return open_queue(qname, spooldir);
  } catch (...) {
    return nullptr;
  }
}

int px_queue_close(px_queue q, int flags) {
  (void)flags;
  if (!q) return 0;
  try {
    forget_queue(q);
  } catch (...) {
  }
  wbz_fdlib_close(q->qdmaxindexfd);
  wbz_fdlib_close(q->qdfirstindexfd);
  wbz_fdlib_close(q->lockfd);
  wbz_fdlib_close(q->dblockfd);
  free(q->qname);
  free(q->qdpath);
  free(q->qdmipath);
  free(q->qdfipath);
  free(q);
  return 0;
}

int px_queue_lockqueue(px_queue qid) {
  if (!qid) return -1;
  return wbz_fdlib_lockfd(qid->lockfd, WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_WAIT) == 0 ? 0 : -1;
}

int px_queue_unlockqueue(px_queue qid) {
  if (!qid) return -1;
  return wbz_fdlib_unlockfd(qid->lockfd) == 0 ? 0 : -1;
}

int px_queue_put(px_queue qid, const char *outbuf, int size, const char *pkey) {
  if (!qid || size < 0 || (!outbuf && size > 0)) return -5;
  try {
    IndexLocks locks(qid, WBZ_FDLIB_EXCLUSIVE);
    return put_locked(qid, outbuf, size, pkey);
  } catch (...) {
    return -5;
  }
}

int px_queue_change(px_queue qid, const char *outbuf, int size, const char *pkey) {
  if (!qid || !pkey) return 0;
  if (size < 0 || (!outbuf && size > 0)) return -5;
  try {
    IndexLocks locks(qid, WBZ_FDLIB_EXCLUSIVE);
    return change_locked(qid, outbuf, size, pkey);
  } catch (...) {
    return -5;
  }
}

px_queue_item px_queue_find_item(px_queue qid, const char *context) {
  if (!qid) return nullptr;
  try {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(context, key);
    IndexLocks locks(qid, WBZ_FDLIB_SHARED);
    px_queue_item qi = find_locked(qid, key);
    // Records stored under the older key "id" are still found.
    if (!qi && strcmp(key, "IDXXXXXX") == 0) qi = find_locked(qid, "id");
    return qi;
  } catch (...) {
    return nullptr;
  }
}

px_queue_item px_queue_nth_item(px_queue qid, int n) {
  if (!qid) return nullptr;
  try {
    IndexLocks locks(qid, WBZ_FDLIB_SHARED);
    return nth_locked(qid, n);
  } catch (...) {
    return nullptr;
  }
}

int px_queue_retrieve(px_queue qid, px_queue_item item_id, char *buf, int maxsize) {
  (void)qid;
  if (!buf || !item_id) return -4;
  if (maxsize < item_id->size) return -3;
  if (item_id->size > 0) memcpy(buf, item_id->buf, static_cast<size_t>(item_id->size));
  return item_id->size;
}

int px_queue_item_close(px_queue qid, px_queue_item qi) {
  (void)qid;
  free_item(qi);
  return 0;
}

int px_queue_item_delete(px_queue qid, px_queue_item qi) {
  if (!qid || !qi) {
    free_item(qi);
    return -1;
  }
  int r;
  try {
    IndexLocks locks(qid, WBZ_FDLIB_EXCLUSIVE);
    r = delete_locked(qid, qi);
  } catch (...) {
    r = -1;
  }
  free_item(qi);
  return r;
}

int px_queue_count(px_queue qid) {
  if (!qid) return 0;
  try {
    IndexLocks locks(qid, WBZ_FDLIB_SHARED);
    return count_locked(qid, INT_MAX);
  } catch (...) {
    return 0;
  }
}

int px_queue_count_limited(px_queue qid, int limit) {
  if (!qid) return 0;
  try {
    IndexLocks locks(qid, WBZ_FDLIB_SHARED);
    return count_locked(qid, limit);
  } catch (...) {
    return 0;
  }
}

int px_queue_sanitize(px_queue qid) {
  if (!qid) {
    printf("queue_sanitize: cannot open queue at all!\n");
    fflush(stdout);
    return -1;
  }
  int r;
  try {
    IndexLocks locks(qid, WBZ_FDLIB_EXCLUSIVE);
    r = sanitize_locked(qid);
  } catch (...) {
    r = -1;
  }
  fflush(stdout);
  return r;
}

}  // extern "C"

// px_queue_names: the names in a queue directory, their paths, the
// directory's own descriptor, and the index lock (px_queue_impl.h).
//
// Invariants: every fixed-form name ("<n>", "<n>.lock", ".tmp.<pid>",
// ".tmp.put", ".index", ".head", ".lock", ".dblock") fits below the queue's
// path, which open refuses otherwise, so no path is ever cut; an item's name
// is the canonical "%d" of its number, and nothing else reads as one; a key
// file's name "i_<key>" keeps letters, digits and ".-+" and writes every
// other byte as '%' and two hex digits, so no key names a path outside the
// directory or another key's file.  The index lock (.dblock) is held by
// every operation for its whole run: shared by readers, exclusive by
// writers.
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

namespace pxq {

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

namespace {

bool plain_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '-' || c == '+';
}

}  // namespace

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

bool storable_key(std::string_view key) {
  return key.size() <= kMaxKey && key.find('\n') == std::string_view::npos;
}

std::string key_path(px_queue q, std::string_view key) {
  std::string p = in_dir(q, key_file_name(key));
  return p.size() < kItemPathMax ? p : std::string();
}

bool list_dir(px_queue q, std::vector<std::string> &names) {
  DIR *d = opendir(q->qdpath);
  if (!d) return false;
  while (struct dirent *e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  return true;
}

// ------------------------------------------------------------ directory

namespace {

struct DirFds {
  std::mutex mu;
  std::unordered_map<const struct _px_queue *, int> fds;
};

DirFds &dir_fds() {
  static DirFds d;
  return d;
}

}  // namespace

int dir_fd(px_queue q) {
  DirFds &d = dir_fds();
  std::lock_guard<std::mutex> guard(d.mu);
  auto it = d.fds.find(q);
  if (it != d.fds.end()) return it->second;
  int fd = ::open(q->qdpath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) d.fds.emplace(q, fd);
  return fd;
}

int sync_dir(px_queue q) {
  int fd = dir_fd(q);
  if (fd < 0) return wbz_fdlib_fsyncdir(q->qdpath);
  return wbz_fdlib_fsync(fd) == 0 ? 0 : -1;
}

void dir_forget(px_queue q) {
  DirFds &d = dir_fds();
  std::lock_guard<std::mutex> guard(d.mu);
  auto it = d.fds.find(q);
  if (it == d.fds.end()) return;
  ::close(it->second);
  d.fds.erase(it);
}

// ---------------------------------------------------------------- locks

// Only the lock on .dblock lasts: every operation holds it for its whole
// run (writers exclusively), so it alone keeps readers and writers apart.
// Locks on .head and .index would add nothing: every process takes .dblock
// after them, and a read of either file once ended them anyway (locks
// belong to the process and the file).
IndexLocks::IndexLocks(px_queue q, int type) : q_(q) {
  if (wbz_fdlib_lockfd(q->dblockfd, type, WBZ_FDLIB_WAIT) != 0) {
    wbz::log_err(4, "queue lock_indexes failed.");
    return;
  }
  held_ = true;
}

void IndexLocks::release() {
  if (!held_) return;
  held_ = false;
  wbz_fdlib_unlockfd(q_->dblockfd);
}

}  // namespace pxq

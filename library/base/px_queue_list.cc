// px_queue_list: which item numbers of a queue exist, for count and nth.
//
// Walking every number from .head to .index costs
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
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "px_queue_impl.h"

namespace pxq {
namespace {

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
  // Any entry of an item's name counts, as a fresh listing counts it (a
  // directory in an item's place is an item that cannot be loaded).
  if (ev.len == 0) return;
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

}  // namespace

long list_count(px_queue q, long head, long idx) {
  return with_items(q, head, [&](const ItemList &items) { return items.count(head, idx); });
}

long list_nth(px_queue q, long head, long idx, long n) {
  return with_items(q, head, [&](const ItemList &items) { return items.nth(head, idx, n); });
}

void list_forget(px_queue q) { forget_queue(q); }

}  // namespace pxq

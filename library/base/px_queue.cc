// px_queue: one state's directory of numbered item files, found by key.
//
// The key file is the truth: an item is in the queue when the key file of
// its key names it.  Every write is ordered so that a crash or kill -9 at
// any instant leaves each key naming a complete item (its older or its
// newer one) and no half-written item is ever read:
//
//   put     item written to ".tmp.<pid>",   crash: a temporary file that
//           forced (a keyed put: before      sanitize removes once its
//           the index lock)                  process is gone
//           .index := n, forced             crash: n is a gap, never used
//           renamed to the marker           crash: the marker stands (below)
//           ".tmp.put", linked to "<n>"
//           (exclusive), key file opened
//           (made empty when new),
//           directory forced
//           key file := n, forced           crash: the marker stands
//           older item removed, directory
//           forced
//           marker removed
//   change  new content written to a        crash: the old content or the new,
//           temporary file, forced,          whole
//           renamed over "<n>", directory
//           forced
//   delete  .head moved (only over missing  crash: the item present and
//           numbers; not forced), item       found, or gone
//           file (only while it holds the
//           bytes read), then key file
//           (only once the item is gone,
//           while it names it) removed,
//           directory forced
//
// A put holds the exclusive index lock from its first write to the
// marker's removal, so whoever holds the index lock and finds the marker
// knows its putter died.  Every operation but find settles it first, under
// the exclusive lock: item n stays when its key file names it, and then
// the older item of its key goes; otherwise n is taken back.  Find needs
// no settling: it reads the key file, which names a whole item either way.
// Count and nth therefore never meet an item that its key file does not
// name; nth still checks the item it returns (one key file read) against
// files left so by an older program or damaged, and removes it when its key
// names another item.  Count and nth agree: an item that cannot be loaded,
// or that no key file names, keeps its position and is returned unusable.
//
// Index locks that cannot be taken fail the operation: it never goes on
// unlocked.

#include "px_queue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "px_queue_impl.h"
#include "px_queue_journal.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

using namespace pxq;

long highest_item(px_queue q) {
  std::vector<std::string> names;
  if (!list_dir(q, names)) return -1;
  long high = 0;
  for (const auto &n : names) high = std::max(high, canonical(n));
  return high;
}

// ------------------------------------------------------------ operations

// Why the last px_queue_open of this thread failed; "" after a success.
thread_local char open_error[WBZ_FDLIB_REFUSAL_SIZE];
// Whether the px_queue_open under way logs its refusal.
thread_local bool open_quiet = false;

void remember(const std::string &why) { snprintf(open_error, sizeof open_error, "%s", why.c_str()); }

// Opens an index or lock file of the queue read-write.  The TOLA user can
// put anything at these names, and root may be the one opening them: never
// through a link (nor making a file at its target), never waiting, nothing
// but a regular file.  A refusal is logged and remembered.
// A queue that cannot be opened is said once while it cannot (px_init's
// second try says nothing new), naming the file and the reason; kept for
// px_queue_open_error.
std::string open_key(const std::string &qdpath) { return "px_queue_open " + qdpath; }
// `why` is kept raw: whoever shows it shows it through the writer.
void refused(const std::string &qdpath, const wbz::Text &line, const std::string &why) {
  if (!open_quiet) wbz::log_once(open_key(qdpath), 5, line);
  remember(why);
}

bool open_own(const std::string &qdpath, const std::string &path, const char *what, int flags, mode_t mode,
              wbz::Fd &out) {
  std::string why;
  out = wbz::open_lockfile(path, flags, mode, 0, &why, what);
  if (!out.ok()) refused(qdpath, wbz::text("px_queue_open: %s", why), why);
  return out.ok();
}

px_queue open_queue(const char *qname, const char *spooldir) {
  if (!qname || !spooldir) {
    refused("", wbz::text("Could not build spool dir for '%s'", qname ? qname : ""), "no queue name or data directory");
    return nullptr;
  }
  std::string qdpath = std::string(spooldir) + "/" + qname;
  // Every fixed-form name must fit below it: refuse rather than cut.
  if (qdpath.size() + 1 + kLongestName >= kItemPathMax || qdpath.size() + 8 >= kIndexPathMax) {
    refused(qdpath, wbz::text("Could not build spool dir for '%s'", qname), "the path is too long");
    return nullptr;
  }
  if (!wbz_fdlib_checkdir(qdpath.c_str())) {
    wbz::log(2, "Creating spooldir '%s'.", qdpath);
    if (wbz_fdlib_mkdir(qdpath.c_str(), 0700) == 0) {
      wbz_fdlib_fsyncdir(spooldir);
    } else if (errno != EEXIST) {
      const int err = errno;
      refused(qdpath, wbz::text("%s: Could not create spool '%s'.", strerror(err), qdpath),
              qdpath + ": " + strerror(err));
      return nullptr;
    }
    // EEXIST: another process made it a moment ago, which is success.
    if (!wbz_fdlib_checkdir(qdpath.c_str())) {
      const std::string why = qdpath + ": " + strerror(ENOTDIR);
      refused(qdpath, wbz::text("px_queue_open: %s", why), why);
      errno = ENOTDIR;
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
      const std::string why = *path + ": " + strerror(saved);
      refused(qdpath, wbz::text("px_queue_open: %s", why), why);
      errno = saved;
      return nullptr;
    }
  }
  if (made) wbz_fdlib_fsyncdir(qdpath.c_str());

  wbz::Fd mfd, ffd, lfd, dfd;
  if (!open_own(qdpath, mi, "index file", 0, 0600, mfd) || !open_own(qdpath, fi, "index file", 0, 0600, ffd) ||
      !open_own(qdpath, lk, "lock file", WBZ_FDLIB_CREATE, 0666, lfd) ||
      !open_own(qdpath, db, "lock file", WBZ_FDLIB_CREATE, 0666, dfd))
    return nullptr;
  // The move journal beside it is opened only when used, each time judged
  // on what was opened; what stands there already is refused now.
  if (std::string why = px_queue_journal_refusal(qdpath); !why.empty()) {
    refused(qdpath, wbz::text("px_queue_open: %s", why), why);
    return nullptr;
  }
  wbz::log_once_end(open_key(qdpath));
  auto *q = static_cast<px_queue>(calloc(1, sizeof(struct _px_queue)));
  if (!q) {
    remember("out of memory");
    return nullptr;
  }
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
    remember("out of memory");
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
// key file that lies never costs another key its item.  False when the
// older item stands although it should go.
bool remove_replaced(px_queue q, long old, const std::string &key) {
  std::string path = item_path(q, old);
  Header h;
  bool missing = false;
  if (!read_header(path, h, &missing)) {
    if (missing) ::unlink((path + ".lock").c_str());
    return true;
  }
  if (h.key != key) return true;
  if (::unlink(path.c_str()) != 0) return false;
  stop("put:old-removed");
  ::unlink((path + ".lock").c_str());
  return sync_dir(q) == 0;
}

// A put or change that fails is tried again while its cause lasts (the
// engine's retries, every reader settling a journal): said once while it
// lasts, though each try names a new item number, and when it ends.  Not
// fatal: the caller keeps what it had and tries again later.
std::string spool_trouble(px_queue q) { return std::string("spool ") + q->qdpath; }

int spool_failed(px_queue q, const char *what, const std::string &ipath) {
  const int saved = errno;
  const std::string why = strerror(saved);
  wbz::log_once(spool_trouble(q), 4, wbz::text("%s: %s: Could not build spool file for '%s'", why, what, ipath), why);
  errno = saved;
  return -5;
}

int spool_done(px_queue q, int r) {
  if (r >= 1 && wbz::log_once_end(spool_trouble(q)))
    wbz::log(3, "px_queue: spool files can be built in '%s' again", q->qdpath);
  return r;
}

int put_failed(px_queue q, const std::string &ipath) { return spool_failed(q, "px_queue_put", ipath); }

// A key file that cannot be written, said as spool_failed says its
// trouble; errno, which it leaves as it found it.
int entry_failed(px_queue q, const std::string &key, long n) {
  const int saved = errno;
  const std::string why = strerror(saved);
  wbz::log_once(spool_trouble(q), 4, wbz::text("db entry %s (%ld) cannot be written: %s", key, n, why), why);
  errno = saved;
  return saved;
}

// Takes back item n of a failed put, which its key file does not name, and
// then the marker.  The marker stays when the item cannot be removed, so
// that the next operation takes it back.
void take_back(px_queue q, const std::string &ipath, const std::string &marker) {
  int saved = errno;
  if (::unlink(ipath.c_str()) == 0 || errno == ENOENT) ::unlink(marker.c_str());
  sync_dir(q);
  errno = saved;
}

// `staged`, when given, is the item already written and forced under that
// temporary name (keyed puts only): it is renamed, not written again.
int put_locked(px_queue q, const char *outbuf, int size, const char *pkey, const std::string *staged) {
  long max = read_number(q->qdmaxindexfd);
  if (max < 0) {
    wbz::log_err(4, "%s", q->qdmipath);
    return -5;
  }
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
    return put_failed(q, ipath);
  }
  std::string kpath = key_path(q, key);
  if (!storable_key(key) || kpath.empty()) {
    // The key line would not fit its buffer, or the key file's path its bound.
    errno = ENAMETOOLONG;
    return put_failed(q, ipath);
  }
  bool absent = false;
  long old = read_keyfile(kpath, &absent);

  // The number is taken first: a crash from here on leaves at worst a gap.
  if (write_number(q->qdmaxindexfd, n) != 0) return put_failed(q, ipath);
  stop("put:index-written");

  const std::string tpath = staged ? *staged : temp_path(q->qdpath), marker = in_dir(q, kPutMarker);
  // Written whole under a temporary name, then under the marker's name
  // before it is linked: from the link on, a crash leaves the marker.
  auto stage = [&]() {
    if (::rename(tpath.c_str(), marker.c_str()) == 0) return true;
    int saved = errno;
    ::unlink(tpath.c_str());
    errno = saved;
    return false;
  };
  if (!staged && write_item_file(tpath, key, outbuf, size) != 0) return put_failed(q, ipath);
  stop("put:temp-written");
  if (!stage()) return put_failed(q, ipath);
  if (::link(marker.c_str(), ipath.c_str()) != 0) {
    int saved = errno;
    long high = saved == EEXIST ? highest_item(q) : -1;
    if (high < 0 || std::max(high, n) >= INT_MAX) {
      ::unlink(marker.c_str());
      errno = saved;
      return put_failed(q, ipath);
    }
    // .index is behind the items on disk: number after the highest item
    // present, repair .index and try once more.  The item that holds the
    // number is never touched.
    n = std::max(high, n) + 1;
    wbz::log(3, "px_queue_put: %s: .index was behind its items; set to %ld", q->qdpath, n);
    ipath = item_path(q, n);
    bool retry_ok = write_number(q->qdmaxindexfd, n) == 0;
    if (retry_ok && !pkey) {
      // The key of an unnamed item is its own number.
      key = key_of(n);
      kpath = key_path(q, key);
      old = read_keyfile(kpath, &absent);
      retry_ok = !kpath.empty() && write_item_file(tpath, key, outbuf, size) == 0 && stage();
    }
    if (!retry_ok || ::link(marker.c_str(), ipath.c_str()) != 0) {
      saved = errno;
      ::unlink(marker.c_str());
      errno = saved;
      return put_failed(q, ipath);
    }
  }
  stop("put:linked");
  bool created = false;
  // Under the exclusive index lock a key file found missing is still missing.
  wbz::Fd kfd = open_keyfile(kpath, created, absent);
  stop("put:temp-removed");
  if (!kfd.ok() || sync_dir(q) != 0) {
    const int saved = entry_failed(q, key, n);
    // Nothing names the new item yet: take it back, leave the older one.
    if (created) {
      kfd.reset();
      ::unlink(kpath.c_str());
    }
    errno = saved;
    take_back(q, ipath, marker);
    return -5;
  }
  stop("put:dir-synced");
  if (write_number(kfd.get(), n) != 0) {
    const int saved = entry_failed(q, key, n);
    // Name the older item again before taking the new one back.
    if (old >= 1) {
      write_number(kfd.get(), old);
    } else if (created) {
      kfd.reset();
      ::unlink(kpath.c_str());
    } else {
      wbz_fdlib_ftruncate(kfd.get(), 0);
    }
    errno = saved;
    take_back(q, ipath, marker);
    return -5;
  }
  kfd.reset();
  stop("put:key-written");
  // Whole once the older item is gone.  The marker's removal is not
  // forced: back after a power loss, it is settled finding nothing to do.
  if (old < 1 || old == n || remove_replaced(q, old, key)) ::unlink(marker.c_str());
  stop("put:done");
  return static_cast<int>(n);
}

int change_failed(px_queue q, const std::string &ipath) { return spool_failed(q, "px_queue_change", ipath); }

int change_locked(px_queue q, const char *outbuf, int size, const std::string &key, const std::string *staged) {
  std::string kpath = key_path(q, key);
  long n = read_keyfile(kpath);
  if (n < 1) return 0;
  std::string ipath = item_path(q, n);
  Header h;
  bool missing = false;
  if (!read_header(ipath, h, &missing)) {
    if (missing) errno = ENOENT;
    return change_failed(q, ipath);
  }
  if (h.key != key) {
    wbz::log(4, "Spool file '%s' belongs to another key; refused", ipath);
    return 0;
  }
  // The new content replaces the old in one rename: never half of each.
  const std::string tpath = staged ? *staged : temp_path(q->qdpath);
  if (!staged && write_item_file(tpath, key, outbuf, size) != 0) return change_failed(q, ipath);
  stop("change:temp-written");
  if (::rename(tpath.c_str(), ipath.c_str()) != 0) {
    int saved = errno;
    ::unlink(tpath.c_str());
    errno = saved;
    return change_failed(q, ipath);
  }
  stop("change:renamed");
  if (sync_dir(q) != 0) return change_failed(q, ipath);
  return static_cast<int>(n);
}

px_queue_item find_locked(px_queue q, const std::string &key) {
  std::string kpath = key_path(q, key);
  long n = read_keyfile(kpath);
  if (n < 1) return nullptr;
  return load_item(q, n, &key);
}

// A key file that cannot be read says nothing of its item, so it holds the
// key; one that names an item file that stands holds it, whatever that file
// is.  Only a key file naming a number with no file (a delete cut between
// its two removals) holds nothing.  Nothing is followed or waited for.
int holds_locked(px_queue q, const std::string &key) { return named_item(q, key) != 0 ? 1 : 0; }

// The n-th item from .head, as count counts them.  One that cannot be
// loaded, or that its key file does not name, keeps its position: it comes
// back unusable (unusable_item) for the caller to step over, unlogged (the
// caller knows whether it met it before).  When its key names another item
// of that key (an older item that a replacement left) its number goes to
// *superseded instead, for the caller to remove under the exclusive locks.
px_queue_item nth_locked(px_queue q, int n, long *superseded) {
  if (n < 1) return nullptr;
  long head = read_number(q->qdfirstindexfd);
  long idx = read_number(q->qdmaxindexfd);
  if (head < 0 || idx < 0) {
    note_system(errno);
    return nullptr;
  }
  long found = list_nth(q, head, idx, n);
  if (found < 0) return nullptr;
  px_queue_item qi = load_item(q, found, nullptr, false);
  // What cannot be had now is no damage: nothing is returned.
  if (!qi) return system_error() ? nullptr : unusable_item(q, found);
  const std::string key = qi->primary_key;
  const long owner = read_keyfile(key_path(q, key));
  if (owner == found) return qi;
  free_item(qi);
  if (system_error()) return nullptr;
  Header h;
  if (owner >= 1 && read_header(item_path(q, owner), h) && h.key == key) {
    *superseded = found;
    return nullptr;
  }
  return unusable_item(q, found);
}

// Removes item m when it is still an older item of a key that names
// another item of that key.
void drop_superseded(px_queue q, long m) {
  Header h, other;
  if (!read_header(item_path(q, m), h)) return;
  const long owner = read_keyfile(key_path(q, h.key));
  if (owner < 1 || owner == m || !read_header(item_path(q, owner), other) || other.key != h.key) return;
  if (!remove_item(q, m)) return;
  sync_dir(q);
  wbz::log(3, "px_queue: %s: removed item %ld, replaced by item %ld of key %s", q->qdpath, m, owner, h.key);
}

int count_locked(px_queue q, long limit) {
  long head = read_number(q->qdfirstindexfd);
  long idx = read_number(q->qdmaxindexfd);
  if (head < 0 || idx < 0) return -1;
  if (limit <= 0) return 0;
  long c = list_count(q, head, idx);
  return static_cast<int>(std::min(c, limit));
}

int delete_locked(px_queue q, px_queue_item qi) {
  long max = read_number(q->qdmaxindexfd);
  long first = read_number(q->qdfirstindexfd);
  bool failed = false;
  int err = 0;  // the first failure's system error; 0 when it was none
  auto fail = [&](int e) {
    if (!failed) err = e;
    failed = true;
  };
  if (max >= 0 && first >= 0) {
    // Found before the item goes, so the new head may be its own number;
    // .head only ever moves over numbers without an item.
    long head = max;
    const int dir = dir_fd(q);
    for (long i = std::max(first, 0L); dir >= 0 && i < max; ++i) {
      char name[24];
      snprintf(name, sizeof name, "%ld", i);
      struct stat st;
      if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        head = i;
        break;
      }
    }
    // Not forced: .head only ever moves over numbers without an item, so
    // a write lost (to a power failure, or a full disk) only starts scans
    // a little earlier: said, but the delete goes on and is no failure.
    if (head != first && write_number(q->qdfirstindexfd, head, false) != 0)
      wbz::log_err(4, "%s", q->qdfipath);
  }
  stop("delete:head-written");
  const long n = static_cast<long>(qi->indexno);
  const std::string key = qi->primary_key ? qi->primary_key : "";
  const std::string ipath = item_path(q, n);
  bool removed = false, gone = false;
  Header h;
  bool missing = false;
  // An item read whole is removed only while its file holds the same bytes.
  unsigned long long check = 0;
  const bool read = qi->check ? read_item(ipath, h, check, &missing) : read_header(ipath, h, &missing);
  if (read) {
    if (h.key != key) {
      // The number now holds another key's item (renumbered by a rebuild).
      wbz::log(4, "Spool file '%s' belongs to another key; refused", ipath);
      fail(0);
    } else if (qi->check && check != qi->check) {
      wbz::log(4, "Spool file '%s' is no longer the item that was read; refused", ipath);
      fail(0);
    } else if (::unlink(ipath.c_str()) == 0) {
      removed = true;
    } else {
      fail(errno);
      wbz::log_err(4, "%s", ipath);
    }
  } else if (missing) {
    gone = true;
  } else if (system_error()) {
    wbz::log(4, "Spool file '%s' cannot be read: %s", ipath, strerror(system_error()));
    fail(system_error());
  } else {
    wbz::log(4, "Damaged spool file '%s' refused", ipath);
    fail(0);
  }
  stop("delete:item-removed");
  // The key file goes only with its item: an item that stays keeps its
  // invoice in use, and is never taken for one its key file lost.
  std::string kpath = key_path(q, key);
  if (!failed && !kpath.empty() && read_keyfile(kpath) == n && ::unlink(kpath.c_str()) == 0) removed = true;
  stop("delete:key-removed");
  if (removed && sync_dir(q) != 0) fail(errno);
  stop("delete:done");
  errno = err;
  return failed ? -1 : gone ? 1 : 0;
}

// A keyed put or a change writes and forces its item under its temporary
// name before it takes the index lock, so that the disk writes of several
// processes overlap; under the lock the item is only renamed.  A caller
// that holds the queue lock over the put may stage it earlier still
// (px_queue_stage).  A process stages one item at a time; an unkeyed put
// writes its item under the lock.
struct Staged {
  px_queue q = nullptr;
  std::string key, data;
};
thread_local Staged staged_item;

// The path of the item staged for this put or change, written now unless
// px_queue_stage wrote exactly it; "" when it cannot be written (it is then
// written again under the lock, which says why).
std::string stage(px_queue q, const char *outbuf, int size, const char *pkey) {
  if (!storable_key(pkey)) return {};
  std::string spath = temp_path(q->qdpath);
  const std::string_view data(outbuf ? outbuf : "", static_cast<size_t>(size));
  const bool ready = staged_item.q == q && staged_item.key == pkey && staged_item.data == data;
  staged_item = Staged{};
  if (ready) return spath;
  if (write_item_file(spath, pkey, outbuf, size) != 0) return {};
  return spath;
}

// Runs `op`, a put or change given the staged item's path (null: none),
// under the exclusive index lock; a staged file it did not use goes.
template <typename Op>
int with_staged(px_queue q, const char *outbuf, int size, const char *pkey, Op op) {
  const std::string spath = pkey ? stage(q, outbuf, size, pkey) : std::string();
  const std::string *staged = spath.empty() ? nullptr : &spath;
  int r = locked(q, WBZ_FDLIB_EXCLUSIVE, -5, [&] { return op(staged); });
  if (r < 1 && staged) {
    // The caller reads why it failed in errno.
    const int saved = errno;
    ::unlink(spath.c_str());
    errno = saved;
  }
  return r;
}

}  // namespace

extern "C" {

px_queue px_queue_open(const char *qname, int flags, const char *spooldir) {
  open_quiet = (flags & PX_QUEUE_OPEN_QUIET) != 0;
  open_error[0] = '\0';
  try {
    return open_queue(qname, spooldir);
  } catch (...) {
    snprintf(open_error, sizeof open_error, "%s", "out of memory");
    return nullptr;
  }
}

const char *px_queue_open_error(void) { return open_error; }

int px_queue_close(px_queue q, int flags) {
  (void)flags;
  if (!q) return 0;
  try {
    list_forget(q);
    dir_forget(q);
    px_queue_journal_forget(q);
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

int px_queue_trylockqueue(px_queue qid) {
  if (!qid) return -1;
  return wbz_fdlib_lockfd(qid->lockfd, WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_NOWAIT) == 0 ? 0 : -1;
}

int px_queue_unlockqueue(px_queue qid) {
  if (!qid) return -1;
  return wbz_fdlib_unlockfd(qid->lockfd) == 0 ? 0 : -1;
}

int px_queue_stage(px_queue qid, const char *outbuf, int size, const char *pkey) {
  staged_item = Staged{};
  if (!qid || !pkey || !storable_key(pkey) || size < 0 || (!outbuf && size > 0)) return -1;
  try {
    if (write_item_file(temp_path(qid->qdpath), pkey, outbuf, size) != 0) return -1;
    staged_item = Staged{qid, pkey, std::string(outbuf ? outbuf : "", static_cast<size_t>(size))};
    return 0;
  } catch (...) {
    return -1;
  }
}

void px_queue_unstage(px_queue qid) {
  if (!qid || staged_item.q != qid) return;
  staged_item = Staged{};
  try {
    ::unlink(temp_path(qid->qdpath).c_str());
  } catch (...) {
  }
}

int px_queue_put(px_queue qid, const char *outbuf, int size, const char *pkey) {
  if (!qid || size < 0 || (!outbuf && size > 0)) return -5;
  try {
    return spool_done(qid, with_staged(qid, outbuf, size, pkey, [&](const std::string *staged) {
                        return put_locked(qid, outbuf, size, pkey, staged);
                      }));
  } catch (...) {
    return -5;
  }
}

int px_queue_change(px_queue qid, const char *outbuf, int size, const char *pkey) {
  if (!qid || !pkey) return 0;
  if (size < 0 || (!outbuf && size > 0)) return -5;
  try {
    return spool_done(qid, with_staged(qid, outbuf, size, pkey, [&](const std::string *staged) {
                        return change_locked(qid, outbuf, size, pkey, staged);
                      }));
  } catch (...) {
    return -5;
  }
}

}  // extern "C"

namespace {

// Runs `find` on the invoice key of `context` under q's shared index
// locks; null (the system error noted) when they cannot be taken.
template <class Find>
px_queue_item find_shared(px_queue qid, const char *context, Find find) {
  clear_system();
  if (!qid) return nullptr;
  try {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(context, key);
    IndexLocks locks(qid, WBZ_FDLIB_SHARED);
    if (!locks.ok()) {
      note_system(errno);
      return nullptr;
    }
    return find(key);
  } catch (...) {
    note_system(ENOMEM);
    return nullptr;
  }
}

}  // namespace

extern "C" {

px_queue_item px_queue_find_item(px_queue qid, const char *context) {
  return find_shared(qid, context, [qid](const char *key) {
    px_queue_item qi = find_locked(qid, key);
    // Records stored under the older key "id" are still found.
    if (!qi && strcmp(key, "IDXXXXXX") == 0) qi = find_locked(qid, "id");
    return qi;
  });
}

px_queue_item px_queue_numbered_item(px_queue qid, unsigned long n, const char *context) {
  if (n == 0) {
    clear_system();
    return nullptr;
  }
  return find_shared(qid, context, [qid, n](const char *key) {
    const std::string expect(key);
    return load_item(qid, static_cast<long>(n), &expect, false);
  });
}

int px_queue_item_stands(px_queue qid, unsigned long n) {
  if (!qid || n == 0) return 0;
  try {
    struct stat st;
    if (lstat(item_path(qid, static_cast<long>(n)).c_str(), &st) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int px_queue_system_error(void) { return system_error(); }

int px_queue_has_key(px_queue qid, const char *context) {
  if (!qid) return 0;
  try {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(context, key);
    struct stat st;
    for (const char *k : {static_cast<const char *>(key), "id"}) {
      const std::string kpath = key_path(qid, k);
      if (!kpath.empty() && lstat(kpath.c_str(), &st) == 0) return 1;
      if (strcmp(key, "IDXXXXXX") != 0) break;
    }
    return 0;
  } catch (...) {
    return 1;
  }
}

int px_queue_holds_key(px_queue qid, const char *context) {
  if (!qid) return 0;
  try {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(context, key);
    // Settled first: a put cut short may have left its key file unwritten.
    return locked(qid, WBZ_FDLIB_SHARED, 0, [&] {
      if (holds_locked(qid, key)) return 1;
      return strcmp(key, "IDXXXXXX") == 0 ? holds_locked(qid, "id") : 0;
    });
  } catch (...) {
    return 1;
  }
}

px_queue_item px_queue_nth_item(px_queue qid, int n) {
  clear_system();
  if (!qid) return nullptr;
  try {
    // Each round removes one older item left by a replacement, or ends.
    for (int round = 0; round < 64; ++round) {
      long superseded = -1;
      px_queue_item qi = locked<px_queue_item>(qid, WBZ_FDLIB_SHARED, nullptr,
                                               [&] { return nth_locked(qid, n, &superseded); });
      if (superseded < 0) return qi;
      locked(qid, WBZ_FDLIB_EXCLUSIVE, 0, [&] {
        drop_superseded(qid, superseded);
        return 0;
      });
    }
  } catch (...) {
    note_system(ENOMEM);
  }
  return nullptr;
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
  const int r = px_queue_item_remove(qid, qi);
  return r == 1 ? 0 : r;
}

unsigned long long px_queue_item_check(const char *key, const char *data, int size) {
  try {
    std::string file = std::string(key ? key : "") + "\n" + std::to_string(size < 0 ? 0 : size) + "\n";
    if (data && size > 0) file.append(data, static_cast<size_t>(size));
    return item_check(file);
  } catch (...) {
    return 0;
  }
}

int px_queue_item_is(px_queue_item qi, unsigned long n, unsigned long long check) {
  return qi && qi->indexno == n && (check == 0 || qi->check == 0 || qi->check == check) ? 1 : 0;
}

int px_queue_item_remove(px_queue qid, px_queue_item qi) {
  clear_system();
  if (!qid || !qi) {
    free_item(qi);
    return -1;
  }
  int r;
  try {
    r = locked(qid, WBZ_FDLIB_EXCLUSIVE, -1, [&] { return delete_locked(qid, qi); });
  } catch (...) {
    r = -1;
    errno = ENOMEM;
  }
  const int saved = errno;
  free_item(qi);
  errno = saved;
  return r;
}

int px_queue_count(px_queue qid) { return px_queue_count_limited(qid, INT_MAX); }

int px_queue_count_limited(px_queue qid, int limit) {
  if (!qid) return 0;  // a queue that is not there holds nothing
  try {
    return locked(qid, WBZ_FDLIB_SHARED, -1, [&] { return count_locked(qid, limit); });
  } catch (...) {
    return -1;
  }
}

}  // extern "C"

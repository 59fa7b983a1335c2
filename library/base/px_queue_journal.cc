// px_queue_journal: the moves under way out of a queue, in its ".move" file,
// and the engine's reservation of it while a request is out.
#include "px_queue_journal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "px_queue_testhook.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

constexpr std::string_view kSuffix = ".move";
constexpr std::string_view kMagic = "move\n";
constexpr std::string_view kSentMagic = "sent\n";
constexpr std::string_view kNoTarget = "-";
constexpr std::string_view kEnd = "end ";
// Far above any record: a size line beyond it is damage.
constexpr long kMaxData = 1L << 24;

thread_local std::string last_error;

void fail_with(const std::string &why) { last_error = why; }

// "<path>: <system error>" of errno, or the refusal of what was found.
void fail_open(const std::string &path, int result) {
  char buf[WBZ_FDLIB_REFUSAL_SIZE];
  fail_with(wbz_fdlib_refusal("move journal", path.c_str(), result, buf, sizeof buf));
}

void fail_errno(const std::string &path) { fail_with(wbz_util_escape(path) + ": " + strerror(errno)); }

// Beside the queue's directory, so that the directory holds only what it
// always held.
std::string path_of(const std::string &qdpath) { return qdpath + std::string(kSuffix); }
std::string path_of(px_queue q) { return path_of(std::string(q->qdpath)); }

std::string parent_of(px_queue q) {
  std::string d(q->qdpath);
  size_t slash = d.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : d.substr(0, slash);
}

unsigned long long fnv1a(std::string_view s) {
  unsigned long long h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The next line of `s` from `pos` (without its newline); false when none.
bool line(std::string_view s, size_t &pos, std::string_view &out) {
  size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  out = s.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

bool number(std::string_view s, long &v) {
  if (s.empty() || s.size() > 10) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

bool storable(const px_queue_journal_entry &e) {
  return e.target.find('\n') == std::string::npos && e.key.find('\n') == std::string::npos && !e.key.empty() &&
         e.target != kNoTarget && e.data.size() <= static_cast<size_t>(kMaxData);
}

// The entries in either form; false when one cannot be written down, or
// the whole would be longer than any journal may be read.
bool render(const std::vector<px_queue_journal_entry> &entries, bool sent, std::string &text) {
  if (entries.size() > static_cast<size_t>(PX_QUEUE_JOURNAL_ENTRIES)) return false;
  text = sent ? kSentMagic : kMagic;
  text += std::to_string(entries.size()) + "\n";
  for (const auto &e : entries) {
    if (!storable(e) || (!sent && e.target.empty())) return false;
    text += (e.target.empty() ? std::string(kNoTarget) : e.target) + "\n" + e.key + "\n" +
            std::to_string(e.source < 0 ? 0 : e.source) + "\n" + std::to_string(e.data.size()) + "\n";
    text += e.data;
    if (text.size() > static_cast<size_t>(PX_QUEUE_JOURNAL_MAX)) return false;
  }
  if (sent) {
    char end[32];
    snprintf(end, sizeof end, "end %016llx\n", fnv1a(text));
    text += end;
  }
  return text.size() <= static_cast<size_t>(PX_QUEUE_JOURNAL_MAX);
}

// Reads `s` into `entries`: "" when it is a journal whole, else what is
// wrong with it, `entries` then holding what was read before the fault.
std::string parse(std::string_view s, std::vector<px_queue_journal_entry> &entries) {
  const bool sent = s.starts_with(kSentMagic);
  if (!sent && !s.starts_with(kMagic)) return "it begins with neither \"move\" nor \"sent\"";
  size_t pos = kMagic.size();
  std::string_view l;
  long count = 0;
  if (!line(s, pos, l)) return "it is cut short before its count of entries";
  if (!number(l, count)) return "its count of entries is no number";
  if (count < 1 || count > PX_QUEUE_JOURNAL_ENTRIES)
    return "its count of entries, " + std::to_string(count) + ", is not one from 1 to " +
           std::to_string(PX_QUEUE_JOURNAL_ENTRIES);
  for (long i = 0; i < count; ++i) {
    const std::string which = "entry " + std::to_string(i + 1) + " of " + std::to_string(count);
    const auto cut = [&](const std::string &where) { return "it is cut short in " + which + ", " + where; };
    px_queue_journal_entry e;
    long size = 0;
    if (!line(s, pos, l)) return cut("before its target");
    if (l.empty()) return which + " has no target";
    if (l == kNoTarget) {
      if (!sent) return which + " has no target, which only the engine's form may have";
    } else {
      e.target = l;
    }
    if (!line(s, pos, l)) return cut("before its key");
    if (l.empty()) return which + " has no key";
    e.key = l;
    // Its key is known from here on: it is shown, whatever follows.
    entries.push_back(e);
    px_queue_journal_entry &at = entries.back();
    if (!line(s, pos, l)) return cut("before its item's number");
    if (!number(l, at.source)) return "the item's number of " + which + " is no number";
    if (!line(s, pos, l)) return cut("before its record's size");
    if (!number(l, size) || size > kMaxData) return "the record's size of " + which + " is no size";
    if (s.size() - pos < static_cast<size_t>(size))
      return cut("in its record (" + std::to_string(size) + " bytes, " + std::to_string(s.size() - pos) + " there)");
    at.data = s.substr(pos, static_cast<size_t>(size));
    pos += static_cast<size_t>(size);
  }
  if (!sent) return pos == s.size() ? "" : "it goes on past its last entry (" + std::to_string(s.size() - pos) + " bytes)";
  // The engine's form ends in its check; what follows is the rest of its room.
  const size_t body = pos;
  if (pos == s.size()) return "it is cut short before its check";
  if (!s.substr(pos).starts_with(kEnd)) return "its check line is missing";
  if (!line(s, pos, l)) return "it is cut short in its check";
  if (l.size() != kEnd.size() + 16) return "its check line holds no check";
  char want[17];
  snprintf(want, sizeof want, "%016llx", fnv1a(s.substr(0, body)));
  return l.substr(kEnd.size()) == want ? "" : "its check does not match its content";
}

// An open-file-description lock on the whole file: it stays while the
// reservation's own descriptor is open, whatever else the process opens and
// closes, and is gone with the process.
int ofd_lock(int fd, short type, int cmd) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r < 0 && errno == EINTR);
  if (r == 0 && cmd == F_OFD_GETLK) return fl.l_type == F_UNLCK ? 0 : 1;
  return r;
}

// This process's reservations, by journal path.
struct Hold {
  px_queue q = nullptr;  // the handle that made it
  wbz::Fd fd;
  size_t room = 0;  // the file's length, all of it allocated
  std::vector<px_queue_journal_entry> entries;
  bool unwritten = false;  // entries hold an answer not yet on disk
  // What was last forced over the room: the same text is not forced again.
  std::string written;
  std::vector<std::string> fresh;  // keys of the answers given since the last write that reached the disk
};
std::mutex holds_mu;
std::map<std::string, Hold> holds;

Hold *hold_of(const std::string &path) {
  auto it = holds.find(path);
  return it == holds.end() ? nullptr : &it->second;
}

// Writes a hold's entries over its room, forced.
bool write_in_place(const std::string &path, Hold &h) {
  std::string text;
  if (!render(h.entries, true, text)) {
    fail_with(wbz_util_escape(path) + ": a move that cannot be written down");
    return false;
  }
  // An answer written down as it came is filed unchanged: nothing to force.
  if (!h.unwritten && text == h.written) {
    h.fresh.clear();
    return true;
  }
  if (wbz_fdlib_pwriteall(h.fd.get(), text.data(), text.size(), 0) < 0 || wbz_fdlib_fsync(h.fd.get()) != 0) {
    fail_errno(path);
    h.unwritten = true;
    return false;
  }
  h.room = std::max(h.room, text.size());
  h.unwritten = false;
  h.written = std::move(text);
  h.fresh.clear();
  return true;
}

bool answered(const px_queue_journal_entry &e) { return !e.target.empty(); }

// Opens the journal read-write, making it when missing; *created tells
// whether a directory entry was made.  `flags` WBZ_FDLIB_TRUNC: emptied.
int open_rw(const std::string &path, int flags, bool *created) {
  if (created) *created = false;
  int fd = wbz_fdlib_open_lockfile(path.c_str(), flags, 0600);
  if (fd == -1 && errno == ENOENT && created) {
    fd = wbz_fdlib_open_lockfile(path.c_str(), flags | WBZ_FDLIB_CREATE | WBZ_FDLIB_EXCL, 0600);
    *created = fd >= 0;
  }
  if (fd < 0) fail_open(path, fd);
  return fd;
}

}  // namespace

int px_queue_journal_write(px_queue q, const std::vector<px_queue_journal_entry> &entries) {
  last_error.clear();
  const std::string path = path_of(q);
  {
    std::lock_guard<std::mutex> g(holds_mu);
    if (Hold *h = hold_of(path)) {
      for (const auto &e : entries) {
        auto it = std::find_if(h->entries.begin(), h->entries.end(),
                               [&](const px_queue_journal_entry &o) { return o.key == e.key; });
        if (it == h->entries.end()) {
          h->entries.push_back(e);
        } else {
          // A source that could not be looked up now keeps the number
          // found when the journal was reserved.
          const long source = it->source;
          *it = e;
          if (it->source == 0) it->source = source;
        }
        if (answered(e) && std::find(h->fresh.begin(), h->fresh.end(), e.key) == h->fresh.end())
          h->fresh.push_back(e.key);
      }
      if (!write_in_place(path, *h)) {
        wbz_logf(4, "px_queue: %s; the answer is kept in memory until it can be written there", last_error.c_str());
        return -1;
      }
      if (px_queue_testhook) px_queue_testhook("journal:written");
      return 0;
    }
  }
  std::string text;
  if (!render(entries, false, text) || entries.empty()) {
    wbz_logf(4, "px_queue: %s: a move that cannot be written down", wbz_util_escape(q->qdpath).c_str());
    fail_with(wbz_util_escape(path) + ": a move that cannot be written down");
    return -1;
  }
  bool created = false;
  // Emptied as it is opened (a crash then leaves no move, as before any
  // put), and written from offset 0.
  wbz::Fd f(open_rw(path, WBZ_FDLIB_TRUNC, &created));
  bool ok = f.ok() && wbz_fdlib_writeall(f.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            wbz_fdlib_fsync(f.get()) == 0 && (!created || wbz_fdlib_fsyncdir(parent_of(q).c_str()) == 0);
  if (!ok) {
    if (f.ok()) {
      fail_errno(path);
      // Whatever part was written must not be taken for a move.
      const int saved = errno;
      wbz_fdlib_ftruncate(f.get(), 0);
      errno = saved;
    }
    wbz_logf(4, "px_queue: %s", last_error.c_str());
    return -1;
  }
  if (px_queue_testhook) px_queue_testhook("journal:written");
  return 0;
}

int px_queue_journal_reserve(px_queue q, const std::vector<px_queue_journal_entry> &requests, size_t room) {
  last_error.clear();
  const std::string path = path_of(q);
  std::lock_guard<std::mutex> g(holds_mu);
  if (hold_of(path)) {
    fail_with(wbz_util_escape(path) + ": already reserved");
    return -1;
  }
  std::vector<px_queue_journal_entry> entries = requests;
  for (auto &e : entries) {
    e.target.clear();
    e.data.clear();
  }
  std::string text;
  if (entries.size() > static_cast<size_t>(PX_QUEUE_JOURNAL_ENTRIES)) {
    fail_with(wbz_util_escape(path) + ": more than " + std::to_string(PX_QUEUE_JOURNAL_ENTRIES) + " requests at once");
    return -1;
  }
  if (entries.empty() || !render(entries, true, text)) {
    fail_with(wbz_util_escape(path) + ": a request that cannot be written down");
    return -1;
  }
  bool created = false;
  wbz::Fd f(open_rw(path, 0, &created));
  if (!f.ok()) return -1;
  struct stat st;
  if (fstat(f.get(), &st) != 0) {
    fail_errno(path);
    return -1;
  }
  if (st.st_size != 0) {
    fail_with(wbz_util_escape(path) + ": holds moves not yet completed");
    return -1;
  }
  if (ofd_lock(f.get(), F_WRLCK, F_OFD_SETLK) != 0) {
    fail_errno(path);
    return -1;
  }
  // The room is written, not only promised: every byte of it is allocated
  // now, so that the answers later written over it need no space.
  const size_t total = std::max(room, text.size());
  bool ok = wbz_fdlib_pwriteall(f.get(), text.data(), text.size(), 0) >= 0;
  static const char zeros[4096] = {};
  for (size_t at = text.size(); ok && at < total;) {
    const size_t n = std::min(sizeof zeros, total - at);
    ok = wbz_fdlib_pwriteall(f.get(), zeros, n, static_cast<off_t>(at)) >= 0;
    at += n;
  }
  ok = ok && wbz_fdlib_fsync(f.get()) == 0 && (!created || wbz_fdlib_fsyncdir(parent_of(q).c_str()) == 0);
  if (!ok) {
    fail_errno(path);
    const int saved = errno;
    // Nothing of it stays: a request not sent has nothing to record.
    wbz_fdlib_ftruncate(f.get(), 0);
    errno = saved;
    return -1;
  }
  Hold &h = holds[path];
  h.q = q;
  h.fd = std::move(f);
  h.room = total;
  h.entries = std::move(entries);
  if (px_queue_testhook) px_queue_testhook("journal:reserved");
  return 0;
}

int px_queue_journal_answer(px_queue q, const std::string &key, px_queue_journal_entry *answer) {
  if (!q) return -1;
  std::lock_guard<std::mutex> g(holds_mu);
  const Hold *h = hold_of(path_of(q));
  if (!h) return -1;
  for (const auto &e : h->entries) {
    if (e.key != key) continue;
    if (!answered(e)) return 0;
    if (answer) *answer = e;
    return 1;
  }
  return -1;
}

bool px_queue_journal_reserved(px_queue q, bool *unwritten) {
  if (unwritten) *unwritten = false;
  if (!q) return false;
  std::lock_guard<std::mutex> g(holds_mu);
  const Hold *h = hold_of(path_of(q));
  if (h && unwritten) *unwritten = h->unwritten;
  return h != nullptr;
}

namespace {

// Ends a hold: the journal is emptied when no answer in it is still to be
// filed, else left, closed, for the next holder of the queue lock, who
// completes the answers and drops the requests.  False (the hold kept) when
// an answer waiting in memory still cannot be written.
bool end_hold(const std::string &path, Hold &h) {
  if (h.unwritten && !write_in_place(path, h)) return false;
  if (std::none_of(h.entries.begin(), h.entries.end(), answered)) wbz_fdlib_ftruncate(h.fd.get(), 0);
  holds.erase(path);
  return true;
}

}  // namespace

void px_queue_journal_completed(px_queue q, const std::vector<std::string> &keys) {
  const std::string path = path_of(q);
  std::lock_guard<std::mutex> g(holds_mu);
  Hold *h = hold_of(path);
  if (!h) return;
  std::erase_if(h->entries, [&](const px_queue_journal_entry &e) {
    return answered(e) && std::find(keys.begin(), keys.end(), e.key) != keys.end();
  });
  if (h->entries.empty()) end_hold(path, *h);
}

int px_queue_journal_release(px_queue q) {
  const std::string path = path_of(q);
  std::lock_guard<std::mutex> g(holds_mu);
  Hold *h = hold_of(path);
  return !h || end_hold(path, *h) ? 0 : -1;
}

int px_queue_journal_examine(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live,
                             px_queue_journal_damage *damage) {
  entries.clear();
  last_error.clear();
  if (live) *live = false;
  if (damage) *damage = {};
  const std::string path = path_of(q);
  bool mine = false;
  {
    std::lock_guard<std::mutex> g(holds_mu);
    if (Hold *h = hold_of(path)) {
      mine = true;
      if (h->unwritten && !write_in_place(path, *h)) return -1;
    }
  }
  // Its size is judged on what was opened, before any read.
  struct stat st;
  wbz::Fd fd(wbz_fdlib_open_regular(path.c_str(), 0, PX_QUEUE_JOURNAL_MAX, &st));
  if (!fd.ok()) {
    if (fd.get() == -1 && errno == ENOENT) return 0;
    fail_open(path, fd.get());
    return -1;
  }
  if (st.st_size == 0) return 0;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (wbz_fdlib_readall(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail_errno(path);
    return -1;
  }
  const auto held = [&] { return mine || ofd_lock(fd.get(), F_WRLCK, F_OFD_GETLK) == 1; };
  if (std::string what = parse(text, entries); !what.empty()) {
    if (damage) {
      // Being written by the process that reserved it, perhaps: its own.
      if (held()) {
        if (live) *live = true;
      } else {
        damage->what = std::move(what);
        damage->readable = std::move(entries);
      }
    }
    entries.clear();
    return 0;
  }
  if (live) *live = held();
  return 1;
}

int px_queue_journal_read(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live) {
  return px_queue_journal_examine(q, entries, live, nullptr);
}

int px_queue_journal_clear(px_queue q) {
  last_error.clear();
  const std::string path = path_of(q);
  {
    std::lock_guard<std::mutex> g(holds_mu);
    if (Hold *h = hold_of(path)) {
      const int r = wbz_fdlib_ftruncate(h->fd.get(), 0);
      if (r != 0) fail_errno(path);
      holds.erase(path);
      return r == 0 ? 0 : -1;
    }
  }
  // Emptied as it is opened.
  wbz::Fd fd(wbz_fdlib_open_lockfile(path.c_str(), WBZ_FDLIB_TRUNC, 0600));
  if (!fd.ok()) {
    if (fd.get() == -1 && errno == ENOENT) return 0;
    fail_open(path, fd.get());
    return -1;
  }
  return 0;
}

bool px_queue_journal_pending(px_queue q) {
  if (!q) return false;
  const std::string path = path_of(q);
  {
    std::lock_guard<std::mutex> g(holds_mu);
    if (Hold *h = hold_of(path); h && h->unwritten) return true;
  }
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

std::string px_queue_journal_path(px_queue q) { return path_of(q); }

const char *px_queue_journal_error(void) { return last_error.c_str(); }

std::string px_queue_journal_refusal(const std::string &qdpath) {
  const std::string path = path_of(qdpath);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : path + ": " + strerror(errno);
  char buf[WBZ_FDLIB_REFUSAL_SIZE];
  if (!S_ISREG(st.st_mode)) return wbz_fdlib_refusal("move journal", path.c_str(), WBZ_FDLIB_NOTREG, buf, sizeof buf);
  if (st.st_size > PX_QUEUE_JOURNAL_MAX)
    return wbz_fdlib_refusal("move journal", path.c_str(), WBZ_FDLIB_TOOBIG, buf, sizeof buf);
  return "";
}

namespace {

// Ends q's hold for good: an answer that still cannot be written is lost,
// each logged, its line given back.
std::vector<std::string> drop_hold(px_queue q) {
  std::vector<std::string> lost;
  if (!q || !q->qdpath) return lost;
  const std::string path = path_of(q);
  std::lock_guard<std::mutex> g(holds_mu);
  Hold *h = hold_of(path);
  if (!h || h->q != q || end_hold(path, *h)) return lost;
  for (const auto &key : h->fresh) {
    lost.push_back("the answer for '" + wbz_util_escape(key) + "' could not be written down in " + wbz_util_escape(path) +
                   "; it is lost, and the transaction will be sent again");
    wbz_logf(5, "px_queue: %s", lost.back().c_str());
  }
  holds.erase(path);
  return lost;
}

}  // namespace

void px_queue_journal_forget(px_queue q) { drop_hold(q); }

std::vector<std::string> px_queue_journal_give_up(px_queue q) { return drop_hold(q); }

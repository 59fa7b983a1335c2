// px_queue_journal: the moves under way out of a queue, in its ".move" file,
// and the engine's reservation of it while a request is out (its bytes:
// px_queue_journal_form).
#include "px_queue_journal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "px_queue_journal_form.h"
#include "px_xaction.h"
#include "wbz_env.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

namespace form = px_journal_form;

thread_local std::string last_error;

void fail_with(const std::string &why) { last_error = why; }

// "<path>: <system error>" of errno, or the refusal of what was found.
void fail_open(const std::string &path, int result) {
  char buf[WBZ_FDLIB_REFUSAL_SIZE];
  fail_with(wbz_fdlib_refusal("move journal", path.c_str(), result, buf, sizeof buf));
}

void fail_errno(const std::string &path) { fail_with(path + ": " + strerror(errno)); }

// Beside the queue's directory, so that the directory holds only what it
// always held.
std::string path_of(const std::string &qdpath) { return qdpath + ".move"; }
std::string path_of(px_queue q) { return path_of(std::string(q->qdpath)); }

std::string parent_of(px_queue q) {
  std::string d(q->qdpath);
  size_t slash = d.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : d.substr(0, slash);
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

// Whether another open file description holds the file's lock.  `stopped`:
// none may for long (the engine that held it is ending: its descriptors
// are closed after its other locks are let go), so it is waited for, up to
// two seconds, before it counts as held.
bool locked_by_other(int fd, bool stopped) {
  int r = ofd_lock(fd, F_WRLCK, F_OFD_GETLK);
  for (int waited = 0, pause = 1; r == 1 && stopped && waited < 2000; waited += pause, pause = std::min(pause * 2, 100)) {
    wbz::sleep_whole_ms(pause);
    r = ofd_lock(fd, F_WRLCK, F_OFD_GETLK);
  }
  return r == 1;
}

bool answered(const px_queue_journal_entry &e) { return !e.target.empty() || e.rule != nullptr; }

// This process's reservations, by journal path.
struct Hold {
  px_queue q = nullptr;  // the handle that made it
  wbz::Fd fd;
  size_t room = 0;  // the file's length, all of it allocated
  // The journal as this process has written it, entries in place order.
  std::vector<px_queue_journal_entry> entries;
  std::unordered_map<std::string, size_t> where;
  std::vector<bool> completed;  // moved, its source gone
  size_t tail = 0;     // where the chain on disk ends
  std::string check;   // and the check of its last block
  size_t written = 0;  // the longest the chain has been since the file was last zeroed there
  bool unwritten = false;  // the entries hold what is not on disk: written whole next time
  std::vector<std::string> fresh;  // keys of the answers given since the last write that reached the disk
  // Ruled entries with the rule put in place, by key.
  std::unordered_map<std::string, px_queue_journal_entry> resolved;
  // Room for the places of a rule over every entry, its memory touched
  // before any request goes out: an answer's write takes no new pages.
  std::vector<size_t> spare_places;
};

void ready_places(Hold &h) { wbz::make_room(h.spare_places, h.entries.size()); }
std::mutex holds_mu;
std::map<std::string, Hold> holds;

Hold *hold_of(const std::string &path) {
  auto it = holds.find(path);
  return it == holds.end() ? nullptr : &it->second;
}

// The entry of `key`, added (with `source`) when it has none.
px_queue_journal_entry &entry_of(Hold &h, const std::string &key, long source) {
  auto [it, added] = h.where.emplace(key, h.entries.size());
  if (added) {
    h.entries.push_back({"", key, source, "", nullptr});
    h.completed.push_back(false);
  }
  return h.entries[it->second];
}

bool forced_at(const std::string &path, Hold &h, const std::string &text, size_t at) {
  if (wbz_fdlib_pwriteall(h.fd.get(), text.data(), text.size(), static_cast<off_t>(at)) < 0 ||
      wbz_fdlib_fsync(h.fd.get()) != 0) {
    fail_errno(path);
    return false;
  }
  return true;
}

// Writes the whole of what stands, from the start: the entries not yet
// moved as one first block, then a rule block per rule; what stood after
// it before is zeroed, so that no block of it is read again.
bool write_whole(const std::string &path, Hold &h) {
  std::vector<px_queue_journal_entry> keep;
  std::vector<bool> done;
  for (size_t i = 0; i < h.entries.size(); ++i)
    if (!h.completed[i]) keep.push_back(h.entries[i]);
  if (keep.empty()) {
    // Nothing left to tell: an empty chain.
    if (wbz_fdlib_ftruncate(h.fd.get(), 0) != 0) {
      fail_errno(path);
      return false;
    }
    h.tail = h.written = 0;
    h.check.clear();
    h.unwritten = false;
    h.fresh.clear();
    return true;
  }
  std::string text, check;
  if (!form::first_block(keep, text, check)) {
    fail_with(std::string(path) + ": a move that cannot be written down");
    return false;
  }
  std::vector<const px_queue_journal_rule *> rules;
  for (const auto &e : keep)
    if (e.rule && std::find(rules.begin(), rules.end(), e.rule.get()) == rules.end()) rules.push_back(e.rule.get());
  for (const px_queue_journal_rule *r : rules) {
    std::vector<size_t> places;
    for (size_t i = 0; i < keep.size(); ++i)
      if (keep[i].rule.get() == r) places.push_back(i);
    std::string block, next;
    if (!form::rule_block(*r, places, check, block, next)) {
      fail_with(std::string(path) + ": a move that cannot be written down");
      return false;
    }
    text += block;
    check = next;
  }
  const size_t end = text.size();
  if (h.written > end) text.append(h.written - end, '\0');
  if (!forced_at(path, h, text, 0)) return false;
  h.entries = std::move(keep);
  h.completed.assign(h.entries.size(), false);
  h.where.clear();
  for (size_t i = 0; i < h.entries.size(); ++i) h.where.emplace(h.entries[i].key, i);
  h.tail = h.written = end;
  h.room = std::max(h.room, end);
  h.check = std::move(check);
  h.unwritten = false;
  h.fresh.clear();
  return true;
}

// Writes `blocks` (whose last check is `check`) after what stands, forced;
// the whole from the start instead when what stands is not on disk or the
// room is spent.  The entries already hold what the blocks say.
// `then`, when given, is told whether the blocks are on disk before the
// entries are next used: in the usual case only once they are forced.
bool append(const std::string &path, Hold &h, const std::string &blocks, const std::string &check,
            const char *point = "journal:written", const std::function<void(bool)> &then = nullptr) {
  const bool whole = h.unwritten || h.tail == 0 || h.tail + blocks.size() > h.room;
  if (whole || !forced_at(path, h, blocks, h.tail)) {
    if (then) then(false);
    h.unwritten = true;
    if (!whole || !write_whole(path, h)) return false;
  } else {
    h.tail += blocks.size();
    h.written = std::max(h.written, h.tail);
    h.check = check;
    h.fresh.clear();
  }
  wbz::fault(point);
  if (then && !whole) then(true);
  return true;
}

// Puts `e` in place of its key's entry; false when that one already holds
// it (a rule's answer equal to it included).
bool replace(Hold &h, const px_queue_journal_entry &e) {
  px_queue_journal_entry &at = entry_of(h, e.key, e.source);
  if (!at.rule && at.target == e.target && at.data == e.data) return false;
  if (at.rule) {
    auto r = h.resolved.find(e.key);
    if (r != h.resolved.end() && r->second.target == e.target && r->second.data == e.data) return false;
  }
  // A source that could not be looked up now keeps the number and check
  // found when the journal was reserved.
  const long source = at.source;
  const unsigned long long check = at.check;
  at = e;
  at.rule.reset();
  if (at.source == 0) at.source = source;
  if (at.source == source && at.check == 0) at.check = check;
  h.resolved.erase(e.key);
  h.completed[h.where[e.key]] = false;
  return true;
}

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

// The record of q's item of e's key, number and check: 1 (into *data), 0 when none
// stands, -1 when it cannot be read.
int source_record(px_queue q, const px_queue_journal_entry &e, px_queue_item item, std::string &data) {
  px_queue_item own = nullptr;
  if (!item) {
    own = item = px_queue_find_item(q, e.key.c_str());
    if (!item) {
      if (const int err = px_queue_system_error()) {
        fail_with(std::string("'") + std::string(e.key) + "' cannot be looked up in '" + q->qname +
                  "': " + strerror(err));
        return -1;
      }
      return 0;
    }
  }
  int r = 0;
  if (px_queue_journal_names_item(e, item)) {
    data.resize(static_cast<size_t>(px_xaction_packed_max()));
    const int n = px_queue_retrieve(q, item, data.data(), static_cast<int>(data.size()));
    if (n < 0) {
      fail_with(std::string("'") + std::string(e.key) + "' cannot be read in '" + q->qname + "'");
      r = -1;
    } else {
      data.resize(static_cast<size_t>(n));
      r = 1;
    }
  }
  if (own) px_queue_item_close(q, own);
  return r;
}

// The place of `key` in the hold, or npos; `next` (updated) is where the
// key after the last one found most likely stands: the keys of a batch
// come in the order they were reserved.
size_t place_of(const Hold &h, const std::string &key, size_t &next) {
  size_t at;
  if (next < h.entries.size() && h.entries[next].key == key) {
    at = next;
  } else {
    auto it = h.where.find(key);
    if (it == h.where.end()) return std::string::npos;
    at = it->second;
  }
  next = at + 1;
  return at;
}

// Writes one answer into the hold's room: `entries`, each in place of its
// key's, and each ruling's rule over the entries of its keys, in one write
// after what stands, forced (nothing when none changes).  A key a ruling
// names that the hold does not: nothing changed.
int write_reserved(const std::string &path, Hold &h, const std::vector<px_queue_journal_entry> &entries,
                   const std::vector<px_queue_journal_ruling> &rulings) {
  std::vector<std::vector<size_t>> places(rulings.size());
  // The first ruling's places in the spare room, given back on return.
  struct Spare {
    Hold &h;
    std::vector<size_t> *v;
    ~Spare() {
      if (v && v->capacity() > h.spare_places.capacity()) h.spare_places = std::move(*v);
    }
  } spare{h, places.empty() ? nullptr : &places[0]};
  if (spare.v) {
    *spare.v = std::move(h.spare_places);
    spare.v->clear();
  }
  for (size_t i = 0; i < rulings.size(); ++i) {
    if (i > 0) places[i].reserve(rulings[i].keys.size());
    size_t next = 0;
    for (const auto &k : rulings[i].keys) {
      const size_t at = place_of(h, k, next);
      if (at == std::string::npos) {
        fail_with(std::string(path) + ": '" + std::string(k) + "' is not reserved");
        return -1;
      }
      places[i].push_back(at);
    }
  }
  for (const auto &e : entries)
    if (e.target.empty() || e.rule) {
      fail_with(std::string(path) + ": a move that cannot be written down");
      return -1;
    }
  std::vector<px_queue_journal_entry> changed;
  for (const auto &e : entries) {
    if (replace(h, e)) changed.push_back(h.entries[h.where[e.key]]);
    if (std::find(h.fresh.begin(), h.fresh.end(), e.key) == h.fresh.end()) h.fresh.push_back(e.key);
  }
  std::string text, check = h.check;
  bool ok = changed.empty() || form::more_block(changed, check, text, check);
  std::vector<std::shared_ptr<const px_queue_journal_rule>> rules;
  for (size_t i = 0; ok && i < rulings.size(); ++i) {
    rules.push_back(std::make_shared<const px_queue_journal_rule>(rulings[i].rule));
    if (places[i].empty()) continue;
    std::string block;
    ok = form::rule_block(rulings[i].rule, places[i], check, block, check);
    if (ok) text += block;
  }
  // Puts each rule written down on its entries; `fresh`: not yet on disk.
  const auto mark = [&](bool fresh) {
    for (size_t i = 0; i < rules.size(); ++i) {
      if (fresh) h.fresh.reserve(h.fresh.size() + places[i].size());
      for (size_t p : places[i]) {
        px_queue_journal_entry &e = h.entries[p];
        e.target.clear();
        e.rule = rules[i];
        if (!h.resolved.empty()) h.resolved.erase(e.key);
        h.completed[p] = false;
        if (fresh) h.fresh.push_back(e.key);
      }
    }
  };
  if (!ok) {
    fail_with(std::string(path) + ": an answer that cannot be written down");
    h.unwritten = true;
  }
  if (text.empty() && !h.unwritten) {
    // An answer written down as it came is filed unchanged: nothing to force.
    h.fresh.clear();
    wbz::fault("journal:written");
    return 0;
  }
  // The rules are put on their entries in memory, however many they are,
  // after the blocks' forced write.
  const bool forced = append(path, h, text, check, "journal:written", [&](bool on_disk) { mark(!on_disk); });
  if (!forced) {
    wbz::log(4, "px_queue: %s; the answer is kept in memory until it can be written there", last_error);
    return -1;
  }
  return 0;
}

}  // namespace

bool px_queue_journal_answered(const px_queue_journal_entry &e) { return answered(e); }

bool px_queue_journal_apply(const px_queue_journal_rule &rule, std::string_view base, std::string &target,
                            std::string &data) {
  px_xaction_rec x, a;
  const int size = px_xaction_packed_max();
  if (base.empty() || base.size() > static_cast<size_t>(size) ||
      px_xaction_unpack(base.data(), &x, static_cast<int>(base.size())) != 1)
    return false;
  if (!rule.answer.empty()) {
    if (rule.answer.size() > static_cast<size_t>(size) ||
        px_xaction_unpack(rule.answer.data(), &a, static_cast<int>(rule.answer.size())) != 1 || !a.hasresult)
      return false;
    px_result_rec r;
    px_xaction_retail_answer_of(&a, &r);
    px_xaction_retail_ready2done(&x, &r);
  }
  if (rule.bnum >= 0) x.bnum = static_cast<int>(rule.bnum);
  x.time.done = static_cast<time_t>(rule.time);
  x.counted = 1;
  const bool bad = rule.refused || (x.hasresult && x.result.rcode != 0);
  data.resize(static_cast<size_t>(size));
  const int n = px_xaction_pack(data.data(), &x, size);
  if (n <= 0) return false;
  data.resize(static_cast<size_t>(n));
  target = bad ? rule.refused_to : rule.accepted;
  return true;
}

int px_queue_journal_resolve(px_queue q, px_queue_journal_entry &e, px_queue_item item) {
  last_error.clear();
  if (!e.rule) return 1;
  std::string base = e.data;
  if (base.empty()) {
    if (!q) return -1;
    const int r = source_record(q, e, item, base);
    if (r <= 0) return r;
  }
  std::string target, data;
  if (!px_queue_journal_apply(*e.rule, base, target, data)) {
    fail_with(std::string("the answer for '") + std::string(e.key) + "' cannot be put in its record");
    return -1;
  }
  e.target = std::move(target);
  e.data = std::move(data);
  e.rule.reset();
  return 1;
}

int px_queue_journal_write(px_queue q, const std::vector<px_queue_journal_entry> &entries) {
  last_error.clear();
  const std::string path = path_of(q);
  {
    std::lock_guard<std::mutex> g(holds_mu);
    if (Hold *h = hold_of(path)) return write_reserved(path, *h, entries, {});
  }
  // A move names its target: requests and held records are the engine's.
  const bool moves = std::all_of(entries.begin(), entries.end(),
                                 [](const px_queue_journal_entry &e) { return !e.target.empty() && !e.rule; });
  std::string text, check;
  if (!moves || !form::first_block(entries, text, check)) {
    fail_with(std::string(path) + ": a move that cannot be written down");
    wbz::log(4, "px_queue: %s", last_error);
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
    wbz::log(4, "px_queue: %s", last_error);
    return -1;
  }
  wbz::fault("journal:written");
  return 0;
}

int px_queue_journal_decide(px_queue q, const std::vector<px_queue_journal_entry> &entries,
                            const std::vector<px_queue_journal_ruling> &rulings) {
  last_error.clear();
  const std::string path = path_of(q);
  std::lock_guard<std::mutex> g(holds_mu);
  if (Hold *h = hold_of(path)) return write_reserved(path, *h, entries, rulings);
  fail_with(std::string(path) + ": not reserved");
  return -1;
}

int px_queue_journal_hold(px_queue q, const std::vector<px_queue_journal_entry> &records) {
  last_error.clear();
  const std::string path = path_of(q);
  std::lock_guard<std::mutex> g(holds_mu);
  Hold *h = hold_of(path);
  if (!h) {
    fail_with(std::string(path) + ": not reserved");
    return -1;
  }
  std::vector<px_queue_journal_entry> changed;
  for (const auto &r : records) {
    if (r.data.empty()) continue;
    px_queue_journal_entry &at = entry_of(*h, r.key, r.source);
    // An answer not yet filed is what a rule takes: it stays.
    if (answered(at) || at.data == r.data) continue;
    at.data = r.data;
    // Its item's number and check go together.
    if (r.source != 0 && (r.source != at.source || r.check != 0)) {
      at.source = r.source;
      at.check = r.check;
    }
    changed.push_back(at);
  }
  ready_places(*h);
  if (changed.empty() && !h->unwritten) return 0;
  std::string text, check;
  if (!changed.empty() && !form::more_block(changed, h->check, text, check)) {
    fail_with(std::string(path) + ": a record that cannot be written down");
    h->unwritten = true;
  }
  if (!append(path, *h, text, check, "journal:held")) {
    wbz::log(4, "px_queue: %s; it is kept in memory until it can be written there", last_error);
    return -1;
  }
  return 0;
}

int px_queue_journal_reserve(px_queue q, const std::vector<px_queue_journal_entry> &requests, size_t room) {
  last_error.clear();
  const std::string path = path_of(q);
  std::lock_guard<std::mutex> g(holds_mu);
  if (hold_of(path)) {
    fail_with(std::string(path) + ": already reserved");
    return -1;
  }
  std::vector<px_queue_journal_entry> entries = requests;
  for (auto &e : entries) {
    e.target.clear();
    e.data.clear();
    e.rule.reset();
  }
  std::string text, check;
  if (entries.size() > static_cast<size_t>(PX_QUEUE_JOURNAL_ENTRIES)) {
    fail_with(std::string(path) + ": more than " + std::to_string(PX_QUEUE_JOURNAL_ENTRIES) + " requests at once");
    return -1;
  }
  if (entries.empty() || !form::first_block(entries, text, check)) {
    fail_with(std::string(path) + ": a request that cannot be written down");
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
    fail_with(std::string(path) + ": holds moves not yet completed");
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
  static const char zeros[65536] = {};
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
  h.completed.assign(h.entries.size(), false);
  for (size_t i = 0; i < h.entries.size(); ++i) h.where.emplace(h.entries[i].key, i);
  h.tail = h.written = text.size();
  h.check = std::move(check);
  ready_places(h);
  wbz::fault("journal:reserved");
  return 0;
}

int px_queue_journal_answer(px_queue q, const std::string &key, px_queue_journal_entry *answer) {
  if (!q) return -1;
  last_error.clear();
  std::lock_guard<std::mutex> g(holds_mu);
  Hold *h = hold_of(path_of(q));
  if (!h) return -1;
  auto it = h->where.find(key);
  if (it == h->where.end()) return -1;
  const px_queue_journal_entry &e = h->entries[it->second];
  if (!answered(e)) return 0;
  if (!e.rule) {
    if (answer) *answer = e;
    return 1;
  }
  auto r = h->resolved.find(key);
  if (r == h->resolved.end()) {
    px_queue_journal_entry put = e;
    if (px_queue_journal_resolve(q, put) != 1) {
      if (last_error.empty())
        fail_with(std::string("'") + std::string(key) + "' is gone from '" + q->qname + "', its answer not filed");
      return -2;
    }
    r = h->resolved.emplace(key, std::move(put)).first;
  }
  if (answer) *answer = r->second;
  return 1;
}

bool px_queue_journal_source(px_queue q, const std::string &key, px_queue_journal_entry *entry) {
  if (!q) return false;
  std::lock_guard<std::mutex> g(holds_mu);
  const Hold *h = hold_of(path_of(q));
  if (!h) return false;
  auto it = h->where.find(key);
  if (it == h->where.end()) return false;
  *entry = h->entries[it->second];
  return true;
}

void px_queue_journal_stored_back(px_queue q, const std::string &key, unsigned long long check) {
  if (!q) return;
  std::lock_guard<std::mutex> g(holds_mu);
  Hold *h = hold_of(path_of(q));
  if (!h) return;
  auto it = h->where.find(key);
  if (it != h->where.end()) h->entries[it->second].check = check;
}

bool px_queue_journal_names_item(const px_queue_journal_entry &e, px_queue_item item) {
  if (!item || e.source <= 0) return false;
  const auto n = static_cast<unsigned long>(e.source);
  if (px_queue_item_is(item, n, e.check)) return true;
  return !e.data.empty() &&
         px_queue_item_is(item, n, px_queue_item_check(e.key.c_str(), e.data.data(), static_cast<int>(e.data.size())));
}

std::vector<size_t> px_queue_journal_unnamed(px_queue q, const std::vector<std::string> &keys) {
  std::vector<size_t> out;
  if (!q) return out;
  std::lock_guard<std::mutex> g(holds_mu);
  const Hold *h = hold_of(path_of(q));
  size_t next = 0;
  for (size_t i = 0; i < keys.size(); ++i)
    if (!h || place_of(*h, keys[i], next) == std::string::npos) out.push_back(i);
  return out;
}

size_t px_queue_journal_count(px_queue q) {
  if (!q) return 0;
  std::lock_guard<std::mutex> g(holds_mu);
  const Hold *h = hold_of(path_of(q));
  return h ? h->entries.size() : 0;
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
  if (h.unwritten && !write_whole(path, h)) return false;
  bool left = false;
  for (size_t i = 0; i < h.entries.size(); ++i)
    if (!h.completed[i] && answered(h.entries[i])) left = true;
  if (!left) wbz_fdlib_ftruncate(h.fd.get(), 0);
  holds.erase(path);
  return true;
}

}  // namespace

void px_queue_journal_completed(px_queue q, const std::vector<std::string> &keys) {
  const std::string path = path_of(q);
  std::lock_guard<std::mutex> g(holds_mu);
  Hold *h = hold_of(path);
  if (!h) return;
  for (const auto &k : keys) {
    auto it = h->where.find(k);
    if (it != h->where.end() && answered(h->entries[it->second])) h->completed[it->second] = true;
  }
  if (std::all_of(h->completed.begin(), h->completed.end(), [](bool c) { return c; })) end_hold(path, *h);
}

int px_queue_journal_release(px_queue q) {
  const std::string path = path_of(q);
  std::lock_guard<std::mutex> g(holds_mu);
  Hold *h = hold_of(path);
  return !h || end_hold(path, *h) ? 0 : -1;
}

namespace {

// Reads the first block of the journal open at `fd`, `size` bytes long,
// into `st`: 256 KiB (the requests of the largest batch, about 200 KiB),
// the read doubled while the block runs on past it.  1 when it is whole;
// 0 when not (`what` says why); -1 when the file cannot be read.
int first_of(const std::string &path, int fd, size_t size, form::State &st, std::string &what) {
  std::string text;
  for (size_t want = std::min<size_t>(size, 256 * 1024);; want = std::min(size, want * 2)) {
    const size_t had = text.size();
    text.resize(want);
    if (wbz_fdlib_readall(fd, text.data() + had, want - had) != static_cast<ssize_t>(want - had)) {
      fail_errno(path);
      return -1;
    }
    what = form::parse_first(text, st);
    // The old form has no end of its own but the file's.
    const bool whole = what.empty() && !text.starts_with(form::kOld);
    if (whole || want == size) return what.empty() ? 1 : 0;
    if (!what.empty() && !form::cut_short(what)) return 0;
  }
}

enum class Look {
  settle,  // by the holder of the queue's lock: all of it, to complete it
  read,    // its moves, as they stand
  glance,  // its first block, by a search that holds no lock
};

int look(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live, px_queue_journal_damage *damage,
         bool stopped, Look how) {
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
      if (h->unwritten && !write_whole(path, *h)) return -1;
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
  const auto size = static_cast<size_t>(st.st_size);
  form::State state;
  std::string what;
  // Another live process's reservation is its own to write and to file:
  // of it only the lock is looked at, and the first block (its requests)
  // where its moves are asked for -- never the records and answers after.
  if (!mine && locked_by_other(fd.get(), stopped)) {
    if (live) *live = true;
    if (how != Look::read) return 0;
    const int r = first_of(path, fd.get(), size, state, what);
    if (r > 0) entries = std::move(state.entries);
    return r;
  }
  if (how == Look::glance && !mine) {
    const int r = first_of(path, fd.get(), size, state, what);
    if (r < 0) return -1;
    if (r == 0) {
      if (damage) {
        damage->what = std::move(what);
        damage->readable = std::move(state.entries);
      }
      return 0;
    }
    entries = std::move(state.entries);
    return 1;
  }
  std::string text(size, '\0');
  if (wbz_fdlib_readall(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail_errno(path);
    return -1;
  }
  bool later = false;
  if (what = form::parse(text, state, &later); !what.empty()) {
    // Being written by this process, which reserved it: its own.
    const bool writing = damage && mine;
    if (damage && !writing) {
      damage->what = std::move(what);
      damage->later = later;
      damage->readable = later ? std::move(state.broken) : std::move(state.entries);
    }
    if (writing && live) *live = true;
    if (!later || writing) return 0;
    // What the whole blocks before the fault say stands.
  } else if (live) {
    *live = mine;
  }
  entries = std::move(state.entries);
  return 1;
}

}  // namespace

int px_queue_journal_examine(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live,
                             px_queue_journal_damage *damage, bool stopped) {
  return look(q, entries, live, damage, stopped, Look::settle);
}

int px_queue_journal_read(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live) {
  return look(q, entries, live, nullptr, false, Look::read);
}

int px_queue_journal_glance(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live,
                            px_queue_journal_damage *damage) {
  return look(q, entries, live, damage, false, Look::glance);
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
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : std::string(path) + ": " + strerror(errno);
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
    lost.push_back("the answer for '" + std::string(key) + "' could not be written down in " + std::string(path) +
                   "; it is lost, and the transaction will be sent again");
    wbz::log(5, "px_queue: %s", lost.back());
  }
  holds.erase(path);
  return lost;
}

}  // namespace

void px_queue_journal_forget(px_queue q) { drop_hold(q); }

std::vector<std::string> px_queue_journal_give_up(px_queue q) { return drop_hold(q); }

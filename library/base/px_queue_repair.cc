// px_queue_repair: what a crash leaves is put right here — a put cut short
// (settle_put, run under the exclusive index lock by every operation but
// find before it starts), and the rebuild (px_queue_sanitize) that the
// settlement program runs on every queue before it starts.
//
// A put cut short: its marker ".tmp.put" stands (a live putter removes it
// before it lets go of the index lock).  Its item stays when its key file
// names it, and then the older item of its key goes; otherwise it is taken
// back, with the empty key file it may have made.  The marker goes last, so
// a repair cut short runs again.
//
// The key files are the truth.  A put cut short is settled first (its
// marker, px_queue.cc).  Then, key by key: the item that the key file names
// stays and every other item of the key goes (an older item that a
// replacement left).  A key that names none of its items has lost its key
// file to an older program or to damage: its newest item is named again,
// unless the caller's `elsewhere` says another queue holds the key, as the
// source of a move cut short does; then they all go, for that source is the
// transaction.  So a rebuild never brings an item back beside the state
// that still holds its transaction.
//
// Crash order: key files are written first (ascending item order), stale
// entries (items of no key file, key files of no item, temporary files,
// lock files of no item) are removed only after that, then .index and
// .head.  Cut anywhere, each key still names a whole item.
//
// A damaged item (its file cut short, empty, no regular file, too long;
// in a queue of transactions also a key line that is no invoice key, or
// not the one its record holds) may be a transaction that was charged: it
// stays, and so does every key file that names it or cannot itself be
// read, so that its invoice stays in use (px_queue_holds_key).  No key file
// is written for it.  Each is said, naming the queue, the file and the
// key, and fails the rebuild: the caller stops until an operator has dealt
// with it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "px_queue.h"
#include "px_queue_impl.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace pxq {

bool put_cut(px_queue q) {
  struct stat st;
  return lstat(in_dir(q, kPutMarker).c_str(), &st) == 0;
}

namespace {

// Removes every item of `key` but `keep`: the older item of a replacement
// that a crash cut short, found by reading every item's header (only after
// a crash).  The number removed; *ok false when one could not be.
int remove_others(px_queue q, const std::string &key, long keep, bool *ok) {
  std::vector<std::string> names;
  if (!list_dir(q, names)) {
    *ok = false;
    return 0;
  }
  int removed = 0;
  for (const auto &name : names) {
    long n = canonical(name);
    if (n < 0 || n == keep) continue;
    Header h;
    if (!read_header(item_path(q, n), h) || h.key != key) continue;
    if (remove_item(q, n)) {
      ++removed;
    } else {
      *ok = false;
    }
  }
  return removed;
}

}  // namespace

void settle_put(px_queue q) {
  const std::string marker = in_dir(q, kPutMarker);
  struct stat ms;
  if (lstat(marker.c_str(), &ms) != 0) return;
  bool ok = true, changed = false;
  // The put wrote its number into .index before linking; nothing has
  // written it since, as every writer settles first.
  const long n = read_number(q->qdmaxindexfd);
  const std::string ipath = item_path(q, n);
  struct stat is;
  Header h;
  if (n > 0 && lstat(ipath.c_str(), &is) == 0 && is.st_ino == ms.st_ino && is.st_dev == ms.st_dev &&
      read_header(marker, h)) {
    if (named(q, n, h.key)) {
      changed = remove_others(q, h.key, n, &ok) > 0;
      wbz::log(3, "px_queue: %s: completed a put that was cut short (key %s, item %ld)", q->qdpath, h.key, n);
    } else {
      ok = remove_item(q, n);
      // A key file that the put made and died before writing names nothing:
      // left, it would keep the key held.
      const std::string kpath = key_path(q, h.key);
      struct stat ks;
      if (ok && !kpath.empty() && lstat(kpath.c_str(), &ks) == 0 && S_ISREG(ks.st_mode) && ks.st_size == 0 &&
          ::unlink(kpath.c_str()) != 0 && errno != ENOENT)
        ok = false;
      changed = ok;
      wbz::log(3, "px_queue: %s: took back a put that was cut short (key %s, item %ld)", q->qdpath, h.key, n);
    }
  }
  if (changed && sync_dir(q) != 0) ok = false;
  // The marker goes last: cut before, this runs again.
  if (ok) ::unlink(marker.c_str());
}

}  // namespace pxq

namespace {

using namespace pxq;

using Elsewhere = int (*)(const char *key, void *arg);

// What the last rebuild of this thread met, one line each.
thread_local std::string problems;

void problem(const std::string &line) {
  if (!problems.empty()) problems += '\n';
  problems += line;
}

// A system call on `path` failed: logged and kept.
void failed(const char *what, const std::string &path) {
  const int err = errno;
  wbz::log(4, "queue_sanitize: cannot %s '%s': %s", what, path, strerror(err));
  problem(std::string("cannot ") + what + " '" + path + "': " + strerror(err));
}

// Why an item file whose header cannot be read is refused.
std::string damage(const std::string &path) {
  struct stat st;
  bool missing = false;
  wbz::Fd fd = open_file(path, kItemFileMax, st, &missing);
  if (fd.get() == WBZ_FDLIB_NOTREG) return "not a regular file";
  if (fd.get() == WBZ_FDLIB_TOOBIG) return "longer than an item can be";
  if (!fd.ok()) return missing ? "gone" : std::string("unreadable: ") + strerror(errno);
  if (st.st_size == 0) return "empty";
  char buf[2 * kLineMax];
  const ssize_t r = pread(fd.get(), buf, sizeof buf, 0);
  if (r < 0) return std::string("unreadable: ") + strerror(errno);
  // parse_header fills in the lines before it weighs the length.
  Header h;
  const auto len = static_cast<size_t>(st.st_size);
  if (parse_header(std::string_view(buf, static_cast<size_t>(r)), len, h)) return "unreadable";
  if (h.data_off == 0) return "no key and size line";
  return h.data_off + static_cast<size_t>(h.size) > len ? "cut short" : "longer than its size line says";
}

// What the rebuild asks of a queue's items beyond their files.
struct Rules {
  Elsewhere elsewhere = nullptr;
  void *arg = nullptr;
  px_queue_invoice_fn invoice = nullptr;  // a queue of transactions
};

// Reads item n's key line; false when its file is damaged or cannot be
// read.  In a queue of transactions the whole item is read, and *fault
// says why an item whose file is whole is damaged all the same: its key
// line is no invoice key, or not the invoice key its record holds ("" when
// neither).  So only invoice keys are ever named by a key file written here.
bool item_key(px_queue q, long n, const Rules &rules, std::string &key, std::string &fault) {
  fault.clear();
  if (!rules.invoice) {
    Header h;
    if (!read_header(item_path(q, n), h)) return false;
    key = std::move(h.key);
    return true;
  }
  px_queue_item qi = load_item(q, n, nullptr, false);
  if (!qi) return false;
  key = qi->primary_key;
  char held[PX_INVOICE_KEY_LEN + 1] = "";
  if (!px_queue_is_invoicekey(key.c_str()))
    fault = "key line not an invoice key";
  else if (rules.invoice(qi->buf, qi->size, held) == 1 && key != held)
    fault = "key line not its record's invoice";
  free_item(qi);
  return true;
}

// Says a damaged item that stays: on standard output as ever, in the log,
// and among the problems.  `key` as its key file names it ("" when no key
// file names it); `why` what is wrong with it ("": its file, told here).
void damaged_item(px_queue q, long n, const std::string &key, const std::string &why) {
  wbz::say(stdout, "queue_sanitize: unreadable transaction! (%s, #%ld)\n", q->qname, n);
  const std::string path = item_path(q, n);
  const std::string line = "item '" + path + "' of the \"" + q->qname + "\" queue (" +
                           (key.empty() ? std::string("no key file names it") : "invoice " + key) +
                           ") is damaged (" + (why.empty() ? damage(path) : why) + "); it stays" +
                           (key.empty() ? "" : ", with its key file, and the invoice stays in use");
  wbz::log(4, "queue_sanitize: %s", line);
  problem(line);
}

// A temporary file ".tmp.<pid>..." whose process still runs: it may be an
// item staged before its put or change takes the index lock.
bool of_live_process(std::string_view name) {
  std::string_view rest = name.substr(kTmpPrefix.size());
  long pid = 0;
  size_t i = 0;
  for (; i < rest.size() && i < 9 && rest[i] >= '0' && rest[i] <= '9'; ++i) pid = pid * 10 + (rest[i] - '0');
  if (i == 0 || pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int sanitize_locked(px_queue q, const Rules &rules) {
  settle_put(q);
  std::vector<std::string> names;
  if (!list_dir(q, names)) {
    failed("list", q->qdpath);
    return -1;
  }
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

  // The items of each key, ascending; the damaged ones apart, with the key
  // that a key file names them under ("" while none is known), and what is
  // wrong with those whose file is whole.
  std::map<std::string, std::vector<long>> items;
  std::map<long, std::string> damaged, faults;
  for (long n : nums) {
    std::string key, fault;
    if (!item_key(q, n, rules, key, fault) || !fault.empty()) {
      damaged.emplace(n, std::string());
      if (!fault.empty()) faults.emplace(n, fault);
      error = true;
      continue;
    }
    items[key].push_back(n);
  }

  // The item each key keeps: the one its key file names; failing that the
  // newest, named again, unless another queue holds the key.  A key file
  // that names a damaged item stays as it is.
  std::vector<std::pair<long, const std::string *>> revive;
  std::vector<long> live, stale;
  std::unordered_set<std::string> wanted;
  for (const auto &[key, ns] : items) {
    long keep = -1;
    const std::string kpath = key_path(q, key);
    if (storable_key(key) && !kpath.empty()) {
      long named_n = read_keyfile(kpath);
      auto d = damaged.find(named_n);
      if (std::binary_search(ns.begin(), ns.end(), named_n)) {
        keep = named_n;
      } else if (d != damaged.end()) {
        d->second = key_file_name(key).substr(2);
        wanted.insert(key_file_name(key));
      } else if (rules.elsewhere && rules.elsewhere(key.c_str(), rules.arg)) {
        wbz::log(3, "px_queue: %s: %zu item(s) of key %s that its key file does not name removed; another queue "
                    "holds the key", q->qdpath, ns.size(), key);
      } else {
        keep = ns.back();
        revive.emplace_back(keep, &key);
      }
    } else {
      error = true;
    }
    if (keep >= 0) {
      live.push_back(keep);
      wanted.insert(key_file_name(key));
    }
    for (long n : ns)
      if (n != keep) stale.push_back(n);
  }

  // Key files first, in ascending item order, each forced.
  std::sort(revive.begin(), revive.end());
  bool created_any = false;
  for (const auto &[n, key] : revive) {
    const std::string kpath = key_path(q, *key);
    bool created = false;
    wbz::Fd kfd = open_keyfile(kpath, created);
    created_any |= created;
    if (!kfd.ok() || write_number(kfd.get(), n) != 0) {
      failed("write key file", kpath);
      error = true;
    }
    stop("sanitize:key-written");
  }
  if (created_any && sync_dir(q) != 0) {
    failed("force to disk", q->qdpath);
    error = true;
  }
  stop("sanitize:keys-written");

  // The other key files: one that names a damaged item, or that cannot be
  // read (it may name one), holds its invoice and stays.
  for (const auto &name : keyfiles) {
    if (wanted.count(name)) continue;
    const std::string path = in_dir(q, name);
    clear_system();
    const long n = read_keyfile(path);
    auto d = damaged.find(n);
    if (d != damaged.end()) {
      // In a queue of transactions a key file not named after an invoice
      // key names no invoice: it stays, but holds none in use.
      if (d->second.empty() && (!rules.invoice || px_queue_is_invoicekey(name.substr(2).c_str())))
        d->second = name.substr(2);
    } else if (n < 0) {
      const int err = system_error();
      const std::string line = "key file '" + path + "' of the \"" + q->qname + "\" queue cannot be read: " +
                               (err ? strerror(err) : "it is no regular file of a number") +
                               "; it stays, and its invoice stays in use";
      wbz::log(4, "queue_sanitize: %s", line);
      problem(line);
      error = true;
    } else {
      continue;
    }
    wanted.insert(name);
  }
  for (const auto &[n, key] : damaged) {
    auto f = faults.find(n);
    damaged_item(q, n, key, f == faults.end() ? std::string() : f->second);
  }

  // Only now what is stale: items no key keeps, key files of no item,
  // temporary files, lock files of no item.
  bool removed = false;
  auto remove = [&removed, q](const std::string &name) {
    if (::unlink(in_dir(q, name).c_str()) == 0) removed = true;
  };
  std::sort(stale.begin(), stale.end());
  for (long n : stale) {
    remove(std::to_string(n));
    remove(std::to_string(n) + ".lock");
  }
  for (const auto &name : keyfiles)
    if (!wanted.count(name)) remove(name);
  for (const auto &name : temps)
    if (!of_live_process(name)) remove(name);
  std::sort(live.begin(), live.end());
  for (long n : lockfiles)
    if (!std::binary_search(live.begin(), live.end(), n) && !std::binary_search(stale.begin(), stale.end(), n))
      remove(std::to_string(n) + ".lock");
  if (removed && sync_dir(q) != 0) {
    failed("force to disk", q->qdpath);
    error = true;
  }
  stop("sanitize:stale-removed");

  // The numbers of every item left, unreadable ones included; both 0 for
  // an empty queue, so that its next item gets number 1.
  std::vector<long> left;
  std::set_difference(nums.begin(), nums.end(), stale.begin(), stale.end(), std::back_inserter(left));
  long highest = left.empty() ? 0 : left.back();
  long lowest = left.empty() ? 0 : left.front();
  if (read_number(q->qdmaxindexfd) != highest && write_number(q->qdmaxindexfd, highest) != 0) {
    wbz::say(stdout, "queue_sanitize: cannot write .index! (%s)\n", q->qname);
    failed("write", q->qdmipath);
    error = true;
  }
  if (read_number(q->qdfirstindexfd) != lowest && write_number(q->qdfirstindexfd, lowest) != 0) {
    wbz::say(stdout, "queue_sanitize: cannot write .head! (%s)\n", q->qname);
    failed("write", q->qdfipath);
    error = true;
  }
  return error ? -1 : 0;
}

int sanitize(px_queue qid, const Rules &rules) {
  problems.clear();
  if (!qid) {
    wbz::say(stdout, "queue_sanitize: cannot open queue at all!\n");
    fflush(stdout);
    problem("the queue is not open");
    return -1;
  }
  int r = -1;
  try {
    IndexLocks locks(qid, WBZ_FDLIB_EXCLUSIVE);
    if (locks.ok())
      r = sanitize_locked(qid, rules);
    else
      failed("lock", in_dir(qid, ".dblock"));
  } catch (...) {
    problem("out of memory");
  }
  fflush(stdout);
  return r;
}

}  // namespace

extern "C" {

int px_queue_sanitize_with(px_queue qid, Elsewhere elsewhere, void *arg) {
  return sanitize(qid, Rules{elsewhere, arg, nullptr});
}

int px_queue_sanitize_invoices(px_queue qid, Elsewhere elsewhere, void *arg, px_queue_invoice_fn invoice) {
  return sanitize(qid, Rules{elsewhere, arg, invoice});
}

const char *px_queue_sanitize_error(void) { return problems.c_str(); }

int px_queue_sanitize(px_queue qid) { return px_queue_sanitize_with(qid, nullptr, nullptr); }

}  // extern "C"

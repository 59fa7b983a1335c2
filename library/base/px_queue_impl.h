/* px_queue_impl: what the queue's source files share (C++, internal to the
 * queue): names and paths, index and key values, item files, the index
 * locks, the listing of item numbers, and the repair of a put cut short.
 *
 *   px_queue.cc           open, put, change, find, nth, count, delete
 *   px_queue_names.cc     names, paths, the directory, the index lock
 *   px_queue_items.cc     index and key values, item files
 *   px_queue_list.cc      which item numbers exist, kept per handle
 *   px_queue_repair.cc    a put cut short, and the rebuild
 *   px_queue_aside.cc     an item set aside out of its queue, the keys held
 *
 * The key file is the truth: an item is in the queue when the key file of
 * its key names it.  A put keeps its item under the marker name
 * ".tmp.put" from before the item is linked to its number until it is
 * whole (key file written, older item removed), all under the exclusive
 * index lock.  So, under the index lock, a standing marker means a putter
 * died; every operation but find settles it first (settle_put): the item
 * is kept when its key file names it (and the older item of its key goes),
 * otherwise it is taken back.  No item that its key file does not name is
 * then ever listed, counted or returned. */
#ifndef PX_QUEUE_IMPL_H
#define PX_QUEUE_IMPL_H

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <string_view>
#include <vector>

#include "px_queue.h"
#include "wbz_env.h"
#include "wbz_fdlib.h"

namespace pxq {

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
// The longest item file: its two lines, then its data; and the longest key
// file, "%d\n" of an item number.  A longer one is damage, never read.
constexpr off_t kItemFileMax = 2 * kLineMax + PX_QUEUE_DATA_MAX;
constexpr off_t kKeyFileMax = kLineMax;
constexpr std::string_view kTmpPrefix = ".tmp.";
// A put's item from before its link until the put is whole.
constexpr std::string_view kPutMarker = ".tmp.put";

// A fault point (wbz_env) between two steps of a write, each after the
// step it names:
//   put     put:index-written put:temp-written put:linked put:temp-removed
//           put:dir-synced put:key-written put:old-removed put:done
//   change  change:temp-written change:renamed
//   delete  delete:head-written delete:item-removed delete:key-removed
//           delete:done
//   rebuild sanitize:key-written sanitize:keys-written sanitize:stale-removed
//   move    journal:written (a move's journal forced, before its first put),
//           journal:reserved (the engine's reservation written)
//   aside   aside:moved aside:key-removed
inline void stop(const char *point) { wbz::fault(point); }

// ---- names
std::string in_dir(px_queue q, std::string_view name);
std::string item_path(px_queue q, long n);
// ".tmp.<pid>" in `dir`.  A put or change may write it before it takes
// the index lock: the rebuild leaves the temporary files of live
// processes alone.
std::string temp_path(const std::string &dir);
// The value of a name that is exactly the "%d" rendering of a non-negative
// int ("12", not "012" or "12.lock"), else -1.
long canonical(std::string_view name);
// "i_" and the key, every other byte as '%' and two upper-case hex digits.
std::string key_file_name(std::string_view key);
// A key that an item file can hold: its line must fit the line buffer.
bool storable_key(std::string_view key);
// Path of a key's file, or "" when it would not fit the path bound.
std::string key_path(px_queue q, std::string_view key);
// Every name in the queue directory; false when it cannot be listed.
bool list_dir(px_queue q, std::vector<std::string> &names);

// ---- the directory
// A descriptor of the queue's directory, opened once per handle; -1 when
// it cannot be opened.
int dir_fd(px_queue q);
// Forces the directory's entries to disk: 0, or -1.
int sync_dir(px_queue q);
// Closes the handle's descriptor (at close).
void dir_forget(px_queue q);

// ---- system errors
// A search that finds nothing because of the system (no descriptor or
// memory, an I/O error, a lock that cannot be taken) rather than because
// nothing stands notes the error; each search starts clear.  Per thread.
void note_system(int err);
void clear_system();
int system_error();

// ---- index locks
// The index lock: .dblock, shared or exclusive, for the whole operation.
// When it cannot be taken the failure is logged and ok() is false: the
// operation must not go on unlocked.
class IndexLocks {
 public:
  IndexLocks(px_queue q, int type);
  ~IndexLocks() { release(); }
  IndexLocks(const IndexLocks &) = delete;
  IndexLocks &operator=(const IndexLocks &) = delete;
  bool ok() const { return held_; }
  void release();

 private:
  px_queue q_;
  bool held_ = false;
};

// ---- numbers
// The number in an index or key file, read from offset 0 under the index
// locks that the caller holds.  -1 when the read fails; 0 for an empty file.
long read_number(int fd);
// Value at offset 0, truncation to its length, forced unless `force` is
// false; 0 or -1.
int write_number(int fd, long v, bool force = true);
// Opens an item or key file for reading: a regular file of at most `max`
// bytes, never a link, without waiting (wbz_fdlib_open_regular; the queue's
// directory belongs to the process's user, so nothing is probed first).  -1 when
// it cannot be opened (`missing` tells an absent name; any other reason is
// noted as a system error), WBZ_FDLIB_NOTREG or WBZ_FDLIB_TOOBIG for what
// is no such file; *st from the file opened.
wbz::Fd open_file(const std::string &path, off_t max, struct stat &st, bool *missing = nullptr);
// The item number a key file names; -1 when it is missing or unreadable
// (*missing, optional, tells an absent name).
long read_keyfile(const std::string &path, bool *missing = nullptr);
// The number of the item that the key file of `key` names when that item's
// file stands, whatever it holds: > 0; 0 when no key file of it stands or
// it names no item file (a delete cut short); -1 when the key file cannot
// be read as a number (the system error noted, where there is one).
long named_item(px_queue q, const std::string &key);
// Opens a key file read-write, making it (empty, 0600) when missing;
// `created` tells whether a directory entry was made.  `absent`: the
// caller, under the exclusive index lock, found no such name, so it is
// made first (a name that stands after all is opened as it is).
wbz::Fd open_keyfile(const std::string &path, bool &created, bool absent = false);

// ---- item files
// Writes a new file exclusively (0600): `head`, then `len` bytes, forced.
// 0, or -1 with errno set and no file left behind.
int write_new_file(const std::string &path, std::string_view head, const char *data, size_t len);
// An item file: the key line, the size line, the data; -1 (EFBIG) for data
// longer than PX_QUEUE_DATA_MAX.
int write_item_file(const std::string &path, std::string_view key, const char *data, int size);

struct Header {
  std::string key;
  long size = 0;
  size_t data_off = 0;
};
// Parses "key\nsize\n" of an item file of `file_len` bytes whose first
// bytes are `head`; false for a torn or damaged file.
bool parse_header(std::string_view head, size_t file_len, Header &h);
// Reads and checks an item file's header without its item lock (writers
// hold the index lock exclusively); `missing` tells an absent file.
bool read_header(const std::string &path, Header &h, bool *missing = nullptr);
// The same, the whole file read: *check gets the check of its bytes.
bool read_item(const std::string &path, Header &h, unsigned long long &check, bool *missing = nullptr);
// The check of an item file's bytes; never 0.
unsigned long long item_check(std::string_view file);

char *dup_text(std::string_view s);
void free_item(px_queue_item qi);
// Loads item n under its item lock.  Null when the file is missing, cannot
// be read, is torn, or (with `expect`) belongs to another key; logged
// unless `log` is false.
px_queue_item load_item(px_queue q, long n, const std::string *expect, bool log = true);
// What stands at item n's position when it cannot be used: no key, no
// data, size -1 (px_queue_nth_item).
px_queue_item unusable_item(px_queue q, long n);

// Whether item n is the one that the key file of `key` names.
bool named(px_queue q, long n, const std::string &key);
// Removes item n and its lock file (the directory is not forced); true
// when the item file is gone.
bool remove_item(px_queue q, long n);

// ---- listing (px_queue_list.cc); the caller holds the index lock
// The number of items numbered head .. idx.
long list_count(px_queue q, long head, long idx);
// The n-th item numbered head .. idx (1 = the oldest), or -1.
long list_nth(px_queue q, long head, long idx, long n);
// Drops what the process keeps for the handle (at close).
void list_forget(px_queue q);

// ---- a put cut short
// Whether a put's marker stands (a putter died, when the index lock is held).
bool put_cut(px_queue q);
// Settles it; the exclusive index locks are held.
void settle_put(px_queue q);

// Runs `op` under index locks of `type` once any put cut short here is
// settled; `failed` when the locks cannot be had.  A reader that meets the
// marker lets go, settles under the exclusive locks, and starts again.
template <typename R, typename Op>
R locked(px_queue q, int type, R failed, Op op) {
  for (int attempt = 0;; ++attempt) {
    IndexLocks locks(q, type);
    if (!locks.ok()) {
      note_system(errno);
      return failed;
    }
    if (!put_cut(q)) return op();
    if (type == WBZ_FDLIB_EXCLUSIVE) {
      settle_put(q);
      return op();
    }
    if (attempt == 2) return op();  // the marker cannot be removed: nth still checks its item
    locks.release();
    IndexLocks ex(q, WBZ_FDLIB_EXCLUSIVE);
    if (!ex.ok()) {
      note_system(errno);
      return failed;
    }
    settle_put(q);
  }
}

}  // namespace pxq

#endif

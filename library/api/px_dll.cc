// px_dll: the load-and-store rule shared by every globals record, and the
// counters that several programs advance.
//
// The globals queue's lock (".lock", an fcntl lock of the process) brackets
// every find, fetch and put of a record, so a reader never sees a record
// between another program's find and put.  Counters are read, changed and
// stored inside one bracket: two programs that each add 1 never both take
// the same number.  The lock belongs to the process, not to the session, so
// the bracket is taken once per operation and never nested (an inner unlock
// would end the outer bracket too).
#include "px_dll.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "wbz_log.h"

namespace {

// The globals queue's lock, held for one scope.
class GlobalsLock {
 public:
  explicit GlobalsLock(px_queue q) : q_(q), held_(q && px_queue_lockqueue(q) == 0) {}
  ~GlobalsLock() {
    if (held_) px_queue_unlockqueue(q_);
  }
  GlobalsLock(const GlobalsLock &) = delete;
  GlobalsLock &operator=(const GlobalsLock &) = delete;
  bool held() const { return held_; }

 private:
  px_queue q_;
  bool held_;
};

// With the lock held: the record's bytes into `out`; false when there is none.
bool find_locked(px_queue q, const char *key, std::string &out) {
  px_queue_item item = px_queue_find_item(q, key);
  if (!item) return false;
  if (item->size > 0 && item->buf) {
    out.assign(item->buf, static_cast<size_t>(item->size));
  } else {
    out.clear();
  }
  px_queue_item_close(q, item);
  return true;
}

// With the lock held: replaces the record; 0 or -1.
int put_locked(px_queue q, const char *key, std::string_view data) {
  if (data.size() > INT_MAX) return -1;
  int n = px_queue_put(q, data.data(), static_cast<int>(data.size()), key);
  return n > 0 ? 0 : -1;
}

std::string counter_bytes(int value) {
  char num[16];
  int n = snprintf(num, sizeof num, "%d", value);
  std::string rec(num, static_cast<size_t>(n));
  rec.push_back('\0');
  return rec;
}

int next_in_range(int value, int, void *arg) {
  const int *range = static_cast<const int *>(arg);
  if (value < range[0] || value >= range[1]) return range[0];
  return value + 1;
}

}  // namespace

namespace px_dll {

long decimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    if (neg) {
      v = v < (LONG_MIN + d) / 10 ? LONG_MIN : v * 10 - d;
    } else {
      v = v > (LONG_MAX - d) / 10 ? LONG_MAX : v * 10 + d;
    }
  }
  return v;
}

int decimal_int(std::string_view text) {
  long v = decimal(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int counter_value(std::string_view rec) { return decimal_int(Cursor(rec).text()); }

void parse_batchnum(_dll &dll, std::string_view rec) { dll.counters.batchnum = counter_value(rec); }
void parse_transnum(_dll &dll, std::string_view rec) { dll.counters.transnum = counter_value(rec); }

namespace {
const Record kRecords[] = {
    {"INITREQF", parse_initreqf}, {"INITSTAT", parse_initstat}, {"NETTIMEF", parse_nettimef},
    {"TIMEOUTS", parse_timeouts}, {"BATCHNUM", parse_batchnum}, {"TRANSNUM", parse_transnum},
    {"MERCHANT", parse_merchant}, {"SERVICES", parse_services}, {"PHONENUM", parse_phonenum},
};
}  // namespace

std::span<const Record> records() { return kRecords; }

int sync(px_session sess, const char *key, int &flag, const Build &build, const Parse &parse) {
  try {
    if (flag == PX_DLL_STORE) {
      std::string rec = build();
      if (px_dll_store(sess, key, rec.data(), static_cast<int>(rec.size())) != 0) {
        // Still to be stored: the next sync tries again.
        wbz::log(4, "unable to store the %s record", key);
        return -1;
      }
    } else if (flag == PX_DLL_LOAD) {
      std::string rec;
      bool found;
      {
        GlobalsLock lock(sess->globals);
        if (!lock.held()) {
          wbz::log(4, "unable to lock the globals queue to read %s", key);
          return -1;
        }
        found = find_locked(sess->globals, key, rec);
      }
      if (found && !rec.empty()) parse(rec);
    }
    flag = PX_DLL_INSTEP;
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace px_dll

extern "C" {

int px_dll_store(px_session sess, const char *key, const char *data, int size) {
  if (!sess || !key || size < 0 || (!data && size > 0)) return -1;
  try {
    GlobalsLock lock(sess->globals);
    if (!lock.held()) return -1;
    return put_locked(sess->globals, key, std::string_view(data ? data : "", static_cast<size_t>(size)));
  } catch (...) {
    return -1;
  }
}

int px_dll_counter_sync(px_session sess, const char *key, int *valid, int *value) {
  if (!sess || !key || !valid || !value) return -1;
  try {
    return px_dll::sync(
        sess, key, *valid, [value] { return counter_bytes(*value); },
        [value](std::string_view rec) { *value = px_dll::counter_value(rec); });
  } catch (...) {
    return -1;
  }
}

int px_dll_counter_update(px_session sess, const char *key, int *valid, int *value, px_dll_counter_fn change,
                          void *arg) {
  if (!sess || !key || !valid || !value || !change) return -1;
  try {
    GlobalsLock lock(sess->globals);
    if (!lock.held()) {
      wbz::log(4, "unable to lock the globals queue to advance %s", key);
      return -1;
    }
    std::string rec;
    bool found = find_locked(sess->globals, key, rec);
    int current = found ? px_dll::counter_value(rec) : *value;
    int next = change(current, found ? 1 : 0, arg);
    if (put_locked(sess->globals, key, counter_bytes(next)) != 0) {
      wbz::log(4, "unable to store the %s record", key);
      return -1;
    }
    *value = next;
    *valid = PX_DLL_INSTEP;
    return 0;
  } catch (...) {
    return -1;
  }
}

int px_dll_counter_next(px_session sess, const char *key, int *valid, int *value, int low, int high) {
  if (low > high) return -1;
  int range[2] = {low, high};
  if (px_dll_counter_update(sess, key, valid, value, next_in_range, range) != 0) return -1;
  return *value;
}

}  // extern "C"

/* px_dll: the processors' download data, kept between runs as small records
 * in the configuration's globals queue, one item per record, keyed by the
 * record's name and holding its bytes without any header.
 *
 *   INITREQF  '0'+needs_init, NUL, needs_init_time "%ld", NUL
 *   INITSTAT  access_code, processing_code                 (two bytes)
 *   NETTIMEF  '1'|'0' for active, upload_time "%ld", NUL, last_response_dur, NUL
 *   TIMEOUTS  enq, NUL, rsp, NUL, eot, NUL                  ("%d" each)
 *   BATCHNUM  batchnum "%d", NUL
 *   TRANSNUM  transnum "%d", NUL
 *   MERCHANT  id, NUL, name, NUL, '1'|'0' authallowed, '1'|'0' returnallowed
 *   SERVICES  numranges "%d", NUL, then per range servicetype, NUL,
 *             prefixlow, NUL, prefixhigh, NUL
 *   PHONENUM  primary, NUL, secondary, NUL
 *
 * Each sub-record of the session's dll has a valid flag: 0 read the stored
 * record at the next sync, 1 in step, 2 changed here, store at the next sync.
 * A sync stores (2) or loads (0) under the globals queue's lock and then sets
 * the flag to 1.  A store that fails leaves the flag at 2 and returns -1, so a
 * failed write is never taken as done; a load that cannot take the lock
 * returns -1 and leaves the flag at 0.  A missing record loads as "nothing
 * changes".  Parsing never reads past the stored bytes: a text without its
 * NUL ends at the record's end, and every text is cut to its field. */
#ifndef PX_DLL_H
#define PX_DLL_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Valid-flag values. */
#define PX_DLL_LOAD 0
#define PX_DLL_INSTEP 1
#define PX_DLL_STORE 2

/* Royal Bank records.  Each returns 0, or -1 when the store or the load
 * could not be done (the flag then still asks for it). */
int px_rbank_dllsync_initialization(px_session sess); /* INITREQF */
int px_rbank_dllsync_initstate(px_session sess);      /* INITSTAT */
int px_rbank_dllsync_network(px_session sess);        /* NETTIMEF */
int px_rbank_dllsync_timeouts(px_session sess);       /* TIMEOUTS */
int px_rbank_dllsync_batchnum(px_session sess);       /* BATCHNUM */
int px_rbank_dllsync_transnum(px_session sess);       /* TRANSNUM */
int px_rbank_dllsync_merchant(px_session sess);       /* MERCHANT */
int px_rbank_dllsync_ranges(px_session sess);         /* SERVICES */

/* A cleared range appended to the table, or null when it holds 30. */
_px_dll_range *px_rbank_dll_addrange(px_session sess);
/* The first range holding the card number (SERVICES is loaded first while
 * its flag is 0), or null. */
_px_dll_range *px_rbank_dll_findrange(px_session sess, const char *cardnum);

/* Envoy dial numbers (PHONENUM). */
int px_nash_dllsync_phonenum(px_session sess);
/* 1 when `number` may be dialled: at most 32 characters, each a digit or
 * one of blank - , ( ) * # W P T (either case); else 0.  An empty number
 * passes: it stands for the configured PhoneNumber. */
int px_nash_dll_dialable(const char *number);

/* UTF and South Platform counters: the same records and rule. */
int px_utf_dllsync_batchnum(px_session sess);
int px_utf_dllsync_transnum(px_session sess);
int px_southp_dllsync_transnum(px_session sess);

/* Shared by every record: store `size` bytes under `key` with the globals
 * queue locked; 0 or -1. */
int px_dll_store(px_session sess, const char *key, const char *data, int size);

/* Counter records ("%d" and a NUL: BATCHNUM, TRANSNUM, "IDXXXXXX").
 *
 * px_dll_counter_sync: the sync rule for one counter and its flag.
 *
 * px_dll_counter_update: read-modify-store under the globals queue's lock,
 * so that two programs never take the same number.  With the lock held it
 * reads the stored value (a missing record counts as *value), computes
 * change(value, found, arg), stores the result and releases the lock; then
 * *value := the result and *valid := 1.  Returns 0, or -1 when the lock,
 * the read or the store failed; the session's copy is then unchanged and the
 * caller must not use a number.
 *
 * px_dll_counter_next: the same with "add 1; above `high` start again at
 * `low`" (a stored value outside low..high also starts again at low);
 * returns the new number, or -1. */
typedef int (*px_dll_counter_fn)(int value, int found, void *arg);
int px_dll_counter_sync(px_session sess, const char *key, int *valid, int *value);
int px_dll_counter_update(px_session sess, const char *key, int *valid, int *value, px_dll_counter_fn change,
                          void *arg);
int px_dll_counter_next(px_session sess, const char *key, int *valid, int *value, int low, int high);

#ifdef __cplusplus
}

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace px_dll {

/* Reads a stored record front to back, never past its end. */
class Cursor {
 public:
  explicit Cursor(std::string_view rec) : rec_(rec) {}
  bool more() const { return pos_ < rec_.size(); }
  /* The next text: up to its NUL (which is skipped) or the record's end. */
  std::string_view text() {
    std::string_view rest = rec_.substr(pos_);
    size_t n = rest.find('\0');
    if (n == std::string_view::npos) {
      pos_ = rec_.size();
      return rest;
    }
    pos_ += n + 1;
    return rest.substr(0, n);
  }
  /* The next byte; NUL past the end. */
  char byte() { return more() ? rec_[pos_++] : '\0'; }

 private:
  std::string_view rec_;
  size_t pos_ = 0;
};

/* The decimal value at the start of a text, as atol reads it (blanks, a
 * sign, digits; anything else ends it), held to the range of long. */
long decimal(std::string_view text);
/* The same, held to the range of int. */
int decimal_int(std::string_view text);

/* Builds a record's bytes from the session; parses stored bytes into it. */
using Build = std::function<std::string()>;
using Parse = std::function<void(std::string_view)>;

/* The sync rule for one record and its flag (see above). */
int sync(px_session sess, const char *key, int &flag, const Build &build, const Parse &parse);

/* The value of a counter record: its first text, as decimal_int reads it. */
int counter_value(std::string_view rec);

/* Each record's parse step: stored bytes (never read past their end) into
 * the session's download data.  The loaders call these with what they
 * read; tests and the fuzzer call them with any bytes. */
void parse_batchnum(_dll &dll, std::string_view rec);
void parse_transnum(_dll &dll, std::string_view rec);
void parse_initreqf(_dll &dll, std::string_view rec);
void parse_initstat(_dll &dll, std::string_view rec);
void parse_nettimef(_dll &dll, std::string_view rec);
void parse_timeouts(_dll &dll, std::string_view rec);
void parse_merchant(_dll &dll, std::string_view rec);
void parse_services(_dll &dll, std::string_view rec);
void parse_phonenum(_dll &dll, std::string_view rec);

/* Every record kept in the globals queue, by key, with its parse step; a
 * processor's new record is one more row (px_dll.cc). */
struct Record {
  const char *key;
  void (*parse)(_dll &dll, std::string_view rec);
};
std::span<const Record> records();

}  // namespace px_dll
#endif

#endif

// rbank_rules_dll: Royal Bank's kept records (initialization request and codes,
// response timing, time-outs, counters, merchant data, card ranges) and the
// card-range table.  Record layouts are in px_dll.h.
#include <cstdio>
#include <cstring>
#include <string>

#include "px_dll.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

using px_dll::Cursor;
using px_dll::decimal;
using px_dll::decimal_int;

// Each text is followed by a NUL, so fields sit one after another: "abc" then "de" gives
// "abc\0de\0".
void add_text(std::string &rec, std::string_view text) {
  rec.append(text);
  rec.push_back('\0');
}

// Numbers are stored as decimal text in the same NUL-ended form; 30 becomes "30\0".
void add_number(std::string &rec, long value) {
  char num[24];
  int n = snprintf(num, sizeof num, "%ld", value);
  add_text(rec, std::string_view(num, static_cast<size_t>(n)));
}

// The table's count held to what the array can hold.
int clamped_ranges(int n) { return n < 0 ? 0 : n > PX_DLL_MAXRANGES ? PX_DLL_MAXRANGES : n; }

// Lays out the SERVICES record: the count, then three texts per range. The count is clamped before
// it is written, so it always equals the number of ranges that follow; two ranges give "2\0" and
// then six texts.
std::string build_services(const _dll_ranges &r) {
  std::string rec;
  int n = clamped_ranges(r.numranges);
  add_number(rec, n);
  for (int i = 0; i < n; ++i) {
    add_text(rec, wbz::view(r.s[i].servicetype));
    add_text(rec, wbz::view(r.s[i].prefixlow));
    add_text(rec, wbz::view(r.s[i].prefixhigh));
  }
  return rec;
}

}  // namespace

// ------------------------------------------------------ parse steps

void px_dll::parse_initreqf(_dll &dll, std::string_view rec) {
  _dll_flags &f = dll.flags;
  Cursor c(rec);
  // The phase is the first byte, as the builder in px_rbank_dllsync_initialization writes it.
  char phase = c.byte();
  if (phase >= '0' && phase <= '9') {
    f.needs_init = phase - '0';
  } else {
    // A non-digit phase is logged and read as 0, the first phase.
    wbz::log(4, "INITREQF record holds no phase digit; initialization starts again");
    f.needs_init = 0;
  }
  // The NUL after the phase digit is skipped, so the time text starts right after it.
  c.byte();  // its NUL
  f.needs_init_time = static_cast<time_t>(decimal(c.text()));
}

void px_dll::parse_initstat(_dll &dll, std::string_view rec) {
  Cursor c(rec);
  // Two raw bytes with no separators, matching the two-character string that
  // px_rbank_dllsync_initstate stores.
  dll.init_state.access_code = c.byte();
  dll.init_state.processing_code = c.byte();
}

void px_dll::parse_nettimef(_dll &dll, std::string_view rec) {
  _dll_timing_data &t = dll.timing_data;
  Cursor c(rec);
  // The flag is one byte with no NUL after it. Any byte other than '0' reads as active.
  t.active = c.byte() != '0' ? 1 : 0;
  t.upload_time = static_cast<time_t>(decimal(c.text()));
  t.last_response_dur = static_cast<time_t>(decimal(c.text()));
}

void px_dll::parse_timeouts(_dll &dll, std::string_view rec) {
  _dll_timeouts &t = dll.timeouts;
  Cursor c(rec);
  // The numbers are read in the order the builder writes them: enq, rsp, eot.
  t.enq = decimal_int(c.text());
  t.rsp = decimal_int(c.text());
  t.eot = decimal_int(c.text());
}

void px_dll::parse_merchant(_dll &dll, std::string_view rec) {
  _dll_merchant &m = dll.merchant;
  Cursor c(rec);
  wbz::copy(m.id, c.text());
  wbz::copy(m.name, c.text());
  // A flag cut off the record's end reads as not allowed.
  char a = c.byte(), r = c.byte();
  m.authallowed = a != '\0' && a != '0';
  m.returnallowed = r != '\0' && r != '0';
}

void px_dll::parse_services(_dll &dll, std::string_view rec) {
  _dll_ranges &r = dll.ranges;
  Cursor c(rec);
  // want is the count the record claims; limit keeps the reads within the array.
  int want = decimal_int(c.text());
  int limit = clamped_ranges(want);
  int got = 0;
  // A range counts only when its three texts all begin inside the record.
  while (got < limit && c.more()) {
    _px_dll_range e{};
    wbz::copy(e.servicetype, c.text());
    // A range whose service type ends the record is dropped, so no entry is half filled.
    if (!c.more()) break;
    wbz::copy(e.prefixlow, c.text());
    if (!c.more()) break;
    wbz::copy(e.prefixhigh, c.text());
    r.s[got++] = e;
  }
  // Record "5" with three complete ranges: this logs "5 ... 3 read" and the table holds 3.
  if (got != want) wbz::log(4, "SERVICES record names %d card ranges; %d read", want, got);
  r.numranges = got;
}

// ------------------------------------------------------------ records

extern "C" {

int px_rbank_dllsync_initialization(px_session sess) {
  if (!sess) return -1;
  _dll_flags &f = sess->dll.flags;
  // px_dll::sync gets the record's name, its validity flag, a builder laying out fields as
  // parse_initreqf reads them, and that parser.
  return px_dll::sync(
      sess, "INITREQF", f.needs_init_valid,
      [&f] {
        std::string rec;
        // The phase is one digit; anything else is stored as the first phase.
        rec.push_back(f.needs_init >= 0 && f.needs_init <= 9 ? static_cast<char>('0' + f.needs_init) : '0');
        rec.push_back('\0');
        add_number(rec, static_cast<long>(f.needs_init_time));
        return rec;
      },
      [sess](std::string_view rec) { px_dll::parse_initreqf(sess->dll, rec); });
}

int px_rbank_dllsync_initstate(px_session sess) {
  if (!sess) return -1;
  _dll_init_state &s = sess->dll.init_state;
  return px_dll::sync(
      sess, "INITSTAT", s.valid, [&s] { return std::string{s.access_code, s.processing_code}; },
      [sess](std::string_view rec) { px_dll::parse_initstat(sess->dll, rec); });
}

int px_rbank_dllsync_network(px_session sess) {
  if (!sess) return -1;
  _dll_timing_data &t = sess->dll.timing_data;
  return px_dll::sync(
      sess, "NETTIMEF", t.valid,
      [&t] {
        // The active flag is one character with no NUL, so parse_nettimef's byte() followed by
        // text() lines up with it.
        std::string rec(1, t.active ? '1' : '0');
        add_number(rec, static_cast<long>(t.upload_time));
        add_number(rec, static_cast<long>(t.last_response_dur));
        return rec;
      },
      [sess](std::string_view rec) { px_dll::parse_nettimef(sess->dll, rec); });
}

int px_rbank_dllsync_timeouts(px_session sess) {
  if (!sess) return -1;
  _dll_timeouts &t = sess->dll.timeouts;
  return px_dll::sync(
      sess, "TIMEOUTS", t.valid,
      [&t] {
        std::string rec;
        add_number(rec, t.enq);
        add_number(rec, t.rsp);
        add_number(rec, t.eot);
        return rec;
      },
      [sess](std::string_view rec) { px_dll::parse_timeouts(sess->dll, rec); });
}

int px_rbank_dllsync_batchnum(px_session sess) {
  if (!sess) return -1;
  // The counters use px_dll_counter_sync rather than a builder and a parser.
  return px_dll_counter_sync(sess, "BATCHNUM", &sess->dll.counters.batchvalid, &sess->dll.counters.batchnum);
}

int px_rbank_dllsync_transnum(px_session sess) {
  if (!sess) return -1;
  return px_dll_counter_sync(sess, "TRANSNUM", &sess->dll.counters.transvalid, &sess->dll.counters.transnum);
}

int px_rbank_dllsync_merchant(px_session sess) {
  if (!sess) return -1;
  _dll_merchant &m = sess->dll.merchant;
  return px_dll::sync(
      sess, "MERCHANT", m.valid,
      [&m] {
        std::string rec;
        add_text(rec, wbz::view(m.id));
        add_text(rec, wbz::view(m.name));
        // The flags are raw bytes without NULs, read back by parse_merchant's two byte() calls.
        rec.push_back(m.authallowed ? '1' : '0');
        rec.push_back(m.returnallowed ? '1' : '0');
        return rec;
      },
      [sess](std::string_view rec) { px_dll::parse_merchant(sess->dll, rec); });
}

int px_rbank_dllsync_ranges(px_session sess) {
  if (!sess) return -1;
  _dll_ranges &r = sess->dll.ranges;
  return px_dll::sync(
      sess, "SERVICES", r.valid, [&r] { return build_services(r); },
      [sess](std::string_view rec) { px_dll::parse_services(sess->dll, rec); });
}

// Appends a zeroed entry and returns it, or null when all PX_DLL_MAXRANGES entries are used. A
// negative count is treated as 0 first.
_px_dll_range *px_rbank_dll_addrange(px_session sess) {
  if (!sess) return nullptr;
  _dll_ranges &r = sess->dll.ranges;
  if (r.numranges < 0) r.numranges = 0;
  if (r.numranges >= PX_DLL_MAXRANGES) return nullptr;
  _px_dll_range *e = &r.s[r.numranges++];
  memset(e, 0, sizeof *e);
  return e;
}

_px_dll_range *px_rbank_dll_findrange(px_session sess, const char *cardnum) {
  if (!sess || !cardnum) return nullptr;
  _dll_ranges &r = sess->dll.ranges;
  // The table is loaded on demand; the result of the sync is not checked here.
  if (r.valid == PX_DLL_LOAD) px_rbank_dllsync_ranges(sess);
  size_t cardlen = strlen(cardnum);
  int n = clamped_ranges(r.numranges);
  for (int i = 0; i < n; ++i) {
    _px_dll_range &e = r.s[i];
    size_t len = strnlen(e.prefixlow, sizeof e.prefixlow);
    if (len == 0 || cardlen < len) continue;
    // Both bounds are arrays of 12, so comparing len (<= 11) bytes stays
    // inside them even when the high bound is the shorter text.
    if (memcmp(e.prefixlow, cardnum, len) <= 0 && memcmp(e.prefixhigh, cardnum, len) > 0) return &e;
  }
  // No range matched, or the table is empty.
  return nullptr;
}

}  // extern "C"

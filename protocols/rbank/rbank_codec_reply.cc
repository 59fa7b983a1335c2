// rbank_codec_reply: the Royal Bank reply decoders and the close's totals check
// (layouts and rules in the header).
#include "rbank_codec_reply.h"

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "px_ascii.h"
#include "px_dll.h"
#include "rbank_link.h"
#include "px_kit.h"
#include "rbank_codec_request.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// Offsets in a reply frame: the stamp is bytes 27-38, the response code bytes 46-48, and the
// tagged fields start at 49.
constexpr size_t kStampAt = 27, kStampLen = 12;
constexpr size_t kCodeAt = 46, kCodeLen = 3;
constexpr size_t kFieldsAt = 49;
// A service entry is 2+4+11+4+11+4+11 = 47 characters. A range entry is 105 characters, with the
// low prefix at 0, the high prefix at 11 and the service type at 103.
constexpr size_t kEntryLen = 47;
constexpr size_t kRangeLen = 105;
constexpr char kGs = static_cast<char>(PX_GS);
constexpr char kEtx = static_cast<char>(PX_ETX);

// The frame handed over by the C forms: through the first ETX, or up to a
// NUL, within the receive buffer's size.
std::string_view c_frame(const char *frame) {
  // A null frame decodes as empty, so every later length check fails it cleanly.
  if (!frame) return {};
  size_t n = 0;
  while (n < PX_RBANK_FRAME_SIZE && frame[n] != '\0' && frame[n] != kEtx) ++n;
  // The ETX stays in the view but a NUL does not. Example: STX, 60 bytes, ETX, then more bytes
  // gives a view ending just after the ETX.
  if (n < PX_RBANK_FRAME_SIZE && frame[n] == kEtx) ++n;
  return std::string_view(frame, n);
}

void check_stx(std::string_view f) {
  // An empty frame is logged as byte 0x00. The result is only a log entry; decoding goes on.
  const unsigned char c = f.empty() ? 0 : static_cast<unsigned char>(f[0]);
  if (c != PX_STX) wbz::log(4, "rbank_decode got 0x%02X [%s] when expecting STX", static_cast<unsigned>(c), px_ascii[c]);
}

// Approval: three digits below 50.
int rcode_of(std::string_view code) {
  // Anything other than three digits counts as a decline. Example: "049" gives 0 (approved), "050"
  // gives 1, and "4A9" gives 1.
  if (code.size() != kCodeLen) return 1;
  for (char c : code)
    if (c < '0' || c > '9') return 1;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0') <= 49 ? 0 : 1;
}

// Zeroes the result and reads the header.  `stamp` false: the code only.
// False when the frame is too short to hold its response code.
bool header(std::string_view f, px_result r, bool stamp) {
  memset(r, 0, sizeof *r);
  check_stx(f);
  r->acode = 0;
  // The frame must run past byte 49. A shorter frame gets rcode 1 and empty stamp and code text.
  if (f.size() <= kFieldsAt) {
    wbz::log(4, "rbank_decode: a reply of %zu bytes holds no response code", f.size());
    r->rcode = 1;
    return false;
  }
  if (stamp) px_kit_copy(r->datestamp, px_kit_shown(f.substr(kStampAt, kStampLen)));
  const std::string_view code = f.substr(kCodeAt, kCodeLen);
  px_kit_copy(r->rcodec, px_kit_shown(code));
  r->rcode = rcode_of(code);
  return true;
}

// Walks the fields from position 49: each FS, tag, value.  `field` returns
// false to end the walk.
void fields(std::string_view f, const std::function<bool(char, std::string_view, size_t)> &field) {
  px_kit_cursor cur(f);
  cur.seek(kFieldsAt);
  for (;;) {
    unsigned char c;
    // The walk ends at the end of the data or at an ETX where a field would start.
    if (!cur.byte(&c) || c == PX_ETX) return;
    // Any other byte ends the walk with a log entry, so the fields after it are not read.
    if (c != PX_FS) {
      wbz::log(4, "rbank_decode got 0x%02X [%s] when expecting FS", static_cast<unsigned>(c), px_ascii[c]);
      return;
    }
    unsigned char tag;
    // An FS followed by another FS, an ETX or nothing is an empty field. The loop then reads that
    // next byte as a separator.
    if (!cur.peek(&tag) || tag == PX_FS || tag == PX_ETX) continue;  // an empty field
    cur.skip(1);
    const size_t at = cur.pos();
    int ended = -1;
    std::string_view value = cur.field("\x1c\x03", &ended);
    // The cursor has passed the terminator, so it steps back one byte and the next pass sees that
    // FS or ETX.
    if (ended == PX_FS) cur.seek(cur.pos() - 1);  // the FS starts the next field
    if (ended == PX_ETX) cur.seek(cur.pos() - 1);
    if (value.empty()) continue;
    // `at` is the offset in f of the value's first byte, which the W parameter uses to hand over
    // the rest of the frame.
    if (!field(static_cast<char>(tag), value, at)) return;
  }
}

// The host's text, with the re-initialisation notice when one is due (the
// status field may have scheduled it: this comes after all fields).
void set_text(px_result r, std::string_view text, const px_session_rec *s) {
  std::string t = px_kit_shown(text);
  // needs_init of 5 means a re-initialisation is due.
  const bool notice = s && s->dll.flags.needs_init == 5;
  // Room is the text size minus the NUL and the notice, so the host text is cut and the notice is
  // never cut. Example: a 64-byte field and a 20-character notice leave 43 characters for the
  // host.
  const size_t room = sizeof r->text - 1 - (notice ? strlen(PX_RBANK_NOTICE) : 0);
  if (t.size() > room) t.resize(room);
  if (notice) t += PX_RBANK_NOTICE;
  px_kit_copy(r->text, t);
}

bool digits(std::string_view v) {
  for (char c : v)
    if (c < '0' || c > '9') return false;
  // An empty view counts as all digits.
  return true;
}

// One service entry of 47 characters.
px_result_service entry(std::string_view e) {
  px_result_service s{};
  px_kit_copy(s.servicetype, px_kit_shown(e.substr(0, 2)));
  // Counts are unsigned and 4 digits each; totals are 11 characters with an optional sign. The
  // offsets are 2, 6, 17, 21, 32 and 36.
  s.salenum = px_rbank_parse_number_view(e.substr(2), 4, false);
  s.saletotal = px_rbank_parse_number_view(e.substr(6), 11, true);
  s.returnnum = px_rbank_parse_number_view(e.substr(17), 4, false);
  s.returntotal = px_rbank_parse_number_view(e.substr(21), 11, true);
  s.correctionnum = px_rbank_parse_number_view(e.substr(32), 4, false);
  s.correctiontotal = px_rbank_parse_number_view(e.substr(36), 11, true);
  return s;
}

// Adds a host entry to the close: in place of the entry of the same
// service type, else appended; past the table it is only counted.
void add_entry(closebat &c, const px_result_service &e) {
  // The count can be negative, or larger than the table once entries were only counted, so the
  // search is limited to 0..PX_MAX_SERVICES entries.
  const int held = c.inputtotalcount < 0 ? 0 : c.inputtotalcount > PX_MAX_SERVICES ? PX_MAX_SERVICES : c.inputtotalcount;
  for (int i = 0; i < held; ++i)
    if (strncmp(c.inputtotals[i].servicetype, e.servicetype, 2) == 0) {
      // A repeated service type replaces the earlier entry, so a reply that repeats entries does
      // not double them.
      c.inputtotals[i] = e;
      return;
    }
  if (c.inputtotalcount < 0) c.inputtotalcount = 0;
  if (c.inputtotalcount < PX_MAX_SERVICES) {
    c.inputtotals[c.inputtotalcount] = e;
  } else {
    wbz::log(4, "rbank_decode_close: more than %d services reported; the totals cannot match", PX_MAX_SERVICES);
  }
  // The count grows even past the table, so px_rbank_totals_match sees more than PX_MAX_SERVICES
  // entries and refuses the totals.
  ++c.inputtotalcount;
}

// The 'z' field: the paging values and the service entries.
void service_totals(closebat &c, std::string_view v) {
  // Seven characters hold the paging values: last service (2), batch number (3) and number of
  // services (2).
  if (v.size() < 7) {
    wbz::log(4, "rbank_decode_close: service totals of %zu characters ignored", v.size());
    return;
  }
  c.lastservice = px_rbank_parse_number_view(v, 2, false);
  c.bnum = px_rbank_parse_number_view(v.substr(2), 3, false);
  c.numservice = px_rbank_parse_number_view(v.substr(5), 2, false);
  std::string_view rest = v.substr(7);
  int n = 0;
  // The loop stops after numservice entries or when fewer than 47 characters remain; a partial
  // trailing entry is dropped.
  for (; n < c.numservice && rest.size() >= kEntryLen; ++n, rest.remove_prefix(kEntryLen))
    add_entry(c, entry(rest.substr(0, kEntryLen)));
  if (n < c.numservice) wbz::log(4, "rbank_decode_close: %d of %d service entries present", n, c.numservice);
}

// A range entry of the parameter list.
void range(px_session s, std::string_view v) {
  if (v.size() < kRangeLen) {
    wbz::log(4, "rbank:decode_initparams: range of %zu characters ignored", v.size());
    return;
  }
  _dll_ranges &r = s->dll.ranges;
  // When the ranges are not yet marked stored, the count is reset so the list starts empty; each
  // later range is appended.
  if (r.valid != PX_DLL_STORE) {
    r.valid = PX_DLL_STORE;
    r.numranges = 0;
  }
  _px_dll_range *e = px_rbank_dll_addrange(s);
  if (!e) {
    wbz::log(4, "rbank:decode_initparams: Unable to store range data (%c%c)", v[103], v[104]);
    return;
  }
  wbz::copy(e->servicetype, v.substr(103, 2));
  wbz::copy(e->prefixlow, v.substr(0, 11));
  wbz::copy(e->prefixhigh, v.substr(11, 11));
  // Trailing spaces in the 11-character prefixes are removed.
  px_rbank_trim_right(e->prefixlow);
  px_rbank_trim_right(e->prefixhigh);
}

}  // namespace

// Reads at most n characters, with a leading sign only when is_signed, and stops at the first
// non-digit. Example: "00012abc" with n 8 gives 12, and "-2147483648" gives INT_MIN exactly;
// larger values clamp to INT_MAX or INT_MIN.
int px_rbank_parse_number_view(std::string_view t, size_t n, bool is_signed) {
  t = t.substr(0, n < t.size() ? n : t.size());
  bool negative = false;
  size_t i = 0;
  if (is_signed && i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  long long v = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
    if (v <= INT_MAX) v = v * 10 + (t[i] - '0');  // at most one step past INT_MAX
  if (negative) v = -v;
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

namespace {

// The batch and transaction numbers of a frame's 'h' field (characters 4-9
// of its value), or "" when it has none that can be read.
std::string_view numbers_of(std::string_view f) {
  // Offsets here count from the tag, so field bytes 4-9 are value bytes 3-8, the same digits the
  // 'h' case of px_rbank_decode_frame reads.
  if (f.size() <= kFieldsAt) return {};
  std::string_view rest = f.substr(kFieldsAt);
  // Only the part before the first ETX is searched.
  rest = rest.substr(0, rest.find(kEtx));
  while (!rest.empty() && rest[0] == static_cast<char>(PX_FS)) {
    rest.remove_prefix(1);
    const size_t end = rest.find(static_cast<char>(PX_FS));
    const std::string_view field = rest.substr(0, end);
    // The first readable 'h' field wins. One that is too short or not all digits is skipped, and
    // the search goes on.
    if (field.size() >= 10 && field[0] == 'h' && digits(field.substr(4, 6))) return field.substr(4, 6);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return {};
}

}  // namespace

std::string px_rbank_numbers(std::string_view frame) { return std::string(numbers_of(frame)); }

bool px_rbank_reply_answers(std::string_view request, std::string_view reply, std::string_view taken) {
  constexpr size_t kEchoLen = 26, kMessageAt = 41, kMessageLen = 2;
  // Too short to echo anything: the decoders judge it.
  if (request.size() < kCodeAt || reply.size() < kCodeAt) return true;
  // The reply must echo request bytes 1-26 and the two message bytes at 41-42.
  if (request.substr(1, kEchoLen) != reply.substr(1, kEchoLen)) return false;
  if (request.substr(kMessageAt, kMessageLen) != reply.substr(kMessageAt, kMessageLen)) return false;
  const std::string_view numbers = numbers_of(reply);
  // A reply carrying the numbers in `taken` is accepted only when the request carries the same
  // numbers. Example: taken "012034", reply "012034", request "012035" gives false.
  return numbers.empty() || numbers != taken || numbers == numbers_of(request);
}

int px_rbank_decode_frame(std::string_view f, px_result r, px_session s) {
  if (!r) return 1;
  if (!header(f, r, true)) return 1;  // a decline, never completed
  // A code of 899 asks for the request again. Missing fields then keep the code, and the numbers
  // in 'h' are not stored.
  const bool again = strcmp(r->rcodec, "899") == 0;
  bool unreadable_approval = false;
  std::string_view text;
  unsigned seen = 0;
  // One bit per required field (F, X, g, h, s); all five give 31.
  enum : unsigned { kF = 1, kX = 2, kG = 4, kH = 8, kS = 16, kAll = 31 };
  fields(f, [&](char tag, std::string_view v, size_t) {
    switch (tag) {
      case 'F':
        seen |= kF;
        // The approval code is cut to fit authcode before it is checked and copied.
        v = v.substr(0, sizeof r->authcode - 1);
        // It goes back to the host in later requests.
        if (!px_kit_showable(v)) {
          wbz::log(4, "rbank_decode: the approval code is unreadable");
          unreadable_approval = true;
        } else {
          px_kit_copy(r->authcode, v);
        }
        break;
      case 'X':
        seen |= kX;
        px_kit_copy(r->rcodeiso, px_kit_shown(v.substr(0, sizeof r->rcodeiso - 1)));
        break;
      case 'g':
        seen |= kG;
        text = v;
        break;
      case 'h':
        // The value needs 9 characters with digits at 3-8. Example: "xxx012034" stores batch 12
        // and transaction 34.
        if (v.size() < 9 || !digits(v.substr(3, 6))) {
          wbz::log(4, "rbank_decode: batch and transaction numbers of %zu characters unreadable", v.size());
          break;
        }
        seen |= kH;
        if (!again && s) {
          _dll_counters &c = s->dll.counters;
          c.batchnum = px_rbank_parse_number_view(v.substr(3), 3, false);
          c.transnum = px_rbank_parse_number_view(v.substr(6), 3, false);
          c.batchvalid = c.transvalid = PX_DLL_STORE;
        }
        break;
      case 's':
        // 's' counts as present only when its status holds at least three characters.
        if (px_rbank_decode_status(s, r, v.data(), static_cast<int>(v.size()))) seen |= kS;
        break;
      default: break;
    }
    return true;
  });
  // A missing required field rewrites the code text to "80Q", but rcode keeps the value from the
  // header.
  if (seen != kAll && !again) px_kit_copy(r->rcodec, "80Q");
  // An unreadable approval code turns even an approved code into a decline.
  if (unreadable_approval) r->rcode = 1;
  set_text(r, text, s);
  return 1;
}

int px_rbank_decode_close_frame(std::string_view f, px_xaction x, px_result r, px_session s) {
  if (!r) return 1;
  // An unreadable header still reaches set_text and the batch id below, with no fields read.
  const bool readable = header(f, r, true);
  std::string_view totals, text;
  bool have_totals = false;
  if (readable) {
    fields(f, [&](char tag, std::string_view v, size_t) {
      switch (tag) {
        case 'g': text = v; break;
        case 's': px_rbank_decode_status(s, r, v.data(), static_cast<int>(v.size())); break;
        case 'z':
          totals = v;
          have_totals = true;
          break;
        default: break;
      }
      return true;
    });
  }
  // A reply that asks for its inquiry again adds nothing: the next answer
  // brings the same entries.
  if (x && have_totals && !r->retry) service_totals(x->data.close, totals);
  set_text(r, text, s);
  // The batch id is x's batch number in three digits, and the 'z' field may just have set it.
  // Example: 7 gives "007".
  if (x) snprintf(r->data.close.batchidnum, sizeof r->data.close.batchidnum, "%03d", x->data.close.bnum);
  return 1;
}

int px_rbank_decode_init_frame(std::string_view f, px_result r, px_session s) {
  if (!r) return 1;
  // The header reader is not used here, so rcode stays 0 from the memset and only the code text is
  // set.
  memset(r, 0, sizeof *r);
  check_stx(f);
  if (f.size() <= kFieldsAt) {
    wbz::log(4, "rbank_decode: a reply of %zu bytes holds no response code", f.size());
    return 1;
  }
  px_kit_copy(r->rcodec, px_kit_shown(f.substr(kCodeAt, kCodeLen)));
  // Parameters are read only when needs_init is 0 or 1. A null session, or any other value, leaves
  // just the code.
  if (!s || (s->dll.flags.needs_init != 0 && s->dll.flags.needs_init != 1)) return 1;
  fields(f, [&](char tag, std::string_view v, size_t at) {
    switch (tag) {
      case 'V':
        // Value bytes 2 and 3 are the access code and the processing code.
        if (v.size() < 4 || !px_kit_plain(v.substr(2, 2))) {
          wbz::log(4, "rbank_decode_init: V parameter unreadable.");
          break;
        }
        s->dll.init_state.access_code = v[2];
        s->dll.init_state.processing_code = v[3];
        s->dll.init_state.valid = PX_DLL_STORE;
        break;
      case 'W':
        // The parameter list must begin with a GS at value byte 1. The list passed on starts at
        // that GS.
        if (v.size() < 2 || v[1] != kGs) {
          wbz::log(4, "rbank_decode_init: W parameter lacks a starting GS.");
          break;
        }
        // The list runs to the ETX, FS bytes included: nothing follows it.
        px_rbank_decode_initparams_list(s, f.substr(at + 1));
        // The list holds everything up to the ETX, so the field walk stops here.
        return false;
      default: break;
    }
    return true;
  });
  return 1;
}

void px_rbank_decode_initparams_list(px_session s, std::string_view list) {
  if (!s) return;
  size_t pos = 0;
  // Each item is a GS, a one-character id and a value running to the next GS or ETX.
  while (pos < list.size() && list[pos] != kEtx) {
    const unsigned char c = static_cast<unsigned char>(list[pos]);
    if (c != PX_GS) {
      wbz::log(4, "decode_initparams got 0x%02X [%s] when expecting GS", static_cast<unsigned>(c), px_ascii[c]);
      return;
    }
    size_t end = list.find_first_of(std::string_view("\x1d\x03", 2), pos + 1);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos + 1, end - pos - 1);
    pos = end;
    // An item shorter than two characters is skipped.
    if (item.size() < 2) continue;  // no id, or an empty value
    const char id = item[0];
    const std::string_view v = item.substr(1);
    _dll_merchant &m = s->dll.merchant;
    switch (id) {
      case 'J':
        // Nine digits give three 3-digit time-outs. Example: "030060015" gives ENQ 30, response 60
        // and EOT 15.
        if (v.size() < 9 || !digits(v.substr(0, 9))) {
          wbz::log(4, "rbank:decode_initparams: time-outs of %zu characters ignored", v.size());
          break;
        }
        s->dll.timeouts.enq = px_rbank_parse_number_view(v, 3, false);
        s->dll.timeouts.rsp = px_rbank_parse_number_view(v.substr(3), 3, false);
        s->dll.timeouts.eot = px_rbank_parse_number_view(v.substr(6), 3, false);
        s->dll.timeouts.valid = PX_DLL_STORE;
        break;
      case 'p':
        // The flags are value bytes 1 and 4; a value too short for either leaves that flag false.
        m.authallowed = v.size() >= 2 && v[1] == '1';
        m.returnallowed = v.size() >= 5 && v[4] == '1';
        m.valid = PX_DLL_STORE;
        break;
      case 'q':
        wbz::copy(m.id, px_kit_shown(v.substr(0, sizeof m.id - 1)));
        m.valid = PX_DLL_STORE;
        break;
      case 'r':
        wbz::copy(m.name, px_kit_shown(v.substr(0, sizeof m.name - 1)));
        m.valid = PX_DLL_STORE;
        break;
      default:
        // Ids '0' to '9' are range entries. Other unknown ids are ignored.
        if (id >= '0' && id <= '9') range(s, v);
        break;
    }
  }
}

extern "C" {

int px_rbank_decode(const char *frame, px_result r, px_session s) {
  // c_frame bounds the C string at its first ETX or NUL, capped at PX_RBANK_FRAME_SIZE.
  return px_rbank_decode_frame(c_frame(frame), r, s);
}

int px_rbank_decode_close(const char *frame, px_xaction x, px_result r, px_session s) {
  return px_rbank_decode_close_frame(c_frame(frame), x, r, s);
}

int px_rbank_decode_init(const char *frame, px_result r, px_session s) {
  return px_rbank_decode_init_frame(c_frame(frame), r, s);
}

void px_rbank_decode_initparams(px_session s, const char *list) { px_rbank_decode_initparams_list(s, c_frame(list)); }

int px_rbank_decode_status(px_session s, px_result r, const char *v, int n) {
  // A null value or a negative length is read as an empty status.
  if (!v || n < 0) n = 0;
  // Byte 0 '1' marks a reply whose request must be sent again; the close decoder then skips its
  // totals.
  if (r) r->retry = n >= 1 && v[0] == '1';
  if (!s) return n >= 3;
  _dll_timing_data &t = s->dll.timing_data;
  // Byte 1 'A' or 'D' sets active or inactive and clears the timing values. Any other byte leaves
  // the timing data untouched.
  if (n >= 2 && (v[1] == 'A' || v[1] == 'D')) {
    t.active = v[1] == 'A';
    t.upload_time = 0;
    t.last_response_dur = 0;
    t.valid = PX_DLL_STORE;
  }
  // Byte 2 '1' or '0' schedules a re-initialisation, or not, through px_rbank_schedule_reinit.
  if (n >= 3 && (v[2] == '1' || v[2] == '0')) px_rbank_schedule_reinit(s, v[2] == '1');
  if (n < 3) wbz::log(4, "rbank_decode: status of %d characters", n);
  return n >= 3;
}

int px_rbank_parse_number(const char *text, int n, int is_signed) {
  if (!text || n <= 0) return 0;
  // strnlen stops at a NUL inside the first n bytes, so a short C string is never read past its
  // end.
  return px_rbank_parse_number_view(std::string_view(text, strnlen(text, static_cast<size_t>(n))),
                                    static_cast<size_t>(n), is_signed != 0);
}

void px_rbank_trim_right(char *text) {
  if (!text) return;
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

int px_rbank_totals_match(px_xaction x) {
  if (!x) return 0;
  const closebat &c = x->data.close;
  // A count past the table can come from add_entry, and it always refuses the totals.
  if (c.inputtotalcount > PX_MAX_SERVICES || c.servicetotalcount > PX_MAX_SERVICES) return 0;
  int count = 0;
  for (int i = 0; i < c.inputtotalcount; ++i) {
    const px_result_service &h = c.inputtotals[i];
    // Host entries with no sales, returns or corrections are not counted and need no match of our
    // own.
    if (h.salenum == 0 && h.returnnum == 0 && h.correctionnum == 0) continue;
    ++count;
    const px_result_service *own = nullptr;
    for (int k = 0; k < c.servicetotalcount && !own; ++k)
      if (strncmp(c.servicetotal[k].servicetype, h.servicetype, 2) == 0) own = &c.servicetotal[k];
    if (!own) return 0;
    if (own->salenum != h.salenum || own->returnnum != h.returnnum || own->correctionnum != h.correctionnum ||
        own->saletotal != h.saletotal || own->returntotal != h.returntotal ||
        own->correctiontotal != h.correctiontotal)
      return 0;
  }
  // Every counted host entry must match ours by service type and all six values, and the counts
  // must agree. Example: host SA plus an empty DB against our SA gives 1; our SA plus a zero DB
  // gives 0.
  return count == c.servicetotalcount ? 1 : 0;
}

}  // extern "C"

// etc_codec: ETC+ request frames and reply decoding.
#include "etc_codec.h"

#include <cstring>
#include <string>

#include "px_ascii.h"
#include "px_kit.h"
#include "wbz_out.h"

namespace {

/* ---- request ------------------------------------------------------------ */

template <size_t N>
std::string_view stored(const char (&a)[N]) {
  // Bounded by the array size, so a field filling its array without a NUL ends at the array's end.
  return std::string_view(a, strnlen(a, N));
}

// What a 7-bit line carries inside a field: no control bytes, no DEL.
bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// An empty view counts as printable.
bool printable(std::string_view v) {
  for (char c : v)
    if (!printable(static_cast<unsigned char>(c))) return false;
  return true;
}

// A field that must not end the frame or a field early.
void put(px_kit_writer &w, std::string_view v) {
  // A failed writer makes w.ok() false, and px_etc_encode then returns 0 instead of a frame.
  if (!printable(v))
    w.fail();
  else
    w.text(v);
}

void put(px_kit_writer &w, char c) { put(w, std::string_view(&c, 1)); }

// A value sent as its own printable character ('*' for 42, 'N' for 78).
void one(px_kit_writer &w, int v) {
  if (v < 0x20 || v >= 0x7F)
    w.fail();
  else
    w.byte(static_cast<unsigned char>(v));
}

// '0' plus a value of one digit.
void digit(px_kit_writer &w, int v) {
  if (v < 0 || v > 9)
    w.fail();
  else
    w.byte(static_cast<unsigned char>('0' + v));
}

// "%03d" of a count or position.
void three(px_kit_writer &w, int v) {
  // Zero-padded to three places, so 7 is sent as "007"; a negative value fails the frame.
  if (v < 0)
    w.fail();
  else
    w.zeros(static_cast<uint64_t>(v), 3);
}

// Formats other than these three add no header.
const char *header_of(int format) {
  switch (format) {
    case 2: return "IZ.";
    case 4: return "HZ97.";
    case PX_FORMAT_CARD: return "PZ97.";
    default: return "";
  }
}

// Sale and return carry the authorization characteristic; every other code may carry AVS data
// instead.
bool settles(int code) { return code == PX_CODE_SALE || code == PX_CODE_RETURN; }

// Each field keeps its FS even when empty, so every field holds its position; two FS in a row mark
// an empty field.
void card_tail(px_kit_writer &w, const px_xaction_rec &x, const px_session_rec &s) {
  const int code = x.subtype.code;
  const auto &retail = x.data.retail;
  const bool avs = !settles(code) && retail.avsflag;
  w.fs().fs();
  put(w, stored(s.opid));
  w.fs().fs();
  // Only '1' to '5' are sent; any other value leaves the field empty.
  if (retail.moto >= '1' && retail.moto <= '5') w.byte(static_cast<unsigned char>(retail.moto));
  w.fs();
  if (avs) put(w, stored(retail.zip));
  w.fs();
  if (avs) put(w, stored(retail.addr));
  w.fs().fs();
  put(w, stored(s.version));
  w.fs();
  put(w, stored(s.serialnum));
  w.fs();
  put(w, stored(retail.comment));
  w.fs();
  if (!settles(code)) {
    if (retail.avsflag) w.byte('Y');
  } else if (retail.authchar) {
    put(w, retail.authchar);
  }
  w.fs();
  // Sent only for type 2 with a non-empty identifier.
  if (retail.trans_id[0] && x.subtype.type == 2) put(w, stored(retail.trans_id));
  w.fs();
  if (!settles(code) && retail.avs_code) put(w, retail.avs_code);
  w.fs();
  w.money(x.amount);
  w.fs();
}

/* ---- reply --------------------------------------------------------------- */

constexpr size_t kTextMax = 16;
constexpr size_t kBatchIdMax = 18;
constexpr size_t kTransIdMax = 15;

// Control bytes and braces would break a result text: shown as blanks.
std::string shown(std::string_view v) {
  std::string out(v);
  for (char &c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!printable(u) || c == '{' || c == '}') c = ' ';
  }
  return out;
}

// -1 marks a non-digit; callers test for a negative result.
int digit_of(unsigned char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// The reply as a decline: nothing in it may read as an approval or a poll.
int malformed(px_result r, const char *why) {
  // Overrides any codes decoded so far and keeps text that was already decoded; it always returns
  // 1.
  wbz::log(4, "decoding response: %s; taken as a decline", why);
  r->acode = 0;
  r->rcode = 1;
  if (!r->text[0]) px_kit_copy(r->text, "unreadable reply");
  return 1;
}

void expected(const char *what, unsigned char got, int level) {
  wbz::log(level, "decoding response: expected %s, got '%s'", what, px_ascii[got]);
}

// An FS where the layout puts one: consumed; another byte is logged and
// left for the next field.  False when the reply has ended.
bool separator(px_kit_cursor &c) {
  // False only at the end of the reply; a wrong byte is logged, not consumed, and still returns
  // true.
  unsigned char b;
  if (!c.peek(&b)) return false;
  if (b == PX_FS)
    c.skip(1);
  else
    expected("FS", b, 4);
  return true;
}

// Form 2, from the byte after the 16 characters of text.
int authorization_reply(px_kit_cursor &c, px_result r) {
  // Order: one AVS byte, FS, an optional characteristic, FS, an optional identifier, FS, an
  // optional market byte. A reply that ends right after the identifier is accepted with only a log
  // entry.
  auto &retail = r->data.retail;
  unsigned char b;
  if (!c.byte(&b)) return malformed(r, "reply ends after its text");
  if (!printable(b)) return malformed(r, "AVS code is a control byte");
  retail.avs_code = static_cast<char>(b);
  if (!separator(c)) return malformed(r, "reply ends after its AVS code");
  if (!c.peek(&b)) return malformed(r, "reply ends before its authorization characteristic");
  if (b != PX_FS) {
    if (!printable(b)) return malformed(r, "authorization characteristic is a control byte");
    retail.authchar = static_cast<char>(b);
    c.skip(1);
  }
  if (!separator(c)) return malformed(r, "reply ends after its authorization characteristic");
  if (!c.peek(&b)) return malformed(r, "reply ends before its transaction identifier");
  if (b != PX_FS) {
    // Up to 15 bytes, cut at the next FS: rest "AB12\x1cM" gives "AB12". Without an FS, find
    // returns npos and substr keeps all the bytes.
    std::string_view id = c.rest().substr(0, kTransIdMax);
    id = id.substr(0, id.find(static_cast<char>(PX_FS)));
    // The identifier is shown in result texts and goes back to the host.
    if (!px_kit_keep(retail.transid, id)) return malformed(r, "transaction identifier holds control bytes or braces");
    c.skip(id.size());
  }
  if (!c.peek(&b)) {
    expected("FS", PX_ETX, 4);
    return 0;
  }
  // Its result is not needed: peek has just shown that a byte remains.
  separator(c);
  if (c.byte(&b)) {
    if (!printable(b)) return malformed(r, "market identifier is a control byte");
    retail.marketid = static_cast<char>(b);
  }
  if (c.peek(&b)) expected("ETX", b, 3);
  return 0;
}

}  // namespace

int px_etc_decode_frame(std::string_view in, px_result r) {
  if (!r) return 1;
  // The reply may stand in r->buf: read from a copy, clear the result, and
  // keep the reply (cut to the buffer) in buf.
  const std::string copy(in);
  std::string_view frame = copy;
  memset(r, 0, sizeof *r);
  // At most sizeof buf - 1 bytes are copied, so a zero from the memset always ends the kept reply.
  memcpy(r->buf, copy.data(), copy.size() < sizeof r->buf ? copy.size() : sizeof r->buf - 1);

  if (frame.empty()) return malformed(r, "empty reply");
  const unsigned char first = static_cast<unsigned char>(frame[0]);
  // A missing STX is only logged; decoding goes on from the first byte.
  if (first == PX_STX)
    frame.remove_prefix(1);
  else
    wbz::log(4, "Response packet must start with STX, not '%s'\n", px_ascii[first]);
  const size_t etx = frame.find(static_cast<char>(PX_ETX));
  if (etx == std::string_view::npos) return malformed(r, "reply without ETX");
  // The cursor sees only the bytes before ETX, so whatever follows ETX is never read.
  px_kit_cursor c(frame.substr(0, etx));
  std::string_view head;
  // Nine bytes: acode digit, rcode digit, batch digit, three item digits, a byte at index 6, FS at
  // index 7, and at index 8 either '6' (form 6) or the first text character.
  if (!c.take(9, &head)) return malformed(r, "reply too short");

  const int acode = digit_of(static_cast<unsigned char>(head[0]));
  const int rcode = digit_of(static_cast<unsigned char>(head[1]));
  if (acode < 0 || rcode < 0) return malformed(r, "response code is not a digit");
  r->acode = acode;
  r->rcode = rcode;
  r->batchnum = digit_of(static_cast<unsigned char>(head[2]));
  long long item = -1;
  r->itemnum = px_kit_number(head.substr(3, 3), &item) ? static_cast<int>(item) : -1;
  // A bad batch or item number stays -1 and is only logged; the reply is not taken as a decline
  // for it.
  if (r->batchnum < 0 || r->itemnum < 0) wbz::log(3, "decoding response: batch or item number is not a number");
  if (static_cast<unsigned char>(head[7]) != PX_FS) expected("FS", static_cast<unsigned char>(head[7]), 4);

  if (head[8] == '6') {
    r->format = 6;
    unsigned char b;
    if (c.peek(&b)) expected("ETX", b, 3);
    return 0;
  }
  // Rewinds so that index 8 starts the text.
  c.seek(8);
  const std::string_view rest = c.rest();
  const size_t stop = rest.find_first_of("\x1c\x04");
  // The text runs to the first FS or EOT, at most 16 bytes. With neither in range, stop is npos,
  // and the length is 16 or the remaining size. Example: "OK\x04" gives len 2, and the EOT makes
  // it form 1.
  const size_t len = stop < kTextMax ? stop : (rest.size() < kTextMax ? rest.size() : kTextMax);
  px_kit_copy(r->text, shown(rest.substr(0, len)));
  c.skip(len);
  unsigned char after;
  if (!c.byte(&after)) return malformed(r, "reply ends inside its text");
  if (after == PX_EOT) {
    r->format = 1;
    return 0;
  }
  if (after == PX_FS) {
    r->format = 3;
    std::string_view id = c.field("\x1c");
    px_kit_copy(r->data.close.batchidnum, shown(id.substr(0, kBatchIdMax)));
    return 0;
  }
  r->format = 2;
  // Steps back one byte so that the byte after the text is read as the AVS code.
  c.seek(c.pos() - 1);
  return authorization_reply(c, r);
}

extern "C" {

// Returns the frame length, or 0 when an argument is null, the transaction is not a card, or any
// field fails.
int px_etc_encode(char *buffer, px_xaction x, px_session sess) {
  if (!buffer || !x || !sess) return 0;
  if (x->dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "etc_encode: This is not a credit-card transaction");
    return 0;
  }
  const px_xaction_subtype &st = x->subtype;
  const int code = st.code;
  const bool close = code == PX_CODE_CLOSE;
  const bool pollnak = code == PX_CODE_POLLNAK;
  px_kit_writer w(buffer, PX_ETC_BUFSIZE);
  w.stx();
  one(w, st.pflag);
  digit(w, st.ptype);
  // An unset format falls back to oldformat for the header. The trailing format digit at the end
  // of the frame still uses st.format.
  w.text(header_of(st.format != 0 ? st.format : st.oldformat));
  put(w, stored(sess->mercid));
  if (sess->devid[0]) {
    w.byte('#');
    put(w, stored(sess->devid));
  }
  w.fs();
  w.byte(x->multi ? 'B' : '@');
  digit(w, st.type);
  // Codes 0 to 9 go as digits, any other code as its own character.
  if (code >= 0 && code <= 9)
    digit(w, code);
  else
    one(w, code);
  w.fs();
  // A close puts its amount where the card number would go and its item count where the expiry
  // would go.
  if (close)
    w.money(x->amount);
  else if (pollnak)
    w.fs();
  else
    put(w, stored(x->acc.card.num));
  w.fs();
  if (close)
    three(w, x->data.close.inum);
  else if (!pollnak)
    put(w, stored(x->acc.card.edate));
  w.fs();
  if (!close && !pollnak) w.money(x->amount);
  w.fs();
  if (code != PX_CODE_CLOSE && code != PX_CODE_AUTH && code != PX_CODE_POLLNAK)
    put(w, stored(x->data.retail.invoice));
  w.fs();
  digit(w, x->bnum);
  three(w, x->inum);
  w.byte(code == PX_CODE_VOID ? '1' : '0');
  w.fs();
  digit(w, st.format);
  if (st.format == PX_FORMAT_CARD) card_tail(w, *x, *sess);
  w.end(PX_ETX);
  return w.ok() ? static_cast<int>(w.size()) : 0;
}

// Reads r->buf up to and including the first ETX, or up to a NUL or the buffer's end. Because the
// reply stands in the result itself, px_etc_decode_frame copies it before clearing. It always
// returns r; a failure shows only in rcode.
px_result px_etc_decode(px_result r) {
  if (!r) return r;
  size_t n = 0;
  while (n < sizeof r->buf && r->buf[n] != '\0' && r->buf[n] != static_cast<char>(PX_ETX)) ++n;
  if (n < sizeof r->buf && r->buf[n] == static_cast<char>(PX_ETX)) ++n;
  px_etc_decode_frame(std::string_view(r->buf, n), r);
  return r;
}

}  // extern "C"

// nash_codec_decode: the Envoy replies (nash_codec.h).
//
// Positions count from the reply's STX (position 0).  The view handed to
// the decoders ends at the reply's first ETX (included), so no field can
// run into the LRC or past the bytes received.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "px_ascii.h"
#include "px_fsm_conn.h"
#include "px_kit.h"
#include "nash_codec.h"
#include "wbz_out.h"

namespace {

// The same transaction type number as the encoder's test authorization, which is sent as the bare
// "566" header.
constexpr int kTest = 7;  // `rtype` of a test authorization
// These bytes end the approval and reference fields, and the one that was hit tells what follows.
constexpr std::string_view kStops = "\x1c\x1b\x03";  // FS, ESC, ETX

// A log line's format for a byte: its value ("0x%02X") and px_ascii name.
using ByteFormat = wbz::Format<unsigned, const char *>;

// px_ascii is indexed by the byte value, which gives a readable name for control bytes in the log.
void log_byte(ByteFormat fmt, unsigned char c) {
  wbz::log(4, fmt, static_cast<unsigned>(c), px_ascii[c]);
}

// The byte where the ETX belongs: logged with `fmt` when it is another.
void expect_etx(const px_kit_cursor &c, size_t pos, ByteFormat fmt) {
  // Only logs: a missing or wrong ETX never changes the decoded result.
  std::string_view b;
  if (!c.at(pos, 1, &b)) {
    wbz::log(4, "nash_decode: the reply ends before its ETX");
    return;
  }
  if (static_cast<unsigned char>(b[0]) != PX_ETX) log_byte(fmt, static_cast<unsigned char>(b[0]));
}

// A reply that cannot be read where it matters: a decline, never an approval.
int unreadable(px_result r, const char *what) {
  // Returns 1 so that callers can return it directly as the result of a decoded reply.
  wbz::log(4, "nash_decode: %s", what);
  r->acode = 0;
  r->rcode = 1;
  px_kit_copy(r->text, "unreadable reply from the host");
  return 1;
}

// A dial number from the host: kept (to be stored at hang-up) only when a
// modem may dial it.
void dial_number(px_session s, char (&dst)[33], std::string_view v, const char *which) {
  // phonenum.valid is set to 2 only when a number is actually copied; an empty or undialable
  // number leaves the stored one alone.
  if (v.empty() || !s) return;
  if (!px_fsm_dialable(v)) {
    wbz::log(3, "nash_decode_open: refused the host's %s dial number '%.40s%s': not dialable", which, v,
             v.size() > 40 ? "..." : "");
    return;
  }
  px_kit_copy(dst, v);
  s->dll.phonenum.valid = 2;
}

// The caller passes exactly 3 bytes, so v[0] and v[1] exist. For example, "YN…" gives 'A', "NY…"
// gives 'W', "YY…" gives 'X', "NN…" gives 'N', and anything else gives 'U'.
void avs(px_result r, std::string_view v) {
  px_kit_copy(r->valcode, v);
  const bool y0 = v[0] == 'Y', y1 = v[1] == 'Y';
  char code = 'U';
  if (y0 && y1)
    code = 'X';
  else if (y1)
    code = 'W';
  else if (y0)
    code = 'A';
  else if (v[0] == 'N' && v[1] == 'N')
    code = 'N';
  r->data.retail.avs_code = code;
}

// Tagged fields after an ESC, up to the closing ESC.
void tags(px_kit_cursor &c, px_result r) {
  // Reads 3-byte tags until the ETX, the end of the data or a closing ESC, which is consumed. Only
  // tag "001" carries a value (2 bytes of card type); an unexpected separator is logged but not
  // skipped, so the next pass reads it as part of a tag.
  for (;;) {
    unsigned char b;
    if (!c.peek(&b) || b == PX_ETX) return;
    if (b == PX_ESC) {
      c.skip(1);
      return;
    }
    std::string_view tag;
    if (!c.take(3, &tag)) return;
    if (tag == "001") {
      std::string_view type;
      if (!c.take(2, &type)) return;
      if (!px_kit_keep(r->data.retail.cardtype, type)) wbz::log(3, "nash_decode: card type not kept");
    }
    if (!c.peek(&b) || b == PX_ETX) return;
    if (b == PX_FS)
      c.skip(1);
    else if (b != PX_ESC)
      log_byte("nash_decode got 0x%02X [%s] when expecting ESC or FS", b);
  }
}

// A test reply takes its text from position 9 up to FS or ETX. Any other reply needs "AA" or
// another code at 6-7, then the approval from position 8 up to FS, ESC or ETX.
void authorization(px_kit_cursor &c, px_xaction x, px_result r) {
  r->acode = 0;
  if (x->rtype == kTest) {
    if (!c.seek(9)) {
      unreadable(r, "test reply too short");
      return;
    }
    r->rcode = 0;
    px_kit_copy(r->text, px_kit_shown(c.field("\x1c\x03").substr(0, sizeof r->text - 1)));
    return;
  }
  std::string_view aa;
  if (!c.at(6, 2, &aa) || !c.seek(8)) {
    unreadable(r, "authorization reply too short");
    return;
  }
  r->rcode = aa == "AA" ? 0 : 1;
  int ended = -1;
  const std::string_view approval = c.field(kStops, &ended);
  // ended stays negative when no stop byte was found, which means the approval could run to the
  // end of the data, so the reply is refused.
  if (ended < 0) {
    unreadable(r, "authorization reply without its end");
    return;
  }
  // The approval must fit authcode along with its NUL, must be non-empty when approved, and must
  // pass px_kit_keep; otherwise the whole reply becomes a decline.
  if (approval.size() >= sizeof r->authcode || (r->rcode == 0 && approval.empty()) ||
      !px_kit_keep(r->authcode, approval)) {
    unreadable(r, "approval code cannot be read");
    return;
  }
  if (ended == PX_FS) {
    const std::string_view ref = c.field(kStops, &ended);
    if (!px_kit_keep(r->cookie1, ref.substr(0, 23))) wbz::log(3, "nash_decode: reference not kept");
    unsigned char b;
    // An address verification value is read only when a byte other than a separator follows the
    // reference's FS.
    if (ended == PX_FS && c.peek(&b) && b != PX_FS && b != PX_ESC && b != PX_ETX) {
      std::string_view v;
      if (c.take(3, &v) && px_kit_showable(v))
        avs(r, v);
      else
        wbz::log(3, "nash_decode: address verification result not kept");
    }
    // The tags follow the address verification characters or, when the
    // host sent none, its FS straight away.
    if (ended == PX_FS) ended = c.peek(&b) && b == PX_ESC && c.skip(1) ? PX_ESC : -1;
  }
  if (ended == PX_ESC) tags(c, r);
}

void batch_open(px_kit_cursor &c, px_result r, px_session s) {
  std::string_view num;
  long long n = 0;
  // The batch number at 6-10 must be read as a number before anything else. It is kept in
  // authcode, and a reply without it stays a decline.
  if (!c.at(6, 5, &num) || !px_kit_number(num, &n)) {
    unreadable(r, "batch number cannot be read");
    return;
  }
  px_kit_copy(r->authcode, num);
  c.seek(11);
  int ended = -1;
  const std::string_view primary = c.field("\x1c\x03", &ended);
  // Each dial number counts only when an FS closes it; a number cut off by the ETX or by the end
  // of the data is dropped.
  if (ended != PX_FS) {
    if (!primary.empty()) wbz::log(3, "nash_decode_open: dial number without its FS ignored");
    if (ended < 0) wbz::log(4, "nash_decode: the reply ends before its ETX");
    return;
  }
  if (s) dial_number(s, s->dll.phonenum.primary, primary, "primary");
  const std::string_view secondary = c.field("\x1c\x03", &ended);
  if (ended != PX_FS) {
    if (!secondary.empty()) wbz::log(3, "nash_decode_open: dial number without its FS ignored");
    return;
  }
  if (s) dial_number(s, s->dll.phonenum.secondary, secondary, "secondary");
  expect_etx(c, c.pos() + 1, "nash_decode_open got 0x%02X [%s] when expecting ETX");
}

void batch_close(px_kit_cursor &c, px_result r) {
  std::string_view v;
  // Position 6 must exist and must not already be the ETX; 'C' accepts the close and any other
  // byte declines it.
  if (!c.at(6, 1, &v) || static_cast<unsigned char>(v[0]) == PX_ETX) {
    unreadable(r, "close reply too short");
    return;
  }
  r->acode = 0;
  r->rcode = v[0] == 'C' ? 0 : 1;
  // The text is set to the single status byte only when that byte is printable.
  if (px_kit_showable(v)) px_kit_copy(r->text, v);
  expect_etx(c, 7, "nash_decode_close got 0x%02X [%s] when expecting ETX");
}

// The frame is cut at its first ETX before anything is read. An unknown request code returns 0
// before r is cleared, so r stays untouched for it.
int decode(std::string_view frame, px_xaction x, px_result r, px_session s) {
  const size_t etx = frame.find(static_cast<char>(PX_ETX));
  if (etx != std::string_view::npos) frame = frame.substr(0, etx + 1);
  const int code = x->subtype.code;
  if (code != PX_CODE_CLOSE && code != PX_CODE_RETURN && code != PX_CODE_SALE && code != PX_CODE_AUTH &&
      code != PX_CODE_OPEN && code != PX_CODE_PARAM) {
    wbz::log(4, "nash_decode: Unknown code type (%d)", code);
    return 0;
  }
  memset(r, 0, sizeof *r);
  px_kit_cursor c(frame);
  unsigned char first;
  if (c.peek(&first) && first != PX_STX) log_byte("nash_decode got 0x%02X [%s] when expecting STX", first);
  std::string_view rc;
  // The response code at 4-5 must be printable and free of NUL; otherwise the reply is a decline.
  if (!c.at(4, 2, &rc) || !px_kit_showable(rc) || rc.find('\0') != std::string_view::npos) {
    return unreadable(r, "response code cannot be read");
  }
  px_kit_copy(r->rcodec, rc);
  if (rc != "00") {
    r->acode = 0;
    r->rcode = 1;
    std::string_view text;
    // Only "98" carries host text, from position 6 to the ETX, shown and cut to 255 characters.
    // Any other code, or a "98" reply too short to seek, gives for example "ERR 05 - CALL VENDOR
    // SUPPORT".
    if (rc == "98" && c.seek(6)) {
      text = c.field("\x03");
      px_kit_copy(r->text, px_kit_shown(text.substr(0, 255)));
    } else {
      snprintf(r->text, sizeof r->text, "ERR %c%c - CALL VENDOR SUPPORT", rc[0], rc[1]);
    }
    return 1;
  }
  switch (code) {
    case PX_CODE_AUTH: authorization(c, x, r); break;
    case PX_CODE_RETURN:
    case PX_CODE_SALE:
      r->acode = r->rcode = 0;
      expect_etx(c, 6, "nash_decode got 0x%02X [%s] when expecting ETX");
      break;
    case PX_CODE_OPEN:
    case PX_CODE_PARAM: batch_open(c, r, s); break;
    // Only PX_CODE_CLOSE can reach this branch after the check on the code at the top.
    default: batch_close(c, r); break;
  }
  return 1;
}

}  // namespace

// A null transaction or result returns 0. An exception thrown while decoding becomes a logged
// decline instead of escaping through the C interface.
int px_nash_decode_frame(std::string_view frame, px_xaction x, px_result r, px_session s) {
  if (!x || !r) return 0;
  try {
    return decode(frame, x, r, s);
  } catch (...) {
    wbz::log(4, "nash_decode: out of memory");
    return unreadable(r, "reply not decoded");
  }
}

extern "C" int px_nash_decode(const char *buffer, px_xaction x, px_result r, px_session s) {
  if (!buffer) return 0;
  // px_kit_frame_len bounds the view by PX_NASH_FRAME_SIZE, so an unterminated buffer is never
  // read past that size.
  return px_nash_decode_frame(std::string_view(buffer, px_kit_frame_len(buffer, PX_NASH_FRAME_SIZE)), x, r, s);
}

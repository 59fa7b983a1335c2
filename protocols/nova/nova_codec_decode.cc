// nova_codec_decode: the NOVA reply decoders (nova_codec.h).
#include <cstring>
#include <string_view>

#include "px_ascii.h"
#include "px_kit.h"
#include "nova_codec.h"
#include "wbz_out.h"

namespace {

// A body of exactly this length is treated as the short reply by both auth and close, which
// decline it whatever it holds and keep its bytes as the text.
constexpr size_t kShortBody = 15;  // an ETX here: the short reply
// Bodies shorter than this are declined before any fixed offset is read, and the separated fields
// that follow are read from this offset onward.
constexpr size_t kAuthFixed = 28;  // the fixed fields of an authorization's reply
// After the first separator and the three-byte batch id, close skips this many more FS bytes
// before the two-byte result code; a body with fewer is refused.
constexpr int kCloseSeparators = 13;

// True only for a non-empty view of ASCII digits, so an empty or partly blank stamp is rejected.
bool digits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// The body: after STX or the 14-byte header, up to the first ETX (or the
// frame's end).  A wrong frame start is only logged.
std::string_view body_of(std::string_view frame, int framing) {
  // Bytes are read as unsigned so 0xAA and 0x55 compare correctly and the px_ascii index is never
  // negative.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(frame[i]); };
  size_t start;
  if (framing == PX_NOVA_TCPIP) {
    // A wrong start is only logged: the body is still taken from the fixed offset.
    if (frame.size() < 1 || byte(0) != 0xAA)
      wbz::log(4, "nova_decode got 0x%02X [%s] when expecting 0xAA", frame.empty() ? 0 : byte(0),
               px_ascii[frame.empty() ? 0 : byte(0)]);
    if (frame.size() < 2 || byte(1) != 0x55)
      wbz::log(4, "nova_decode got 0x%02X [%s] when expecting 0x55", frame.size() < 2 ? 0 : byte(1),
               px_ascii[frame.size() < 2 ? 0 : byte(1)]);
    start = PX_NOVA_TCP_HEADER;
  } else {
    if (frame.empty() || byte(0) != PX_STX)
      wbz::log(4, "nova_decode got 0x%02X [%s] when expecting STX", frame.empty() ? 0 : byte(0),
               px_ascii[frame.empty() ? 0 : byte(0)]);
    start = 1;
  }
  // A frame no longer than its start gives an empty body, which auth declines as too short and
  // close refuses at its first separator.
  if (frame.size() <= start) return {};
  std::string_view body = frame.substr(start);
  // With no ETX, find gives npos and substr keeps everything to the frame's end.
  return body.substr(0, body.find(static_cast<char>(PX_ETX)));
}

// The host's text, shown, cut to the result's field.
void keep_text(px_result r, std::string_view v) { px_kit_copy(r->text, px_kit_shown(v.substr(0, sizeof r->text - 1))); }

// rcode 1 is a decline; the body is kept as the text so the host's words stay visible.
void decline(px_result r, std::string_view body) {
  r->rcode = 1;
  keep_text(r, body);
}

void auth(std::string_view body, px_result r) {
  if (body.size() == kShortBody) {
    wbz::log(3, "Short auth response from NOVA");
    decline(r, body);
    return;
  }
  if (body.size() < kAuthFixed) {
    wbz::log(3, "nova_decode: a reply of %zu bytes is too short for its fields; declined", body.size());
    decline(r, body);
    return;
  }
  auto &retail = r->data.retail;
  // Fixed offsets: code 0-1, authorization source 2, approval 5-10, stamp 11-22, then transid
  // 23-25 and AVS 26.
  const std::string_view code = body.substr(0, 2), approval = body.substr(5, 6), stamp = body.substr(11, 12);
  px_kit_keep(r->rcodec, code);
  px_kit_keep(retail.authsrcchar, body.substr(2, 1));
  if (!px_kit_keep(r->authcode, approval))
    wbz::log(3, "nova_decode: the approval code is not printable text; not kept");
  // The stamp is kept only when all 12 bytes are digits; otherwise datestamp stays zeroed from the
  // memset.
  if (digits(stamp))
    px_kit_copy(r->datestamp, stamp);
  else
    wbz::log(3, "nova_decode: the authorization stamp is not a date and time; not kept");
  px_kit_keep(retail.transid, body.substr(23, 3));
  px_kit_keep(retail.avs_code, body.substr(26, 1));
  // An approval needs its code and a readable approval code.
  r->rcode = (code == "AA" && r->authcode[0] && strspn(r->authcode, " ") < strlen(r->authcode)) ? 0 : 1;

  px_kit_cursor c(body);
  c.seek(kAuthFixed);
  // The cursor splits at separators: the first FS field is skipped, the second becomes the text,
  // and the reference runs up to RS.
  c.field("\x1c");  // not used
  keep_text(r, c.field("\x1c"));
  const std::string_view ref = c.field("\x1e");
  // The size check leaves room for the terminator: a reference of sizeof cookie1 bytes or more is
  // not kept.
  if (ref.size() >= sizeof r->cookie1 || !px_kit_keep(r->cookie1, ref))
    wbz::log(3, "nova_decode: the reference is not printable text that fits; not kept");
}

void close(std::string_view body, px_result r) {
  if (body.size() == kShortBody) {
    wbz::log(3, "Short auth response from NOVA");
    decline(r, body);
    return;
  }
  // Any early return below leaves the result as a decline.
  r->rcode = 1;
  px_kit_cursor c(body);
  std::string_view id, code;
  // The batch id is the 3 bytes after the first FS; the code is the 2 bytes after 13 further FS,
  // so after the 14th separator overall.
  bool whole = c.skip_past(PX_FS) && c.take(3, &id);
  for (int i = 0; whole && i < kCloseSeparators; ++i) whole = c.skip_past(PX_FS);
  if (!whole || !c.take(2, &code)) {
    wbz::log(3, "nova_decode_close: the batch reply is cut short; refused");
    keep_text(r, body);
    return;
  }
  px_kit_keep(r->data.close.batchidnum, id);
  px_kit_keep(r->rcodec, code);
  // Only "GB" approves the batch; any other code is kept in rcodec but declines.
  if (code == "GB") r->rcode = 0;
  keep_text(r, c.rest());
}

}  // namespace

// Returns 1 in every case. A null result is left untouched; otherwise it is zeroed first, so any
// field a decoder does not reach stays empty.
int px_nova_decode_frame(std::string_view frame, px_result r, int framing, px_nova_reply kind) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);
  const std::string_view body = body_of(frame, framing);
  switch (kind) {
    case px_nova_reply::auth: auth(body, r); break;
    case px_nova_reply::close: close(body, r); break;
    // An interruption declines with whatever body arrived as its text.
    case px_nova_reply::interrupt: decline(r, body); break;
  }
  return 1;
}

namespace {

// The bytes of a received frame (a reply buffer of PX_NOVA_REPLY_SIZE
// bytes): through its length field (TCP/IP) or its first ETX, never more
// than the buffer holds.
std::string_view received(const char *buffer, int framing) {
  // The length field at offset 2 counts the bytes after the two start bytes, so 2 is added back. A
  // field of 63 gives 65 bytes, capped at the buffer's size.
  if (framing == PX_NOVA_TCPIP) {
    const size_t want = static_cast<size_t>(px_kit_le16(buffer + 2)) + 2;
    return std::string_view(buffer, want < PX_NOVA_REPLY_SIZE ? want : PX_NOVA_REPLY_SIZE);
  }
  // On the dial-up line the frame's length comes from px_kit_frame_len, never beyond the buffer.
  return std::string_view(buffer, px_kit_frame_len(buffer, PX_NOVA_REPLY_SIZE));
}

int decode(const char *buffer, px_result r, int framing, px_nova_reply kind) {
  if (!buffer || !r) return 1;
  return px_nova_decode_frame(received(buffer, framing), r, framing, kind);
}

}  // namespace

extern "C" {

// The three C entry points differ only in the decoder they pick; the session is unused.
int px_nova_decode(const char *buffer, px_result r, px_session, int framing) {
  return decode(buffer, r, framing, px_nova_reply::auth);
}

int px_nova_decode_close(const char *buffer, px_result r, px_session, int framing) {
  return decode(buffer, r, framing, px_nova_reply::close);
}

int px_nova_decode_interrupt(const char *buffer, px_result r, px_session, int framing) {
  return decode(buffer, r, framing, px_nova_reply::interrupt);
}

}  // extern "C"

// southp_codec_reply: the South Platform reply decoder (southp_codec.h).
#include <cstring>
#include <string_view>

#include "px_ascii.h"
#include "px_ctype.h"
#include "px_kit.h"
#include "southp_codec.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// The field list begins after STX and a 13-byte header.
constexpr size_t kFirstField = 14;
constexpr size_t kAuthcodeMax = 6;

void log_byte(wbz::Format<unsigned, const char *> fmt, unsigned char c) {
  wbz::log(4, fmt, static_cast<unsigned>(c), px_ascii[c]);
}

// "42" and "B4" are 42 and 114: a digit counts its value, a first
// character 'A' to 'Z' counts 10 to 35; anything else gives 0 (skipped).
int field_number(std::string_view n) {
  if (n.size() != 2 || n[1] < '0' || n[1] > '9') return 0;
  int tens;
  if (n[0] >= '0' && n[0] <= '9')
    tens = n[0] - '0';
  else if (n[0] >= 'A' && n[0] <= 'Z')
    tens = n[0] - 'A' + 10;
  else
    return 0;
  return tens * 10 + (n[1] - '0');
}

// The first character of a value, when it is readable; NUL otherwise.
char code_of(std::string_view v) { return !v.empty() && px_kit_showable(v.substr(0, 1)) ? v[0] : '\0'; }

// Response code "42" by the kind of message it answers.
void response(std::string_view v, int code, px_result r) {
  px_kit_keep(r->rcodec, v);
  switch (code) {
    case PX_CODE_CLOSE:
    case PX_CODE_RETURN:
    case PX_CODE_SALE:
    case PX_CODE_OPEN:
    case PX_CODE_PARAM:
      r->acode = v == "0ZX" ? 1 : 0;
      r->rcode = v == "0ZC" || v == "0ZX" ? 0 : 1;
      break;
    case PX_CODE_AUTH:
    case PX_CODE_REVERSE:
      r->acode = 0;
      r->rcode = v == "0AA" ? 0 : 1;
      break;
    default:
      break;
  }
}

// Discover answers address verification in its own letters.
char discover_avs(char c) {
  switch (c) {
    case 'W':
      return 'G';
    case 'A':
      return 'Y';
    case 'Y':
      return 'A';
    default:
      return c;
  }
}

}  // namespace

int px_southp_decode_frame(std::string_view frame, px_xaction x, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);
  if (frame.empty() || static_cast<unsigned char>(frame[0]) != PX_STX)
    log_byte("southp_decode got 0x%02X [%s] when expecting STX",
             frame.empty() ? 0 : static_cast<unsigned char>(frame[0]));
  r->rcode = 1;
  // Nothing after the first ETX is read.
  const size_t etx = frame.find(static_cast<char>(PX_ETX));
  const std::string_view msg = etx == std::string_view::npos ? frame : frame.substr(0, etx + 1);
  if (msg.size() <= kFirstField || static_cast<unsigned char>(msg[kFirstField]) != PX_FS) {
    log_byte("southp_decode got 0x%02X [%s] when expecting FS",
             msg.size() > kFirstField ? static_cast<unsigned char>(msg[kFirstField]) : 0);
    return 0;
  }
  wbz::copy(r->cookie2, "0");
  const int code = x ? x->subtype.code : -1;
  bool authcode_readable = false;
  px_kit_cursor cur(msg);
  cur.seek(kFirstField);
  unsigned char c = 0;
  while (cur.peek(&c) && c == PX_FS) {
    cur.skip(1);
    std::string_view number;
    if (!cur.take(2, &number)) {
      cur.seek(cur.size());
      break;
    }
    int ended = -1;
    const std::string_view v = cur.field("\x1c\x03", &ended);
    if (ended != -1) cur.seek(cur.pos() - 1);  // the FS or ETX is the next field's start
    switch (field_number(number)) {
      case 41:
        authcode_readable = !v.empty() && px_kit_showable(v);
        if (authcode_readable) wbz::copy(r->authcode, v.substr(0, kAuthcodeMax));
        break;
      case 42:
        response(v, code, r);
        break;
      case 43:
        wbz::copy(r->text, px_kit_shown(v));
        break;
      case 45: {
        const char avs = code_of(v);
        r->data.retail.avs_code = x && px_util_issuer(x->acc.card.num) == PX_CTYPE_DISCOVER ? discover_avs(avs) : avs;
        break;
      }
      case 47:
        if (!v.empty() && v[0] == '1') wbz::copy(r->cookie2, "1");
        break;
      case 114:
        r->cvv2.code = code_of(v);
        break;
      default:
        break;  // "01" and the rest
    }
  }
  if (!cur.peek(&c) || c != PX_ETX) {
    log_byte("southp_decode got 0x%02X [%s] when expecting ETX", cur.done() ? 0 : c);
    // Its last field may be cut short: what it says is not taken as yes.
    r->rcode = 1;
  }
  // An authorization is approved with the approval code it goes on with.
  if (code == PX_CODE_AUTH && r->rcode == 0 && !authcode_readable) {
    wbz::log(4, "southp_decode: an approval without a readable approval code; taken as a decline");
    r->rcode = 1;
  }
  return 1;
}

extern "C" int px_southp_decode(const char *frame, px_xaction x, px_result r, px_session) {
  if (!frame) return px_southp_decode_frame(std::string_view(), x, r);
  size_t n = 0;
  while (n < PX_SOUTHP_FRAME_SIZE && frame[n] != static_cast<char>(PX_ETX) && frame[n] != '\0') ++n;
  if (n < PX_SOUTHP_FRAME_SIZE && frame[n] == static_cast<char>(PX_ETX)) ++n;
  return px_southp_decode_frame(std::string_view(frame, n), x, r);
}

// rbank_codec_request: the Royal Bank request encoders (layouts in the header).
#include "rbank_codec_request.h"

#include <cstring>
#include <string>
#include <string_view>

#include "px_kit.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// Counters travel as three digits, so any value outside 0..999 fails the frame rather than
// wrapping.
constexpr int kMaxCounter = 999;
constexpr int kMaxDelay = 9999;
// Index 40 of the frame is the second character of the field at 39. A completion writes there at
// index 39 of its body, because the body starts after the STX.
constexpr size_t kEntryFlagAt = 40;  // of a frame, from its STX

char dial_digit(const px_session_rec *s) {
  // The attempts are clamped to 0..9 so the digit is always one character: 12 attempts gives '9',
  // and -1 gives '0'.
  int n = s->dialattempts < 0 ? 0 : s->dialattempts > 9 ? 9 : s->dialattempts;
  return static_cast<char>('0' + n);
}

int delay(const px_session_rec *s) {
  const _dll_timing_data &t = s->dll.timing_data;
  // Without active timing or a positive last duration the delay is 0. Above 9999 it is held there
  // so it fits four digits: 12000 gives 9999.
  if (!t.active || t.last_response_dur <= 0) return 0;
  return t.last_response_dur > kMaxDelay ? kMaxDelay : static_cast<int>(t.last_response_dur);
}

// "%0<width>d": at least `width` digits.  A negative value fails the frame.
void at_least(px_kit_writer &w, long long v, size_t width) {
  if (v < 0) {
    w.fail();
    return;
  }
  std::string digits = std::to_string(v);
  // Only left-pads; a wider value is written whole. Width 3 turns 5 into "005", and 12345 stays
  // "12345".
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  w.text(digits);
}

// A stored text checked before it goes into a request: a control byte
// fails the frame.
bool plain_ok(px_kit_writer &w, std::string_view v, const char *what) {
  if (px_kit_plain(v)) return true;
  // Logging names the field. Failing the writer makes length() return 0 for the whole frame.
  wbz::log(4, "rbank_encode: the %s holds a control byte", what);
  w.fail();
  return false;
}
void plain(px_kit_writer &w, std::string_view v, const char *what) {
  if (plain_ok(w, v, what)) w.text(v);
}

// `v` zero-filled to `width`; a negative or a wider value fails the frame.
void fit(px_kit_writer &w, long long v, size_t width) {
  if (v < 0) {
    w.fail();
    return;
  }
  w.zeros(static_cast<uint64_t>(v), width);
}

// 'B', dial digit, response delay (after the 'a' of their field).
void dial_and_delay(px_kit_writer &w, const px_session_rec *s) {
  w.byte('B').byte(static_cast<unsigned char>(dial_digit(s)));
  fit(w, delay(s), 4);
}

// STX through the two characters at position 39.
void header(px_kit_writer &w, const px_session_rec *s, bool with_operator, std::string_view at39) {
  w.stx().text("9.").text("00");
  // The terminal ID is copied at its own length, so every later header position moves with it.
  plain(w, wbz::view(s->devid), "terminal ID");
  w.text("        ");
  if (with_operator) {
    // When the operator ID is refused, the writer has already failed and the frame will not be
    // sent.
    if (plain_ok(w, wbz::view(s->opid), "operator ID")) w.fixed(wbz::view(s->opid), 6);
  } else {
    w.text("      ");
  }
  w.text("000000000000").text(at39);
}

// Message code, flag, "00", "000".
void codes(px_kit_writer &w, std::string_view message, char flag) {
  w.text(message).byte(static_cast<unsigned char>(flag)).text("00").text("000");
}

void counter(px_kit_writer &w, int v, const char *what) {
  // Checked here so an out-of-range number is logged with its name; fit would only reject a
  // negative one.
  if (v < 0 || v > kMaxCounter) {
    wbz::log(4, "rbank_encode: the %s number %d does not fit its field", what, v);
    w.fail();
    return;
  }
  fit(w, v, 3);
}

int length(const px_kit_writer &w, const char *what) {
  // The size counts only when every step succeeded; 0 tells the caller nothing may be sent.
  if (w.ok()) return static_cast<int>(w.size());
  wbz::log(4, "rbank_encode: the %s cannot be built", what);
  return 0;
}

// The expiry MMYY as YYMM: characters n-2, n-1, 0, 1 of a text of n.
std::string yymm(std::string_view e) {
  // Example: "1225" takes indices 2, 3, 0, 1 and gives "2512".
  const long n = static_cast<long>(e.size());
  std::string out;
  for (long i : {n - 2 < 0 ? 0 : n - 2, n - 1, 0L, 1L})
    if (i >= 0 && i < n) out += e[static_cast<size_t>(i)];
  return out;
}

int completion(char *buffer, px_xaction x) {
  // strnlen keeps the scan inside the buffer even when it holds no NUL.
  const std::string_view kept(x->result.buf, strnlen(x->result.buf, sizeof x->result.buf));
  const size_t etx = kept.find(static_cast<char>(PX_ETX));
  // The kept reply must start with STX and have an ETX beyond index 40, so the entry flag lies
  // inside the copied body.
  if (kept.empty() || static_cast<unsigned char>(kept[0]) != PX_STX || etx == std::string_view::npos ||
      etx <= kEntryFlagAt) {
    wbz::log(4, "rbank_encode: no kept reply to complete");
    return 0;
  }
  px_kit_writer w(buffer, PX_RBANK_FRAME_SIZE);
  // The body runs from after the STX to before the first ETX: an ETX at 60 gives 59 bytes.
  // Anything after that ETX is dropped.
  std::string body(kept.substr(1, etx - 1));
  body[kEntryFlagAt - 1] = 'C';
  w.stx().text(body).end(PX_ETX);
  return length(w, "completion");
}

}  // namespace

extern "C" {

int px_rbank_encode(char *buffer, px_xaction x, px_session s) {
  if (!buffer || !x || !s) return 0;
  if (x->dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "rbank_encode: This is not a credit-card transaction");
    return 0;
  }
  // A completion is rebuilt from the kept reply and needs none of the fields below.
  if (x->subtype.type == 6) return completion(buffer, x);

  const int code = x->subtype.code;
  // Authorizations and reversals are online. Online, return and void requests carry entry flag
  // 'O'; all others carry 'F'.
  const bool online = code == PX_CODE_AUTH || code == PX_CODE_REVERSE;
  const bool ret = code == PX_CODE_RETURN, vd = code == PX_CODE_VOID;
  const char entry = !online && !ret && !vd ? 'F' : 'O';
  const char *message = online ? "01" : ret ? "04" : vd ? "12" : "02";

  px_kit_writer w(buffer, PX_RBANK_FRAME_SIZE);
  header(w, s, online, std::string{'F', entry});
  // Flag '0' only for an online request with multi clear.
  codes(w, message, online && !x->multi ? '0' : '1');
  w.fs().byte('B');
  at_least(w, x->amount, 3);
  if (vd) w.fs().byte('C').text("000000000");
  w.fs().byte('D').text("4");
  const std::string_view approval = wbz::view(x->authcode);
  // A void always carries T, even with an empty approval code. Other offline records carry F only
  // when they have a code.
  if (vd) {
    w.fs().byte('T');
    plain(w, approval, "approval code");
  } else if (!online && !ret && !approval.empty()) {
    w.fs().byte('F');
    plain(w, approval, "approval code");
  }
  w.fs().byte('U').text("3");
  w.fs().byte('a');
  dial_and_delay(w, s);
  const _dll_counters &c = s->dll.counters;
  w.fs().byte('h').text("001");
  counter(w, c.batchnum, "batch");
  counter(w, c.transnum, "transaction");
  w.byte('0');
  // The transaction keeps the batch and transaction numbers placed in this request.
  x->bnum = c.batchnum;
  x->inum = c.transnum;
  w.fs().byte('q');
  const std::string_view track2 = wbz::view(x->track2);
  // Track 2 is sent when present; otherwise the card number and YYMM expiry are sent as a manual
  // entry.
  if (!track2.empty()) {
    w.byte(';');
    plain(w, track2, "track");
    w.byte('?');
  } else {
    w.byte('M');
    plain(w, wbz::view(x->acc.card.num), "card number");
    w.byte('=');
    plain(w, yymm(wbz::view(x->acc.card.edate)), "expiry");
    w.byte('?');
  }
  w.end(PX_ETX);
  return length(w, "request");
}

int px_rbank_encode_close(char *buffer, px_xaction x, px_session s) {
  if (!buffer || !x || !s) return 0;
  const closebat &c = x->data.close;
  // Only the service inquiry (1) and the totals (2) have a request.
  if (c.phase != 1 && c.phase != 2) {
    wbz::log(4, "rbank_encode_close: no request for close phase %d", c.phase);
    return 0;
  }
  px_kit_writer w(buffer, PX_RBANK_FRAME_SIZE);
  header(w, s, false, "AO");
  // Phase 1 is the inquiry "65" with flag '1'; phase 2 is the totals "60" with flag '0'.
  codes(w, c.phase == 1 ? "65" : "60", c.phase == 1 ? '1' : '0');
  w.fs().byte('U').text("3");
  w.fs().byte('a');
  dial_and_delay(w, s);
  if (c.phase == 1) {
    w.fs().byte('z');
    fit(w, c.lastservice, 2);
    fit(w, c.bnum, 3);
    fit(w, c.numservice, 2);
  } else {
    w.fs().byte('l').text("001");
    fit(w, c.bnum, 3);
    if (c.totalsmatch) {
      // Sale, return and correction (always none): count, then amount.
      const long long figures[][2] = {{c.inumsale, c.amountsale}, {c.inumreturn, c.amountreturn}, {0, 0}};
      // Each figure is a four-digit count, '+', then an 18-digit amount. Any value that does not
      // fit fails the frame.
      for (const auto &f : figures) {
        fit(w, f[0], 4);
        w.byte('+');
        fit(w, f[1], 18);
      }
    } else {
      // When the host's totals differed, every figure is sent as all nines.
      for (int i = 0; i < 3; ++i) w.text("9999+999999999999999999");
    }
  }
  w.end(PX_ETX);
  return length(w, "batch close");
}

int px_rbank_encode_init(char *buffer, px_session s) {
  if (!buffer || !s) return 0;
  // The init phase alone chooses the message. Phase 2 sends no field, and phases above 3 send only
  // the header and ETX.
  const int phase = s->dll.flags.needs_init;
  px_kit_writer w(buffer, PX_RBANK_FRAME_SIZE);
  header(w, s, false, "AO");
  switch (phase) {
    case 0:
    case 1: {
      codes(w, "90", '1');
      w.fs().byte('U').text("3");
      const _dll_init_state &st = s->dll.init_state;
      w.fs().byte('V').text("00");
      // Two characters, the access code then the processing code; a control byte in either fails
      // the frame.
      plain(w, std::string{st.access_code, st.processing_code}, "access or processing code");
      w.text("0000000000");
      w.fs().byte('a');
      plain(w, wbz::view(s->mercid), "merchant number");
      w.text("=====").byte('E').text("0303").text(" :");
      dial_and_delay(w, s);  // straight after the ':', no second 'a'
      break;
    }
    case 2: codes(w, "95", '1'); break;
    case 3:
      codes(w, "50", '0');
      w.byte('a');  // no FS before it
      dial_and_delay(w, s);
      break;
    default: break;
  }
  w.end(PX_ETX);
  return length(w, "initialization request");
}

}  // extern "C"

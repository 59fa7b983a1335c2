// px_fsm_dialdemo: the dial-up demonstration processor's handlers, request
// encoder and reply decoder.
//
// States: 2 wait for ENQ, 3 and 7 send the request, 11 wait for the
// answer, 5 read the reply.  An EOT instead of the answer hangs up and
// leaves state 0, so the driver calls again and sends the same request
// (its call bound ends a host that keeps doing so).  Every other failure
// hangs up and ends in state 10: the transaction stays in its queue.
#include "px_fsm_dialdemo.h"
#include "px_proctab.h"

#include <cstring>
#include <string>

#include "px_ascii.h"
#include "px_bathan.h"
#include "px_fsm_dialdemo_testhook.h"
#include "px_kit.h"
#include "px_session_server.h"
#include "wbz_log.h"

namespace {

int test_tenths = 0;  // 0: PX_DIALDEMO_TENTHS

int tenths() { return test_tenths > 0 ? test_tenths : PX_DIALDEMO_TENTHS; }

int set_state(px_session s, int st) {
  s->state = st;
  return st;
}

// Ends the call: the connection's hang-up, then state 10.
int hang_up(px_session s, px_xaction x, px_result r) {
  if (s->fsm.hangup) s->fsm.hangup(s, x, r);
  return set_state(s, PX_FSM_ERROR);
}

void log_line_error(const char *what, int code) { wbz_logf(4, "%s: %s", what, px_debug_strerror(code)); }

template <size_t N>
std::string_view stored(const char (&a)[N]) {
  return std::string_view(a, strnlen(a, N));
}

char kind_of(int code) {
  switch (code) {
    case PX_CODE_RETURN: return '4';
    case PX_CODE_SALE: return '3';
    case PX_CODE_REVERSE: return '2';
    default: return '1';
  }
}

// Writes a control byte; a failure is logged and the exchange goes on.
void send_ctl(px_session s, unsigned char c, const char *what) {
  int rc = px_kit_send_ctl(px_kit_line_of(s), c);
  if (rc != 0) log_line_error(what, rc);
}

// One more resend of the request in this exchange; false when the bound
// is reached.
bool may_resend(px_session s, const char *why) {
  if (++s->naks <= PX_KIT_MAX_RESENDS) return true;
  wbz_logf(4, "dialdemo: %s %d times; giving up on this call", why, PX_KIT_MAX_RESENDS + 1);
  return false;
}

struct FieldRule {
  char letter;
  size_t max;
};
constexpr FieldRule kFields[] = {{'@', 1}, {'A', 64}, {'B', 6}};

int decode_fields(std::string_view frame, px_result r) {
  px_kit_cursor cur(frame);
  unsigned char c = 0;
  if (!cur.byte(&c) || c != PX_STX) {
    if (frame.empty())
      wbz_log(4, "dialdemo_decode got an empty frame when expecting STX");
    else
      wbz_logf(4, "dialdemo_decode got 0x%02X [%s] when expecting STX", static_cast<unsigned>(c), px_ascii[c]);
    return 1;
  }
  for (;;) {
    unsigned char letter;
    if (!cur.byte(&letter)) {
      wbz_log(4, "dialdemo_decode couldn't decode a field.");
      return 1;
    }
    const FieldRule *rule = nullptr;
    for (const FieldRule &f : kFields)
      if (static_cast<unsigned char>(f.letter) == letter) rule = &f;
    if (!rule) {
      wbz_logf(4, "dialdemo_decode got an unknown field (%s).", px_ascii[letter]);
      return 1;
    }
    int ended = -1;
    std::string_view text = cur.field("\x1c\x03", &ended);
    if (ended < 0 || text.size() > rule->max) {
      wbz_log(4, "dialdemo_decode couldn't decode a field.");
      return 1;
    }
    switch (rule->letter) {
      case '@':
        // Only a digit is a response code: anything else must never read
        // as 0, an approval.
        if (text.size() != 1 || text[0] < '0' || text[0] > '9') {
          wbz_log(4, "dialdemo_decode got a response code that is not a digit.");
          return 1;
        }
        r->rcode = text[0] - '0';
        break;
      case 'A': {
        // The message is shown in result texts as "{...}": braces and
        // control bytes from the host become blanks.
        px_kit_copy(r->text, px_kit_shown(text));
        break;
      }
      case 'B':
        // The approval code goes back to the host in later requests.
        if (!px_kit_showable(text)) {
          wbz_log(4, "dialdemo_decode couldn't decode a field.");
          return 1;
        }
        px_kit_copy(r->authcode, text);
        break;
    }
    if (ended == PX_ETX) return 0;
  }
}

}  // namespace

int px_dialdemo_decode_frame(std::string_view frame, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);
  r->rcode = 1;
  // A reply that cannot be decoded whole is a decline, whatever code it
  // carried before the fault.
  const int rc = decode_fields(frame, r);
  if (rc != 0 && r->rcode == 0) r->rcode = 1;
  return rc;
}

extern "C" {

void px_fsm_dialdemo_testhook_tenths(int t) { test_tenths = t > 0 ? t : 0; }

void px_fsm_dialdemo_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_ACH;
  sess->protocol = PX_PROTO_DIALDEMO;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_dialdemo_awaitenq;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_dialdemo_xmit;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_dialdemo_xmit;
  sess->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_dialdemo_awaitrepl;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_dialdemo_recv;
  sess->upload.batchhandler = px_bathan_simple;
}

int px_dialdemo_encode(char *buffer, px_xaction x) {
  if (!buffer || !x) return -1;
  const std::string_view card = stored(x->acc.card.num);
  const std::string_view expiry = stored(x->acc.card.edate);
  const std::string_view approval = stored(x->authcode);
  if (!px_kit_plain(card) || !px_kit_plain(expiry) || !px_kit_plain(approval)) return -1;
  px_kit_writer w(buffer, PX_DIALDEMO_REQUEST_SIZE);
  w.stx().byte('@').byte(static_cast<unsigned char>(kind_of(x->subtype.code)));
  w.fs().byte('A').money(x->amount);
  w.fs().byte('B').text(card);
  w.fs().byte('C').text(expiry);
  if (!approval.empty()) w.fs().byte('D').text(approval);
  w.end(PX_ETX);
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

int px_dialdemo_decode(const char *frame, px_result r, px_session) {
  if (!frame) return px_dialdemo_decode_frame(std::string_view(), r);
  size_t n = 0;
  while (n < PX_DIALDEMO_REPLY_SIZE && frame[n] != '\0' && frame[n] != static_cast<char>(PX_ETX)) ++n;
  if (n < PX_DIALDEMO_REPLY_SIZE && frame[n] == static_cast<char>(PX_ETX)) ++n;
  return px_dialdemo_decode_frame(std::string_view(frame, n), r);
}

const char *px_dialdemo_decode_field(char *dst, const char *src, int max) {
  if (!dst || !src || max < 0) return nullptr;
  for (int i = 0;; ++i) {
    const char c = src[i];
    if (c == static_cast<char>(PX_FS) || c == static_cast<char>(PX_ETX)) {
      dst[i] = '\0';
      return src + i;
    }
    if (c == '\0' || i >= max) {
      dst[i < max ? i : max] = '\0';
      return nullptr;
    }
    dst[i] = c;
  }
}

int px_fsm_dialdemo_awaitenq(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  s->naks = 0;  // a new exchange on a new call
  px_kit_wait_opts o;
  o.tenths = tenths();
  px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, 1}}, o);
  switch (w.kind) {
    case px_kit_waited::match: return set_state(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout: wbz_log(4, "dialdemo_awaitenq: no ENQ from the host"); break;
    case px_kit_waited::line_error: log_line_error("dialdemo_awaitenq:read", w.error); break;
    case px_kit_waited::too_many: wbz_log(4, "dialdemo_awaitenq: the host sent no ENQ among its bytes"); break;
  }
  return hang_up(s, x, r);
}

int px_fsm_dialdemo_xmit(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz_log(4, "Tried to send null transaction!");
    return set_state(s, PX_FSM_ERROR);
  }
  if (s->state == PX_FSM_ONLINEDONE) s->naks = 0;  // the next exchange of the call
  char frame[PX_DIALDEMO_REQUEST_SIZE];
  const int n = px_dialdemo_encode(frame, x);
  if (n <= 0) {
    wbz_log(4, "dialdemo_xmit: the transaction cannot be put into a request");
    return hang_up(s, x, r);
  }
  const px_kit_line line = px_kit_line_of(s);
  // Stale input goes before the request, never after it: a quick host's
  // answer may already be on the line once the write returns.
  if (line.flush) line.flush(line.fd, 1);
  const int w = px_kit_send(line, frame, static_cast<size_t>(n));
  if (w < n) log_line_error("dialdemo_xmit:write", w < 0 ? w : -1);
  return set_state(s, PX_FSM_AWAITACKONLINE);
}

int px_fsm_dialdemo_awaitrepl(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kStx = 1, kEot, kAgain };
  px_kit_wait_opts o;
  o.tenths = tenths();
  o.unexpected = "dialdemo_awaitrepl: expected ACK or NAK, got 0x%02X [%s]";
  px_kit_wait_result w = px_kit_wait(
      px_kit_line_of(s), {{PX_STX, kStx}, {PX_EOT, kEot}, {PX_ENQ, kAgain}, {PX_NAK, kAgain}, {PX_ACK, PX_KIT_IGNORE}},
      o);
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kStx) return set_state(s, PX_FSM_RECVONLINE);
      if (w.action == kEot) {
        // The host ended the call: hang up; state 0 makes the driver call
        // again and send the same request.
        if (!s->fsm.hangup) return set_state(s, PX_FSM_ERROR);
        s->fsm.hangup(s, x, r);
        return s->state;
      }
      if (!may_resend(s, "the host asked for the request again")) return hang_up(s, x, r);
      return set_state(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout: wbz_log(4, "dialdemo_awaitrepl: no answer from the host"); break;
    case px_kit_waited::line_error: log_line_error("dialdemo_awaitrepl:read", w.error); break;
    case px_kit_waited::too_many: wbz_log(4, "dialdemo_awaitrepl: the host sent no answer among its bytes"); break;
  }
  return hang_up(s, x, r);
}

int px_fsm_dialdemo_recv(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  char buf[PX_DIALDEMO_REPLY_SIZE];
  px_kit_frame_opts o;
  o.tenths = tenths();
  o.terms = "\x03";
  const px_kit_frame f = px_kit_recv_frame(line, buf, o);
  switch (f.result) {
    case px_kit_rx::ok: {
      px_result_rec scratch;
      // A decoding failure is logged by the decoder; the exchange completes
      // with what was decoded (a decline unless a digit said otherwise).
      px_dialdemo_decode_frame(std::string_view(buf, f.len), r ? r : &scratch);
      send_ctl(s, PX_ACK, "dialdemo_recv:write(ACK)");
      if (!x || !x->multi) send_ctl(s, PX_EOT, "dialdemo_awaitrepl:write(EOT)");
      return set_state(s, PX_FSM_ONLINEDONE);
    }
    case px_kit_rx::bad_lrc:
      if (!may_resend(s, "the host's reply had a bad LRC")) return hang_up(s, x, r);
      send_ctl(s, PX_NAK, "dialdemo_recv:write(NAK)");
      return set_state(s, PX_FSM_AWAITACKONLINE);
    case px_kit_rx::timeout: wbz_log(4, "dialdemo_recv: the host stopped in the middle of its reply"); break;
    case px_kit_rx::line_error:
      // Once the terminator is in, the byte that failed was the LRC.
      log_line_error(f.term ? "dialdemo_recv:read(lrc)" : "dialdemo_recv:read", f.error);
      break;
    case px_kit_rx::overflow:
      wbz_logf(4, "dialdemo_recv: the reply does not end within %d bytes", PX_DIALDEMO_REPLY_SIZE);
      break;
  }
  return hang_up(s, x, r);
}

}  // extern "C"

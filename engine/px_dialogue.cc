// px_dialogue: the ENQ-invited request and reply handlers shared by the
// dial-up processors.
#include "px_dialogue.h"

#include <cstdio>
#include <cstring>

#include "px_kit.h"
#include "px_session_server.h"
#include "wbz_log.h"

namespace {

int set_state(px_session s, int st) {
  s->state = st;
  return st;
}

// Ends the call: the connection's hang-up, then state 10.
int hang_up(px_session s, px_xaction x, px_result r) {
  if (s->fsm.hangup) s->fsm.hangup(s, x, r);
  return set_state(s, PX_FSM_ERROR);
}

// "<name>_<what>: <error text>"
void log_line_error(const px_dialogue &d, const char *what, int code) {
  wbz_logf(4, "%s_%s: %s", d.name, what, px_debug_strerror(code));
}

// Writes a control byte; a failure is logged and the exchange goes on.
void send_ctl(const px_dialogue &d, px_session s, unsigned char c, const char *what) {
  int rc = px_kit_send_ctl(px_kit_line_of(s), c);
  if (rc != 0) log_line_error(d, what, rc);
}

// One more resend of the request in this exchange; false when the bound
// is reached.
bool may_resend(const px_dialogue &d, px_session s, const char *why) {
  if (++s->naks <= PX_KIT_MAX_RESENDS) return true;
  wbz_logf(4, "%s: %s %d times; giving up on this call", d.name, why, PX_KIT_MAX_RESENDS + 1);
  return false;
}

}  // namespace

int px_dialogue_awaitenq(const px_dialogue &d, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  s->naks = 0;  // a new exchange on a new call
  px_kit_wait_opts o;
  o.tenths = d.tenths();
  px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, 1}}, o);
  switch (w.kind) {
    case px_kit_waited::match: return set_state(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout: wbz_logf(4, "%s_awaitenq: no ENQ from the host", d.name); break;
    case px_kit_waited::line_error: log_line_error(d, "awaitenq:read", w.error); break;
    case px_kit_waited::too_many: wbz_logf(4, "%s_awaitenq: the host sent no ENQ among its bytes", d.name); break;
  }
  return hang_up(s, x, r);
}

int px_dialogue_xmit(const px_dialogue &d, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz_log(4, "Tried to send null transaction!");
    return set_state(s, PX_FSM_ERROR);
  }
  if (s->state == PX_FSM_ONLINEDONE) s->naks = 0;  // the next exchange of the call
  char frame[PX_DIALOGUE_REQUEST_SIZE];
  std::string why;
  const int n = d.encode(frame, x, s, &why);
  if (n <= 0) {
    wbz_logf(4, "%s_xmit: '%s' not sent: %s", d.name, x->data.retail.invoice,
             why.empty() ? "it cannot be put into a request" : why.c_str());
    if (!d.answer_unsendable || !r) return hang_up(s, x, r);
    // Nothing goes out; the call stays up for the next transaction.
    memset(r, 0, sizeof *r);
    r->rcode = 1;
    snprintf(r->text, sizeof r->text, "not sent: %s", why.c_str());
    return set_state(s, PX_FSM_ONLINEDONE);
  }
  const px_kit_line line = px_kit_line_of(s);
  // Stale input goes before the request, never after it: a quick host's
  // answer may already be on the line once the write returns.
  if (line.flush) line.flush(line.fd, 1);
  const int w = px_kit_send(line, frame, static_cast<size_t>(n));
  if (w < n) {
    // The host may hold part of the request: the call ends, the
    // transaction stays queued and goes out again on a later call.
    log_line_error(d, "xmit:write", w < 0 ? w : -1);
    return hang_up(s, x, r);
  }
  return set_state(s, PX_FSM_AWAITACKONLINE);
}

int px_dialogue_awaitrepl(const px_dialogue &d, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kStx = 1, kEot, kAgain };
  const std::string unexpected = std::string(d.name) + "_awaitrepl: expected ACK or NAK, got 0x%02X [%s]";
  px_kit_wait_opts o;
  o.tenths = d.tenths();
  o.unexpected = unexpected.c_str();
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
      if (!may_resend(d, s, "the host asked for the request again")) return hang_up(s, x, r);
      return set_state(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout: wbz_logf(4, "%s_awaitrepl: no answer from the host", d.name); break;
    case px_kit_waited::line_error: log_line_error(d, "awaitrepl:read", w.error); break;
    case px_kit_waited::too_many: wbz_logf(4, "%s_awaitrepl: the host sent no answer among its bytes", d.name); break;
  }
  return hang_up(s, x, r);
}

int px_dialogue_recv(const px_dialogue &d, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  char buf[PX_DIALOGUE_REPLY_SIZE];
  px_kit_frame_opts o;
  o.tenths = d.tenths();
  o.terms = "\x03";
  const px_kit_frame f = px_kit_recv_frame(line, buf, o);
  switch (f.result) {
    case px_kit_rx::ok: {
      px_result_rec scratch;
      // A decoding failure is logged by the decoder; the exchange completes
      // with what was decoded (the decoder keeps it a refusal).
      d.decode(std::string_view(buf, f.len), r ? r : &scratch);
      send_ctl(d, s, PX_ACK, "recv:write(ACK)");
      if (!x || !x->multi) send_ctl(d, s, PX_EOT, "awaitrepl:write(EOT)");
      return set_state(s, PX_FSM_ONLINEDONE);
    }
    case px_kit_rx::bad_lrc:
      if (!may_resend(d, s, "the host's reply had a bad LRC")) return hang_up(s, x, r);
      send_ctl(d, s, PX_NAK, "recv:write(NAK)");
      return set_state(s, PX_FSM_AWAITACKONLINE);
    case px_kit_rx::timeout: wbz_logf(4, "%s_recv: the host stopped in the middle of its reply", d.name); break;
    case px_kit_rx::line_error:
      // Once the terminator is in, the byte that failed was the LRC.
      log_line_error(d, f.term ? "recv:read(lrc)" : "recv:read", f.error);
      break;
    case px_kit_rx::overflow:
      wbz_logf(4, "%s_recv: the reply does not end within %zu bytes", d.name, PX_DIALOGUE_REPLY_SIZE);
      break;
  }
  return hang_up(s, x, r);
}

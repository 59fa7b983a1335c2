// px_kit_enq: the ENQ-opened request and reply exchange, one handler a state.
//
// Every failure hangs up through the session's hang-up slot and stores 10,
// so the driver drops the result and the transaction stays in its queue;
// only the host's EOT keeps the state the hang-up stored, which makes the
// driver call again (its call bound ends a host that keeps doing so).
#include "px_kit_enq.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "px_ascii.h"
#include "px_kit.h"
#include "px_filing.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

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

void log_line_error(const px_kit_enq &p, const char *step, int code) {
  wbz::log(4, "%s_%s: %s", p.name, step, px_debug_strerror(code));
}

// Writes a control byte; false (logged) when it cannot be written.
bool send_ctl(const px_kit_enq &p, const px_kit_line &line, unsigned char c, const char *step) {
  const int rc = px_kit_send_ctl(line, c);
  if (rc != 0) log_line_error(p, step, rc);
  return rc == 0;
}

// One more sending of the request in this exchange; false (logged) once
// the bound is reached.
bool may_resend(const px_kit_enq &p, px_session s, const char *why) {
  if (++s->naks <= PX_KIT_MAX_RESENDS) return true;
  wbz::log(4, "%s: %s %d times; giving up on this call", p.name, why, PX_KIT_MAX_RESENDS + 1);
  return false;
}

}  // namespace

int px_kit_enq_awaitenq(const px_kit_enq &p, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  s->naks = 0;  // a new call
  px_kit_wait_opts o;
  o.tenths = p.wait_tenths;
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, 1}}, o);
  switch (w.kind) {
    case px_kit_waited::match: return set_state(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout: wbz::log(4, "%s_awaitenq: no ENQ from the host", p.name); break;
    case px_kit_waited::line_error: log_line_error(p, "awaitenq:read", w.error); break;
    case px_kit_waited::too_many: wbz::log(4, "%s_awaitenq: the host sent no ENQ among its bytes", p.name); break;
  }
  return hang_up(s, x, r);
}

int px_kit_enq_xmit(const px_kit_enq &p, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return set_state(s, PX_FSM_ERROR);
  }
  if (s->state == PX_FSM_ONLINEDONE) s->naks = 0;  // the next exchange of the call
  std::vector<char> frame(p.request_size);
  std::string why;
  const int n = p.encode ? p.encode(frame.data(), x, s, &why) : -1;
  if (n <= 0 || static_cast<size_t>(n) > frame.size()) {
    if (why.empty())
      wbz::log(4, "%s_xmit: the transaction cannot be put into a request", p.name);
    else
      wbz::log(4, "%s_xmit: '%s' not sent: %s", p.name, x->data.retail.invoice, why.c_str());
    if (!p.answer_unsendable || !r) return hang_up(s, x, r);
    // Nothing goes out; the call stays up for the next transaction.
    memset(r, 0, sizeof *r);
    r->rcode = 1;
    snprintf(r->text, sizeof r->text, "not sent: %s",
             why.empty() ? "it cannot be put into a request" : why.c_str());
    return set_state(s, PX_FSM_ONLINEDONE);
  }
  // Stale input goes before the request, never after it: a quick host's
  // answer may already be on the line once the write returns.
  const std::string who = std::string(p.name) + "_xmit";
  const int w = px_kit_send_request(px_kit_line_of(s), frame.data(), static_cast<size_t>(n), who.c_str());
  if (w != n) {
    // A request that did not go out whole was not sent.
    log_line_error(p, "xmit:write", w < 0 ? w : -1);
    return hang_up(s, x, r);
  }
  return set_state(s, PX_FSM_AWAITACKONLINE);
}

int px_kit_enq_awaitrepl(const px_kit_enq &p, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kStx = 1, kNak, kEot };
  px_kit_wait_opts o;
  o.tenths = p.wait_tenths;
  o.unexpected = p.unexpected;
  const px_kit_line line = px_kit_line_of(s);
  const px_kit_wait_result w =
      p.enq_resends ? px_kit_wait(line, {{PX_STX, kStx}, {PX_EOT, kEot}, {PX_ENQ, kNak}, {PX_NAK, kNak}, {PX_ACK, PX_KIT_IGNORE}}, o)
                    : px_kit_wait(line, {{PX_STX, kStx}, {PX_NAK, kNak}, {PX_EOT, kEot}}, o);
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
      if (!may_resend(p, s, "the host asked for the request again")) return hang_up(s, x, r);
      return set_state(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout: wbz::log(4, "%s_awaitrepl: no answer from the host", p.name); break;
    case px_kit_waited::line_error: log_line_error(p, "awaitrepl:read", w.error); break;
    case px_kit_waited::too_many: wbz::log(4, "%s_awaitrepl: the host sent no answer among its bytes", p.name); break;
  }
  return hang_up(s, x, r);
}

int px_kit_enq_recv(const px_kit_enq &p, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  std::vector<char> buf(p.reply_size);
  px_kit_frame_opts o;
  o.tenths = p.byte_tenths;
  o.terms = "\x03";
  const px_kit_frame f = px_kit_recv_frame(line, buf.data(), buf.size(), o);
  switch (f.result) {
    case px_kit_rx::ok: {
      px_result_rec scratch;
      if (p.decode) p.decode(std::string_view(buf.data(), f.len), r ? r : &scratch);
      // Written down before anything more is done on the line.
      px_filing_answered(s, x, r);
      const bool last = !x || !x->multi;
      if (p.ack_when_more || last) send_ctl(p, line, PX_ACK, "recv:write(ACK)");
      if (p.eot_after_last && last) send_ctl(p, line, PX_EOT, "awaitrepl:write(EOT)");
      return set_state(s, PX_FSM_ONLINEDONE);
    }
    case px_kit_rx::bad_lrc: {
      if (!may_resend(p, s, "the host's reply had a bad LRC")) return hang_up(s, x, r);
      if (!send_ctl(p, line, PX_NAK, "recv:write(NAK)") && !p.wait_after_lost_nak) break;
      return set_state(s, PX_FSM_AWAITACKONLINE);
    }
    case px_kit_rx::timeout: wbz::log(4, "%s_recv: the host stopped in the middle of its reply", p.name); break;
    case px_kit_rx::line_error:
      // Once the terminator is in, the byte that failed was the LRC.
      log_line_error(p, f.term ? "recv:read(lrc)" : "recv:read", f.error);
      break;
    case px_kit_rx::overflow:
      wbz::log(4, "%s_recv: the reply does not end within %zu bytes", p.name, p.reply_size);
      break;
  }
  return hang_up(s, x, r);
}

/* ---- free-text replies ------------------------------------------------- */

int px_kit_text_decode(const px_kit_text_reply &t, std::string_view frame, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);  // acode 0 and every other field cleared
  r->rcode = 1;
  if (frame.empty()) {
    wbz::log(4, "%s_decode got an empty reply", t.name);
    return 1;
  }
  const unsigned char first = static_cast<unsigned char>(frame[0]);
  if (first != PX_STX)
    wbz::log(4, "%s_decode got 0x%02X [%s] when expecting STX", t.name, static_cast<unsigned>(first), px_ascii_name(first));
  std::string_view text = frame.substr(1);
  const size_t etx = text.find(static_cast<char>(PX_ETX));
  const bool ended = etx != std::string_view::npos;
  if (ended) text = text.substr(0, etx);
  px_kit_copy(r->text, px_kit_shown(text, sizeof r->text - 1));
  if (!ended) {
    wbz::log(4, "%s_decode got a reply without ETX", t.name);
    return 1;
  }
  size_t after = 0;
  if (px_kit_approval(text, t.words, &after) < 0) return 0;
  r->rcode = 0;
  const size_t max = t.code_max < sizeof r->authcode - 1 ? t.code_max : sizeof r->authcode - 1;
  px_kit_copy(r->authcode, px_kit_code_after(text, after, t.code_byte, max));
  return 0;
}

// px_fsm_ndc: the NDC set-up and state handlers.
#include "px_fsm_ndc.h"

#include "px_kit.h"
#include "px_filing.h"
#include "px_ndc_msg.h"
#include "px_proctab.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// The host ended the call: hang up; state 0 makes the driver call again
// and send the same request.
int redial(px_session s, px_xaction x, px_result r) {
  // Without a hangup handler the session goes to the error state; otherwise the handler sets the
  // state and that state is returned.
  if (!s->fsm.hangup) return px_kit_next(s, PX_FSM_ERROR);
  s->fsm.hangup(s, x, r);
  return s->state;
}

}  // namespace

extern "C" {

// Connected and online-done both map to awaitenq, so every exchange begins by waiting for the
// host's ENQ.
void px_fsm_ndc_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_NDC;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_ndc_awaitenq;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_ndc_xmit;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_ndc_recv;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_ndc_awaitenq;
  sess->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_ndc_awaitrepl;
}

int px_fsm_ndc_awaitenq(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  // Reset before anything else, so the NAK and resend limit counts one exchange at a time.
  s->naks = 0;  // a new exchange
  // The previous exchange ended the call (its ACK could not be written):
  // this one places a new call.
  if (s->state == PX_FSM_ONLINEDONE && s->fd < 0) return px_kit_next(s, PX_FSM_UNINITIALIZED);
  // Only ENQ and EOT are matches; an EOT hangs up through redial so that the same request is sent
  // on a new call.
  enum { kEnq = 1, kEot };
  px_kit_wait_opts o;
  o.tenths = PX_NDC_TENTHS;
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, kEnq}, {PX_EOT, kEot}}, o);
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kEnq) return px_kit_next(s, PX_FSM_SENDONLINE);
      return redial(s, x, r);
    // A time-out is not logged here; like the other outcomes that are not a match, it ends in
    // hangup.
    case px_kit_waited::timeout: break;
    case px_kit_waited::line_error: px_kit_line_error(s, "ndc_awaitenq read error %s", w.error); break;
    case px_kit_waited::too_many: wbz::log(4, "ndc_awaitenq the host sent no ENQ among its bytes"); break;
  }
  return px_kit_hangup(s, x, r);
}

int px_fsm_ndc_xmit(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  // A null transaction goes to the error state without touching the line.
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return px_kit_next(s, PX_FSM_ERROR);
  }
  char frame[PX_NDC_FRAME_SIZE];
  // An encode result of 0 is handed to px_kit_xmit as the frame length; a request that cannot be
  // built then hangs up.
  return px_kit_xmit(s, x, r, frame, px_ndc_encode(frame, x, s), "ndc_xmit");
}

int px_fsm_ndc_awaitrepl(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kStx = 1, kNak, kEot };
  px_kit_wait_opts o;
  o.tenths = PX_NDC_TENTHS;
  o.unexpected = "ndc_awaitrepl: expected STX or NAK, got 0x%02X [%s]";
  const px_kit_wait_result w =
      px_kit_wait(px_kit_line_of(s), {{PX_STX, kStx}, {PX_NAK, kNak}, {PX_EOT, kEot}}, o);
  switch (w.kind) {
    case px_kit_waited::match:
      // STX starts reading the reply, and EOT redials; a NAK resends from SENDONLINE while
      // px_kit_may_resend allows it, and otherwise falls through to hangup.
      if (w.action == kStx) return px_kit_next(s, PX_FSM_RECVONLINE);
      if (w.action == kEot) return redial(s, x, r);
      if (px_kit_may_resend(s, "ndc_awaitrepl")) return px_kit_next(s, PX_FSM_SENDONLINE);
      break;
    case px_kit_waited::timeout: wbz::log(4, "ndc_awaitrepl no answer from the host"); break;
    case px_kit_waited::line_error: px_kit_line_error(s, "ndc_awaitrepl read error %s", w.error); break;
    case px_kit_waited::too_many: wbz::log(4, "ndc_awaitrepl the host sent no answer among its bytes"); break;
  }
  return px_kit_hangup(s, x, r);
}

int px_fsm_ndc_recv(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  char buf[PX_NDC_FRAME_SIZE];
  px_kit_frame_opts o;
  o.tenths = PX_NDC_TENTHS;
  const px_kit_frame f = px_kit_recv_frame(line, buf, o);
  switch (f.result) {
    case px_kit_rx::ok: {
      px_result_rec scratch;
      // A null r decodes into a local scratch record, so decoding never writes through null;
      // filing gets the caller's r as given.
      px_ndc_decode_frame(std::string_view(buf, f.len), r ? r : &scratch);
      // Written down before anything more is done on the line.
      px_filing_answered(s, x, r);
      const int rc = px_kit_send_ctl(line, PX_ACK);
      if (rc == 0) return px_kit_next(s, PX_FSM_ONLINEDONE);
      // The answer is in hand: it is kept and filed, never asked for again.
      wbz::log(4, "ndc_recv write(ACK): %s", px_debug_strerror(rc));
      // The call is hung up, but the state is still set to ONLINEDONE; awaitenq then sees fd below
      // 0 and places a new call for the next transaction.
      if (s->fsm.hangup) s->fsm.hangup(s, x, r);
      return px_kit_next(s, PX_FSM_ONLINEDONE);
    }
    case px_kit_rx::bad_lrc: {
      // A bad LRC is answered with NAK, and the handler goes back to waiting for the resent reply,
      // within the same resend limit as host NAKs.
      if (!px_kit_may_resend(s, "ndc_recv")) break;
      const int rc = px_kit_send_ctl(line, PX_NAK);
      if (rc == 0) return px_kit_next(s, PX_FSM_AWAITACKONLINE);
      px_kit_line_error(s, "ndc_recv write(NAK) error %s", rc);
      break;
    }
    case px_kit_rx::timeout:
      s->fsm.error = 0;
      // f.term tells whether the terminator arrived: if it did, only the LRC was missing.
      if (f.term)
        wbz::log(4, "ndc_recv no LRC from the host");
      else
        wbz::log(4, "ndc_recv the host stopped in the middle of its reply");
      break;
    case px_kit_rx::line_error:
      // f.term picks between a read error on the LRC byte and one within the body.
      px_kit_line_error(s, f.term ? "ndc_recv read(lrc) error %s" : "ndc_recv read error %s", f.error);
      break;
    case px_kit_rx::overflow:
      wbz::log(4, "ndc_recv the reply does not end within %d bytes", PX_NDC_FRAME_SIZE);
      break;
  }
  // Every outcome not handled above hangs up, leaving the transaction in its queue.
  return px_kit_hangup(s, x, r);
}

}  // extern "C"

// px_fsm_mapp: the MAPP set-up and state handlers.
#include "px_fsm_mapp.h"

#include <cstring>
#include <string_view>

#include "px_kit.h"
#include "px_filing.h"
#include "px_mapp_msg.h"
#include "px_proctab.h"
#include "wbz_log.h"
#include "wbz_out.h"


extern "C" {

void px_fsm_mapp_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_MAPP;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_mapp_awaitenq;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_mapp_xmit;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_mapp_recv;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_mapp_xmit;
  sess->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_mapp_awaitrepl;
}

// Waits up to PX_MAPP_WAIT_TENTHS for an ENQ, and a match moves to SENDONLINE. Any other outcome
// hangs up; a plain time-out is not logged here, but a read error and a flood of other bytes are.
int px_fsm_mapp_awaitenq(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  s->naks = 0;  // an exchange on a new call
  px_kit_wait_opts o;
  o.tenths = PX_MAPP_WAIT_TENTHS;
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, 1}}, o);
  switch (w.kind) {
    case px_kit_waited::match: return px_kit_next(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout: break;
    case px_kit_waited::line_error: px_kit_line_error(s, "mapp:awaitenq read error %s", w.error); break;
    case px_kit_waited::too_many: wbz::log(4, "mapp:awaitenq the host sent no ENQ among its bytes"); break;
  }
  return px_kit_hangup(s, x, r);
}

// A null transaction sends the machine to PX_FSM_ERROR and writes nothing to the line.
int px_fsm_mapp_xmit(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return px_kit_next(s, PX_FSM_ERROR);
  }
  if (s->state == PX_FSM_ONLINEDONE) s->naks = 0;  // the next exchange of the call
  char frame[PX_MAPP_FRAME_SIZE];
  // The request is built into a stack frame and handed to px_kit_xmit with the encoder's length,
  // which is 0 when px_mapp_encode refuses the transaction.
  return px_kit_xmit(s, x, r, frame, px_mapp_encode(frame, x, s), "mapp:xmit");
}

int px_fsm_mapp_awaitrepl(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  // These are the action tags that px_kit_wait returns in w.action, so one wait can tell an STX
  // from a NAK.
  enum { kStx = 1, kNak };
  px_kit_wait_opts o;
  o.tenths = PX_MAPP_WAIT_TENTHS;
  o.unexpected = "mapp_awaitrepl: expected STX or NAK, got 0x%02X [%s]";
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_STX, kStx}, {PX_NAK, kNak}}, o);
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kStx) return px_kit_next(s, PX_FSM_RECVONLINE);
      // A host NAK resends the request only while px_kit_may_resend allows it; once the budget is
      // used up, the exchange falls through to the hang-up.
      if (px_kit_may_resend(s, "mapp:awaitrepl")) return px_kit_next(s, PX_FSM_SENDONLINE);
      break;
    case px_kit_waited::timeout: wbz::log(4, "mapp:awaitrepl no answer from the host"); break;
    case px_kit_waited::line_error: px_kit_line_error(s, "mapp:awaitrepl read error %s", w.error); break;
    case px_kit_waited::too_many: wbz::log(4, "mapp:awaitrepl the host sent no answer among its bytes"); break;
  }
  return px_kit_hangup(s, x, r);
}

int px_fsm_mapp_recv(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  char buf[PX_MAPP_FRAME_SIZE];
  px_kit_frame_opts o;
  o.tenths = PX_MAPP_REPLY_TENTHS;
  const px_kit_frame f = px_kit_recv_frame(line, buf, o);
  switch (f.result) {
    case px_kit_rx::ok: {
      px_result_rec scratch;
      // When the caller passes no result, the reply is decoded into a local record so the decoder
      // always has a target.
      px_mapp_decode_frame(std::string_view(buf, f.len), r ? r : &scratch);
      // Written down before anything more is done on the line.
      px_filing_answered(s, x, r);
      // The next request of the call follows the reply instead of an ACK.
      if (x && x->multi) return px_kit_next(s, PX_FSM_ONLINEDONE);
      // A failed ACK write is only logged: the reply was already decoded and filed, so the
      // exchange still ends in ONLINEDONE.
      if (int rc = px_kit_send_ctl(line, PX_ACK); rc != 0)
        wbz::log(4, "mapp_recv:write(ACK): %s", px_debug_strerror(rc));
      return px_kit_next(s, PX_FSM_ONLINEDONE);
    }
    case px_kit_rx::bad_lrc: {
      // The invoice field need not be NUL-terminated inside its array, so strnlen bounds it to the
      // array's size.
      const std::string_view invoice =
          x ? std::string_view(x->data.retail.invoice, strnlen(x->data.retail.invoice, sizeof x->data.retail.invoice))
            : std::string_view();
      wbz::log(3, "bad LRC on response to transaction %s, sending NAK", invoice);
      // Bad-LRC NAKs and host NAKs draw on the same resend budget within one exchange.
      if (!px_kit_may_resend(s, "mapp:recv")) break;
      const int rc = px_kit_send_ctl(line, PX_NAK);
      // After our NAK, the host is expected to resend its reply, so the machine goes back to
      // awaiting an STX or a NAK.
      if (rc == 0) return px_kit_next(s, PX_FSM_AWAITACKONLINE);
      px_kit_line_error(s, "mapp:recv write(NAK) error %s", rc);
      break;
    }
    case px_kit_rx::timeout:
      // Only a read time-out sets fsm.error; the other failures leave it as they found it.
      s->fsm.error = -1;
      // f.term means the ETX had been read, so the silence came while the LRC was awaited.
      if (f.term)
        wbz::log(4, "mapp:read timeout reading LRC");
      else
        wbz::log(4, "mapp:recv read timeout after STX");
      break;
    case px_kit_rx::line_error:
      px_kit_line_error(s, f.term ? "mapp:recv read(lrc) error %s" : "mapp:recv read error %s", f.error);
      break;
    case px_kit_rx::overflow:
      wbz::log(4, "mapp:recv the reply does not end within %d bytes", PX_MAPP_FRAME_SIZE);
      break;
  }
  return px_kit_hangup(s, x, r);
}

}  // extern "C"

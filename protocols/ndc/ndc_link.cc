// ndc_link: the NDC set-up and state handlers.
#include "ndc_link.h"

#include <string>

#include "px_channel.h"
#include "px_kit.h"
#include "ndc_codec.h"
#include "px_proctab.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// Adapts px_ndc_encode to the channel's encode signature; the string argument is ignored.
int encode(char *buf, px_xaction x, px_session s, std::string *) { return px_ndc_encode(buf, x, s); }

// EOT, at the ENQ or instead of the answer, makes the driver call again
// with the same request; an ACK that cannot be written hangs up.
const px_channel kNdc{
    .name = "ndc",
    .encode = encode,
    .request_size = PX_NDC_FRAME_SIZE,
    .decode = px_channel_decode<px_ndc_decode_frame>,
    .reply_size = PX_NDC_FRAME_SIZE,
    .enq_tenths = PX_NDC_TENTHS,
    .reply_tenths = PX_NDC_TENTHS,
    .byte_tenths = PX_NDC_TENTHS,
    .unexpected = "ndc_awaitrepl: expected STX or NAK, got 0x%02X [%s]",
    .eot_at_enq = px_channel_eot::redials,
    .eot_at_reply = px_channel_eot::redials,
    .hangup_after_lost_ack = true,
    .texts = {.enq_timeout = "",
              .enq_chatter = "ndc_awaitenq the host sent no ENQ among its bytes",
              .enq_read = "ndc_awaitenq read error %s",
              .xmit = "ndc_xmit",
              .repl_timeout = "ndc_awaitrepl no answer from the host",
              .repl_chatter = "ndc_awaitrepl the host sent no answer among its bytes",
              .repl_read = "ndc_awaitrepl read error %s",
              .repl_who = "ndc_awaitrepl",
              .recv_who = "ndc_recv",
              .recv_stopped = "ndc_recv the host stopped in the middle of its reply",
              .recv_no_lrc = "ndc_recv no LRC from the host",
              .recv_read = "ndc_recv read error %s",
              .recv_read_lrc = "ndc_recv read(lrc) error %s",
              .recv_overflow = "ndc_recv the reply does not end within %d bytes",
              .ack_error = "ndc_recv write(ACK): %s",
              .nak_error = "ndc_recv write(NAK) error %s",
              .recv_timeout_error = 0},
};

}  // namespace

extern "C" {

// Both the connected state and the online-done state wait for ENQ, because the host sends one
// before every request; the awaiting-ACK state waits for the host's answer.
void px_fsm_ndc_setup(px_session sess) {
  // A null session is left unchanged.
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
  // With no session there is no state to move, so the error state is returned directly.
  if (!s) return PX_FSM_ERROR;
  // The previous exchange ended the call (its ACK could not be written):
  // this one places a new call.
  if (s->state == PX_FSM_ONLINEDONE && s->fd < 0) {
    // The resend count starts over for the new call, and state 0 makes the driver dial again.
    s->naks = 0;
    return px_kit_next(s, PX_FSM_UNINITIALIZED);
  }
  // Every other case waits through the shared channel with the NDC table, where an EOT redials and
  // each byte is awaited PX_NDC_TENTHS.
  return px_channel_awaitenq(kNdc, s, x, r);
}

// Sending, awaiting the answer and reading the reply all run through the shared channel, with
// kNdc's sizes, waits and log texts.
int px_fsm_ndc_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kNdc, s, x, r); }
int px_fsm_ndc_awaitrepl(px_session s, px_xaction x, px_result r) { return px_channel_awaitrepl(kNdc, s, x, r); }
int px_fsm_ndc_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kNdc, s, x, r); }

}  // extern "C"

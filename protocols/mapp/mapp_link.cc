// mapp_link: the MAPP set-up and state handlers.
#include "mapp_link.h"

#include <string>

#include "px_channel.h"
#include "px_kit.h"
#include "mapp_codec.h"
#include "px_proctab.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// Adapts px_mapp_encode to the channel's encode slot: the extra std::string pointer is not used,
// and the frame length is returned as given, or 0 when no request can be built.
int encode(char *buf, px_xaction x, px_session s, std::string *) { return px_mapp_encode(buf, x, s); }

// The next request of the call follows a reply instead of an ACK; EOT is
// not awaited.
const px_channel kMapp{
    .name = "mapp",
    .encode = encode,
    .request_size = PX_MAPP_FRAME_SIZE,
    .decode = px_channel_decode<px_mapp_decode_frame>,
    .reply_size = PX_MAPP_FRAME_SIZE,
    .enq_tenths = PX_MAPP_WAIT_TENTHS,
    .reply_tenths = PX_MAPP_WAIT_TENTHS,
    .byte_tenths = PX_MAPP_REPLY_TENTHS,
    .unexpected = "mapp_awaitrepl: expected STX or NAK, got 0x%02X [%s]",
    .eot_at_reply = px_channel_eot::unawaited,
    .acks = px_channel_acks_last,
    .texts = {.enq_timeout = "",
              .enq_chatter = "mapp:awaitenq the host sent no ENQ among its bytes",
              .enq_read = "mapp:awaitenq read error %s",
              .xmit = "mapp:xmit",
              .repl_timeout = "mapp:awaitrepl no answer from the host",
              .repl_chatter = "mapp:awaitrepl the host sent no answer among its bytes",
              .repl_read = "mapp:awaitrepl read error %s",
              .repl_who = "mapp:awaitrepl",
              .recv_who = "mapp:recv",
              .recv_stopped = "mapp:recv read timeout after STX",
              .recv_no_lrc = "mapp:read timeout reading LRC",
              .recv_read = "mapp:recv read error %s",
              .recv_read_lrc = "mapp:recv read(lrc) error %s",
              .recv_overflow = "mapp:recv the reply does not end within %d bytes",
              .bad_lrc = "bad LRC on response to transaction %s, sending NAK",
              .ack_error = "mapp_recv:write(ACK): %s",
              .nak_error = "mapp:recv write(NAK) error %s",
              .recv_timeout_error = -1},
};

}  // namespace

extern "C" {

// A null session is ignored. Two states share one handler: SENDONLINE and ONLINEDONE both
// transmit, so a call that has just finished one exchange sends its next request from ONLINEDONE.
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

// Each handler only passes kMapp to the shared channel routine, so the timeouts, ACK policy and
// log texts that the four states use all come from that one table.
int px_fsm_mapp_awaitenq(px_session s, px_xaction x, px_result r) { return px_channel_awaitenq(kMapp, s, x, r); }
int px_fsm_mapp_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kMapp, s, x, r); }
int px_fsm_mapp_awaitrepl(px_session s, px_xaction x, px_result r) { return px_channel_awaitrepl(kMapp, s, x, r); }
int px_fsm_mapp_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kMapp, s, x, r); }

}  // extern "C"

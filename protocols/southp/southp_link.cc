// southp_link: the South Platform set-up, connect and hang-up overrides,
// and state handlers (southp_link.h).
//
// Counters kept in the session for the exchange in progress: `packets`,
// the times the current request has been sent on this call, and `naks`, the
// replies refused for a bad LRC since it was last sent.
#include "southp_link.h"

#include <string>
#include <string_view>

#include "southp_settle.h"
#include "px_dll.h"
#include "px_channel.h"
#include "px_kit.h"
#include "px_proctab.h"
#include "southp_codec.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// The request carries the time it is sent: asked for again, it is built
// again.
int encode(char *buf, px_xaction x, px_session s, std::string *) { return px_southp_encode(buf, x, s); }

bool decode(std::string_view frame, px_session s, px_xaction x, px_result r) {
  if (px_southp_decode_frame(frame, x, r)) return true;
  s->fsm.error = -1;
  wbz::log(4, "southp_recv: fatal problem in packet decode.");
  return false;
}

// Bad replies are counted per request sent.
int sent(px_session s, px_xaction) {
  s->naks = 0;
  return PX_FSM_AWAITACKONLINE;
}

// The next request of the call answers a reply, but for an accepted open.
bool acks(px_xaction x, const px_result_rec &r) {
  const bool accepted_open = x && x->subtype.code == PX_CODE_OPEN && r.acode == 0 && r.rcode == 0;
  return accepted_open || !x || !x->multi;
}

// The reply is taken even when the ACK cannot be written: what the host
// answered is kept, never asked for a second time.
int after(px_session s, px_xaction, px_result, bool acked) {
  if (acked) px_kit_pause(px_kit_line_of(s), PX_SOUTHP_ACK_PAUSE_MS);
  return PX_FSM_ONLINEDONE;
}

// `packets` counts the sendings of the request, `naks` the replies
// refused for their LRC since it was last sent.
const px_channel kSouthp{
    .name = "southp",
    .encode = encode,
    .request_size = PX_SOUTHP_FRAME_SIZE,
    .decode = decode,
    .reply_size = PX_SOUTHP_FRAME_SIZE,
    .enq_tenths = PX_SOUTHP_TENTHS,
    .reply_tenths = PX_SOUTHP_TENTHS,
    .byte_tenths = PX_SOUTHP_TENTHS,
    .unexpected = "southp_awaitrepl: expected STX or NAK, got 0x%02X [%s]",
    .eot_at_enq = px_channel_eot::fails,
    .eot_at_reply = px_channel_eot::fails,
    .sends = &px_session_rec::packets,
    .sent = sent,
    .repeat_sent = false,
    .acks = acks,
    .after = after,
    .texts = {.enq_timeout = "southp:awaitenq: no ENQ from the host",
              .enq_chatter = "southp:awaitenq: the host sent no ENQ among its bytes",
              .enq_read = "southp:awaitenq read error %s",
              .enq_eot = "southp:awaitenq: the host ended the call",
              .xmit = "southp:xmit",
              .repl_timeout = "southp:awaitrepl: no reply from the host",
              .repl_chatter = "southp:awaitrepl: the host sent no reply among its bytes",
              .repl_read = "southp:awaitrepl read error %s",
              .repl_eot = "southp:awaitrepl: the host ended the call",
              .recv_who = "southp_recv: replies with a bad LRC",
              .recv_stopped = "southp_recv read timeout after STX",
              .recv_no_lrc = "southp_recv timeout reading LRC",
              .recv_read = "southp:recv read error %s",
              .recv_read_lrc = "southp:recv read(lrc) error %s",
              .recv_overflow = "southp_recv: the reply does not end within %d bytes",
              .ack_error = "southp_recv:write(ACK): %s",
              .nak_error = "southp:recv write(NAK) error %s",
              .send_bound = "southp:xmit: the host asked for the same request %d times; giving up on this call",
              .recv_timeout_error = -1},
};

}  // namespace

extern "C" {

void px_fsm_southp_setup(px_session s) {
  if (!s) return;
  s->dbtype = PX_DBTYPE_CARD;
  s->protocol = PX_PROTO_SOUTHP;
  s->fsm.f[PX_FSM_CONNECTED] = px_fsm_southp_awaitenq;
  s->fsm.f[PX_FSM_SENDONLINE] = px_fsm_southp_xmit;
  s->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_southp_xmit;
  s->fsm.f[PX_FSM_RECVONLINE] = px_fsm_southp_recv;
  s->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_southp_awaitrepl;
  // The connection's own handlers are parked once, never the overrides.
  if (s->fsm.f[PX_FSM_INITIALIZED] != px_fsm_southp_connectoverride) {
    s->dll.connectslot = s->fsm.f[PX_FSM_INITIALIZED];
    s->fsm.f[PX_FSM_INITIALIZED] = px_fsm_southp_connectoverride;
  }
  if (s->fsm.hangup != px_fsm_southp_hangupoverride) {
    s->dll.hangupslot = s->fsm.hangup;
    s->fsm.hangup = px_fsm_southp_hangupoverride;
  }
  px_bathan_southp_setup(s);
  s->dll.counters.transvalid = PX_DLL_LOAD;
  s->dll.counters.transnum = 0;
}

int px_fsm_southp_connectoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  px_southp_dllsync_transnum(s);
  if (!s->dll.connectslot) {
    wbz::log(4, "southp: no connection to place a call with");
    return px_kit_next(s, PX_FSM_ERROR);
  }
  return s->dll.connectslot(s, x, r);
}

int px_fsm_southp_hangupoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const int rc = s->dll.hangupslot ? s->dll.hangupslot(s, x, r) : px_kit_next(s, PX_FSM_UNINITIALIZED);
  // Only a counter changed here is stored: the daemon never writes it.
  if (s->dll.counters.transvalid == PX_DLL_STORE) px_southp_dllsync_transnum(s);
  return rc;
}

int px_fsm_southp_awaitenq(px_session s, px_xaction x, px_result r) { return px_channel_awaitenq(kSouthp, s, x, r); }
int px_fsm_southp_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kSouthp, s, x, r); }
int px_fsm_southp_awaitrepl(px_session s, px_xaction x, px_result r) { return px_channel_awaitrepl(kSouthp, s, x, r); }
int px_fsm_southp_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kSouthp, s, x, r); }

}  // extern "C"

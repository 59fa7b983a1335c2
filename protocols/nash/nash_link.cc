// nash_link: the Envoy set-up, the connect and hang-up overrides that
// keep the host's dial numbers, and the state handlers (nash_link.h).
#include "nash_link.h"

#include <cstring>
#include <string>
#include <string_view>

#include "px_bathan.h"
#include "nash_settle.h"
#include "px_dll.h"
#include "px_fsm_conn.h"
#include "px_channel.h"
#include "px_kit.h"
#include "nash_codec.h"
#include "px_proctab.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_serial.h"

namespace {

// Loads the dial numbers kept in PHONENUM for this call; a change not yet
// stored (its store failed at the last hang-up) is stored first, never
// dropped.  A number a modem may not dial is not used: the configured
// number is dialled instead.
void load_numbers(px_session s) {
  _dll_phonenum &p = s->dll.phonenum;
  if (p.valid == PX_DLL_STORE && px_nash_dllsync_phonenum(s) != 0)
    wbz::log(4, "nash_connectoverride: the host's dial numbers could not be stored");
  if (p.valid != PX_DLL_STORE) {
    p.valid = PX_DLL_LOAD;
    if (px_nash_dllsync_phonenum(s) != 0) {
      wbz::log(3, "nash_connectoverride: the stored dial numbers cannot be read; dialling the configured number");
      p.primary[0] = '\0';
      p.secondary[0] = '\0';
    }
  }
  const std::string_view primary(p.primary, strnlen(p.primary, sizeof p.primary));
  if (!primary.empty() && !px_fsm_dialable(primary)) {
    wbz::log(4, "nash_connectoverride: refusing to dial '%s': not a dialable number; dialling the configured number",
             primary);
    p.primary[0] = '\0';
  }
}

int encode(char *buf, px_xaction x, px_session s, std::string *) { return px_nash_encode(buf, x, s); }

bool decode(std::string_view frame, px_session s, px_xaction x, px_result r) {
  px_nash_decode_frame(frame, x, r, s);
  return true;
}

// Only a "00" reply is acknowledged; any other's decline stands.
bool acks(px_xaction, const px_result_rec &r) { return strcmp(r.rcodec, "00") == 0; }

// The host is given time after the ACK of the call's last reply.
int after(px_session, px_xaction x, px_result, bool acked) {
  if (acked && x && !x->multi) {
    const long pause = PX_NASH_LAST_PAUSE_USEC;
    if (pause > 0) wbz_usleep(pause);
  }
  return PX_FSM_ONLINEDONE;
}

// ENQ and NAK ask for the request again, an ACK is passed over; EOT is
// not awaited.
const px_channel kNash{
    .name = "nash",
    .encode = encode,
    .request_size = PX_NASH_FRAME_SIZE,
    .decode = decode,
    .reply_size = PX_NASH_FRAME_SIZE,
    .enq_tenths = PX_NASH_ENQ_TENTHS,
    .reply_tenths = PX_NASH_REPLY_TENTHS,
    .byte_tenths = PX_NASH_BYTE_TENTHS,
    .unexpected = "nash_awaitrepl: expected STX or NAK, got 0x%02X [%s]",
    .resends = "\x05\x15",
    .passes = "\x06",
    .eot_at_reply = px_channel_eot::unawaited,
    .acks = acks,
    .after = after,
    .texts = {.enq_read = "nash_awaitenq read error %s",
              .xmit = "nash_xmit",
              .repl_timeout = "nash_awaitrepl: no reply from the host",
              .repl_chatter = "nash_awaitrepl: the host sent no reply among its bytes",
              .repl_read = "nash_awaitrepl read error %s",
              .repl_who = "nash_awaitrepl",
              .recv_who = "nash_recv",
              .recv_stopped = "nash_recv read timeout after STX",
              .recv_no_lrc = "nash_recv timeout reading LRC",
              .recv_read = "nash_recv read error %s",
              .recv_read_lrc = "nash_recv read(lrc) error %s",
              .recv_overflow = "nash_recv: the reply does not end within %d bytes",
              .bad_lrc = "nash_recv: bad LRC on the reply, sending NAK",
              .ack_error = "nash_recv:write(ACK): %s",
              .nak_error = "nash_recv write(NAK) error %s",
              .recv_timeout_error = -1},
};

}  // namespace

extern "C" {

void px_fsm_nash_setup(px_session s) {
  if (!s) return;
  s->dbtype = PX_DBTYPE_CARD;
  s->protocol = PX_PROTO_NASH;
  s->fsm.f[PX_FSM_CONNECTED] = px_fsm_nash_awaitenq;
  s->fsm.f[PX_FSM_SENDONLINE] = px_fsm_nash_xmit;
  s->fsm.f[PX_FSM_RECVONLINE] = px_fsm_nash_recv;
  s->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_nash_xmit;
  s->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_nash_awaitrepl;
  s->upload.batchhandler = px_bathan_batch;
  s->upload.initbatch = px_bathan_nash_initbatch;
  s->upload.performbatch = px_bathan_nash_performbatch;

  // The numbers are loaded where the call is placed: the dialling step, or
  // on a connection without dialling the one that opens the line.
  const int slot = s->fsm.f[PX_FSM_INITIALIZED] ? PX_FSM_INITIALIZED : PX_FSM_UNINITIALIZED;
  s->dll.connectslot = s->fsm.f[slot];
  s->fsm.f[slot] = px_fsm_nash_connectoverride;
  s->dll.hangupslot = s->fsm.hangup;
  s->fsm.hangup = px_fsm_nash_hangupoverride;
  s->dll.phonenum.valid = PX_DLL_LOAD;
  s->dll.phonenum.primary[0] = '\0';
  s->dll.phonenum.secondary[0] = '\0';
}

int px_fsm_nash_connectoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  load_numbers(s);
  if (!s->dll.connectslot) return px_kit_next(s, PX_FSM_CONNECTED);
  return s->dll.connectslot(s, x, r);
}

int px_fsm_nash_hangupoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  int rc = PX_FSM_UNINITIALIZED;
  if (s->dll.hangupslot)
    rc = s->dll.hangupslot(s, x, r);
  else
    s->state = rc;
  if (px_nash_dllsync_phonenum(s) != 0) wbz::log(4, "nash_hangupoverride: the host's dial numbers could not be stored");
  return rc;
}

int px_fsm_nash_awaitenq(px_session s, px_xaction x, px_result r) { return px_channel_awaitenq(kNash, s, x, r); }
int px_fsm_nash_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kNash, s, x, r); }
int px_fsm_nash_awaitrepl(px_session s, px_xaction x, px_result r) { return px_channel_awaitrepl(kNash, s, x, r); }
int px_fsm_nash_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kNash, s, x, r); }

}  // extern "C"

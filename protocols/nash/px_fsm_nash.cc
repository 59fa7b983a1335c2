// px_fsm_nash: the Envoy set-up, the connect and hang-up overrides that
// keep the host's dial numbers, and the state handlers (px_fsm_nash.h).
#include "px_fsm_nash.h"

#include <cstring>
#include <string>
#include <string_view>

#include "px_bathan.h"
#include "px_bathan_nash.h"
#include "px_dll.h"
#include "px_fsm_conn.h"
#include "px_kit.h"
#include "px_filing.h"
#include "px_nash_msg.h"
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
  // A pending store is written before any load, so numbers changed by a batch-open reply are not
  // replaced by the older record; if valid is still PX_DLL_STORE afterwards, the load is skipped
  // and the unstored numbers are dialled as they are.
  if (p.valid == PX_DLL_STORE && px_nash_dllsync_phonenum(s) != 0)
    wbz::log(4, "nash_connectoverride: the host's dial numbers could not be stored");
  if (p.valid != PX_DLL_STORE) {
    p.valid = PX_DLL_LOAD;
    // On a failed read both numbers are emptied, and an empty number means the configured one is
    // dialled.
    if (px_nash_dllsync_phonenum(s) != 0) {
      wbz::log(3, "nash_connectoverride: the stored dial numbers cannot be read; dialling the configured number");
      p.primary[0] = '\0';
      p.secondary[0] = '\0';
    }
  }
  // strnlen keeps the view within the array even when the primary fills it without a terminator.
  const std::string_view primary(p.primary, strnlen(p.primary, sizeof p.primary));
  if (!primary.empty() && !px_fsm_dialable(primary)) {
    wbz::log(4, "nash_connectoverride: refusing to dial '%s': not a dialable number; dialling the configured number",
             primary);
    // Only the copy in memory is emptied here.
    p.primary[0] = '\0';
  }
}

}  // namespace

extern "C" {

// Binds the Envoy handlers into the session: ONLINEDONE is bound to the same send handler as
// SENDONLINE, so the next transaction of a call is sent straight from state 7 without another ENQ.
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
  // The handler already in the slot is saved and called after the numbers are loaded, so this
  // set-up must run after the connection's own handlers are installed; otherwise connectslot is
  // null and the override jumps straight to CONNECTED.
  s->dll.connectslot = s->fsm.f[slot];
  s->fsm.f[slot] = px_fsm_nash_connectoverride;
  // The hang-up handler is chained the same way.
  s->dll.hangupslot = s->fsm.hangup;
  s->fsm.hangup = px_fsm_nash_hangupoverride;
  // Starting at PX_DLL_LOAD with empty numbers makes the first connect read the record rather than
  // store empty numbers over it.
  s->dll.phonenum.valid = PX_DLL_LOAD;
  s->dll.phonenum.primary[0] = '\0';
  s->dll.phonenum.secondary[0] = '\0';
}

int px_fsm_nash_connectoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  load_numbers(s);
  // With nothing chained, the call goes straight to awaiting ENQ.
  if (!s->dll.connectslot) return px_kit_next(s, PX_FSM_CONNECTED);
  return s->dll.connectslot(s, x, r);
}

int px_fsm_nash_hangupoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  // Without a chained hang-up, the state is set here to UNINITIALIZED, and that is also the
  // result.
  int rc = PX_FSM_UNINITIALIZED;
  if (s->dll.hangupslot)
    rc = s->dll.hangupslot(s, x, r);
  else
    s->state = rc;
  // The record is synced after the line is down, whatever the hang-up returned; a failure is only
  // logged and does not change rc.
  if (px_nash_dllsync_phonenum(s) != 0) wbz::log(4, "nash_hangupoverride: the host's dial numbers could not be stored");
  return rc;
}

int px_fsm_nash_awaitenq(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  // naks counts resends for one exchange; it restarts here and at each new transaction.
  s->naks = 0;  // the first exchange of the call
  px_kit_wait_opts o;
  o.tenths = PX_NASH_ENQ_TENTHS;
  // Only ENQ matches; other bytes are passed over until the 300 tenths (30 s) run out or too many
  // arrive.
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, 1}}, o);
  switch (w.kind) {
    case px_kit_waited::match: return px_kit_next(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout: wbz::log(4, "nash_awaitenq: no ENQ from the host"); break;
    case px_kit_waited::line_error: px_kit_line_error(s, "nash_awaitenq read error %s", w.error); break;
    case px_kit_waited::too_many: wbz::log(4, "nash_awaitenq: the host sent no ENQ among its bytes"); break;
  }
  return px_kit_hangup(s, x, r);
}

int px_fsm_nash_xmit(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return px_kit_next(s, PX_FSM_ERROR);
  }
  // Only a new transaction (from ONLINEDONE) restarts the count; a resend comes from
  // AWAITACKONLINE and keeps it, so host ENQs, NAKs and bad LRCs share one limit.
  if (s->state == PX_FSM_ONLINEDONE) s->naks = 0;  // the next exchange of the call
  char frame[PX_NASH_FRAME_SIZE];
  return px_kit_xmit(s, x, r, frame, px_nash_encode(frame, x, s), "nash_xmit");
}

int px_fsm_nash_awaitrepl(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  // Action codes the wait returns for a match; they start at 1.
  enum { kStx = 1, kAgain };
  px_kit_wait_opts o;
  o.tenths = PX_NASH_REPLY_TENTHS;
  o.unexpected = "nash_awaitrepl: expected STX or NAK, got 0x%02X [%s]";
  // ENQ and NAK both ask for the request again; a stray ACK is read past.
  const px_kit_wait_result w = px_kit_wait(
      px_kit_line_of(s), {{PX_STX, kStx}, {PX_ENQ, kAgain}, {PX_NAK, kAgain}, {PX_ACK, PX_KIT_IGNORE}}, o);
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kStx) return px_kit_next(s, PX_FSM_RECVONLINE);
      // Once the resend limit is reached, the break leads to the hang-up.
      if (px_kit_may_resend(s, "nash_awaitrepl")) return px_kit_next(s, PX_FSM_SENDONLINE);
      break;
    case px_kit_waited::timeout: wbz::log(4, "nash_awaitrepl: no reply from the host"); break;
    case px_kit_waited::line_error: px_kit_line_error(s, "nash_awaitrepl read error %s", w.error); break;
    case px_kit_waited::too_many: wbz::log(4, "nash_awaitrepl: the host sent no reply among its bytes"); break;
  }
  return px_kit_hangup(s, x, r);
}

int px_fsm_nash_recv(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  char buf[PX_NASH_FRAME_SIZE];
  px_kit_frame_opts o;
  o.tenths = PX_NASH_BYTE_TENTHS;
  const px_kit_frame f = px_kit_recv_frame(line, buf, o);
  switch (f.result) {
    case px_kit_rx::ok: {
      px_result_rec scratch{};
      // When r is null, the reply is decoded into a local record so its response code can still be
      // checked.
      px_result out = r ? r : &scratch;
      px_nash_decode_frame(std::string_view(buf, f.len), x, out, s);
      // Written down before anything more is done on the line.
      px_filing_answered(s, x, r);
      // Only a "00" reply is acknowledged; any other's decline stands.
      if (strcmp(out->rcodec, "00") == 0) {
        // A failed ACK write is only logged; the decoded reply stands and the state still
        // advances.
        if (int rc = px_kit_send_ctl(line, PX_ACK); rc != 0)
          wbz::log(4, "nash_recv:write(ACK): %s", px_debug_strerror(rc));
        // After the ACK of a transaction with multi 0, the host gets 500000 µs (0.5 s).
        if (x && !x->multi) {
          const long pause = PX_NASH_LAST_PAUSE_USEC;
          if (pause > 0) wbz_usleep(pause);
        }
      }
      return px_kit_next(s, PX_FSM_ONLINEDONE);
    }
    case px_kit_rx::bad_lrc: {
      wbz::log(3, "nash_recv: bad LRC on the reply, sending NAK");
      // A NAK is sent only while resends remain; the host's resent reply is then awaited again
      // from AWAITACKONLINE.
      if (!px_kit_may_resend(s, "nash_recv")) break;
      const int rc = px_kit_send_ctl(line, PX_NAK);
      if (rc == 0) return px_kit_next(s, PX_FSM_AWAITACKONLINE);
      px_kit_line_error(s, "nash_recv write(NAK) error %s", rc);
      break;
    }
    case px_kit_rx::timeout:
      // f.term tells whether the frame's end was read, so the log names the LRC wait rather than
      // the body.
      s->fsm.error = -1;
      if (f.term)
        wbz::log(4, "nash_recv timeout reading LRC");
      else
        wbz::log(4, "nash_recv read timeout after STX");
      break;
    case px_kit_rx::line_error:
      px_kit_line_error(s, f.term ? "nash_recv read(lrc) error %s" : "nash_recv read error %s", f.error);
      break;
    // The reply did not end within the buffer of PX_NASH_FRAME_SIZE bytes.
    case px_kit_rx::overflow:
      wbz::log(4, "nash_recv: the reply does not end within %d bytes", PX_NASH_FRAME_SIZE);
      break;
  }
  // Every case that does not return above hangs up.
  return px_kit_hangup(s, x, r);
}

}  // extern "C"

// px_fsm_southp: the South Platform set-up, connect and hang-up overrides,
// and state handlers (px_fsm_southp.h).
//
// Counters kept in the session for the exchange in progress: `packets`,
// the times the current request has been sent on this call, and `naks`, the
// replies refused for a bad LRC since it was last sent.
#include "px_fsm_southp.h"

#include <string_view>

#include "px_bathan.h"
#include "px_bathan_southp.h"
#include "px_dll.h"
#include "px_kit.h"
#include "px_filing.h"
#include "px_proctab.h"
#include "px_southp_msg.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// A host that sends this many bytes without the one awaited is given up.
constexpr int kMaxBytes = 4096;

// A read error ends the exchange as a line failure.
int line_error(px_session s, const char *fmt, int code) {
  px_kit_line_error(s, fmt, code);
  return px_kit_hangup(s, nullptr, nullptr);
}

px_kit_wait_opts wait_opts(const char *unexpected = nullptr) {
  px_kit_wait_opts o;
  o.tenths = PX_SOUTHP_TENTHS;
  o.unexpected = unexpected;
  o.max_bytes = kMaxBytes;
  return o;
}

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
  s->upload.batchhandler = px_bathan_batch;
  s->upload.initbatch = px_bathan_southp_initbatch;
  s->upload.preparebatch = px_bathan_southp_preparebatch;
  s->upload.performbatch = px_bathan_southp_performbatch;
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

int px_fsm_southp_awaitenq(px_session s, px_xaction, px_result) {
  if (!s) return PX_FSM_ERROR;
  s->packets = 0;  // a new request: not sent yet
  enum { kEnq = 1, kEot };
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, kEnq}, {PX_EOT, kEot}}, wait_opts());
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kEnq) return px_kit_next(s, PX_FSM_SENDONLINE);
      wbz::log(4, "southp:awaitenq: the host ended the call");
      break;
    case px_kit_waited::timeout:
      wbz::log(4, "southp:awaitenq: no ENQ from the host");
      break;
    case px_kit_waited::line_error:
      return line_error(s, "southp:awaitenq read error %s", w.error);
    case px_kit_waited::too_many:
      wbz::log(4, "southp:awaitenq: the host sent no ENQ among its bytes");
      break;
  }
  return px_kit_hangup(s, nullptr, nullptr);
}

int px_fsm_southp_xmit(px_session s, px_xaction x, px_result) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return px_kit_next(s, PX_FSM_ERROR);
  }
  if (s->state == PX_FSM_ONLINEDONE) s->packets = 0;  // the next request on the call
  if (++s->packets > 1 + PX_KIT_MAX_RESENDS) {
    wbz::log(4, "southp:xmit: the host asked for the same request %d times; giving up on this call",
             PX_KIT_MAX_RESENDS + 1);
    return px_kit_hangup(s, nullptr, nullptr);
  }
  char buf[PX_SOUTHP_FRAME_SIZE];
  const int n = px_southp_encode(buf, x, s);
  const int st = px_kit_xmit(s, x, nullptr, buf, n, "southp:xmit");
  if (st == PX_FSM_AWAITACKONLINE) s->naks = 0;  // bad replies are counted per request sent
  return st;
}

int px_fsm_southp_awaitrepl(px_session s, px_xaction, px_result) {
  if (!s) return PX_FSM_ERROR;
  enum { kStx = 1, kNak, kEot };
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_STX, kStx}, {PX_NAK, kNak}, {PX_EOT, kEot}},
                                           wait_opts("southp_awaitrepl: expected STX or NAK, got 0x%02X [%s]"));
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kStx) return px_kit_next(s, PX_FSM_RECVONLINE);
      if (w.action == kNak) return px_kit_next(s, PX_FSM_SENDONLINE);
      wbz::log(4, "southp:awaitrepl: the host ended the call");
      break;
    case px_kit_waited::timeout:
      wbz::log(4, "southp:awaitrepl: no reply from the host");
      break;
    case px_kit_waited::line_error:
      return line_error(s, "southp:awaitrepl read error %s", w.error);
    case px_kit_waited::too_many:
      wbz::log(4, "southp:awaitrepl: the host sent no reply among its bytes");
      break;
  }
  return px_kit_hangup(s, nullptr, nullptr);
}

int px_fsm_southp_recv(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  char buf[PX_SOUTHP_FRAME_SIZE];
  px_kit_frame_opts o;
  o.tenths = PX_SOUTHP_TENTHS;
  o.terms = "\x03";
  const px_kit_frame f = px_kit_recv_frame(line, buf, o);
  switch (f.result) {
    case px_kit_rx::ok:
      break;
    case px_kit_rx::bad_lrc: {
      if (!px_kit_may_resend(s, "southp_recv: replies with a bad LRC")) return px_kit_hangup(s, nullptr, nullptr);
      const int rc = px_kit_send_ctl(line, PX_NAK);
      if (rc != 0) return line_error(s, "southp:recv write(NAK) error %s", rc);
      return px_kit_next(s, PX_FSM_AWAITACKONLINE);  // the host sends its reply again
    }
    case px_kit_rx::timeout:
      s->fsm.error = -1;
      if (f.term)
        wbz::log(4, "southp_recv timeout reading LRC");
      else
        wbz::log(4, "southp_recv read timeout after STX");
      return px_kit_hangup(s, nullptr, nullptr);
    case px_kit_rx::line_error:
      // Once the terminator is in, the byte that failed was the LRC.
      return line_error(s, f.term ? "southp:recv read(lrc) error %s" : "southp:recv read error %s", f.error);
    case px_kit_rx::overflow:
      wbz::log(4, "southp_recv: the reply does not end within %d bytes", PX_SOUTHP_FRAME_SIZE);
      return px_kit_hangup(s, nullptr, nullptr);
  }
  px_result_rec scratch;
  px_result out = r ? r : &scratch;
  if (!px_southp_decode_frame(std::string_view(buf, f.len), x, out)) {
    s->fsm.error = -1;
    wbz::log(4, "southp_recv: fatal problem in packet decode.");
    return px_kit_hangup(s, nullptr, nullptr);
  }
  // Written down before anything more is done on the line.
  px_filing_answered(s, x, r);
  const bool accepted_open = x && x->subtype.code == PX_CODE_OPEN && out->acode == 0 && out->rcode == 0;
  if (!accepted_open && x && x->multi) return px_kit_next(s, PX_FSM_ONLINEDONE);  // the next request answers
  // The reply is taken even when the ACK cannot be written: what the host
  // answered is kept, never asked for a second time.
  const int rc = px_kit_send_ctl(line, PX_ACK);
  if (rc != 0) wbz::log(4, "southp_recv:write(ACK): %s", px_debug_strerror(rc));
  px_kit_pause(line, PX_SOUTHP_ACK_PAUSE_MS);
  return px_kit_next(s, PX_FSM_ONLINEDONE);
}

}  // extern "C"

// px_fsm_nova: the NOVA dial-up set-up and state handlers (px_fsm_nova.h).
//
// Counters of the exchange in progress: `naks`, the replies the host
// repeated after our ACK (cleared by every send); `packets`, the frames
// repeated in this exchange (resends after a NAK, replies NAKed for a bad
// LRC, repeated replies), cleared when a new transaction is first sent.
#include "px_fsm_nova.h"

#include "px_bathan.h"
#include "px_bathan_nova.h"
#include "px_kit.h"
#include "px_filing.h"
#include "px_nova_msg.h"
#include "px_proctab.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// A host that sends this many bytes without the one awaited is given up.
constexpr int kMaxBytes = 4096;

int fail(px_session s, px_xaction x, px_result r) { return px_kit_hangup(s, x, r); }

// Every wait stops after kMaxBytes bytes that are not the awaited byte. `unexpected` is the log
// format for a stray byte; callers that give none leave it null.
px_kit_wait_opts wait_opts(int tenths, const char *unexpected = nullptr) {
  px_kit_wait_opts o;
  o.tenths = tenths;
  o.unexpected = unexpected;
  o.max_bytes = kMaxBytes;
  return o;
}

// A failed write is only logged, and the caller goes on as if the byte went out.
void send_ctl(px_session s, unsigned char c, const char *what) {
  const int rc = px_kit_send_ctl(px_kit_line_of(s), c);
  if (rc != 0) wbz::log(4, "%s: %s", what, px_debug_strerror(rc));
}

// The host's EOT after the reply of a lone transaction: whatever comes,
// the exchange is done.
void await_eot(px_session s) {
  px_kit_wait_opts o = wait_opts(PX_NOVA_EOT_TENTHS, "nova_recv: expected EOT, got 0x%02X [%s]");
  // With one byte allowed, any byte other than EOT ends the wait at once instead of scanning
  // further.
  o.max_bytes = 1;
  // A match and a stray byte lead to the same place: the caller moves on to ONLINEDONE in either
  // case.
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_EOT, 1}}, o);
  if (w.kind == px_kit_waited::timeout) wbz::log(3, "nova_recv: timeout waiting for EOT.");
  if (w.kind == px_kit_waited::line_error) px_kit_line_error(s, "nova_recv read error %s", w.error);
}

}  // namespace

// Close, auth and reverse wait for a reply frame in AWAITACKONLINE. Every other subtype, or a null
// transaction, goes to AWAITACKOFFLINE, where an ACK or BEL ends it.
bool px_fsm_nova_online(const px_xaction_rec *x) {
  return x && (x->subtype.code == PX_CODE_CLOSE || x->subtype.code == PX_CODE_AUTH ||
               x->subtype.code == PX_CODE_REVERSE);
}

int px_fsm_nova_line_error(px_session s, px_xaction x, px_result r, const char *fmt, int code) {
  px_kit_line_error(s, fmt, code);
  return fail(s, x, r);
}

// Chooses the layout the decoder reads a reply in. A null transaction, and any subtype other than
// close, auth or reverse, is read as an interrupt.
px_nova_reply px_fsm_nova_reply_kind(const px_xaction_rec *x) {
  if (!x) return px_nova_reply::interrupt;
  if (x->subtype.code == PX_CODE_CLOSE) return px_nova_reply::close;
  if (x->subtype.code == PX_CODE_AUTH || x->subtype.code == PX_CODE_REVERSE) return px_nova_reply::auth;
  return px_nova_reply::interrupt;
}

// Counts one repetition. With a limit of N, the (N+1)th repetition in an exchange hangs up through
// fail and returns false, and callers then return the state that fail left.
bool px_fsm_nova_again(px_session s, px_xaction x, px_result r, const char *who) {
  if (++s->packets <= PX_KIT_MAX_RESENDS) return true;
  wbz::log(4, "%s: more than %d repetitions in one exchange; giving up on this call", who, PX_KIT_MAX_RESENDS);
  fail(s, x, r);
  return false;
}

extern "C" {

// ONLINEDONE maps to xmit, so the next transaction on the same call goes out at once.
// CLEAREDXACTION waits for the host's next ENQ after a batch record.
void px_fsm_nova_setup(px_session s) {
  if (!s) return;
  s->dbtype = PX_DBTYPE_CARD;
  s->protocol = PX_PROTO_NOVA;
  s->fsm.f[PX_FSM_CONNECTED] = px_fsm_nova_awaitenq;
  s->fsm.f[PX_FSM_SENDONLINE] = px_fsm_nova_xmit;
  s->fsm.f[PX_FSM_RECVONLINE] = px_fsm_nova_recv;
  s->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_nova_xmit;
  s->fsm.f[PX_FSM_OFFLINEDONE] = px_fsm_nova_donehangup;
  s->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_nova_awaitrepl;
  s->fsm.f[PX_FSM_AWAITACKOFFLINE] = px_fsm_nova_awaitackbel;
  s->fsm.f[PX_FSM_CLEAREDXACTION] = px_fsm_nova_awaitenq2;
  s->upload.batchhandler = px_bathan_batch;
  s->upload.initbatch = px_bathan_nova_initbatch;
  s->upload.performbatch = px_bathan_nova_performbatch;
}

int px_fsm_nova_awaitenq(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kEnq = 1, kEot };
  const px_kit_wait_result w =
      px_kit_wait(px_kit_line_of(s), {{PX_ENQ, kEnq}, {PX_EOT, kEot}}, wait_opts(PX_NOVA_ENQ_TENTHS));
  switch (w.kind) {
    case px_kit_waited::match:
      // An EOT in place of the ENQ means the host ends the call, so it goes to fail like a timeout
      // does.
      if (w.action == kEot) break;
      s->packets = 0;  // a new transaction
      return px_kit_next(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout: break;
    case px_kit_waited::line_error: return px_fsm_nova_line_error(s, x, r, "nova_awaitenq read error %s", w.error);
    case px_kit_waited::too_many: wbz::log(4, "nova_awaitenq: the host sent no ENQ among its bytes"); break;
  }
  return fail(s, x, r);
}

int px_fsm_nova_xmit(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return px_kit_next(s, PX_FSM_ERROR);
  }
  // A resend after a NAK enters from SENDONLINE and keeps the count. Only a transaction sent from
  // ONLINEDONE starts a fresh count.
  if (s->state == PX_FSM_ONLINEDONE) s->packets = 0;  // the next transaction on the call
  char buf[PX_NOVA_REQUEST_SIZE];
  const int n = px_nova_encode(buf, x, s, PX_NOVA_DIALUP);
  // px_kit_xmit returns AWAITACKONLINE when the send completes. Any other value means it did not
  // complete, and the state px_kit_xmit left is returned unchanged.
  if (px_kit_xmit(s, x, r, buf, n, "nova_xmit") != PX_FSM_AWAITACKONLINE) return s->state;
  s->naks = 0;
  return px_kit_next(s, px_fsm_nova_online(x) ? PX_FSM_AWAITACKONLINE : PX_FSM_AWAITACKOFFLINE);
}

int px_fsm_nova_awaitrepl(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kStx = 1, kNak, kEot };
  const px_kit_wait_result w =
      px_kit_wait(px_kit_line_of(s), {{PX_STX, kStx}, {PX_NAK, kNak}, {PX_EOT, kEot}},
                  wait_opts(PX_NOVA_REPLY_TENTHS, "nova_awaitrepl: expected STX or NAK, got 0x%02X [%s]"));
  switch (w.kind) {
    case px_kit_waited::match:
      // STX opens the reply frame, which recv reads and decodes.
      if (w.action == kStx) return px_kit_next(s, PX_FSM_RECVONLINE);
      if (w.action == kNak) {
        if (!px_fsm_nova_again(s, x, r, "nova_awaitrepl")) return s->state;
        // A NAK rejects our request. SENDONLINE resends the same frame, and the repetition counter
        // limits how often this can happen.
        return px_kit_next(s, PX_FSM_SENDONLINE);
      }
      // An EOT falls through to fail: the host ended the exchange without a reply.
      break;
    case px_kit_waited::timeout: break;
    case px_kit_waited::line_error: return px_fsm_nova_line_error(s, x, r, "nova_awaitrepl read error %s", w.error);
    case px_kit_waited::too_many: wbz::log(4, "nova_awaitrepl: the host sent no reply among its bytes"); break;
  }
  return fail(s, x, r);
}

int px_fsm_nova_awaitackbel(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kAck = 1, kStx, kNak, kEot };
  // ACK and BEL both map to kAck; either one acknowledges an offline transaction and finishes it.
  const px_kit_wait_result w =
      px_kit_wait(px_kit_line_of(s), {{PX_ACK, kAck}, {PX_BEL, kAck}, {PX_STX, kStx}, {PX_NAK, kNak}, {PX_EOT, kEot}},
                  wait_opts(PX_NOVA_REPLY_TENTHS, "nova_awaitackbel: expected STX or NAK, got 0x%02X [%s]"));
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kAck) return px_kit_next(s, PX_FSM_ONLINEDONE);
      // A reply frame can still come for an offline transaction, and it is read like an online
      // one.
      if (w.action == kStx) return px_kit_next(s, PX_FSM_RECVONLINE);
      if (w.action == kNak) {
        if (!px_fsm_nova_again(s, x, r, "nova_awaitackbel")) return s->state;
        return px_kit_next(s, PX_FSM_SENDONLINE);
      }
      break;
    case px_kit_waited::timeout: break;
    case px_kit_waited::line_error: return px_fsm_nova_line_error(s, x, r, "nova_awaitackbel read error %s", w.error);
    case px_kit_waited::too_many: wbz::log(4, "nova_awaitackbel: the host sent no acknowledgement among its bytes"); break;
  }
  return fail(s, x, r);
}

int px_fsm_nova_recv(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  char buf[PX_NOVA_REPLY_SIZE];
  px_kit_frame_opts o;
  o.tenths = PX_NOVA_REPLY_TENTHS;
  const px_kit_frame f = px_kit_recv_frame(line, buf, o);
  switch (f.result) {
    case px_kit_rx::ok: {
      px_result_rec scratch;
      // With no result from the caller, the frame is decoded into a local record that is then
      // dropped.
      px_nova_decode_frame(std::string_view(buf, f.len), r ? r : &scratch, PX_NOVA_DIALUP, px_fsm_nova_reply_kind(x));
      // Written down before anything more is done on the line.
      px_filing_answered(s, x, r);
      // The reply is taken even when the ACK cannot be written: the host
      // asks again (a repeated reply), and what it answered is kept.
      send_ctl(s, PX_ACK, "nova_recv:write(ACK)");
      // Batch records wait in CLEAREDXACTION for the host's ENQ before the next record. A lone
      // transaction waits for the host's EOT instead.
      if (x && x->multi) return px_kit_next(s, PX_FSM_CLEAREDXACTION);
      await_eot(s);
      return px_kit_next(s, PX_FSM_ONLINEDONE);
    }
    case px_kit_rx::bad_lrc: {
      // A bad LRC counts as a repetition. The NAK asks the host to resend, and AWAITACKONLINE
      // waits for its STX again.
      if (!px_fsm_nova_again(s, x, r, "nova_recv")) return s->state;
      const int rc = px_kit_send_ctl(line, PX_NAK);
      // Unlike a failed ACK, a failed NAK ends the call: the host would not know to resend.
      if (rc != 0) return px_fsm_nova_line_error(s, x, r, "nova_recv write(NAK) error %s", rc);
      return px_kit_next(s, PX_FSM_AWAITACKONLINE);
    }
    case px_kit_rx::timeout:
      s->fsm.error = -1;
      // f.term set means the frame's end was read and only the LRC byte after it never came.
      if (f.term)
        wbz::log(4, "nova_recv timeout reading LRC");
      else
        wbz::log(4, "nova_recv read timeout after STX");
      break;
    case px_kit_rx::line_error:
      return px_fsm_nova_line_error(s, x, r, f.term ? "nova_recv read(lrc) error %s" : "nova_recv read error %s", f.error);
    case px_kit_rx::overflow:
      s->fsm.error = -1;
      wbz::log(4, "nova_recv: the reply does not end within %d bytes", PX_NOVA_REPLY_SIZE);
      break;
  }
  return fail(s, x, r);
}

int px_fsm_nova_awaitenq2(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kEnq = 1, kEot, kStx };
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, kEnq}, {PX_EOT, kEot}, {PX_STX, kStx}},
                                           wait_opts(PX_NOVA_ENQ2_TENTHS));
  switch (w.kind) {
    case px_kit_waited::match:
      // ENQ means the host is ready for the next record, which xmit sends from ONLINEDONE.
      if (w.action == kEnq) return px_kit_next(s, PX_FSM_ONLINEDONE);
      // The host repeats its reply, so it did not get our ACK. This is counted in naks and
      // packets, and the reply is read again in RECVONLINE.
      if (w.action == kStx) {
        ++s->naks;
        wbz::log(3, "nova_awaitenq2: received STX; ACK was not received.");
        if (!px_fsm_nova_again(s, x, r, "nova_awaitenq2")) return s->state;
        return px_kit_next(s, PX_FSM_RECVONLINE);
      }
      // EOT after at most one repeated reply counts as complete. Example: naks 1 gives
      // OFFLINEDONE; naks 2 gives fail.
      if (s->naks < 2) {
        wbz::log(3, "nova_awaitenq2: received EOT; transaction considered complete.");
        return px_kit_next(s, PX_FSM_OFFLINEDONE);
      }
      wbz::log(3, "nova_awaitenq2: received EOT; NOVA did not receive ACK.");
      return fail(s, x, r);
    case px_kit_waited::timeout: wbz::log(3, "nova_awaitenq2: timed out waiting for ENQ; assumed complete."); break;
    case px_kit_waited::line_error:
      // The host has the transaction and our ACK: the result stands, and
      // the transaction must not go out again on a new call.
      px_kit_line_error(s, "nova_awaitenq2 read error %s", w.error);
      break;
    case px_kit_waited::too_many: wbz::log(3, "nova_awaitenq2: no ENQ among the host's bytes; assumed complete."); break;
  }
  // Timeout, read error and stray bytes all end here: the hangup hook runs if one is set, and the
  // transaction is kept as done.
  if (s->fsm.hangup) s->fsm.hangup(s, x, r);
  return px_kit_next(s, PX_FSM_OFFLINEDONE);
}

// Without a hangup hook the machine goes to ERROR. Otherwise it returns whatever state the hook
// set.
int px_fsm_nova_donehangup(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!s->fsm.hangup) return px_kit_next(s, PX_FSM_ERROR);
  s->fsm.hangup(s, x, r);
  return s->state;
}

}  // extern "C"

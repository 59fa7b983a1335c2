// px_fsm_utf: UTF's engine set-up, connect and hang-up overrides, and state
// handlers (one set for online requests and batch records alike).
//
// The request of the exchange in progress is kept on the session's line
// until the next exchange begins (the wait for ENQ), so that a NAK sends it
// again byte for byte.
#include "px_fsm_utf.h"

#include <cstring>
#include <string_view>

#include "px_dll.h"
#include "px_kit.h"
#include "px_filing.h"
#include "px_proctab.h"
#include "px_utf_batch.h"
#include "px_utf_msg.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// The request last sent on the session's line.
struct Sent : px_line_proc {
  size_t len = 0;
  char bytes[PX_UTF_REQUEST_SIZE];
};

void forget_sent(px_session s) {
  if (Sent *kept = px_line_proc_of<Sent>(s, false)) kept->len = 0;
}

int set_state(px_session s, int st) { return px_kit_next(s, st); }
int hang_up(px_session s, px_xaction x, px_result r) { return px_kit_hangup(s, x, r); }

int line_failure(px_session s, px_xaction x, px_result r, const char *fmt, int code) {
  px_kit_line_error(s, fmt, code);
  return hang_up(s, x, r);
}

bool online(const px_xaction_rec *x) {
  return !x || x->subtype.code == PX_CODE_AUTH || x->subtype.code == PX_CODE_REVERSE;
}

// A record the host may take with a bare ACK: a detail or the parameter record.
bool ack_takes(const px_xaction_rec *x) {
  return x &&
         (x->subtype.code == PX_CODE_SALE || x->subtype.code == PX_CODE_RETURN || x->subtype.code == PX_CODE_PARAM);
}

// One more resend of the request, or wait for a resent reply, in this
// exchange; false once the bound is reached.
bool may_retry(px_session s) { return px_kit_may_resend(s, "utf"); }

}  // namespace

extern "C" {

void px_fsm_utf_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_UTF;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_utf_awaitenq;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_utf_awaitenq;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_utf_xmit;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_utf_recv;
  sess->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_utf_awaitrepl;
  // Only over a connection that installed itself (px_sinit refuses the
  // others): the override wraps its dialling step, or its start when it
  // has none (TCP reaches the host in state 0).
  if (sess->fsm.f[PX_FSM_UNINITIALIZED] && sess->fsm.hangup) {
    const int step = sess->fsm.f[PX_FSM_INITIALIZED] ? PX_FSM_INITIALIZED : PX_FSM_UNINITIALIZED;
    sess->dll.connectslot = sess->fsm.f[step];
    sess->fsm.f[step] = px_fsm_utf_connectoverride;
    sess->dll.hangupslot = sess->fsm.hangup;
    sess->fsm.hangup = px_fsm_utf_hangupoverride;
  }
  auto &c = sess->dll.counters;
  c.batchvalid = PX_DLL_LOAD;
  c.batchnum = 1;
  c.transvalid = PX_DLL_LOAD;
  c.transnum = 1;
  px_utf_batch_setup(sess);
}

int px_fsm_utf_connectoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  auto &c = s->dll.counters;
  // Another program may have advanced the batch number since: read it
  // again, once one still waiting to be stored is stored.
  if (c.batchvalid != PX_DLL_STORE || px_utf_dllsync_batchnum(s) == 0) c.batchvalid = PX_DLL_LOAD;
  px_utf_dllsync_transnum(s);
  px_utf_dllsync_batchnum(s);
  s->packets = 0;
  if (!s->dll.connectslot) {
    wbz::log(4, "utf: no connection to call the host");
    return set_state(s, PX_FSM_ERROR);
  }
  return s->dll.connectslot(s, x, r);
}

int px_fsm_utf_hangupoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const int rc = s->dll.hangupslot ? s->dll.hangupslot(s, x, r) : set_state(s, PX_FSM_UNINITIALIZED);
  px_utf_dllsync_transnum(s);
  px_utf_dllsync_batchnum(s);
  forget_sent(s);
  return rc;
}

int px_fsm_utf_awaitenq(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  s->naks = 0;  // a new exchange
  forget_sent(s);
  if (s->packets == 2) {  // the host took a batch record with ACK: the next follows at once
    s->packets = 1;
    return set_state(s, PX_FSM_SENDONLINE);
  }
  px_kit_wait_opts o;
  o.tenths = s->packets == 0 ? PX_UTF_ENQ_FIRST_TENTHS : PX_UTF_ENQ_TENTHS;
  s->packets = 1;
  enum { kEnq = 1, kEot };
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, kEnq}, {PX_EOT, kEot}}, o);
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kEnq) return set_state(s, PX_FSM_SENDONLINE);
      wbz::log(4, "utf_awaitenq: the host ended the call");
      break;
    case px_kit_waited::timeout: wbz::log(4, "utf_awaitenq: no ENQ from the host"); break;
    case px_kit_waited::line_error: return line_failure(s, x, r, "utf:awaitenq read error %s", w.error);
    case px_kit_waited::too_many: wbz::log(4, "utf_awaitenq: the host sent no ENQ among its bytes"); break;
  }
  return hang_up(s, x, r);
}

int px_fsm_utf_xmit(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return set_state(s, PX_FSM_ERROR);
  }
  // After a NAK the same bytes again; otherwise the request is built (an
  // online one takes the next transaction counter).  Not written whole: the
  // exchange ends as a line failure.  A line that keeps nothing sends what
  // is built now.
  Sent unkept;
  Sent *kept = px_line_proc_of<Sent>(s);
  Sent &sent = kept ? *kept : unkept;
  if (s->naks == 0 || sent.len == 0) {
    const int n = online(x) ? px_utf_encode(sent.bytes, x, s) : px_utfoff_encode(sent.bytes, x, s);
    sent.len = n > 0 ? static_cast<size_t>(n) : 0;
  }
  return px_kit_xmit(s, x, r, sent.bytes, static_cast<int>(sent.len), "utf:xmit");
}

int px_fsm_utf_awaitrepl(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kStx = 1, kNak, kEot, kAck };
  px_kit_wait_opts o;
  o.tenths = PX_UTF_ANSWER_TENTHS;
  o.unexpected = "utf_awaitrepl: expected STX or NAK, got 0x%02X [%s]";
  const px_kit_line line = px_kit_line_of(s);
  const px_kit_wait_result w =
      ack_takes(x) ? px_kit_wait(line, {{PX_STX, kStx}, {PX_NAK, kNak}, {PX_EOT, kEot}, {PX_ACK, kAck}}, o)
                   : px_kit_wait(line, {{PX_STX, kStx}, {PX_NAK, kNak}, {PX_EOT, kEot}}, o);
  switch (w.kind) {
    case px_kit_waited::match:
      switch (w.action) {
        case kStx: return set_state(s, PX_FSM_RECVONLINE);
        case kNak:
          if (!may_retry(s)) return hang_up(s, x, r);
          return set_state(s, PX_FSM_SENDONLINE);
        case kAck:
          // Taken: accepted, and an ACK brings no data, so the record keeps
          // what it holds (its approval code, network, source) when the
          // answer is copied into it.
          if (r && x) {
            px_xaction_retail_kept_result(x, r);
            r->rcode = 0;
            r->acode = 0;
          }
          s->packets = 2;
          return set_state(s, PX_FSM_ONLINEDONE);
        default: wbz::log(4, "utf_awaitrepl: the host answered EOT"); break;
      }
      break;
    case px_kit_waited::timeout: wbz::log(4, "utf_awaitrepl: no answer from the host"); break;
    case px_kit_waited::line_error: return line_failure(s, x, r, "utf:awaitrepl read error %s", w.error);
    case px_kit_waited::too_many: wbz::log(4, "utf_awaitrepl: the host sent no answer among its bytes"); break;
  }
  return hang_up(s, x, r);
}

int px_fsm_utf_recv(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  char buf[PX_UTF_REPLY_SIZE];
  px_kit_frame_opts o;
  o.tenths = PX_UTF_REPLY_TENTHS;
  o.terms = "\x03";
  const px_kit_frame f = px_kit_recv_frame(line, buf, o);
  switch (f.result) {
    case px_kit_rx::ok: {
      px_result_rec scratch;
      px_result out = r ? r : &scratch;
      const std::string_view frame(buf, f.len);
      if (online(x)) {
        px_utf_decode_frame(frame, out);
      } else {
        px_utfoff_decode_frame(frame, x, out);
        px_utf_batch_answered(s, x, out);
      }
      // Written down before anything more is done on the line or on
      // disk; the batch number moves on after.
      px_filing_answered(s, x, r);
      if (!online(x)) px_utf_batch_used(s, x, out);
      if (int rc = px_kit_send_ctl(line, PX_ACK); rc != 0)
        wbz::log(4, "utf_recv:write(ACK) error %s", px_debug_strerror(rc));
      s->packets = 1;
      return set_state(s, PX_FSM_ONLINEDONE);
    }
    case px_kit_rx::bad_lrc:
      if (!may_retry(s)) return hang_up(s, x, r);
      if (int rc = px_kit_send_ctl(line, PX_NAK); rc != 0) px_kit_line_error(s, "utf:recv write(NAK) error %s", rc);
      return set_state(s, PX_FSM_AWAITACKONLINE);
    case px_kit_rx::timeout:
      s->fsm.error = -1;
      if (f.term)
        wbz::log(4, "utf_recv timeout reading LRC");
      else
        wbz::log(4, "utf_recv read timeout after STX");
      break;
    case px_kit_rx::line_error:
      return line_failure(s, x, r, f.term ? "utf:recv read(lrc) error %s" : "utf:recv read error %s", f.error);
    case px_kit_rx::overflow: wbz::log(4, "utf_recv: the reply does not end within %d bytes", PX_UTF_REPLY_SIZE); break;
  }
  return hang_up(s, x, r);
}

}  // extern "C"

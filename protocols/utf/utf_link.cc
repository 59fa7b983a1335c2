// utf_link: UTF's engine set-up, connect and hang-up overrides, and state
// handlers (one set for online requests and batch records alike).
//
// The exchange is the channel's (px_channel.h): a NAK sends the request
// again byte for byte, as the line kept it.
#include "utf_link.h"

#include <string>
#include <string_view>

#include "px_dll.h"
#include "px_channel.h"
#include "px_kit.h"
#include "px_proctab.h"
#include "utf_settle.h"
#include "utf_codec.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

int set_state(px_session s, int st) { return px_kit_next(s, st); }

bool online(const px_xaction_rec *x) {
  return !x || x->subtype.code == PX_CODE_AUTH || x->subtype.code == PX_CODE_REVERSE;
}

// A record the host may take with a bare ACK: a detail or the parameter record.
bool ack_takes(const px_xaction_rec *x) {
  return x &&
         (x->subtype.code == PX_CODE_SALE || x->subtype.code == PX_CODE_RETURN || x->subtype.code == PX_CODE_PARAM);
}

int encode(char *buf, px_xaction x, px_session s, std::string *) {
  return online(x) ? px_utf_encode(buf, x, s) : px_utfoff_encode(buf, x, s);
}

bool decode(std::string_view frame, px_session s, px_xaction x, px_result r) {
  if (online(x)) {
    px_utf_decode_frame(frame, r);
  } else {
    px_utfoff_decode_frame(frame, x, r);
    px_utf_batch_answered(s, x, r);
  }
  return true;
}

// The batch number moves on once the answer is written down.
int filed(px_session s, px_xaction x, px_result r) {
  if (!online(x)) px_utf_batch_used(s, x, r);
  return PX_CHANNEL_ANSWER;
}

int after(px_session s, px_xaction, px_result, bool) {
  s->packets = 1;
  return PX_FSM_ONLINEDONE;
}

// Taken: accepted, and an ACK brings no data, so the record keeps what it
// holds (its approval code, network, source) when the answer is copied
// into it.  The next record follows without an ENQ.
int taken(px_session s, px_xaction x, px_result r) {
  if (r && x) {
    px_xaction_retail_kept_result(x, r);
    r->rcode = 0;
    r->acode = 0;
  }
  s->packets = 2;
  return PX_FSM_ONLINEDONE;
}

// EOT ends the call without an answer.  A NAK that cannot be written
// waits on for the host's answer.
const px_channel kUtf{
    .name = "utf",
    .encode = encode,
    .request_size = PX_UTF_REQUEST_SIZE,
    .decode = decode,
    .reply_size = PX_UTF_REPLY_SIZE,
    .enq_tenths = PX_UTF_ENQ_TENTHS,
    .reply_tenths = PX_UTF_ANSWER_TENTHS,
    .byte_tenths = PX_UTF_REPLY_TENTHS,
    .unexpected = "utf_awaitrepl: expected STX or NAK, got 0x%02X [%s]",
    .eot_at_enq = px_channel_eot::fails,
    .eot_at_reply = px_channel_eot::fails,
    .acked_by = ack_takes,
    .on_ack = taken,
    .wait_after_lost_nak = true,
    .filed = filed,
    .after = after,
    .texts = {.enq_read = "utf:awaitenq read error %s",
              .xmit = "utf:xmit",
              .repl_read = "utf:awaitrepl read error %s",
              .repl_eot = "utf_awaitrepl: the host answered EOT",
              .repl_who = "utf",
              .recv_who = "utf",
              .recv_stopped = "utf_recv read timeout after STX",
              .recv_no_lrc = "utf_recv timeout reading LRC",
              .recv_read = "utf:recv read error %s",
              .recv_read_lrc = "utf:recv read(lrc) error %s",
              .recv_overflow = "utf_recv: the reply does not end within %d bytes",
              .ack_error = "utf_recv:write(ACK) error %s",
              .nak_error = "utf:recv write(NAK) error %s",
              .recv_timeout_error = -1},
};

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
  return rc;
}

int px_fsm_utf_awaitenq(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (s->packets == 2) {  // the host took a batch record with ACK: the next follows at once
    s->naks = 0;  // a new exchange
    s->packets = 1;
    return set_state(s, PX_FSM_SENDONLINE);
  }
  px_channel first = kUtf;
  if (s->packets == 0) first.enq_tenths = PX_UTF_ENQ_FIRST_TENTHS;
  s->packets = 1;
  return px_channel_awaitenq(first, s, x, r);
}

int px_fsm_utf_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kUtf, s, x, r); }
int px_fsm_utf_awaitrepl(px_session s, px_xaction x, px_result r) { return px_channel_awaitrepl(kUtf, s, x, r); }
int px_fsm_utf_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kUtf, s, x, r); }

}  // extern "C"

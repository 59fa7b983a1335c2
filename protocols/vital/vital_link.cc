// vital_link: the VITAL set-up and state handlers (vital_link.h).
//
// Counters kept in the session for the exchange in progress: `naks`, the
// replies refused for a bad LRC since the last send (the third ends the
// call), and `packets`, the times the current request or record has been
// sent on this call (bounded by PX_KIT_MAX_RESENDS resends).
#include "vital_link.h"

#include <string>
#include <string_view>

#include "px_bathan.h"
#include "vital_settle.h"
#include "px_channel.h"
#include "px_kit.h"
#include "px_proctab.h"
#include "px_session_server.h"
#include "vital_codec.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// A host that sends this many bytes without the one awaited is given up.
constexpr int kMaxBytes = 4096;
// Matches read past in one acknowledgement wait (DC2s, a trailer's ACKs).
constexpr int kMaxMatches = 256;

int set_state(px_session s, int st) {
  s->state = st;
  return st;
}

bool is_online(px_xaction x) {
  return x && (x->subtype.code == PX_CODE_AUTH || x->subtype.code == PX_CODE_REVERSE);
}

void log_line_error(const char *what, int code) { wbz::log(4, "%s: %s", what, px_debug_strerror(code)); }

void send_dle_eot(px_session s, const char *what) {
  static const char kDleEot[] = {static_cast<char>(PX_DLE), static_cast<char>(PX_EOT)};
  const int w = px_kit_send(px_kit_line_of(s), kDleEot, sizeof kDleEot);
  if (w < static_cast<int>(sizeof kDleEot)) log_line_error(what, w < 0 ? w : -1);
}

void send_ctl(px_session s, unsigned char c, const char *what) {
  const int rc = px_kit_send_ctl(px_kit_line_of(s), c);
  if (rc != 0) log_line_error(what, rc);
}

// Ends the call without a result: the transaction stays queued.
int fail_call(px_session s, px_xaction x, px_result r) {
  if (s->fsm.hangup) s->fsm.hangup(s, x, r);
  return set_state(s, PX_FSM_ERROR);
}

// Ends the call from our side: DLE EOT, hang up, no result.
int end_call(px_session s, px_xaction x, px_result r, const char *what) {
  send_dle_eot(s, what);
  return fail_call(s, x, r);
}

// The call is over before an answer (the host's EOT, a third bad LRC, a
// wrong acknowledgement).  An online request goes again on a new call: the
// hang-up leaves state 0 and the driver dials.  A batch record does not:
// a new call would carry it without its header, so the batch ends here and
// a later pass sends it again whole.
int call_over(px_session s, px_xaction x, px_result r) {
  if (!s->fsm.hangup) return set_state(s, PX_FSM_ERROR);
  s->fsm.hangup(s, x, r);
  if (!is_online(x)) {
    wbz::log(4, "vital: the call ended in the middle of a batch");
    return set_state(s, PX_FSM_ERROR);
  }
  return s->state;
}

int encode(char *buf, px_xaction x, px_session s, std::string *) {
  return is_online(x) ? px_vital_encode(buf, x, s) : px_vitaloff_encode(buf, x, s);
}

bool decode(std::string_view frame, px_session, px_xaction x, px_result r) {
  if (is_online(x))
    px_vital_decode_frame(frame, r);
  else
    px_vitaloff_decode_frame(frame, r);
  return true;
}

// A request is answered with a reply, a batch record with ACK or BEL.
int sent(px_session s, px_xaction x) {
  s->naks = 0;
  return is_online(x) ? PX_FSM_AWAITACKONLINE : PX_FSM_AWAITACKOFFLINE;
}

// The reply is taken even when the ACK cannot be written: what the host
// answered is filed, never asked for a second time.  After the call's last
// reply the host's EOT is awaited and the call ended with DLE EOT.
int after(px_session s, px_xaction x, px_result, bool) {
  if (!x || !x->multi) {
    px_kit_wait_opts eo;
    eo.tenths = PX_VITAL_EOT_TENTHS;
    eo.max_bytes = kMaxBytes;
    const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_EOT, 1}}, eo);
    if (w.kind == px_kit_waited::line_error) log_line_error("vital_recv:read", w.error);
    send_dle_eot(s, "vital_recv:write(DLE-EOT)");
  }
  return is_online(x) ? PX_FSM_ONLINEDONE : PX_FSM_OFFLINEDONE;
}

// NAK, like ENQ, asks for the message again (also for the first one), an
// ACK is passed over; the host may ask for a message 1 + PX_KIT_MAX_RESENDS
// times (`packets`), a reply gets a second wait, and the third reply with
// a bad LRC since the request went out (`naks`) ends the call.  The call
// ends from our side with DLE EOT.
const px_channel kVital{
    .name = "vital",
    .encode = encode,
    .request_size = PX_VITAL_REQUEST_SIZE,
    .decode = decode,
    .reply_size = PX_VITAL_REPLY_SIZE,
    .enq_tenths = PX_VITAL_ENQ_TENTHS,
    .reply_tenths = PX_VITAL_REPLY_TENTHS,
    .byte_tenths = PX_VITAL_BYTE_TENTHS,
    .max_bytes = kMaxBytes,
    .unexpected = "vital_awaitrepl: expected ACK, STX or NAK, got 0x%02X [%s]",
    .starts = "\x05\x15",
    .resends = "\x05\x15",
    .passes = "\x06",
    .sends = &px_session_rec::packets,
    .sent = sent,
    .farewell = "\x10\x04",
    .reply_waits = 2,
    .on_eot = call_over,
    .bad_replies = 3,
    .after = after,
    .texts = {.repl_timeout = "vital_awaitrepl: no reply from the host",
              .repl_chatter = "vital_awaitrepl: the host sent no reply among its bytes",
              .send_bound = "vital_xmit: the host asked for the same message %d times; giving up on this call",
              .unsendable = "",
              .bad_bound = "vital_recv: a third reply with a bad LRC; ending the call"},
};

}  // namespace

extern "C" {

void px_fsm_vital_setup(px_session s) {
  if (!s) return;
  s->dbtype = PX_DBTYPE_CARD;
  s->protocol = PX_PROTO_VITAL;
  s->fsm.f[PX_FSM_CONNECTED] = px_fsm_vital_awaitenq;
  s->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_vital_awaitenq;
  s->fsm.f[PX_FSM_SENDONLINE] = px_fsm_vital_xmit;
  s->fsm.f[PX_FSM_SENDOFFLINE] = px_fsm_vital_xmit;
  s->fsm.f[PX_FSM_OFFLINEDONE] = px_fsm_vital_xmit;
  s->fsm.f[PX_FSM_RECVONLINE] = px_fsm_vital_recv;
  s->fsm.f[PX_FSM_RECVOFFLINE] = px_fsm_vital_recv;
  s->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_vitalon_awaitrepl;
  s->fsm.f[PX_FSM_AWAITACKOFFLINE] = px_fsm_vitaloff_awaitrepl;
  s->upload.batchhandler = px_bathan_batch;
  s->upload.initbatch = px_bathan_vital_initbatch;
  s->upload.performbatch = px_bathan_vital_performbatch;
}

int px_fsm_vital_awaitenq(px_session s, px_xaction x, px_result r) { return px_channel_awaitenq(kVital, s, x, r); }
int px_fsm_vital_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kVital, s, x, r); }
int px_fsm_vitalon_awaitrepl(px_session s, px_xaction x, px_result r) { return px_channel_awaitrepl(kVital, s, x, r); }

int px_fsm_vitaloff_awaitrepl(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return set_state(s, PX_FSM_ERROR);
  }
  enum { kStx = 1, kEot, kAgain, kDc2, kAck };
  const int code = x->subtype.code;
  // The trailer is answered with the batch reply: an ACK or BEL after it
  // accepts nothing and is read past.
  const int ack = code == PX_CODE_CLOSE ? PX_KIT_IGNORE : kAck;
  const unsigned char expected = code == PX_CODE_OPEN    ? PX_ACK
                                 : code == PX_CODE_PARAM ? PX_BEL
                                 : (x->inum % 2 != 0)    ? PX_ACK
                                                         : PX_BEL;
  const px_kit_line line = px_kit_line_of(s);
  int wait = PX_VITAL_ACK_TENTHS, timeouts = 0, credits = 0;
  for (int matches = 0; matches < kMaxMatches; ++matches) {
    px_kit_wait_opts o;
    o.tenths = wait;
    o.unexpected = "vital_awaitrepl: expected ACK, STX or NAK, got 0x%02X [%s]";
    o.max_bytes = kMaxBytes;
    const px_kit_wait_result w = px_kit_wait(line,
                                             {{PX_STX, kStx},
                                              {PX_EOT, kEot},
                                              {PX_ENQ, kAgain},
                                              {PX_NAK, kAgain},
                                              {PX_DC2, kDc2},
                                              {PX_ACK, ack},
                                              {PX_BEL, ack}},
                                             o);
    switch (w.kind) {
      case px_kit_waited::match:
        if (w.action == kStx) return set_state(s, PX_FSM_RECVOFFLINE);
        if (w.action == kEot) return call_over(s, x, r);
        if (w.action == kAgain) return set_state(s, PX_FSM_SENDOFFLINE);
        if (w.action == kDc2) {
          ++credits;  // the host asks for more time
          continue;
        }
        if (w.byte == expected) return set_state(s, PX_FSM_OFFLINEDONE);
        // The other acknowledgement: after a time-out the host may have
        // missed the record, so it goes again; before one, the two sides
        // disagree about the records and the call ends.
        if (timeouts > 0) return set_state(s, PX_FSM_SENDOFFLINE);
        wbz::log(4, "vital_awaitrepl: expected %s, got %s", expected == PX_ACK ? "ACK" : "BEL",
                 w.byte == PX_ACK ? "ACK" : "BEL");
        send_dle_eot(s, "vital_awaitrepl:write(DLE-EOT)");
        return call_over(s, x, r);
      case px_kit_waited::timeout:
        if (++timeouts == 1) {
          wait = PX_VITAL_ENQ_WAIT_TENTHS;
          send_ctl(s, PX_ENQ, "vital_awaitrepl:write(ENQ)");
          continue;
        }
        if (credits > 0) {
          --credits;
          wait = PX_VITAL_CREDIT_TENTHS;
          continue;
        }
        wbz::log(4, "vital_awaitrepl: no acknowledgement from the host");
        break;
      case px_kit_waited::line_error: log_line_error("vital_awaitrepl:read", w.error); break;
      case px_kit_waited::too_many: wbz::log(4, "vital_awaitrepl: the host sent no acknowledgement among its bytes"); break;
    }
    return end_call(s, x, r, "vital_awaitrepl:write(DLE-EOT)");
  }
  wbz::log(4, "vital_awaitrepl: the host keeps asking for time");
  return end_call(s, x, r, "vital_awaitrepl:write(DLE-EOT)");
}

int px_fsm_vital_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kVital, s, x, r); }

}  // extern "C"

// nova_link: the NOVA dial-up set-up and state handlers (nova_link.h).
//
// Counters of the exchange in progress: `naks`, the replies the host
// repeated after our ACK (cleared by every send); `packets`, the frames
// repeated in this exchange (resends after a NAK, replies NAKed for a bad
// LRC, repeated replies), cleared when a new transaction is first sent.
#include "nova_link.h"

#include "px_bathan.h"
#include "nova_settle.h"
#include <string>
#include <string_view>

#include "px_channel.h"
#include "px_kit.h"
#include "nova_codec.h"
#include "px_proctab.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// A host that sends this many bytes without the one awaited is given up.
constexpr int kMaxBytes = 4096;

int fail(px_session s, px_xaction x, px_result r) { return px_kit_hangup(s, x, r); }

px_kit_wait_opts wait_opts(int tenths, const char *unexpected = nullptr) {
  px_kit_wait_opts o;
  o.tenths = tenths;
  o.unexpected = unexpected;
  o.max_bytes = kMaxBytes;
  return o;
}

// The host's EOT after the reply of a lone transaction: whatever comes,
// the exchange is done.
void await_eot(px_session s) {
  px_kit_wait_opts o = wait_opts(PX_NOVA_EOT_TENTHS, "nova_recv: expected EOT, got 0x%02X [%s]");
  o.max_bytes = 1;
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_EOT, 1}}, o);
  if (w.kind == px_kit_waited::timeout) wbz::log(3, "nova_recv: timeout waiting for EOT.");
  if (w.kind == px_kit_waited::line_error) px_kit_line_error(s, "nova_recv read error %s", w.error);
}

int encode(char *buf, px_xaction x, px_session s, std::string *) { return px_nova_encode(buf, x, s, PX_NOVA_DIALUP); }

bool decode(std::string_view frame, px_session, px_xaction x, px_result r) {
  px_nova_decode_frame(frame, r, PX_NOVA_DIALUP, px_fsm_nova_reply_kind(x));
  return true;
}

// An online request is answered with a reply, a batch record with ACK or
// BEL (state 12).
int sent(px_session s, px_xaction x) {
  s->naks = 0;
  return px_fsm_nova_online(x) ? PX_FSM_AWAITACKONLINE : PX_FSM_AWAITACKOFFLINE;
}

// The reply is taken even when the ACK cannot be written: the host asks
// again (a repeated reply), and what it answered is kept.  Another
// transaction of the call waits for the host's ENQ (13); a lone one for
// its EOT.
int after(px_session s, px_xaction x, px_result, bool) {
  if (x && x->multi) return PX_FSM_CLEAREDXACTION;
  await_eot(s);
  return PX_FSM_ONLINEDONE;
}

// `packets` counts the repetitions of one exchange; EOT fails the call.
const px_channel kNova{
    .name = "nova",
    .encode = encode,
    .request_size = PX_NOVA_REQUEST_SIZE,
    .decode = decode,
    .reply_size = PX_NOVA_REPLY_SIZE,
    .enq_tenths = PX_NOVA_ENQ_TENTHS,
    .reply_tenths = PX_NOVA_REPLY_TENTHS,
    .byte_tenths = PX_NOVA_REPLY_TENTHS,
    .max_bytes = kMaxBytes,
    .unexpected = "nova_awaitrepl: expected STX or NAK, got 0x%02X [%s]",
    .eot_at_enq = px_channel_eot::fails,
    .eot_at_reply = px_channel_eot::fails,
    .count = &px_session_rec::packets,
    .sent = sent,
    .after = after,
    .texts = {.enq_timeout = "",
              .enq_read = "nova_awaitenq read error %s",
              .enq_eot = "",
              .xmit = "nova_xmit",
              .repl_timeout = "",
              .repl_chatter = "nova_awaitrepl: the host sent no reply among its bytes",
              .repl_read = "nova_awaitrepl read error %s",
              .repl_eot = "",
              .repl_who = "nova_awaitrepl",
              .recv_who = "nova_recv",
              .recv_stopped = "nova_recv read timeout after STX",
              .recv_no_lrc = "nova_recv timeout reading LRC",
              .recv_read = "nova_recv read error %s",
              .recv_read_lrc = "nova_recv read(lrc) error %s",
              .recv_overflow = "nova_recv: the reply does not end within %d bytes",
              .ack_error = "nova_recv:write(ACK): %s",
              .nak_error = "nova_recv write(NAK) error %s",
              .recv_timeout_error = -1,
              .recv_overflow_error = -1},
};

}  // namespace

bool px_fsm_nova_online(const px_xaction_rec *x) {
  return x && (x->subtype.code == PX_CODE_CLOSE || x->subtype.code == PX_CODE_AUTH ||
               x->subtype.code == PX_CODE_REVERSE);
}

int px_fsm_nova_line_error(px_session s, px_xaction x, px_result r, const char *fmt, int code) {
  px_kit_line_error(s, fmt, code);
  return fail(s, x, r);
}

px_nova_reply px_fsm_nova_reply_kind(const px_xaction_rec *x) {
  if (!x) return px_nova_reply::interrupt;
  if (x->subtype.code == PX_CODE_CLOSE) return px_nova_reply::close;
  if (x->subtype.code == PX_CODE_AUTH || x->subtype.code == PX_CODE_REVERSE) return px_nova_reply::auth;
  return px_nova_reply::interrupt;
}

bool px_fsm_nova_again(px_session s, px_xaction x, px_result r, const char *who) {
  if (++s->packets <= PX_KIT_MAX_RESENDS) return true;
  wbz::log(4, "%s: more than %d repetitions in one exchange; giving up on this call", who, PX_KIT_MAX_RESENDS);
  fail(s, x, r);
  return false;
}

extern "C" {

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

int px_fsm_nova_awaitenq(px_session s, px_xaction x, px_result r) { return px_channel_awaitenq(kNova, s, x, r); }
int px_fsm_nova_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kNova, s, x, r); }
int px_fsm_nova_awaitrepl(px_session s, px_xaction x, px_result r) { return px_channel_awaitrepl(kNova, s, x, r); }

int px_fsm_nova_awaitackbel(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kAck = 1, kStx, kNak, kEot };
  const px_kit_wait_result w =
      px_kit_wait(px_kit_line_of(s), {{PX_ACK, kAck}, {PX_BEL, kAck}, {PX_STX, kStx}, {PX_NAK, kNak}, {PX_EOT, kEot}},
                  wait_opts(PX_NOVA_REPLY_TENTHS, "nova_awaitackbel: expected STX or NAK, got 0x%02X [%s]"));
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kAck) return px_kit_next(s, PX_FSM_ONLINEDONE);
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

int px_fsm_nova_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kNova, s, x, r); }

int px_fsm_nova_awaitenq2(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kEnq = 1, kEot, kStx };
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_ENQ, kEnq}, {PX_EOT, kEot}, {PX_STX, kStx}},
                                           wait_opts(PX_NOVA_ENQ2_TENTHS));
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kEnq) return px_kit_next(s, PX_FSM_ONLINEDONE);
      if (w.action == kStx) {
        ++s->naks;
        wbz::log(3, "nova_awaitenq2: received STX; ACK was not received.");
        if (!px_fsm_nova_again(s, x, r, "nova_awaitenq2")) return s->state;
        return px_kit_next(s, PX_FSM_RECVONLINE);
      }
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
  if (s->fsm.hangup) s->fsm.hangup(s, x, r);
  return px_kit_next(s, PX_FSM_OFFLINEDONE);
}

int px_fsm_nova_donehangup(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!s->fsm.hangup) return px_kit_next(s, PX_FSM_ERROR);
  s->fsm.hangup(s, x, r);
  return s->state;
}

}  // extern "C"

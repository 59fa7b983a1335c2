// etc_link: the ETC+ state handlers and engine set-up, on the channel
// (px_channel): the call's opening (host messages acknowledged while the
// ENQ is awaited), the request with its ACK and resends, the EOT after an
// authorization, and the reply awaited, read, filed and acknowledged.
// What is ETC's own stays here: which call a record may go on, where the
// opening leads, the silences before an ENQ, the poll, and the refused
// replies counted across the call.
//
// "Hang up" below is the connection's hang-up slot.  fail() hangs up and
// ends in state 10 (the exchange failed, the transaction stays queued);
// hang_up() keeps the state the slot stored, 0 after a clean hang-up, so
// that the driver calls again and sends the same transaction.
#include "etc_link.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "px_batch.h"
#include "px_channel.h"
#include "px_bathan.h"
#include "etc_codec.h"
#include "px_kit.h"
#include "px_filing.h"
#include "px_proctab.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// Bytes read past while waiting for the host, before the call is given up.
constexpr int kMaxHostBytes = 4096;

int set_state(px_session s, int st) {
  s->state = st;
  return st;
}

int fail(px_session s, px_xaction x, px_result r) {
  if (s->fsm.hangup) s->fsm.hangup(s, x, r);
  return set_state(s, PX_FSM_ERROR);
}

int hang_up(px_session s, px_xaction x, px_result r) {
  if (!s->fsm.hangup) return set_state(s, PX_FSM_ERROR);
  s->fsm.hangup(s, x, r);
  return s->state;
}

// A pointer as "%p" shows it.
wbz::Text pointer(const void *p) {
  if (!p) return wbz::Text(wbz::Literal("(nil)"));
  return wbz::text("%#x", reinterpret_cast<uintptr_t>(p));
}

// Writes a control byte (a bounded number of tries); false when it could
// not be written: the code in `fsm.error` and "<what> <the code's text>".
bool send_ctl(px_session s, unsigned char c, const char *what) {
  int rc = px_kit_send_ctl(px_kit_line_of(s), c);
  if (rc == 0) return true;
  s->fsm.error = rc;
  wbz::log(4, "%s %s", what, px_debug_strerror(rc));
  return false;
}

// A call carries online requests or offline records (and the close that
// ends them), never both: a record of the other kind needs a new call.
bool needs_new_call(px_session s, px_xaction x) {
  const px_xaction_subtype &st = x->subtype;
  if (s->state == PX_FSM_ONLINEDONE) return st.type != 0;
  if (s->state == PX_FSM_OFFLINEDONE) return st.type != 2 && st.code != PX_CODE_CLOSE;
  return false;
}

// The host's ENQ: an online request or an offline record goes.
int after_enq(px_session s, px_xaction x, px_result r) {
  if (!x) {
    wbz::log(4, "Got ENQ when expecting EOT!");
    return PX_FSM_ERROR;
  }
  switch (x->subtype.type) {
    case 0: return PX_FSM_SENDONLINE;
    case 2: return PX_FSM_SENDOFFLINE;
    default: return hang_up(s, x, r);
  }
}

// No ENQ at the start of a call: one ACK, and the exchange ends; after a
// host message that was acknowledged, the call ends.
int silent_at_start(px_session s, px_xaction x, px_result r, const px_channel_heard &heard) {
  wbz::log(3, "FSM prepare: timed out");
  if (heard.messages == 0) {
    send_ctl(s, PX_ACK, "fsm_etc:prepare write error");
    return PX_FSM_ERROR;
  }
  wbz::log(4, "FSM prepare: too many acks, hanging up.");
  return fail(s, x, r);
}

// No ENQ for the next transaction of a call: one ACK and a second wait,
// then the transaction goes on a new call.
int silent_before_next(px_session s, px_xaction x, px_result r, const px_channel_heard &heard) {
  wbz::log(3, "postresult: Timed out.");
  if (heard.silences > 1) {
    wbz::log(4, "postresult: Too many acks, hanging up.");
    return hang_up(s, x, r);
  }
  if (!send_ctl(s, PX_ACK, "fsm_etc:postresult write error")) return fail(s, x, r);
  return PX_CHANNEL_WAIT;
}

int encode(char *frame, px_xaction x, px_session s, std::string *) { return px_etc_encode(frame, x, s); }

// A batch close or a poll answer (ptype 2) is not acknowledged.
bool host_acks(const px_xaction_rec *x) { return x->subtype.ptype != 2; }

// After an online request the host answers once it has the EOT.
bool eot_after(const px_xaction_rec *x) { return x->subtype.type == 0 && x->subtype.code != PX_CODE_CLOSE; }

// An online request awaits its reply; an offline record needs none.
int sent(px_session, px_xaction x) {
  switch (x->subtype.type) {
    case 0: return PX_FSM_RECVONLINE;
    case 2: return PX_FSM_OFFLINEDONE;
    default: wbz::log(4, "px_fsm_xmit error: neither online nor offline."); return PX_FSM_ERROR;
  }
}

int take(std::string_view frame, px_session s, px_xaction x, px_result r);
int refused(px_session s, px_xaction x, px_result r);

// The call's opening waits 15 s a byte; a request waits 4 s for its ACK;
// the reply waits 30 s a byte.  The session's `naks` is ETC's own count
// of refused replies across the call: the channel keeps none.
const px_channel kEtc{
    .name = "fsm_etc",
    .encode = encode,
    .request_size = PX_ETC_BUFSIZE,
    .decode = nullptr,
    .reply_size = PX_ETC_BUFSIZE,
    .enq_tenths = PX_ETC_ENQ_TENTHS,
    .reply_tenths = PX_ETC_REPLY_TENTHS,
    .byte_tenths = PX_ETC_REPLY_TENTHS,
    .max_bytes = kMaxHostBytes,
    .resends = "",
    .eot_at_enq = px_channel_eot::redials,
    .eot_at_reply = px_channel_eot::unawaited,
    .opened = after_enq,
    .ack_messages = true,
    .max_messages = 2,
    .on_silence = silent_at_start,
    .count = nullptr,
    .ack_tenths = PX_ETC_ACK_TENTHS,
    .host_acks = host_acks,
    .eot_after_request = eot_after,
    .sent = sent,
    .repeat_sent = false,
    .hangup_unsendable = false,
    .on_bad = refused,
    .take = take,
    .texts = {.enq_chatter = "fsm_etc:prepare: no ENQ or EOT from the host within 4096 bytes",
              .enq_read = "fsm_etc:prepare read error %s",
              .enq_messages = "",
              .enq_ack_error = "fsm_etc:prepare write error %s",
              .xmit = "fsm_etc:xmit",
              .write_error = "fsm_etc:xmit write error %s",
              .ack_timeout = "fsm_etc:xmit: no ACK for '%s'",
              .ack_read = "fsm_etc:xmit:read error %s",
              .ack_nak = "xmit got: NAK, must retransmit, xaction %s",
              .ack_other = "xmit got: [0x%02X] %s, neither ACK nor NAK.",
              .ack_bound = "fsm_etc:xmit: '%s' sent %d times without an ACK; hanging up",
              .ack_stopped = "fsm_etc:xmit: stop requested; the request is not sent again",
              .eot_error = "px_fsm:xmit[EOT] write error %s",
              .repl_timeout = "fsm_etc:recv: no reply from the host",
              .repl_chatter = "fsm_etc:recv: no STX from the host within 4096 bytes",
              .repl_read = "fsm_etc:recv[STX] read error %s",
              .recv_stopped = "fsm_etc:recv: the host stopped in the middle of its reply",
              .recv_no_lrc = "fsm_etc:recv[LRC] read timed out",
              .recv_read = "fsm_etc:recv read error %s",
              .recv_read_lrc = "fsm_etc:recv[LRC] read error %s",
              .recv_overflow = "fsm_etc:recv: a reply longer than %d bytes; hanging up",
              .ack_error = "fsm_etc:recv write error %s",
              .unsendable = "Unable to encode ETC transaction.",
              .recv_lrc_timeout_error = -1,
              .ack_error_stored = true},
};
static_assert(kMaxHostBytes == 4096, "the chatter texts name the bound");

// The next transaction of a call: the host's ENQ within 4 s, as many host
// messages as it sends acknowledged.
px_channel next_exchange() {
  px_channel p = kEtc;
  p.enq_tenths = PX_ETC_NEXT_TENTHS;
  p.max_messages = 0;
  p.on_silence = silent_before_next;
  p.texts.enq_chatter = "fsm_etc:postresult: no ENQ or EOT from the host within 4096 bytes";
  p.texts.enq_read = "fsm_etc:postresult read error %s";
  p.texts.enq_ack_error = "fsm_etc:postresult write error %s";
  return p;
}
const px_channel kEtcNext = next_exchange();

// The host polls during a batch close for item `itemnum`: the record sent
// at that position again, or the negative answer (the next state).  A poll
// that cannot be read is the close's answer, a decline.
int answer_poll(px_session s, px_xaction close, px_result r) {
  auto *b = static_cast<px_batch>(close->data.close.vbatch);
  if (!b || r->batchnum < 0 || r->itemnum < 0) {
    wbz::log(4, "fsm_etc:recv: a poll without a readable batch and item; taken as a decline");
    r->acode = 0;
    r->rcode = 1;
    return PX_CHANNEL_ANSWER;
  }
  const int item = r->itemnum;
  px_outcome sent;
  if (item >= 1 && item <= b->snum && b->sent[item - 1]) {
    wbz::log(3, "Sending item in response to poll for batch %d item %d", r->batchnum, item);
    px_xaction p = b->sent[item - 1];
    p->subtype.oldformat = close->subtype.oldformat;
    p->subtype.ptype = 2;
    p->subtype.type = 6;
    p->multi = 0;
    // Filed as it goes out now, should the close be accepted.
    px_filing_hold(s, p);
    wbz::log(3, "Poll for xaction %s", p->data.retail.invoice);
    sent = px_channel_send(kEtc, s, p);
  } else {
    wbz::log(3, "Sending neg response to poll for batch %d item %d", r->batchnum, item);
    px_xaction_rec no{};
    px_xaction_retail_init(&no);
    no.subtype.oldformat = close->subtype.oldformat;
    no.subtype.format = PX_FORMAT_CLOSE;
    no.subtype.ptype = 2;
    no.subtype.type = 6;
    no.subtype.code = PX_CODE_POLLNAK;
    no.bnum = b->bnum;
    no.inum = item;
    sent = px_channel_send(kEtc, s, &no);
  }
  if (sent != px_outcome::ok) return fail(s, close, r);
  return set_state(s, PX_FSM_RECVONLINE);
}

// The reply: a poll during a batch close, or the answer.
int take(std::string_view frame, px_session s, px_xaction x, px_result r) {
  static_assert(sizeof r->buf == PX_ETC_BUFSIZE, "the reply buffer holds what the frame receiver takes");
  px_etc_decode_frame(frame, r);  // keeps STX through the LRC in r->buf
  if (r->acode == 1 && x->subtype.format == PX_FORMAT_CLOSE) return answer_poll(s, x, r);
  return PX_CHANNEL_ANSWER;
}

// A reply with a bad LRC is refused; the refusals are counted across
// replies and transactions until the count ends a call.
int refused(px_session s, px_xaction x, px_result r) {
  if (!send_ctl(s, PX_NAK, "fsm_etc:recv write error")) return fail(s, x, r);
  if (++s->naks < PX_ETC_REFUSED_REPLIES) return set_state(s, PX_FSM_RECVONLINE);
  s->naks = 0;
  wbz::log(4, "fsm_etc:recv: %d replies refused for a bad LRC; hanging up", PX_ETC_REFUSED_REPLIES);
  return fail(s, x, r);
}

// ETC+ settles batches numbered 0 to 9 of at most 500 records, on one call.
int batch_number(px_session s) { return px_bathan_seq_batchnumber(s, 0, 9); }
const px_bathan_style kStyle = {.batchnumber = batch_number, .limit = PX_ETC_BATCH_LIMIT, .open_first = 0, .one_batch = 0, .last_single = 0, .item_modulus = 0, .one_call = 1};

}  // namespace

extern "C" {

void px_fsm_etc_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_ETC;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_etc_prepare;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_etc_xmit;
  sess->fsm.f[PX_FSM_SENDOFFLINE] = px_fsm_etc_xmit;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_etc_recv;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_etc_postresult;
  sess->fsm.f[PX_FSM_OFFLINEDONE] = px_fsm_etc_prepare;
  sess->upload.style = &kStyle;
}

int px_fsm_etc_prepare(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (x && needs_new_call(s, x)) return hang_up(s, x, r);
  if (s->state == PX_FSM_OFFLINEDONE) {
    // The next record of the call, or the close, goes without an ENQ.
    if (x) return set_state(s, PX_FSM_SENDOFFLINE);
    wbz::log(4, "Was prepared to send offline xaction, but none pending.");
    return set_state(s, PX_FSM_ERROR);
  }
  return px_channel_awaitenq(kEtc, s, x, r);
}

int px_fsm_etc_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kEtc, s, x, r); }

int px_fsm_etc_recv(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x || !r) {
    wbz::log(5, "Tried to get response with invalid xact=%s, resp=%s.", pointer(x), pointer(r));
    return set_state(s, PX_FSM_ERROR);
  }
  const int st = px_channel_awaitrepl(kEtc, s, x, r);
  if (st != PX_FSM_RECVONLINE) return st;
  return px_channel_recv(kEtc, s, x, r);
}

int px_fsm_etc_postresult(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (x && needs_new_call(s, x)) return hang_up(s, x, r);
  return px_channel_awaitenq(kEtcNext, s, x, r);
}

}  // extern "C"

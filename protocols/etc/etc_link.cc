// etc_link: the ETC+ state handlers and engine set-up.  The reply is
// awaited, read, filed and acknowledged by the channel (px_channel); the
// call's opening, the request and its ACK, and the poll are ETC's own.
//
// "Hang up" below is the connection's hang-up slot.  fail() hangs up and
// ends in state 10 (the exchange failed, the transaction stays queued);
// hang_up() keeps the state the slot stored, 0 after a clean hang-up, so
// that the driver calls again and sends the same transaction.
#include "etc_link.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "px_ascii.h"
#include "px_batch.h"
#include "px_channel.h"
#include "px_bathan.h"
#include "px_engine.h"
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

// Records a line error: `fsm.error` and "<what> <the code's text>".
void record(px_session s, const char *what, int code) {
  s->fsm.error = code;
  wbz::log(4, "%s %s", what, px_debug_strerror(code));
}

// Writes a control byte (a bounded number of tries); false when it could
// not be written (recorded).
bool send_ctl(px_session s, unsigned char c, const char *what) {
  int rc = px_kit_send_ctl(px_kit_line_of(s), c);
  if (rc == 0) return true;
  record(s, what, rc);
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

int after_enq(px_session s, px_xaction x, px_result r) {
  if (!x) {
    wbz::log(4, "Got ENQ when expecting EOT!");
    return set_state(s, PX_FSM_ERROR);
  }
  switch (x->subtype.type) {
    case 0: return set_state(s, PX_FSM_SENDONLINE);
    case 2: return set_state(s, PX_FSM_SENDOFFLINE);
    default: return hang_up(s, x, r);
  }
}

// Waiting for the host's ENQ or EOT.  A host message (STX ... ETX LRC)
// that comes instead is acknowledged once its LRC byte is in.
struct Listen {
  const char *who;  // "prepare" or "postresult", for the log
  int tenths;
  int max_messages;  // the next ETX after this many acknowledged ends the wait (0: no limit)
  int acked = 0;
  bool etx = false;
};
enum class Heard { enq, eot, timeout, too_many_messages, failed };

Heard listen(px_session s, Listen &l) {
  const px_kit_line line = px_kit_line_of(s);
  char what[64];
  for (int n = 0; n < kMaxHostBytes; ++n) {
    unsigned char c;
    const int rc = px_kit_read_byte(line, l.tenths, &c);
    if (rc == 0) return Heard::timeout;
    if (rc < 0) {
      snprintf(what, sizeof what, "fsm_etc:%s read error", l.who);
      record(s, what, rc);
      return Heard::failed;
    }
    if (l.etx) {
      snprintf(what, sizeof what, "fsm_etc:%s write error", l.who);
      if (!send_ctl(s, PX_ACK, what)) return Heard::failed;
      ++l.acked;
      l.etx = false;
      continue;
    }
    if (c == PX_ENQ) return Heard::enq;
    if (c == PX_EOT) return Heard::eot;
    if (c == PX_ETX) {
      if (l.max_messages > 0 && l.acked >= l.max_messages) return Heard::too_many_messages;
      l.etx = true;
    }
  }
  wbz::log(4, "fsm_etc:%s: no ENQ or EOT from the host within %d bytes", l.who, kMaxHostBytes);
  return Heard::failed;
}

// Sends a request until the host acknowledges it (a close or a poll
// answer, ptype 2, is not acknowledged).
enum class Sent { ok, unencodable, failed };

Sent send_request(px_session s, px_xaction x) {
  char frame[PX_ETC_BUFSIZE];
  const int n = px_etc_encode(frame, x, s);
  if (n <= 0) {
    wbz::log(4, "Unable to encode ETC transaction.");
    return Sent::unencodable;
  }
  const px_kit_line line = px_kit_line_of(s);
  for (int sent = 1;; ++sent) {
    const int w = px_kit_send_request(line, frame, static_cast<size_t>(n), "fsm_etc:xmit");
    if (w < n) {
      // Never counted as sent: the host may hold some of it.
      record(s, "fsm_etc:xmit write error", w < 0 ? w : -1);
      return Sent::failed;
    }
    if (x->subtype.ptype == 2) return Sent::ok;
    unsigned char c;
    const int rc = px_kit_read_byte(line, PX_ETC_ACK_TENTHS, &c);
    if (rc == 0) {
      wbz::log(4, "fsm_etc:xmit: no ACK for '%s'", x->data.retail.invoice);
      return Sent::failed;
    }
    if (rc < 0) {
      record(s, "fsm_etc:xmit:read error", rc);
      return Sent::failed;
    }
    if (c == PX_ACK) return Sent::ok;
    if (c == PX_NAK)
      wbz::log(3, "xmit got: NAK, must retransmit, xaction %s", x->data.retail.invoice);
    else
      wbz::log(3, "xmit got: [0x%02X] %s, neither ACK nor NAK.", static_cast<unsigned>(c), px_ascii[c]);
    if (sent > PX_KIT_MAX_RESENDS) {
      wbz::log(4, "fsm_etc:xmit: '%s' sent %d times without an ACK; hanging up",
               x->data.retail.invoice, sent);
      return Sent::failed;
    }
    if (px_engine_stop) {
      wbz::log(2, "fsm_etc:xmit: stop requested; the request is not sent again");
      return Sent::failed;
    }
  }
}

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
  Sent sent;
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
    sent = send_request(s, p);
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
    sent = send_request(s, &no);
  }
  if (sent != Sent::ok) return fail(s, close, r);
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

// The reply's side of the exchange: STX awaited, the reply read, filed and
// acknowledged (a failed ACK is recorded and the answer kept).  The
// request's side (its ACK, the EOT after it) and the poll are ETC's own.
const px_channel kEtc{
    .name = "fsm_etc",
    .encode = nullptr,
    .request_size = 0,
    .decode = nullptr,
    .reply_size = PX_ETC_BUFSIZE,
    .enq_tenths = PX_ETC_ENQ_TENTHS,
    .reply_tenths = PX_ETC_REPLY_TENTHS,
    .byte_tenths = PX_ETC_REPLY_TENTHS,
    .max_bytes = kMaxHostBytes,
    .resends = "",
    .eot_at_reply = px_channel_eot::unawaited,
    .on_bad = refused,
    .take = take,
    .texts = {.repl_timeout = "fsm_etc:recv: no reply from the host",
              .repl_chatter = "fsm_etc:recv: no STX from the host within 4096 bytes",
              .repl_read = "fsm_etc:recv[STX] read error %s",
              .recv_stopped = "fsm_etc:recv: the host stopped in the middle of its reply",
              .recv_no_lrc = "fsm_etc:recv[LRC] read timed out",
              .recv_read = "fsm_etc:recv read error %s",
              .recv_read_lrc = "fsm_etc:recv[LRC] read error %s",
              .recv_overflow = "fsm_etc:recv: a reply longer than %d bytes; hanging up",
              .ack_error = "fsm_etc:recv write error %s",
              .recv_lrc_timeout_error = -1,
              .ack_error_stored = true},
};
static_assert(kMaxHostBytes == 4096, "the chatter text names the bound");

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
  Listen l{"prepare", PX_ETC_ENQ_TENTHS, 2};
  switch (listen(s, l)) {
    case Heard::enq: return after_enq(s, x, r);
    case Heard::eot: return hang_up(s, x, r);  // the host ends the call
    case Heard::too_many_messages:
    case Heard::failed: return fail(s, x, r);
    case Heard::timeout: break;
  }
  wbz::log(3, "FSM prepare: timed out");
  if (l.acked == 0) {
    send_ctl(s, PX_ACK, "fsm_etc:prepare write error");
    return set_state(s, PX_FSM_ERROR);
  }
  wbz::log(4, "FSM prepare: too many acks, hanging up.");
  return fail(s, x, r);
}

int px_fsm_etc_xmit(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return set_state(s, PX_FSM_ERROR);
  }
  switch (send_request(s, x)) {
    case Sent::ok: break;
    case Sent::unencodable: return set_state(s, PX_FSM_ERROR);
    case Sent::failed: return fail(s, x, r);
  }
  const px_xaction_subtype &st = x->subtype;
  // After an online request the host answers once it has the EOT.
  if (st.type == 0 && st.code != PX_CODE_CLOSE && !send_ctl(s, PX_EOT, "px_fsm:xmit[EOT] write error"))
    return fail(s, x, r);
  switch (st.type) {
    case 0: return set_state(s, PX_FSM_RECVONLINE);
    case 2: return set_state(s, PX_FSM_OFFLINEDONE);
    default: wbz::log(4, "px_fsm_xmit error: neither online nor offline."); return set_state(s, PX_FSM_ERROR);
  }
}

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
  Listen l{"postresult", PX_ETC_NEXT_TENTHS, 0};
  for (int timeouts = 0;;) {
    switch (listen(s, l)) {
      case Heard::enq: return after_enq(s, x, r);
      case Heard::eot: return hang_up(s, x, r);
      case Heard::too_many_messages:
      case Heard::failed: return fail(s, x, r);
      case Heard::timeout: break;
    }
    wbz::log(3, "postresult: Timed out.");
    if (timeouts++ > 0) {
      wbz::log(4, "postresult: Too many acks, hanging up.");
      return hang_up(s, x, r);
    }
    if (!send_ctl(s, PX_ACK, "fsm_etc:postresult write error")) return fail(s, x, r);
  }
}

}  // extern "C"

// rbank_link: the Royal Bank exchange on the channel (px_channel), with
// what is its own: the replies that are not yet the answer (a reply to
// another request, a retry, "899", pages, initialisation steps), the
// completion an "80Q" asks for, and the EOT after a third bad reply.  The
// initialisation phases and the re-initialisation schedule are here too
// (the call's locks and records are in rbank_link_call.cc, the frames in
// rbank_codec_request.cc and rbank_codec_reply.cc).
//
// Phases (`flags.needs_init`): 0 not initialised ("90"), 1 parameters in
// several parts ("90" again), 2 received ("95"), 3 confirmation ("50"), 4
// initialised, 5 initialised with a re-initialisation due at
// `needs_init_time`.  Every step marks INITREQF for storing at hang-up.
#include "rbank_link.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "px_ascii.h"
#include "px_channel.h"
#include "px_dll.h"
#include "px_filing.h"
#include "px_kit.h"
#include "rbank_codec_reply.h"
#include "rbank_codec_request.h"
#include "px_session_server.h"
#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

constexpr int kCompletion = 6;  // subtype.type of a completion
constexpr int kMaxCounter = 999;
constexpr int kMaxBadReplies = 3;
constexpr int kDefaultEnq = 30, kDefaultRsp = 90, kDefaultEot = 4;
// The answer of a transaction whose reply could not be completed.
constexpr char kIncomplete[] = "bad data from host * retry =";

// What one exchange has sent.
struct Exchange {
  int resends = 0;   // of the current request
  int requests = 0;  // of the exchange
  int strays = 0;    // replies to other requests read past
  std::string request;  // the last request sent
  std::string built;    // the request built, until it is sent
};

// What a call keeps on the session's line between the handlers.
struct Call : px_line_proc {
  Exchange exchange;
  // The numbers of the reply last taken as an answer on this call.
  std::string taken;
  // An "80Q" reply, filed as declined, that its completion answers.
  std::string completed;
};

int set_state(px_session s, int st) {
  s->state = st;
  return st;
}

// A wait of `tenths`, or the default when the host downloaded none.
int wait_of(int tenths, int fallback) { return tenths > 0 ? tenths : fallback; }

bool code_is(const px_result_rec &r, const char *code) { return strcmp(r.rcodec, code) == 0; }

// The call kept on the session's line; null (logged) when it cannot be kept.
Call *call_of(px_session s) {
  Call *c = px_line_proc_of<Call>(s);
  if (!c) wbz::log(4, "rbank: no room to keep the call on the line; the call ends");
  return c;
}

// Ends the call: the transaction stays where it was (the hang-up gives a
// completion's transaction its type back).
int end_call(px_session s, px_xaction x, px_result r) {
  if (s->fsm.hangup) s->fsm.hangup(s, x, r);
  return set_state(s, PX_FSM_ERROR);
}

void line_error(px_session s, wbz::Format<const char *> fmt, int code) {
  s->fsm.error = code;
  wbz::log(4, fmt, px_debug_strerror(code));
}

// The same request once more, within the bound.
int resend(px_session s, Call &call, px_xaction x, px_result r, const char *why) {
  if (++call.exchange.resends > PX_KIT_MAX_RESENDS) {
    wbz::log(4, "rbank: %s %d times; giving up on this call", why, PX_KIT_MAX_RESENDS + 1);
    return end_call(s, x, r);
  }
  return set_state(s, PX_FSM_SENDONLINE);
}

// A reply that names another request (an earlier answer the host sent
// again, or its answer to a resend): read past, the answer still awaited.
int stray(px_session s, Call &call, px_xaction x, px_result r) {
  wbz::log(3, "rbank_recv: a reply to another request read past");
  if (++call.exchange.strays > PX_KIT_MAX_RESENDS) {
    wbz::log(4, "rbank: %d replies to other requests; giving up on this call", PX_KIT_MAX_RESENDS + 1);
    return end_call(s, x, r);
  }
  return set_state(s, PX_FSM_AWAITACKONLINE);
}

// The next request of the exchange (a page, an initialisation step).
int next_request(px_session s, Call &call, px_xaction x, px_result r) {
  call.exchange.resends = 0;
  if (call.exchange.requests >= PX_RBANK_MAX_REQUESTS) {
    wbz::log(4, "rbank: %d requests in one exchange; giving up on this call", PX_RBANK_MAX_REQUESTS);
    return end_call(s, x, r);
  }
  return set_state(s, PX_FSM_SENDONLINE);
}

void set_phase(px_session s, int phase) {
  s->dll.flags.needs_init = phase;
  s->dll.flags.needs_init_valid = PX_DLL_STORE;
}

// Reads bytes until EOT or the time-out; the host's goodbye.
void await_eot(px_session s) {
  px_kit_wait_opts o;
  o.tenths = wait_of(s->dll.timeouts.eot, kDefaultEot);
  px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{PX_EOT, 1}}, o);
  if (w.kind == px_kit_waited::line_error) line_error(s, "rbank:recv read error %s", w.error);
}

// An "80Q" reply up to its first NUL; empty when the transaction's result
// cannot keep it (and its ETX) for the completion.
std::string_view kept_reply(px_xaction x, std::string_view reply) {
  const size_t nul = reply.find('\0');
  if (nul != std::string_view::npos) reply = reply.substr(0, nul);
  const bool etx = !reply.empty() && static_cast<unsigned char>(reply.back()) == PX_ETX;
  if (reply.empty() || reply.size() + (etx ? 0 : 1) >= sizeof x->result.buf) return {};
  return reply;
}

// Keeps an "80Q" reply (STX through its first ETX; kept_reply's) for the
// completion.
void keep_reply(px_xaction x, std::string_view reply) {
  const bool etx = static_cast<unsigned char>(reply.back()) == PX_ETX;
  if (x->subtype.type != kCompletion) x->result.icookie1 = x->subtype.type;
  memset(x->result.buf, 0, sizeof x->result.buf);
  memcpy(x->result.buf, reply.data(), reply.size());
  if (!etx) x->result.buf[reply.size()] = static_cast<char>(PX_ETX);
  x->subtype.type = kCompletion;
}

// The numbers that an answer just written down moved on are stored at
// once, not at the hang-up: a crash from here on never sends another
// transaction under the numbers the host has taken.  A store that fails
// is tried again at the hang-up.
void keep_numbers(px_session s) {
  px_rbank_dllsync_transnum(s);
  px_rbank_dllsync_batchnum(s);
}

// Steps 7 and 8: response timing, then the phase step.  An answer of an
// initialised terminal is the channel's to file and acknowledge.
int conclude(px_session s, Call &call, px_xaction x, px_result r, const px_result_rec &res) {
  _dll &d = s->dll;
  if (d.timing_data.active) {
    const time_t now = wbz::wall();
    d.timing_data.last_response_dur = d.timing_data.upload_time != 0 ? now - d.timing_data.upload_time : 0;
    d.timing_data.valid = PX_DLL_STORE;
  }
  switch (d.flags.needs_init) {
    case 0:
    case 1:
      if (code_is(res, "880")) {
        set_phase(s, 2);
        return next_request(s, call, x, r);
      }
      if (code_is(res, "881")) {
        if (d.flags.needs_init == 0) set_phase(s, 1);
        return next_request(s, call, x, r);
      }
      break;
    case 2:
      if (code_is(res, "007")) {
        set_phase(s, 3);
        return next_request(s, call, x, r);
      }
      break;
    case 3:
      if (code_is(res, "007")) {
        set_phase(s, 4);
        // Initialised: hang up; the driver calls again for the transaction.
        return s->fsm.hangup ? s->fsm.hangup(s, nullptr, nullptr) : set_state(s, PX_FSM_UNINITIALIZED);
      }
      break;
    default: return PX_CHANNEL_ANSWER;
  }
  wbz::log(4, "rbank: initialization step %d answered '%s'; the call ends", d.flags.needs_init, res.rcodec);
  return end_call(s, x, r);
}

// A transaction reply (phase 4 or 5).
int transaction_reply(px_session s, Call &call, px_xaction x, px_result r, std::string_view frame) {
  px_rbank_decode_frame(frame, r, s);
  if (r->retry) return resend(s, call, x, r, "the host asked for the request again");
  if (code_is(*r, "899")) return resend(s, call, x, r, "the host answered 899");
  _dll_counters &c = s->dll.counters;
  if (code_is(*r, "80Q")) {
    // Written down (with its own type) before the completion goes out, as
    // it stands should the completion bring no reply: declined; the
    // completion's own answer then takes its place.
    px_rbank_end_completion(x);
    r->rcode = 1;
    px_kit_copy(r->text, kIncomplete);
    const std::string_view kept = kept_reply(x, frame);
    if (!kept.empty()) {
      call.completed.assign(kept);
      return PX_CHANNEL_ANSWER;
    }
    wbz::log(4, "rbank_recv: the reply is too long to be completed; the transaction is declined");
  }
  px_rbank_end_completion(x);
  x->sent = 1;
  call.taken = px_rbank_numbers(frame);
  c.transnum = px_rbank_next_number(c.transnum);
  c.transvalid = PX_DLL_STORE;
  return conclude(s, call, x, r, *r);
}

// A batch-close reply: inquiries, then the totals.
int close_reply(px_session s, Call &call, px_xaction x, px_result r, std::string_view frame) {
  closebat &c = x->data.close;
  px_rbank_decode_close_frame(frame, x, r, s);
  if (r->retry) return resend(s, call, x, r, "the host asked for the request again");
  if (c.phase == 1) {
    if (code_is(*r, "881")) return next_request(s, call, x, r);
    if (code_is(*r, "880")) {
      c.phase = 2;
      c.totalsmatch = px_rbank_totals_match(x);
      if (!c.totalsmatch) wbz::log(3, "rbank: the host's service totals differ from the batch's");
      return next_request(s, call, x, r);
    }
    return conclude(s, call, x, r, *r);
  }
  _dll_counters &n = s->dll.counters;
  n.batchnum = px_rbank_next_number(n.batchnum);
  n.batchvalid = PX_DLL_STORE;
  n.transnum = 1;
  n.transvalid = PX_DLL_STORE;
  return conclude(s, call, x, r, *r);
}

/* ---- the channel's hooks ---- */

// The request of the step the terminal is at: an initialisation step (the
// transaction waits), a batch close's, or the transaction's.
int encode(char *frame, px_xaction x, px_session s, std::string *) {
  Call *call = call_of(s);
  if (!call) return -1;
  _dll &d = s->dll;
  if (d.flags.needs_init == 5) {
    const time_t now = wbz::wall();
    if (now == static_cast<time_t>(-1) || now >= d.flags.needs_init_time) {
      d.flags.needs_init = 0;  // stored with the next step
      d.flags.needs_init_time = 0;
    }
  }
  int n;
  if (d.flags.needs_init > 3) {
    if (x->subtype.code == PX_CODE_CLOSE) {
      closebat &c = x->data.close;
      if (c.phase == 0) {
        c.phase = 1;
        c.bnum = 0;
        c.lastservice = 1;
      }
      n = px_rbank_encode_close(frame, x, s);
    } else {
      n = px_rbank_encode(frame, x, s);
    }
  } else {
    if (d.flags.needs_init == 0) {
      d.init_state.access_code = '1';
      d.init_state.processing_code = '0';
      d.init_state.valid = PX_DLL_STORE;
    }
    n = px_rbank_encode_init(frame, s);
  }
  if (n > 0) call->exchange.built.assign(frame, static_cast<size_t>(n));
  return n;
}

int sent(px_session s, px_xaction) {
  Call *call = call_of(s);
  if (call) {
    ++call->exchange.requests;
    call->exchange.request = std::move(call->exchange.built);
  }
  _dll &d = s->dll;
  if (d.timing_data.active) {
    d.timing_data.upload_time = wbz::wall();
    d.timing_data.valid = PX_DLL_STORE;
  }
  s->naks = 0;
  return PX_FSM_AWAITACKONLINE;
}

// The host refused the request: the same one once more.
int refused(px_session s, px_xaction x, px_result r) {
  Call *call = call_of(s);
  if (!call) return end_call(s, x, r);
  return resend(s, *call, x, r, "the host refused the request");
}

bool completing(const px_xaction_rec *x) { return x && x->subtype.type == kCompletion; }

// The host took the completion with an ACK instead of a reply: declined.
int completion_acked(px_session, px_xaction x, px_result r) {
  px_rbank_end_completion(x);
  if (r) {
    r->rcode = 1;
    px_kit_copy(r->text, kIncomplete);
  }
  return PX_FSM_ONLINEDONE;
}

// A reply with a bad LRC: NAK twice; the third ends the call with EOT.
int bad_reply(px_session s, px_xaction x, px_result r) {
  if (++s->naks < kMaxBadReplies) {
    const int rc = px_kit_send_ctl(px_kit_line_of(s), PX_NAK);
    if (rc == 0) return set_state(s, PX_FSM_AWAITACKONLINE);
    line_error(s, "rbank:recv write(NAK) error %s", rc);
    return end_call(s, x, r);
  }
  if (px_kit_send_ctl(px_kit_line_of(s), PX_EOT, 1) != 0) wbz::log(4, "%s: rbank:recv:write(EOT)", strerror(errno));
  wbz::log(4, "rbank_recv: %d replies with a bad LRC; the call ends", kMaxBadReplies);
  return end_call(s, x, r);
}

// A reply read whole: a reply to another request, a step of the exchange
// (a retry, a page, an initialisation step), or the answer.
int take(std::string_view reply, px_session s, px_xaction x, px_result r) {
  Call *call = call_of(s);
  if (!call) return end_call(s, x, r);
  // STX through ETX (its LRC checked).
  const std::string_view frame = reply.substr(0, reply.size() - 1);
  if (!px_rbank_reply_answers(call->exchange.request, frame, call->taken)) return stray(s, *call, x, r);
  if (!x) {
    wbz::log(4, "rbank_recv: a reply without a transaction");
    return end_call(s, x, r);
  }
  if (s->dll.flags.needs_init > 3)
    return x->subtype.code == PX_CODE_CLOSE ? close_reply(s, *call, x, r, frame) : transaction_reply(s, *call, x, r, frame);
  px_rbank_decode_init_frame(frame, r, s);
  if (r->retry) return resend(s, *call, x, r, "the host asked for the request again");
  return conclude(s, *call, x, r, *r);
}

// The numbers the answer moved on are stored at once; an "80Q" answer,
// filed as declined, is then completed on the same exchange.  Once written
// down the transaction is never sent again: its number is used (the reply
// to the completion sets the numbers again).
int filed(px_session s, px_xaction x, px_result r) {
  Call *call = call_of(s);
  if (!call || call->completed.empty()) {
    keep_numbers(s);
    return PX_CHANNEL_ANSWER;
  }
  keep_reply(x, call->completed);
  call->completed.clear();
  if (px_filing_written(s, x)) {
    _dll_counters &c = s->dll.counters;
    c.transnum = px_rbank_next_number(c.transnum);
    c.transvalid = PX_DLL_STORE;
    keep_numbers(s);
  }
  px_filing_continued(s);
  return resend(s, *call, x, r, "the host asked for a completion");
}

// The last answer of the call: a short wait for the host's EOT.
int after(px_session s, px_xaction x, px_result, bool) {
  if (x && !x->multi) await_eot(s);
  return PX_FSM_ONLINEDONE;
}

// The waits are the terminal's (downloaded; 0 takes the default).
const px_channel kRbank{
    .name = "rbank",
    .encode = encode,
    .request_size = PX_RBANK_FRAME_SIZE,
    .decode = nullptr,
    .reply_size = PX_RBANK_FRAME_SIZE,
    .enq_tenths = kDefaultEnq,
    .reply_tenths = kDefaultRsp,
    .byte_tenths = PX_RBANK_FRAME_TENTHS,
    .unexpected = "rbank_awaitrepl: expected STX or NAK, got 0x%02X [%s]",
    .eot_at_reply = px_channel_eot::unawaited,
    .sent = sent,
    .acked_by = completing,
    .on_ack = completion_acked,
    .ack_files = true,
    .on_resend = refused,
    .repeat_sent = false,
    .acks = px_channel_acks_last,
    .on_bad = bad_reply,
    .take = take,
    .filed = filed,
    .after = after,
    .texts = {.enq_read = "rbank:awaitenq read error %s",
              .xmit = "rbank:xmit",
              .repl_read = "rbank:awaitrepl read error %s",
              .recv_stopped = "rbank_recv read timeout after STX",
              .recv_no_lrc = "rbank_recv timeout reading LRC",
              .recv_read = "rbank:recv read error %s",
              .recv_read_lrc = "rbank:recv read(lrc) error %s",
              .recv_overflow = "rbank_recv: the reply does not end within %d bytes",
              .ack_error = "%s: rbank_recv:write(ACK)",
              .unsendable = "rbank_xmit: nothing can be sent; the call ends",
              .recv_timeout_error = -1},
};

px_channel with_waits(px_session s) {
  px_channel p = kRbank;
  p.enq_tenths = wait_of(s->dll.timeouts.enq, kDefaultEnq);
  p.reply_tenths = wait_of(s->dll.timeouts.rsp, kDefaultRsp);
  return p;
}

}  // namespace

extern "C" {

int px_rbank_next_number(int n) { return n + 1 > kMaxCounter || n + 1 < 1 ? 1 : n + 1; }

time_t px_rbank_reinit_due(time_t now) {
  struct tm tm;
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &tm)) return 0;
  const bool later = tm.tm_hour >= 3;
  tm.tm_hour = 3;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  time_t due = mktime(&tm);
  if (due == static_cast<time_t>(-1)) return 0;
  return later ? due + 86400 : due;
}

void px_rbank_schedule_reinit(px_session s, int on) {
  if (!s) return;
  _dll_flags &f = s->dll.flags;
  if (on && f.needs_init == 4) {
    f.needs_init_time = px_rbank_reinit_due(wbz::wall());
    set_phase(s, 5);
  } else if (!on && f.needs_init == 5) {
    f.needs_init_time = 0;
    set_phase(s, 4);
  }
}

void px_rbank_end_completion(px_xaction x) {
  if (x && x->subtype.type == kCompletion) x->subtype.type = x->result.icookie1;
}

int px_fsm_rbank_awaitenq(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  Call *call = call_of(s);
  if (!call) return end_call(s, x, r);
  call->exchange = Exchange{};
  call->taken.clear();  // a new call
  call->completed.clear();
  px_rbank_end_completion(x);  // a completion never outlives its call
  return px_channel_awaitenq(with_waits(s), s, x, r);
}

int px_fsm_rbank_xmit(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (x && s->state == PX_FSM_ONLINEDONE) {  // the next exchange of the call
    Call *call = call_of(s);
    if (!call) return end_call(s, x, r);
    call->exchange = Exchange{};
  }
  return px_channel_xmit(kRbank, s, x, r);
}

int px_fsm_rbank_awaitrepl(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  return px_channel_awaitrepl(with_waits(s), s, x, r);
}

int px_fsm_rbank_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kRbank, s, x, r); }

}  // extern "C"

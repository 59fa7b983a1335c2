// px_channel: the ENQ-opened request and reply exchange, one step a state.
//
// Every failure hangs up through the session's hang-up slot and stores 10,
// so the driver drops the result and the transaction stays in its queue;
// only an EOT the processor's rules take as "call again" keeps the state
// the hang-up stored, which makes the driver call again (its call bound
// ends a host that keeps doing so).
#include "px_channel.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "px_ascii.h"
#include "px_engine.h"
#include "px_filing.h"
#include "px_kit.h"
#include "px_line.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

int set_state(px_session s, int st) {
  s->state = st;
  return st;
}

// Ends the call: the connection's hang-up, then state 10.
int hang_up(px_session s, px_xaction x, px_result r) {
  if (s->fsm.hangup) s->fsm.hangup(s, x, r);
  return set_state(s, PX_FSM_ERROR);
}

// The processor's farewell, where it has one.
void farewell(const px_channel &p, px_session s, const char *step) {
  if (p.farewell.empty()) return;
  const int w = px_kit_send(px_kit_line_of(s), p.farewell.data(), p.farewell.size());
  if (w < static_cast<int>(p.farewell.size()))
    wbz::log(4, "%s_%s:write(DLE-EOT): %s", p.name, step, px_debug_strerror(w < 0 ? w : -1));
}

// Ends the call from our side: the processor's farewell, then hang up.
int end_call(const px_channel &p, px_session s, px_xaction x, px_result r, const char *step) {
  farewell(p, s, step);
  return hang_up(s, x, r);
}

// The host ended the call: hang up and keep the hang-up's state.
int redial(px_session s, px_xaction x, px_result r) {
  if (!s->fsm.hangup) return set_state(s, PX_FSM_ERROR);
  s->fsm.hangup(s, x, r);
  return s->state;
}

// A processor's own text, shown whole as a value (its format is the
// processor's literal, its values printable).
template <class... A>
void say(int level, const char *fmt, A... args) {
  std::string out(256, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-security"
  int n = snprintf(out.data(), out.size(), fmt, args...);
  if (n >= static_cast<int>(out.size())) {
    out.resize(static_cast<size_t>(n) + 1);
    n = snprintf(out.data(), out.size(), fmt, args...);
  }
#pragma GCC diagnostic pop
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  wbz::log(level, "%s", out);
}

// A read or write error: the processor's text (the code stored in
// fsm.error), or the channel's "<name>_<step>: <error>".
void line_error(const px_channel &p, px_session s, const char *own, const char *step, int code) {
  if (own)
    px_kit_line_error(s, own, code);
  else
    wbz::log(4, "%s_%s: %s", p.name, step, px_debug_strerror(code));
}

// A plain text of the processor ("" says nothing), or the channel's.
template <class F>
void tell(const char *own, F channel_text) {
  if (!own)
    channel_text();
  else if (*own)
    say(4, own);
}

void keep_error(px_session s, int code) {
  if (code != PX_CHANNEL_KEEP) s->fsm.error = code;
}

// One more sending of the request in this exchange; false (logged) once
// the bound is reached.
bool may_resend(const px_channel &p, px_session s, const char *who, const char *why) {
  if (!p.count) {  // nothing to bound the resends with
    wbz::log(4, "%s: %s; no count of resends is kept; giving up on this call", p.name, why);
    return false;
  }
  if (who) {
    if (p.count == &px_session_rec::naks) return px_kit_may_resend(s, who);
    if (++(s->*p.count) <= PX_KIT_MAX_RESENDS) return true;
    say(4, "%s: more than %d repetitions in one exchange; giving up on this call", who, PX_KIT_MAX_RESENDS);
    return false;
  }
  if (++(s->*p.count) <= PX_KIT_MAX_RESENDS) return true;
  wbz::log(4, "%s: %s %d times; giving up on this call", p.name, why, PX_KIT_MAX_RESENDS + 1);
  return false;
}

// Waits for one of the bytes the rules name (the first rule of a byte
// wins; unused places repeat the first rule, which never matches twice).
px_kit_wait_result wait_for(const px_kit_line &line, std::span<const px_kit_rule> rules, const px_kit_wait_opts &o) {
  std::array<px_kit_rule, 10> r{};
  size_t n = 0;
  for (const px_kit_rule &rule : rules)
    if (n < r.size()) r[n++] = rule;
  for (size_t i = n; i < r.size(); ++i) r[i] = r[0];
  return px_kit_wait(line, {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]}, o);
}

void add(std::vector<px_kit_rule> &rules, std::string_view bytes, int action) {
  for (char c : bytes) rules.push_back({static_cast<unsigned char>(c), action});
}

// Writes a control byte; false (logged) when it cannot be written.
bool send_ctl(const px_channel &p, px_session s, unsigned char c, const char *own, const char *step) {
  const int rc = px_kit_send_ctl(px_kit_line_of(s), c);
  if (rc == 0) return true;
  if (c == PX_ACK && p.texts.ack_error_stored) s->fsm.error = rc;
  if (own)
    say(4, own, px_debug_strerror(rc));
  else
    wbz::log(4, "%s_%s: %s", p.name, step, px_debug_strerror(rc));
  return false;
}

std::string_view invoice_of(px_xaction x) {
  if (!x) return {};
  const auto &inv = x->data.retail.invoice;
  return std::string_view(inv, strnlen(inv, sizeof inv));
}

// A request that cannot be built, told as the rules say.
void tell_unsendable(const px_channel &p, px_xaction x, const std::string &why) {
  if (p.texts.unsendable)
    tell(p.texts.unsendable, [] {});
  else if (why.empty())
    wbz::log(4, "%s_xmit: the transaction cannot be put into a request", p.name);
  else
    wbz::log(4, "%s_xmit: '%s' not sent: %s", p.name, invoice_of(x), why.c_str());
}

// Writes the request whole; false (logged) when it did not go out whole.
bool write_request(const px_channel &p, px_session s, const char *frame, int n) {
  const px_channel_texts &t = p.texts;
  const std::string who = t.xmit ? std::string(t.xmit) : std::string(p.name) + "_xmit";
  if (n <= 0 || (t.xmit && !t.write_error)) return px_kit_write_request(s, frame, n, who.c_str());
  // Stale input goes before the request, never after it: a quick host's
  // answer may already be on the line once the write returns.
  const int w = px_kit_send_request(px_kit_line_of(s), frame, static_cast<size_t>(n), who.c_str());
  if (w == n) return true;
  // A request that did not go out whole was not sent.
  const int code = w < 0 ? w : -1;
  if (t.write_error)
    px_kit_line_error(s, t.write_error, code);
  else
    wbz::log(4, "%s_xmit:write: %s", p.name, px_debug_strerror(code));
  return false;
}

// Sends the request and, as the rules say, awaits the host's ACK of it
// (any other byte asks for the same bytes again) and follows it with EOT.
// False (logged) when the line failed or the host never took it.
bool deliver(const px_channel &p, px_session s, px_xaction x, const char *frame, int n) {
  const px_channel_texts &t = p.texts;
  const bool acked = p.ack_tenths > 0 && (!p.host_acks || p.host_acks(x));
  const std::string invoice(invoice_of(x));
  for (int sent = 1;; ++sent) {
    if (!write_request(p, s, frame, n)) return false;
    if (!acked) break;
    unsigned char c = 0;
    const int rc = px_kit_read_byte(px_kit_line_of(s), p.ack_tenths, &c);
    if (rc == 0) {
      if (t.ack_timeout)
        say(4, t.ack_timeout, invoice.c_str());
      else
        wbz::log(4, "%s_xmit: no ACK for '%s'", p.name, invoice);
      return false;
    }
    if (rc < 0) {
      line_error(p, s, t.ack_read, "xmit:read", rc);
      return false;
    }
    if (c == PX_ACK) break;
    if (c == PX_NAK) {
      if (t.ack_nak)
        say(3, t.ack_nak, invoice.c_str());
      else
        wbz::log(3, "%s_xmit: '%s' refused with NAK", p.name, invoice);
    } else if (t.ack_other) {
      say(3, t.ack_other, static_cast<unsigned>(c), px_ascii_name(c));
    } else {
      wbz::log(3, "%s_xmit: 0x%02X [%s] where ACK was awaited", p.name, static_cast<unsigned>(c), px_ascii_name(c));
    }
    if (sent > PX_KIT_MAX_RESENDS) {
      if (t.ack_bound)
        say(4, t.ack_bound, invoice.c_str(), sent);
      else
        wbz::log(4, "%s_xmit: '%s' sent %d times without an ACK; giving up on this call", p.name, invoice, sent);
      return false;
    }
    if (px_engine_stop) {
      if (t.ack_stopped)
        say(2, t.ack_stopped);
      else
        wbz::log(2, "%s_xmit: stop requested; the request is not sent again", p.name);
      return false;
    }
  }
  if (p.eot_after_request && p.eot_after_request(x)) {
    const int rc = px_kit_send_ctl(px_kit_line_of(s), PX_EOT);
    if (rc != 0) {
      line_error(p, s, t.eot_error, "xmit:write(EOT)", rc);
      return false;
    }
  }
  return true;
}

// The byte after a host message's ETX, whatever it is (its LRC), within
// the bytes left to read past.
px_kit_wait_result message_lrc(const px_kit_line &line, int tenths, int left, int action) {
  if (left <= 0) return {px_kit_waited::too_many, 0, 0, 0, 0};
  unsigned char c = 0;
  const int rc = px_kit_read_byte(line, tenths, &c);
  if (rc == 0) return {px_kit_waited::timeout, 0, 0, 0, 0};
  if (rc < 0) return {px_kit_waited::line_error, 0, 0, rc, 0};
  return {px_kit_waited::match, action, c, 0, 1};
}

}  // namespace

bool px_channel_acks_last(px_xaction x, const px_result_rec &) { return !x || !x->multi; }

size_t px_channel_sent(px_session s, char *buf, size_t cap) {
  const px_line_state *kept = s ? s->line : nullptr;
  if (!kept || !buf || kept->sent_fd != s->fd || kept->sent_len == 0 || kept->sent_len > cap) return 0;
  memcpy(buf, kept->sent, kept->sent_len);
  return kept->sent_len;
}

int px_channel_awaitenq(const px_channel &p, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (p.count) s->*p.count = 0;  // a new exchange
  if (p.sends) s->*p.sends = 0;
  enum { kStart = 1, kEot, kMessage, kLrc };
  std::vector<px_kit_rule> rules;
  add(rules, p.starts, kStart);
  if (p.eot_at_enq != px_channel_eot::unawaited) rules.push_back({PX_EOT, kEot});
  if (p.ack_messages) rules.push_back({PX_ETX, kMessage});
  const px_kit_line line = px_kit_line_of(s);
  px_kit_wait_opts o;
  o.tenths = p.enq_tenths;
  const px_channel_texts &t = p.texts;
  px_channel_heard heard;
  int left = p.max_bytes;  // bytes that may still be read past
  bool lrc_due = false;    // a host message's ETX is in, its LRC not yet
  for (;;) {
    o.max_bytes = left;
    const px_kit_wait_result w = lrc_due ? message_lrc(line, p.enq_tenths, left, kLrc) : wait_for(line, rules, o);
    left -= w.taken;
    switch (w.kind) {
      case px_kit_waited::match:
        if (w.action == kLrc) {
          lrc_due = false;
          const int rc = px_kit_send_ctl(line, PX_ACK);
          if (rc != 0) {
            line_error(p, s, t.enq_ack_error, "awaitenq:write(ACK)", rc);
            break;
          }
          ++heard.messages;
          continue;
        }
        if (w.action == kMessage) {
          if (p.max_messages <= 0 || heard.messages < p.max_messages) {
            lrc_due = true;
            continue;
          }
          tell(t.enq_messages, [&] { wbz::log(4, "%s_awaitenq: more than %d host messages; ending the call", p.name, p.max_messages); });
          break;
        }
        if (w.action == kStart) return set_state(s, p.opened ? p.opened(s, x, r) : PX_FSM_SENDONLINE);
        if (p.eot_at_enq == px_channel_eot::redials) return redial(s, x, r);
        tell(t.enq_eot, [&] { wbz::log(4, "%s_awaitenq: the host ended the call", p.name); });
        break;
      case px_kit_waited::timeout:
        if (p.on_silence) {
          ++heard.silences;
          const int next = p.on_silence(s, x, r, heard);
          if (next != PX_CHANNEL_WAIT) return set_state(s, next);
          left = p.max_bytes;
          continue;
        }
        tell(t.enq_timeout, [&] { wbz::log(4, "%s_awaitenq: no ENQ from the host", p.name); });
        break;
      case px_kit_waited::line_error: line_error(p, s, t.enq_read, "awaitenq:read", w.error); break;
      case px_kit_waited::too_many:
        tell(t.enq_chatter, [&] { wbz::log(4, "%s_awaitenq: the host sent no ENQ among its bytes", p.name); });
        break;
    }
    return end_call(p, s, x, r, "awaitenq");
  }
}

int px_channel_xmit(const px_channel &p, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return set_state(s, PX_FSM_ERROR);
  }
  if (s->state == PX_FSM_ONLINEDONE || s->state == PX_FSM_OFFLINEDONE) {  // the next exchange of the call
    if (p.count) s->*p.count = 0;
    if (p.sends) s->*p.sends = 0;
  }
  if (p.sends && ++(s->*p.sends) > 1 + PX_KIT_MAX_RESENDS) {
    if (p.texts.send_bound)
      say(4, p.texts.send_bound, PX_KIT_MAX_RESENDS + 1);
    else
      wbz::log(4, "%s_xmit: the host asked for the same request %d times; giving up on this call", p.name,
               PX_KIT_MAX_RESENDS + 1);
    return end_call(p, s, x, r, "xmit");
  }
  std::vector<char> frame(p.request_size);
  // Within the exchange the request goes again as it went out.
  const bool again = p.sends ? s->*p.sends > 1 : p.count && s->*p.count > 0;
  int n = 0;
  if (p.repeat_sent && again) n = static_cast<int>(px_channel_sent(s, frame.data(), frame.size()));
  if (n == 0) {
    std::string why;
    n = p.encode ? p.encode(frame.data(), x, s, &why) : -1;
    if (n > 0 && static_cast<size_t>(n) > frame.size()) n = -1;
    if (n <= 0 && (!p.texts.xmit || p.texts.unsendable)) {
      tell_unsendable(p, x, why);
      if (!p.answer_unsendable || !r)
        return p.hangup_unsendable ? end_call(p, s, x, r, "xmit") : set_state(s, PX_FSM_ERROR);
      // Nothing goes out; the call stays up for the next transaction.
      memset(r, 0, sizeof *r);
      r->rcode = 1;
      snprintf(r->text, sizeof r->text, "not sent: %s",
               why.empty() ? "it cannot be put into a request" : why.c_str());
      return set_state(s, PX_FSM_ONLINEDONE);
    }
  }
  if (!deliver(p, s, x, frame.data(), n)) return hang_up(s, x, r);
  return set_state(s, p.sent ? p.sent(s, x) : PX_FSM_AWAITACKONLINE);
}

px_outcome px_channel_send(const px_channel &p, px_session s, px_xaction x) {
  if (!s || !x) return px_outcome::no_answer;
  std::vector<char> frame(p.request_size);
  std::string why;
  int n = p.encode ? p.encode(frame.data(), x, s, &why) : -1;
  if (n > 0 && static_cast<size_t>(n) > frame.size()) n = -1;
  if (n <= 0) {
    if (!p.texts.xmit || p.texts.unsendable)
      tell_unsendable(p, x, why);
    else
      static_cast<void>(write_request(p, s, frame.data(), n));
    return px_outcome::unpackable;
  }
  return deliver(p, s, x, frame.data(), n) ? px_outcome::ok : px_outcome::no_answer;
}

int px_channel_awaitrepl(const px_channel &p, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  enum { kStx = 1, kAgain, kEot, kAck };
  std::vector<px_kit_rule> rules{{PX_STX, kStx}};
  add(rules, p.resends, kAgain);
  if (p.eot_at_reply != px_channel_eot::unawaited) rules.push_back({PX_EOT, kEot});
  if (p.acked_by && p.on_ack && p.acked_by(x)) rules.push_back({PX_ACK, kAck});
  add(rules, p.passes, PX_KIT_IGNORE);
  px_kit_wait_opts o;
  o.tenths = p.reply_tenths;
  o.unexpected = p.unexpected;
  o.max_bytes = p.max_bytes;
  // A time-out is given the further waits the rules allow.
  px_kit_wait_result w = wait_for(px_kit_line_of(s), rules, o);
  for (int waits = 1; w.kind == px_kit_waited::timeout && waits < p.reply_waits; ++waits)
    w = wait_for(px_kit_line_of(s), rules, o);
  const px_channel_texts &t = p.texts;
  switch (w.kind) {
    case px_kit_waited::match:
      if (w.action == kStx) return set_state(s, PX_FSM_RECVONLINE);
      if (w.action == kAck) {
        const int next = p.on_ack(s, x, r);
        if (!p.ack_files) return set_state(s, next);
        // Written down before anything more is done on the line.
        if (r) px_filing_answered(s, x, r);
        return set_state(s, p.after ? p.after(s, x, r, false) : next);
      }
      if (w.action == kEot && p.on_eot) return set_state(s, p.on_eot(s, x, r));
      if (w.action == kEot) {
        if (p.eot_at_reply == px_channel_eot::redials) return redial(s, x, r);
        tell(t.repl_eot, [&] { wbz::log(4, "%s_awaitrepl: the host ended the call", p.name); });
        break;
      }
      if (p.on_resend) return set_state(s, p.on_resend(s, x, r));
      if (!p.sends && !may_resend(p, s, t.repl_who, "the host asked for the request again")) break;
      return set_state(s, PX_FSM_SENDONLINE);
    case px_kit_waited::timeout:
      tell(t.repl_timeout, [&] { wbz::log(4, "%s_awaitrepl: no answer from the host", p.name); });
      break;
    case px_kit_waited::line_error: line_error(p, s, t.repl_read, "awaitrepl:read", w.error); break;
    case px_kit_waited::too_many:
      tell(t.repl_chatter, [&] { wbz::log(4, "%s_awaitrepl: the host sent no answer among its bytes", p.name); });
      break;
  }
  return end_call(p, s, x, r, "awaitrepl");
}

int px_channel_recv(const px_channel &p, px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  const px_channel_texts &t = p.texts;
  std::vector<char> buf(p.reply_size);
  px_kit_frame_opts o;
  o.tenths = p.byte_tenths;
  o.terms = "\x03";
  const px_kit_frame f = px_kit_recv_frame(line, buf.data(), buf.size(), o);
  switch (f.result) {
    case px_kit_rx::ok: {
      px_result_rec scratch{};
      px_result out = r ? r : &scratch;
      const std::string_view frame(buf.data(), f.len);
      if (p.take) {
        const int next = p.take(frame, s, x, out);
        if (next != PX_CHANNEL_ANSWER) return set_state(s, next);
      } else if (p.decode && !p.decode(frame, s, x, out)) {
        return hang_up(s, x, r);
      }
      // Written down before anything more is done on the line.
      px_filing_answered(s, x, r);
      if (p.filed) {
        const int next = p.filed(s, x, out);
        if (next != PX_CHANNEL_ANSWER) return set_state(s, next);
      }
      const bool last = !x || !x->multi;
      const bool acked = !p.acks || p.acks(x, *out);
      if (acked && !send_ctl(p, s, PX_ACK, t.ack_error, "recv:write(ACK)") && p.hangup_after_lost_ack) {
        // The answer is in hand: it is kept and filed, never asked for again.
        if (s->fsm.hangup) s->fsm.hangup(s, x, r);
        return set_state(s, PX_FSM_ONLINEDONE);
      }
      if (p.eot_after_last && last) send_ctl(p, s, PX_EOT, nullptr, "awaitrepl:write(EOT)");
      return set_state(s, p.after ? p.after(s, x, out, acked) : PX_FSM_ONLINEDONE);
    }
    case px_kit_rx::bad_lrc: {
      if (p.on_bad) return set_state(s, p.on_bad(s, x, r));
      if (t.bad_lrc) say(3, t.bad_lrc, std::string(invoice_of(x)).c_str());
      if (p.bad_replies > 0) {
        // NAKed whatever comes of it; the last one ends the call.
        if (p.count) ++(s->*p.count);
        send_ctl(p, s, PX_NAK, nullptr, "recv:write(NAK)");
        if (p.count && s->*p.count < p.bad_replies) return set_state(s, PX_FSM_AWAITACKONLINE);
        tell(t.bad_bound, [&] { wbz::log(4, "%s_recv: %d replies with a bad LRC; ending the call", p.name, p.bad_replies); });
        farewell(p, s, "recv");
        if (!p.on_eot) return hang_up(s, x, r);
        return set_state(s, p.on_eot(s, x, r));
      }
      if (!may_resend(p, s, t.recv_who, "the host's reply had a bad LRC")) break;
      const int rc = px_kit_send_ctl(line, PX_NAK);
      if (rc != 0) {
        line_error(p, s, t.nak_error, "recv:write(NAK)", rc);
        if (!p.wait_after_lost_nak) break;
      }
      return set_state(s, PX_FSM_AWAITACKONLINE);
    }
    case px_kit_rx::timeout:
      keep_error(s, t.recv_timeout_error);
      if (f.term) keep_error(s, t.recv_lrc_timeout_error);
      if (f.term && t.recv_no_lrc)
        say(4, t.recv_no_lrc);
      else
        tell(t.recv_stopped, [&] { wbz::log(4, "%s_recv: the host stopped in the middle of its reply", p.name); });
      break;
    case px_kit_rx::line_error:
      // Once the terminator is in, the byte that failed was the LRC.
      if (f.term)
        line_error(p, s, t.recv_read_lrc, "recv:read(lrc)", f.error);
      else
        line_error(p, s, t.recv_read, "recv:read", f.error);
      break;
    case px_kit_rx::overflow:
      keep_error(s, t.recv_overflow_error);
      if (t.recv_overflow)
        say(4, t.recv_overflow, static_cast<int>(p.reply_size));
      else
        wbz::log(4, "%s_recv: the reply does not end within %zu bytes", p.name, p.reply_size);
      break;
  }
  return end_call(p, s, x, r, "recv");
}

/* ---- free-text replies ------------------------------------------------- */

int px_kit_text_decode(const px_kit_text_reply &t, std::string_view frame, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);  // acode 0 and every other field cleared
  r->rcode = 1;
  if (frame.empty()) {
    wbz::log(4, "%s_decode got an empty reply", t.name);
    return 1;
  }
  const unsigned char first = static_cast<unsigned char>(frame[0]);
  if (first != PX_STX)
    wbz::log(4, "%s_decode got 0x%02X [%s] when expecting STX", t.name, static_cast<unsigned>(first), px_ascii_name(first));
  std::string_view text = frame.substr(1);
  const size_t etx = text.find(static_cast<char>(PX_ETX));
  const bool ended = etx != std::string_view::npos;
  if (ended) text = text.substr(0, etx);
  px_kit_copy(r->text, px_kit_shown(text, sizeof r->text - 1));
  if (!ended) {
    wbz::log(4, "%s_decode got a reply without ETX", t.name);
    return 1;
  }
  size_t after = 0;
  if (px_kit_approval(text, t.words, &after) < 0) return 0;
  r->rcode = 0;
  const size_t max = t.code_max < sizeof r->authcode - 1 ? t.code_max : sizeof r->authcode - 1;
  px_kit_copy(r->authcode, px_kit_code_after(text, after, t.code_byte, max));
  return 0;
}

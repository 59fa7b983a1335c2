// px_kit: line helpers, frame building and receiving, byte waits, field
// formatting and bounded decoding shared by the processor protocols.
#include "px_kit.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>

#include "px_ascii.h"
#include "px_lrc.h"
#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_serial.h"

namespace {

// A signal may end a read without a byte; such reads are repeated, but a
// line that does nothing else must not hold us forever.
constexpr int kMaxInterrupts = 100;
// The read result taken as an interrupted read and retried; also returned when kMaxInterrupts
// reads in a row were interrupted.
constexpr int kEintr = -15;
constexpr int kEio = -17;  // EIO: the line is of no use

// Echoes read past in one wait for a reply: more means the line hands back
// nothing but what we send.
constexpr int kMaxEchoes = 8;

// Keeps the frame being sent, and its descriptor, in the line's state; a
// frame too long to keep is not kept.
void remember_sent(const px_kit_line &line, const char *bytes, size_t len) {
  px_line_state *kept = line.state;
  if (!kept) return;
  kept->sent_fd = line.fd;
  // A null or oversized frame stores length 0, clearing the previous frame so px_kit_echoed cannot
  // match a stale one.
  kept->sent_len = bytes && len <= sizeof kept->sent ? len : 0;
  if (kept->sent_len) memcpy(kept->sent, bytes, len);
}

bool is_term(std::string_view terms, unsigned char c) {
  return terms.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// With line state, reads fill the line's buffer (sizeof h->read bytes at a time) and callers are
// handed at most `count` bytes from it; bytes read past a frame wait there for the next call on
// the same fd. For example a read of 10 bytes asked for 1 returns 1 and serves the next 9 calls
// without touching the line.
int px_kit_reader::operator()(int fd, char *buf, int count, int tenths) const {
  if (!read_) return -1;
  px_line_state *h = held_;
  if (!h) return read_(fd, buf, count, tenths);
  // The line's own watch sees every byte read (a modem's result line).
  const auto line_read = [&](char *into, int n) {
    return h->watch ? h->watch->read(read_, fd, into, n, tenths) : read_(fd, into, n, tenths);
  };
  // A null buffer or non-positive count goes straight to the line, bypassing the held bytes.
  if (!buf || count <= 0) return line_read(buf, count);
  if (h->read_fd != fd) px_line_forget_read(h);  // another line's bytes
  if (h->read_at == h->read_end) {
    h->read_at = h->read_end = 0;
    const int n = line_read(h->read, static_cast<int>(sizeof h->read));
    // A time-out (0) or error is passed through with the buffer left empty.
    if (n <= 0) return n;
    h->read_fd = fd;
    h->read_end = static_cast<size_t>(n) < sizeof h->read ? static_cast<size_t>(n) : sizeof h->read;
  }
  size_t take = h->read_end - h->read_at;
  if (take > static_cast<size_t>(count)) take = static_cast<size_t>(count);
  memcpy(buf, h->read + h->read_at, take);
  h->read_at += take;
  return static_cast<int>(take);
}

// Bytes still held for `fd`; held bytes of another descriptor count as 0.
size_t px_kit_reader::held(int fd) const {
  return held_ && held_->read_fd == fd ? held_->read_end - held_->read_at : 0;
}

// Reports only the bytes held for `fd` but forgets whatever is held, whichever descriptor it came
// from.
size_t px_kit_reader::drop(int fd) const {
  const size_t n = held(fd);
  px_line_forget_read(held_);
  return n;
}

// Returns 1 with the byte, 0 on time-out, or the negative line error.
int px_kit_read_byte(const px_kit_line &line, int tenths, unsigned char *out) {
  if (!line.read || !out) return -1;
  for (int i = 0; i < kMaxInterrupts; ++i) {
    char c;
    int r = line.read(line.fd, &c, 1, tenths);
    if (r == kEintr) continue;
    if (r > 0) {
      *out = static_cast<unsigned char>(c);
      return 1;
    }
    return r;
  }
  return kEintr;
}

// Without a session the line has fd -1 and no operations, so every send or read on it returns -1.
px_kit_line px_kit_line_of(const px_session_rec *sess) {
  if (!sess) return {-1, nullptr, nullptr, nullptr};
  return {sess->fd,         px_kit_reader(sess->comm.read, sess->line), sess->comm.write, sess->comm.flush,
          sess->comm.pause, sess->comm.discard,                         sess->line};
}

// The frame is remembered before writing so an echo arriving during the write is recognised.
int px_kit_send(const px_kit_line &line, const char *bytes, size_t len) {
  if (!line.write || (!bytes && len)) return -1;
  if (len > static_cast<size_t>(INT_MAX)) return -1;
  remember_sent(line, bytes, len);
  return line.write(line.fd, bytes, static_cast<int>(len));
}

bool px_kit_echoed(const px_kit_line &line, std::string_view frame) {
  const px_line_state *kept = line.state;
  return kept && !frame.empty() && line.fd == kept->sent_fd &&
         frame == std::string_view(kept->sent, kept->sent_len);
}

// With no discard operation nothing is dropped, not even bytes held in the reader. Otherwise the
// held bytes are dropped first, then the line's pending bytes, through the watch when there is
// one.
int px_kit_discard(const px_kit_line &line, const char *who) {
  if (!line.discard) return 0;
  const size_t held = line.read.drop(line.fd);
  const int n = line.state && line.state->watch ? line.state->watch->discard(line.fd) : line.discard(line.fd);
  if (n < 0) {
    wbz::log(4, "%s: discarding what the line held: %s", who ? who : "", px_debug_strerror(n));
    return n;
  }
  // 3 held bytes plus 5 discarded from the line are logged as 8.
  const int dropped = n + static_cast<int>(held);
  if (dropped > 0)
    wbz::log(3, "%s: %d bytes left on the line discarded before the request", who ? who : "", dropped);
  return dropped;
}

int px_kit_send_request(const px_kit_line &line, const char *bytes, size_t len, const char *who) {
  // Its result is ignored: a failed discard still lets the request go out.
  px_kit_discard(line, who);
  return px_kit_send(line, bytes, len);
}

// Makes up to `tries` one-byte writes; returns 0 on the first success, else the last negative
// error, or -1 when no write failed with a code or `tries` is not positive.
int px_kit_send_ctl(const px_kit_line &line, unsigned char byte, int tries) {
  if (!line.write) return -1;
  const char c = static_cast<char>(byte);
  int last = -1;
  for (int i = 0; i < tries; ++i) {
    int r = line.write(line.fd, &c, 1);
    if (r == 1) {
      if (byte == PX_ACK) wbz::fault("line:acked");
      return 0;
    }
    if (r < 0) last = r;
  }
  return last;
}

void px_kit_pause(const px_kit_line &line, int ms) {
  if (ms <= 0) return;
  if (line.pause) {
    line.pause(line.fd, ms);
    return;
  }
  // Widened to long before multiplying so a large ms does not overflow int.
  wbz_usleep(static_cast<long>(ms) * 1000L);
}

/* ---- handler steps ----------------------------------------------------- */

namespace {

// A line made by a format that a protocol hands over at run time, to be
// shown whole as a value: its text is the protocol's, its values printable.
template <class... A>
std::string handed(const char *fmt, A... args) {
  // A first try of 256 bytes; snprintf returns the length needed, so a longer line is formatted
  // again into n + 1 bytes. A format error (n < 0) yields "".
  std::string out(256, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(out.data(), out.size(), fmt, args...);
  if (n >= static_cast<int>(out.size())) {
    out.resize(static_cast<size_t>(n) + 1);
    n = snprintf(out.data(), out.size(), fmt, args...);
  }
#pragma GCC diagnostic pop
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

// Sets the state and returns it, so a handler can end with `return px_kit_next(...)`.
int px_kit_next(px_session sess, int st) {
  if (sess) sess->state = st;
  return st;
}

// The module's hang-up result is ignored; the step always ends in PX_FSM_ERROR.
int px_kit_hangup(px_session sess, px_xaction x, px_result r) {
  if (sess && sess->fsm.hangup) sess->fsm.hangup(sess, x, r);
  return px_kit_next(sess, PX_FSM_ERROR);
}

void px_kit_line_error(px_session sess, const char *fmt, int code) {
  if (sess) sess->fsm.error = code;
  // `fmt` takes the error text through its one conversion.
  wbz::log(4, "%s", handed(fmt ? fmt : "line error %s", px_debug_strerror(code)));
}

bool px_kit_may_resend(px_session sess, const char *who) {
  if (!sess) return false;
  // naks counts across the whole exchange and is not reset here: with a limit of 3, calls 1 to 3
  // allow a resend and the 4th gives up.
  if (++sess->naks <= PX_KIT_MAX_RESENDS) return true;
  wbz::log(4, "%s: more than %d resends in one exchange; giving up on this call", who ? who : "",
           PX_KIT_MAX_RESENDS);
  return false;
}

namespace {

// Writes a frame whole; false (logged) when it did not go out whole.
bool write_whole(px_session sess, const char *frame, int n, const char *who, bool request) {
  if (!who) who = "xmit";
  // A non-positive length is how a caller reports that building the frame failed.
  if (n <= 0) {
    wbz::log(4, "%s the transaction cannot be put into a request", who);
    return false;
  }
  const px_kit_line line = px_kit_line_of(sess);
  const size_t len = static_cast<size_t>(n);
  const int w = request ? px_kit_send_request(line, frame, len, who) : px_kit_send(line, frame, len);
  if (w == n) return true;
  if (w < 0) {
    if (sess) sess->fsm.error = w;
    wbz::log(4, "%s write error %s", who, px_debug_strerror(w));
  } else {
    // A short write with no error code is logged but leaves fsm.error unchanged.
    wbz::log(4, "%s very strange write error", who);
  }
  return false;
}

int xmit(px_session sess, px_xaction x, px_result r, const char *frame, int n, const char *who, bool request) {
  // A whole frame moves on to waiting for the acknowledgement; any failure hangs up and ends in
  // PX_FSM_ERROR.
  if (write_whole(sess, frame, n, who, request)) return px_kit_next(sess, PX_FSM_AWAITACKONLINE);
  return px_kit_hangup(sess, x, r);
}

}  // namespace

bool px_kit_write_request(px_session sess, const char *frame, int n, const char *who) {
  return write_whole(sess, frame, n, who, true);
}

int px_kit_xmit(px_session sess, px_xaction x, px_result r, const char *frame, int n, const char *who) {
  return xmit(sess, x, r, frame, n, who, true);
}

// Sends without discarding first, so bytes already received stay readable.
int px_kit_xmit_within(px_session sess, px_xaction x, px_result r, const char *frame, int n, const char *who) {
  return xmit(sess, x, r, frame, n, who, false);
}

/* ---- formatters -------------------------------------------------------- */

std::string px_kit_money(int64_t cents) {
  // Work in unsigned: the magnitude of INT64_MIN does not fit int64_t.
  const bool neg = cents < 0;
  // -12345 gives magnitude 12345 and the text "-123.45"; 5 gives "0.05".
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string out = neg ? "-" : "";
  out += std::to_string(mag / 100);
  out += '.';
  out += static_cast<char>('0' + (mag % 100) / 10);
  out += static_cast<char>('0' + mag % 10);
  return out;
}

std::string px_kit_fixed(std::string_view s, size_t width, char pad, bool right) {
  // Too long a value is cut to its first `width` bytes; ("ab", 4, '0', right) gives "00ab".
  if (s.size() >= width) return std::string(s.substr(0, width));
  std::string fill(width - s.size(), pad);
  return right ? fill + std::string(s) : std::string(s) + fill;
}

// 42 at width 5 gives "00042"; 123456 at width 5 returns false and leaves *out unchanged.
bool px_kit_zeros(uint64_t v, size_t width, std::string *out) {
  std::string digits = std::to_string(v);
  if (digits.size() > width) return false;
  *out = std::string(width - digits.size(), '0') + digits;
  return true;
}

bool px_kit_date(time_t t, const char *fmt, std::string *out, bool utc) {
  struct tm tm;
  if (!fmt || !(utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm))) return false;
  char buf[128];
  size_t n = strftime(buf, sizeof buf, fmt, &tm);
  // strftime returns 0 both when the text exceeds 128 bytes and when it is empty; only an empty
  // format is taken as a valid empty result.
  if (n == 0 && *fmt) return false;
  out->assign(buf, n);
  return true;
}

// Rejects control bytes and DEL but lets bytes from 0x80 through, unlike px_kit_printable.
bool px_kit_plain(std::string_view s) {
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

namespace {
// A byte a result text may show and a later request may carry.
bool shown_ok(unsigned char u) { return u >= 0x20 && u < 0x7F && u != '{' && u != '}'; }
}  // namespace

// Cuts to `max` bytes and replaces control bytes, DEL, bytes from 0x80 and braces with blanks,
// keeping the length.
std::string px_kit_shown(std::string_view s, size_t max) {
  std::string out(s.substr(0, max));
  for (char &c : out)
    if (!shown_ok(static_cast<unsigned char>(c))) c = ' ';
  return out;
}

/* ---- writer ------------------------------------------------------------ */

px_kit_writer &px_kit_writer::byte(unsigned char c) {
  // ok_ is sticky: once a write does not fit, every later write is ignored and the frame is
  // reported failed.
  if (!ok_ || len_ >= cap_) {
    ok_ = false;
    return *this;
  }
  buf_[len_++] = static_cast<char>(c);
  return *this;
}

px_kit_writer &px_kit_writer::text(std::string_view s) {
  // Written as size > cap_ - len_ so the test cannot overflow; len_ never exceeds cap_.
  if (!ok_ || s.size() > cap_ - len_) {
    ok_ = false;
    return *this;
  }
  if (!s.empty()) memcpy(buf_ + len_, s.data(), s.size());
  len_ += s.size();
  return *this;
}

// A null source writes nothing and does not fail the writer; strnlen stops at `max` even without a
// NUL.
px_kit_writer &px_kit_writer::text_max(const char *s, size_t max) {
  if (!s) return *this;
  return text(std::string_view(s, strnlen(s, max)));
}

px_kit_writer &px_kit_writer::stx() {
  byte(PX_STX);
  // The LRC span starts after the STX, so the STX is not summed.
  body_ = len_;
  return *this;
}

px_kit_writer &px_kit_writer::end(unsigned char term) {
  byte(term);
  // The LRC covers the body and the terminator: STX 'A' ETX is followed by 0x41 ^ 0x03 = 0x42. A
  // writer already failed gets no LRC.
  if (ok_) byte(px_lrc_span(buf_ + body_, len_ - body_));
  return *this;
}

// Overwrites two bytes already written, low byte first: 0x1234 at `at` becomes 0x34, 0x12. A range
// not wholly inside the written bytes fails the writer.
bool px_kit_writer::put_le16(size_t at, uint16_t v) {
  if (!ok_ || at > len_ || len_ - at < 2) {
    ok_ = false;
    return false;
  }
  buf_[at] = static_cast<char>(v & 0xFF);
  buf_[at + 1] = static_cast<char>(v >> 8);
  return true;
}

px_kit_writer &px_kit_writer::dec(int64_t v) { return text(std::to_string(v)); }

px_kit_writer &px_kit_writer::money(int64_t cents) { return text(px_kit_money(cents)); }

px_kit_writer &px_kit_writer::fixed(std::string_view s, size_t width, char pad, bool right) {
  return text(px_kit_fixed(s, width, pad, right));
}

px_kit_writer &px_kit_writer::zeros(uint64_t v, size_t width) {
  std::string s;
  // A value wider than `width` fails the whole writer.
  if (!px_kit_zeros(v, width, &s)) return fail();
  return text(s);
}

px_kit_writer &px_kit_writer::date(time_t t, const char *fmt, bool utc) {
  std::string s;
  // A date that cannot be formatted writes nothing and, unlike zeros, does not fail the writer.
  if (px_kit_date(t, fmt, &s, utc)) text(s);
  return *this;
}

/* ---- receiver ---------------------------------------------------------- */

const char *px_kit_rx_name(px_kit_rx r) {
  switch (r) {
    case px_kit_rx::ok: return "ok";
    case px_kit_rx::bad_lrc: return "bad LRC";
    case px_kit_rx::timeout: return "time-out";
    case px_kit_rx::line_error: return "line error";
    case px_kit_rx::overflow: return "overflow";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

namespace {

// The STX is not read here: buf starts with it as though read, and the sum covers only the bytes
// after it up to and including the terminator. The frame is stored as STX, body, terminator, LRC,
// NUL, and len excludes the NUL.
px_kit_frame read_frame(const px_kit_line &line, char *buf, size_t cap, const px_kit_frame_opts &opts) {
  px_kit_frame f;
  // Four bytes is the least room for STX, terminator, LRC and NUL.
  if (!buf || cap < 4) {
    f.result = px_kit_rx::overflow;
    if (buf && cap) buf[0] = '\0';
    return f;
  }
  buf[0] = static_cast<char>(PX_STX);
  size_t pos = 1;
  unsigned char sum = 0;
  for (;;) {
    unsigned char c;
    int r = px_kit_read_byte(line, opts.tenths, &c);
    if (r <= 0) {
      buf[pos] = '\0';
      f.result = r == 0 ? px_kit_rx::timeout : px_kit_rx::line_error;
      f.error = r;
      return f;
    }
    // Room is kept for the terminator, the LRC and the NUL behind any body byte.
    if (!is_term(opts.terms, c) && pos + 3 >= cap) {
      buf[pos] = '\0';
      f.result = px_kit_rx::overflow;
      return f;
    }
    buf[pos++] = static_cast<char>(c);
    sum ^= c;
    if (is_term(opts.terms, c)) {
      f.term = c;
      break;
    }
  }
  f.sum = sum;
  unsigned char lrc;
  int r = px_kit_read_byte(line, opts.tenths, &lrc);
  if (r <= 0) {
    buf[pos] = '\0';
    f.result = r == 0 ? px_kit_rx::timeout : px_kit_rx::line_error;
    f.error = r;
    return f;
  }
  buf[pos++] = static_cast<char>(lrc);
  buf[pos] = '\0';
  f.lrc = lrc;
  f.len = pos;
  f.result = lrc == sum ? px_kit_rx::ok : px_kit_rx::bad_lrc;
  return f;
}

}  // namespace

px_kit_frame px_kit_recv_frame(const px_kit_line &line, char *buf, size_t cap,
                               const px_kit_frame_opts &opts) {
  // A frame equal to the one just sent is an echo: the reader skips it, waits for the next STX and
  // reads again. Eight echoes are read past; the ninth ends in a line error.
  for (int echoes = 0;; ++echoes) {
    px_kit_frame f = read_frame(line, buf, cap, opts);
    if (f.result != px_kit_rx::ok || !px_kit_echoed(line, std::string_view(buf, f.len))) return f;
    // Our own frame handed back: the host's answer, if any, is still to come.
    wbz::log(3, "the line echoed the frame just sent; reading past it");
    f = px_kit_frame{};
    // Keeps the STX placeholder and drops the echoed body from the buffer.
    buf[1] = '\0';
    if (echoes == kMaxEchoes) {
      wbz::log(4, "the line hands back what is sent to it and nothing from the host");
      f.result = px_kit_rx::line_error;
      f.error = kEio;
      return f;
    }
    px_kit_wait_opts wo;
    wo.tenths = opts.tenths;
    const px_kit_wait_result w = px_kit_wait(line, {{PX_STX, 1}}, wo);
    if (w.kind == px_kit_waited::match) continue;
    f.result = w.kind == px_kit_waited::timeout ? px_kit_rx::timeout : px_kit_rx::line_error;
    // Running out of bytes without an STX counts as the unusable line error; a time-out carries no
    // code.
    f.error = w.kind == px_kit_waited::line_error ? w.error : w.kind == px_kit_waited::too_many ? kEio : 0;
    return f;
  }
}

/* ---- waiter ------------------------------------------------------------ */

px_kit_wait_result px_kit_wait(const px_kit_line &line, std::initializer_list<px_kit_rule> rules,
                               const px_kit_wait_opts &opts) {
  // Only the first rule naming a byte counts; an ignored byte is skipped silently, any other
  // unmatched byte is logged when `unexpected` is set. A max_bytes of 0 or less reads nothing and
  // reports too_many with 0 taken.
  for (int taken = 0; taken < opts.max_bytes; ++taken) {
    unsigned char c;
    int r = px_kit_read_byte(line, opts.tenths, &c);
    if (r == 0) return {px_kit_waited::timeout, 0, 0, 0, taken};
    if (r < 0) return {px_kit_waited::line_error, 0, 0, r, taken};
    const px_kit_rule *hit = nullptr;
    for (const px_kit_rule &rule : rules)
      if (rule.byte == c) {
        hit = &rule;
        break;
      }
    if (hit && hit->action != PX_KIT_IGNORE) return {px_kit_waited::match, hit->action, c, 0, taken + 1};
    if (!hit && opts.unexpected) {
      // The protocol's format names the byte's number, then its name ("%s",
      // the last conversion).
      const std::string_view f(opts.unexpected);
      // The format is split at its "%s": "got %u (%s)" with byte 6 logs "got 6 (", then
      // px_ascii_name's name for it, then ")".
      const size_t name = f.find("%s");
      if (name == std::string_view::npos) {
        wbz::log(3, "%s", handed(opts.unexpected, static_cast<unsigned>(c)));
      } else {
        const std::string before(f.substr(0, name));
        wbz::log(3, "%s%s%s", handed(before.c_str(), static_cast<unsigned>(c)), px_ascii_name(c),
                 f.substr(name + 2));
      }
    }
  }
  return {px_kit_waited::too_many, 0, 0, 0, opts.max_bytes > 0 ? opts.max_bytes : 0};
}

/* ---- cursor ------------------------------------------------------------ */

bool px_kit_cursor::seek(size_t p) {
  // The end position n_ is a valid place to seek to.
  if (p > n_) return false;
  pos_ = p;
  return true;
}

bool px_kit_cursor::skip(size_t n) {
  if (n > left()) return false;
  pos_ += n;
  return true;
}

bool px_kit_cursor::peek(unsigned char *c) const {
  if (done()) return false;
  *c = static_cast<unsigned char>(p_[pos_]);
  return true;
}

bool px_kit_cursor::byte(unsigned char *c) {
  if (!peek(c)) return false;
  ++pos_;
  return true;
}

bool px_kit_cursor::expect(unsigned char c) {
  unsigned char got;
  if (!peek(&got) || got != c) return false;
  ++pos_;
  return true;
}

bool px_kit_cursor::take(size_t n, std::string_view *out) {
  if (!at(pos_, n, out)) return false;
  pos_ += n;
  return true;
}

bool px_kit_cursor::at(size_t p, size_t n, std::string_view *out) const {
  // Written as n > n_ - p so p + n cannot overflow.
  if (p > n_ || n > n_ - p) return false;
  *out = std::string_view(p_ + p, n);
  return true;
}

// Takes bytes up to the first stop byte and steps past it; `ended` gets that byte, or -1 when the
// text ran out. "ab|cd" with stop "|" gives "ab", ended '|', and leaves the cursor at "cd".
std::string_view px_kit_cursor::field(std::string_view stops, int *ended) {
  size_t start = pos_;
  while (pos_ < n_ && !is_term(stops, static_cast<unsigned char>(p_[pos_]))) ++pos_;
  std::string_view v(p_ + start, pos_ - start);
  if (pos_ < n_) {
    if (ended) *ended = static_cast<unsigned char>(p_[pos_]);
    ++pos_;
  } else if (ended) {
    *ended = -1;
  }
  return v;
}

bool px_kit_cursor::skip_past(unsigned char c) {
  // When `c` is absent the position stays where it was.
  for (size_t i = pos_; i < n_; ++i)
    if (static_cast<unsigned char>(p_[i]) == c) {
      pos_ = i + 1;
      return true;
    }
  return false;
}

// Searches the whole text from its start, not from the cursor, and reports the first match. The
// case-blind compare uses tolower, which follows the locale.
bool px_kit_cursor::find(std::string_view tag, size_t *after, bool nocase) const {
  if (tag.empty() || tag.size() > n_) return false;
  for (size_t i = 0; i + tag.size() <= n_; ++i) {
    size_t k = 0;
    for (; k < tag.size(); ++k) {
      unsigned char a = static_cast<unsigned char>(p_[i + k]);
      unsigned char b = static_cast<unsigned char>(tag[k]);
      if (nocase ? tolower(a) != tolower(b) : a != b) break;
    }
    if (k == tag.size()) {
      *after = i + tag.size();
      return true;
    }
  }
  return false;
}

bool px_kit_cursor::after_tag(std::string_view tag, size_t n, std::string_view *out,
                              bool nocase) const {
  size_t after;
  return find(tag, &after, nocase) && at(after, n, out);
}

// Counts up to and including the first ETX, or up to a NUL or `cap`: STX 'A' 'B' ETX LRC gives 4.
size_t px_kit_frame_len(const char *frame, size_t cap) {
  if (!frame) return 0;
  size_t n = 0;
  while (n < cap && frame[n] != '\0' && frame[n] != static_cast<char>(PX_ETX)) ++n;
  if (n < cap && frame[n] == static_cast<char>(PX_ETX)) ++n;
  return n;
}

bool px_kit_number(std::string_view digits, long long *out) {
  if (digits.empty()) return false;
  long long v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    int d = ch - '0';
    // Rejects any value past LLONG_MAX before multiplying, so "9223372036854775808" returns false;
    // signs are not accepted.
    if (v > (LLONG_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

/* ---- host texts and request fields ------------------------------------- */

bool px_kit_showable(std::string_view v) {
  for (char ch : v)
    if (!shown_ok(static_cast<unsigned char>(ch))) return false;
  return true;
}

// Only the first byte is tested and kept; an empty value leaves dst unchanged and succeeds.
bool px_kit_keep(char &dst, std::string_view v) {
  if (v.empty()) return true;
  if (!px_kit_showable(v.substr(0, 1))) return false;
  dst = v[0];
  return true;
}

/* ---- free-text replies ------------------------------------------------- */

namespace {

// ASCII only: the host's locale must not change what a reply means.
bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(static_cast<unsigned char>(a[i])) != ascii_upper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whether the word that ends just before `pos` (blanks and '-' between) is "NOT".
bool negated(std::string_view text, size_t pos) {
  // "NOT APPROVED" at the word's position steps back over the blank to "NOT" at the start and
  // counts as negated; "CANNOT APPROVE" does not, because a letter precedes that "NOT".
  size_t i = pos;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '-')) --i;
  if (i < 3 || !same_nocase(text.substr(i - 3, 3), "NOT")) return false;
  return i == 3 || !ascii_letter(static_cast<unsigned char>(text[i - 4]));
}

}  // namespace

bool px_kit_alnum(unsigned char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// Words are tried in order, and the first occurrence of a word not preceded by a letter decides:
// its index is returned, or -1 at once when that occurrence is negated, without trying later
// words. With {"APPROVED", "DECLINED"}, "DECLINED" gives 1. Empty words are skipped but still
// counted.
int px_kit_approval(std::string_view text, std::span<const std::string_view> words, size_t *after) {
  int index = 0;
  for (std::string_view w : words) {
    for (size_t p = 0; !w.empty() && p + w.size() <= text.size(); ++p) {
      if (!same_nocase(text.substr(p, w.size()), w)) continue;
      if (p > 0 && ascii_letter(static_cast<unsigned char>(text[p - 1]))) continue;  // inside a word
      if (negated(text, p)) return -1;
      if (after) *after = p + w.size();
      return index;
    }
    ++index;
  }
  return -1;
}

std::string_view px_kit_code_after(std::string_view text, size_t pos, bool (*allowed)(unsigned char),
                                   size_t max) {
  if (pos > text.size() || !allowed) return {};
  while (pos < text.size() && text[pos] == ' ') ++pos;
  size_t end = pos;
  while (end < text.size() && end - pos < max && allowed(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(pos, end - pos);
}

/* ---- request fields and frames ---------------------------------------- */

bool px_kit_printable(std::string_view v) {
  for (char ch : v) {
    const unsigned char u = static_cast<unsigned char>(ch);
    // Printable here is 0x20 to 0x7E, braces included, unlike px_kit_showable.
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

// Copies up to the first FS or ETX and returns a pointer to it; a NUL or more than `max` bytes
// returns null. dst needs room for max + 1 bytes, since a separator exactly at `max` still
// succeeds and terminates dst there.
const char *px_kit_field_copy(char *dst, const char *src, int max) {
  if (!dst || !src || max < 0) return nullptr;
  for (int i = 0;; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == PX_FS || c == PX_ETX) {
      dst[i] = '\0';
      return src + i;
    }
    if (c == '\0' || i >= max) {
      dst[i < max ? i : max] = '\0';
      return nullptr;
    }
    dst[i] = static_cast<char>(c);
  }
}

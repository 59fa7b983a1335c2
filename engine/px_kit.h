/* px_kit: what every dial-up protocol handler needs, written once.
 *
 * - px_kit_line: the line a handler talks over (the session's `comm` read,
 *   write, flush, pause and discard with its descriptor, and what the
 *   session's line keeps); tests plug an in-memory line.  A read takes
 *   what has arrived in one system call and keeps what is not taken yet in
 *   the line's state: a wait or a frame costs a read per burst the line
 *   delivers, not per byte.
 * - Sending: a whole frame, or one control byte with a bounded retry.  A
 *   request goes out only after what the line already held is dropped
 *   (logged): a reply left over from an earlier request never answers it.
 * - px_kit_writer: builds a request into a caller's fixed buffer: STX, body
 *   fields, ETX or ETB and the LRC over exactly the bytes after STX through
 *   the terminator.  Overflow or a value that does not fit its field marks
 *   the writer failed; nothing is ever cut silently.
 * - px_kit_recv_frame: reads a framed reply (the STX already taken by the
 *   wait) with a time-out per byte and a length cap: ok, bad LRC, time-out,
 *   line error or overflow.
 * - Echoes: a frame received that is byte for byte the frame px_kit_send
 *   wrote last on the same line is the line handing our own frame back (a
 *   modem that lost the carrier echoes in command mode), never the host's
 *   answer: the frame receiver reads past it.
 * - px_kit_wait: waits for one of a set of bytes; other bytes are ignored
 *   or logged at level 3 with their value and px_ascii name.
 * - Field formatters: cents as "%.2f" text in 64-bit arithmetic, fixed
 *   width cut and pad, zero-filled numbers, dates.
 * - px_kit_cursor: decodes a received frame by fixed positions, separated
 *   fields and tags, and never reads past the bytes it was given.
 * - Handler steps: the next state, a hang-up that ends in "Error!", a
 *   recorded line error, the bound on resends in one exchange, and sending
 *   a request whole (a request not written whole was not sent).
 * - Host values: what a host sent is kept only when it can be stored,
 *   shown in a result text and sent back (printable, no braces); free text
 *   is shown with such bytes as blanks.
 * - Free-text replies: the approval word a reply holds (never after
 *   "NOT") and the code after it.
 *
 * Internal to the engine: C++ only. */
#ifndef PX_KIT_H
#define PX_KIT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "px_line.h"
#include "px_session.h"

inline constexpr unsigned char PX_STX = 0x02;
inline constexpr unsigned char PX_ETX = 0x03;
inline constexpr unsigned char PX_EOT = 0x04;
inline constexpr unsigned char PX_ENQ = 0x05;
inline constexpr unsigned char PX_ACK = 0x06;
inline constexpr unsigned char PX_BEL = 0x07;
inline constexpr unsigned char PX_DLE = 0x10;
inline constexpr unsigned char PX_DC2 = 0x12;
inline constexpr unsigned char PX_NAK = 0x15;
inline constexpr unsigned char PX_ETB = 0x17;
inline constexpr unsigned char PX_ESC = 0x1B;
inline constexpr unsigned char PX_FS = 0x1C;
inline constexpr unsigned char PX_GS = 0x1D;
inline constexpr unsigned char PX_RS = 0x1E;
inline constexpr unsigned char PX_US = 0x1F;

/* Bounds where a processor's rules set none. */
inline constexpr int PX_KIT_MAX_RESENDS = 5;  // resends of one frame
inline constexpr int PX_KIT_CTL_TRIES = 5;    // writes of one control byte

/* ---- the line ---------------------------------------------------------- */

/* How a px_kit_line reads, called as the session's `comm` read is (fd,
 * buffer, count, tenths): the bytes, 0 on time-out, or the line's negative
 * code.  With the session's line state, what an earlier read took and
 * nobody has taken yet comes first, at once; when none is left, one read
 * of the line takes what has arrived (at most PX_LINE_READ_MAX bytes,
 * waiting `tenths` for the first) and hands out of it as many as asked.
 * Without a state, the line's read itself.  The line's read returns what
 * has arrived once the first byte has (every connection's read does).
 * Where the state keeps a watch (px_line_watch), every read of the line
 * passes through it. */
class px_kit_reader {
 public:
  px_kit_reader() = default;
  px_kit_reader(px_comm_read read, px_line_state *held = nullptr) : read_(read), held_(held) {}
  explicit operator bool() const { return read_ != nullptr; }
  int operator()(int fd, char *buf, int count, int tenths) const;
  /* The bytes read from `fd` and not yet taken. */
  size_t held(int fd) const;
  /* Drops those bytes: their count. */
  size_t drop(int fd) const;

 private:
  px_comm_read read_ = nullptr;
  px_line_state *held_ = nullptr;
};

struct px_kit_line {
  int fd;
  px_kit_reader read;
  px_comm_write write;
  px_comm_flush flush;
  px_comm_pause pause = nullptr;  // null: a real sleep
  px_comm_discard discard = nullptr;  // null: nothing to drop
  px_line_state *state = nullptr;     // null: the line keeps nothing
};

/* The session's open line; its reads go through the line's state. */
px_kit_line px_kit_line_of(const px_session_rec *sess);

/* ---- sending ----------------------------------------------------------- */

/* One write of the whole frame: what the line's write returned (the count,
 * a short count, or a negative code); -1 when the line has no write.  The
 * bytes are kept in the line's state as the frame just sent on this line
 * (px_kit_echoed). */
int px_kit_send(const px_kit_line &line, const char *bytes, size_t len);

/* True when `frame` is byte for byte what px_kit_send wrote last on `line`
 * (the same descriptor): an echo, never the host's answer.  Each line's
 * state keeps one frame of at most PX_KIT_ECHO_MAX bytes; a line without
 * state keeps none and sees no echo. */
bool px_kit_echoed(const px_kit_line &line, std::string_view frame);
inline constexpr size_t PX_KIT_ECHO_MAX = PX_LINE_SENT_MAX;

/* Drops what has already arrived on the line, without waiting, the bytes
 * read and not yet taken included: a reply left over from an earlier
 * request (a host that repeated it, a resend answered twice) must never
 * answer the next one.  A line without a discard drops nothing.  Logged once at level 3
 * as "<who>: <n> bytes left on the line discarded before the request" (no
 * byte of them); a failure is logged at level 4 and left to the write and
 * the reads that follow.  The count dropped, or the line's negative code.
 * Where the line's state keeps a watch, the discard passes through it. */
int px_kit_discard(const px_kit_line &line, const char *who);

/* Sends a request: px_kit_discard, then px_kit_send.  Only for a frame that
 * opens an exchange (a request, a batch record, a resend of either); bytes
 * within an exchange (ACK, NAK, EOT, a keepalive while the answer is
 * awaited) go with px_kit_send and px_kit_send_ctl. */
int px_kit_send_request(const px_kit_line &line, const char *bytes, size_t len, const char *who);

/* Writes one control byte (ACK, NAK, EOT, ...), trying again while nothing
 * is written, at most `tries` writes.  0 when written, else the last
 * negative code (-1 when the writes wrote nothing). */
int px_kit_send_ctl(const px_kit_line &line, unsigned char byte, int tries = PX_KIT_CTL_TRIES);

/* Waits `ms` milliseconds without reading the line (what arrives stays for
 * the next read): the line's own pause where it has one, else a sleep. */
void px_kit_pause(const px_kit_line &line, int ms);

/* ---- handler steps ----------------------------------------------------- */

/* Stores `st` as the session's next state and returns it. */
int px_kit_next(px_session sess, int st);

/* Ends the call after a failure: the session's hang-up slot, then state 10
 * ("Error!"), which is returned. */
int px_kit_hangup(px_session sess, px_xaction x, px_result r);

/* Stores a line's negative code in `fsm.error` and logs `fmt` at level 4
 * with the code's text (px_debug_strerror) in place of its "%s". */
void px_kit_line_error(px_session sess, const char *fmt, int code);

/* Counts one more resend of the request in the current exchange (the
 * session's `naks`, which the handler that starts an exchange clears):
 * true while at most PX_KIT_MAX_RESENDS were made, false past that (logged
 * at level 4 with `who`). */
bool px_kit_may_resend(px_session sess, const char *who);

/* Sends a request frame of `n` bytes with one write (px_kit_send_request:
 * what the line held before it is dropped first): true when it went out
 * whole.  Otherwise the host cannot have taken it: nothing built (n <= 0),
 * a failed write (its code in `fsm.error`) or a short one is logged at
 * level 4 as "<who> ...", and false returned; the call is left up. */
bool px_kit_write_request(px_session sess, const char *frame, int n, const char *who);

/* The same as a handler's step: sent whole, the next state is 11
 * ("Awaiting ACK online."), which is returned; otherwise (logged as
 * px_kit_write_request does) the call is hung up and 10 returned. */
int px_kit_xmit(px_session sess, px_xaction x, px_result r, const char *frame, int n, const char *who);

/* The same for a frame sent while the answer to a request is awaited (a
 * keepalive): nothing is dropped, the answer may be on its way. */
int px_kit_xmit_within(px_session sess, px_xaction x, px_result r, const char *frame, int n, const char *who);

/* ---- field formatters -------------------------------------------------- */

/* Cents as dollars with two decimals, as "%.2f" of cents / 100 prints them
 * ("12.34", "0.05", "-1.00"), without floating point. */
std::string px_kit_money(int64_t cents);

/* `s` cut to `width` and padded with `pad` to it, on the right (left
 * justified) or, with `right`, on the left. */
std::string px_kit_fixed(std::string_view s, size_t width, char pad = ' ', bool right = false);

/* `v` in decimal, zero-filled to `width`; false when it needs more digits
 * (a total that does not fit its field must fail, never wrap or be cut). */
bool px_kit_zeros(uint64_t v, size_t width, std::string *out);

/* strftime of `t` in local time (or UTC); false when the time cannot be
 * formed. */
bool px_kit_date(time_t t, const char *fmt, std::string *out, bool utc = false);

/* True when `s` holds no control byte (below 0x20, or 0x7F): a value that
 * may go into a frame as it is. */
bool px_kit_plain(std::string_view s);

/* A text received from a host made fit to be shown in a result text: at
 * most `max` bytes, with control bytes, DEL, bytes above 0x7E and braces
 * made blanks. */
std::string px_kit_shown(std::string_view s, size_t max = std::string_view::npos);

/* ---- frame builder ----------------------------------------------------- */

class px_kit_writer {
 public:
  px_kit_writer(char *buf, size_t cap) : buf_(buf), cap_(buf ? cap : 0) {}
  template <size_t N>
  explicit px_kit_writer(char (&buf)[N]) : px_kit_writer(buf, N) {}

  /* STX; the LRC of end() covers everything written after it. */
  px_kit_writer &stx();
  /* The terminator (ETX, or ETB for a block that more blocks follow) and
   * the LRC over the bytes after the last stx() through the terminator. */
  px_kit_writer &end(unsigned char term = PX_ETX);

  px_kit_writer &byte(unsigned char c);
  px_kit_writer &fs() { return byte(PX_FS); }
  px_kit_writer &text(std::string_view s);
  px_kit_writer &text(const char *s) { return text(std::string_view(s ? s : "")); }
  /* At most the first `max` bytes of a NUL-terminated text. */
  px_kit_writer &text_max(const char *s, size_t max);
  /* A value that must not carry a control byte (it would end the frame or
   * a field early): such a value fails the frame. */
  px_kit_writer &plain(std::string_view s) { return px_kit_plain(s) ? text(s) : fail(); }
  template <size_t N>
  px_kit_writer &plain(const char (&a)[N]) {
    return plain(std::string_view(a, strnlen(a, N)));
  }
  /* A fixed char array up to its NUL or its end. */
  template <size_t N>
  px_kit_writer &field(const char (&a)[N]) {
    return text(std::string_view(a, strnlen(a, N)));
  }
  px_kit_writer &dec(int64_t v);  // "%d"
  /* A 16-bit value, low byte first (a binary length or type field). */
  px_kit_writer &le16(uint16_t v) { return byte(v & 0xFF).byte(v >> 8); }
  /* Stores a 16-bit value, low byte first, over two bytes already written
   * at `at` (a length known once the frame is built); false (marking the
   * frame failed) when they are not written yet. */
  bool put_le16(size_t at, uint16_t v);
  px_kit_writer &money(int64_t cents);
  px_kit_writer &fixed(std::string_view s, size_t width, char pad = ' ', bool right = false);
  px_kit_writer &zeros(uint64_t v, size_t width);
  /* Writes nothing when the time cannot be formed. */
  px_kit_writer &date(time_t t, const char *fmt, bool utc = false);
  /* Marks the frame failed (a value the encoder refuses). */
  px_kit_writer &fail() {
    ok_ = false;
    return *this;
  }

  bool ok() const { return ok_; }
  /* Bytes written; 0 when the frame failed, so that nothing is sent. */
  size_t size() const { return ok_ ? len_ : 0; }
  const char *data() const { return buf_; }
  /* The bytes written after the last stx() so far (empty when the frame
   * failed): what a check field inside the frame is computed over. */
  std::string_view body() const { return ok_ ? std::string_view(buf_ + body_, len_ - body_) : std::string_view(); }

 private:
  char *buf_;
  size_t cap_;
  size_t len_ = 0;
  size_t body_ = 0;  // first byte after the STX
  bool ok_ = true;
};

/* ---- frame receiver ---------------------------------------------------- */

enum class px_kit_rx { ok, bad_lrc, timeout, line_error, overflow };
const char *px_kit_rx_name(px_kit_rx r);

struct px_kit_frame_opts {
  int tenths = 300;                    // time-out of each byte
  std::string_view terms = "\x03";     // bytes that end the body (ETX; ETB too for blocks)
};

struct px_kit_frame {
  px_kit_rx result = px_kit_rx::timeout;
  size_t len = 0;          // STX through the LRC (ok and bad_lrc); a NUL follows
  unsigned char term = 0;  // the terminator read
  unsigned char sum = 0;   // LRC computed over the bytes after STX through term
  unsigned char lrc = 0;   // LRC byte received
  int error = 0;           // the line's code for line_error
};

/* Reads a reply whose STX has been consumed: buf[0] becomes STX, then the
 * body, the terminator, the LRC byte and a NUL.  At most cap-4 body bytes
 * fit; one more is an overflow (the rest stays on the line: hang up).
 * An echo of the frame just sent (px_kit_echoed) is read past, logged at
 * level 3, and the wait goes on for the next STX within the per-byte
 * time-out: a time-out there is a time-out (buf holds the STX alone), a
 * line that sends nothing but echoes and other bytes a line error. */
px_kit_frame px_kit_recv_frame(const px_kit_line &line, char *buf, size_t cap,
                               const px_kit_frame_opts &opts = {});
template <size_t N>
px_kit_frame px_kit_recv_frame(const px_kit_line &line, char (&buf)[N],
                               const px_kit_frame_opts &opts = {}) {
  return px_kit_recv_frame(line, buf, N, opts);
}

/* ---- byte waiter ------------------------------------------------------- */

/* One byte within `tenths` (0: without limit), an interrupted read taken
 * again (a bounded number of times): 1 with the byte in *out, 0 on
 * time-out, or the line's negative code.  A byte already read from the
 * line comes at once (px_kit_reader). */
int px_kit_read_byte(const px_kit_line &line, int tenths, unsigned char *out);

/* An action for bytes that are read past without a word. */
inline constexpr int PX_KIT_IGNORE = -1;

struct px_kit_rule {
  unsigned char byte;
  int action;  // returned when the byte comes, or PX_KIT_IGNORE
};

struct px_kit_wait_opts {
  int tenths = 200;  // time-out of each byte
  /* Log format (level 3) for a byte no rule names, given the byte's value
   * and its px_ascii name, e.g. "mapp_awaitrepl: expected STX or NAK, got
   * 0x%02X [%s]"; null ignores such bytes silently. */
  const char *unexpected = nullptr;
  int max_bytes = 4096;  // bytes read past before giving up on a chattering line
};

enum class px_kit_waited { match, timeout, line_error, too_many };

struct px_kit_wait_result {
  px_kit_waited kind;
  int action;          // the matching rule's action
  unsigned char byte;  // the matching byte
  int error;           // the line's code for line_error
  int taken;           // the bytes read in the wait, a matching one included
};

px_kit_wait_result px_kit_wait(const px_kit_line &line, std::initializer_list<px_kit_rule> rules,
                               const px_kit_wait_opts &opts = {});

/* ---- decode cursor ----------------------------------------------------- */

class px_kit_cursor {
 public:
  px_kit_cursor(const char *data, size_t len) : p_(data), n_(data ? len : 0) {}
  explicit px_kit_cursor(std::string_view v) : px_kit_cursor(v.data(), v.size()) {}

  size_t pos() const { return pos_; }
  size_t size() const { return n_; }
  size_t left() const { return n_ - pos_; }
  bool done() const { return pos_ >= n_; }
  std::string_view rest() const { return std::string_view(p_ + pos_, n_ - pos_); }

  /* Moves to an absolute position (at most the end); false leaves it. */
  bool seek(size_t p);
  bool skip(size_t n);
  bool peek(unsigned char *c) const;
  bool byte(unsigned char *c);
  /* Consumes `c` when it is the next byte. */
  bool expect(unsigned char c);
  /* The next `n` bytes; false (nothing consumed) when fewer are left. */
  bool take(size_t n, std::string_view *out);
  /* `n` bytes at absolute position `p`, the cursor unmoved. */
  bool at(size_t p, size_t n, std::string_view *out) const;
  /* The text up to the next byte of `stops` or the end; the stop byte is
   * consumed and returned in *ended (-1 when the data ran out). */
  std::string_view field(std::string_view stops = "\x1c\x03", int *ended = nullptr);
  /* Moves just past the next `c`; false (unmoved) when there is none. */
  bool skip_past(unsigned char c);
  /* Position just after the first `tag` in the whole data, from its start. */
  bool find(std::string_view tag, size_t *after, bool nocase = false) const;
  /* The `n` bytes after the first `tag`; false when the tag is missing or
   * fewer than `n` bytes follow it. */
  bool after_tag(std::string_view tag, size_t n, std::string_view *out, bool nocase = false) const;

 private:
  const char *p_;
  size_t n_;
  size_t pos_ = 0;
};

/* Copies a decoded value into a fixed field; false (field untouched) when
 * it does not fit with its NUL. */
template <size_t N>
bool px_kit_copy(char (&dst)[N], std::string_view v) {
  if (v.size() >= N) return false;
  if (!v.empty()) memcpy(dst, v.data(), v.size());
  dst[v.size()] = '\0';
  return true;
}

/* The length of a NUL-terminated frame handed over by a C caller: up to
 * and including its first ETX, or up to a NUL, and at most `cap` bytes. */
size_t px_kit_frame_len(const char *frame, size_t cap);

/* The 16-bit value stored low byte first at `p` (two bytes). */
inline uint16_t px_kit_le16(const char *p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

/* Decimal digits only, fitting in a long long; false otherwise. */
bool px_kit_number(std::string_view digits, long long *out);

/* ---- host texts and request fields ------------------------------------- */

/* True when `v` may be kept, shown in a result text ("key {value}") and sent
 * back in a later request as it is: printable ASCII (0x20 to 0x7E) but a
 * brace. */
bool px_kit_showable(std::string_view v);

/* Copies a host's value into a fixed field, cut to the field, when
 * px_kit_showable holds; false (field untouched) when it does not. */
template <size_t N>
bool px_kit_keep(char (&dst)[N], std::string_view v) {
  if (!px_kit_showable(v)) return false;
  return px_kit_copy(dst, v.substr(0, N - 1));
}
/* The same for a one-character field: the first byte of `v` (an empty `v`
 * leaves it untouched). */
bool px_kit_keep(char &dst, std::string_view v);

/* ---- free-text replies ------------------------------------------------- */

/* A fixed char array's text: up to its NUL, or its whole size. */
template <size_t N>
std::string_view px_kit_stored(const char (&a)[N]) {
  return std::string_view(a, strnlen(a, N));
}

/* An ASCII letter or digit, whatever the host's locale. */
bool px_kit_alnum(unsigned char c);

/* The approval word of a free-text reply: the first of `words`, tried in
 * their order, that stands in `text` at the start of a word (no letter just
 * before it), in any ASCII case.  Its index, with *after just past it; -1
 * when none stands there, or when the first one found follows the word
 * "NOT" (blanks or '-' between): "NOT APPROVED" never approves. */
int px_kit_approval(std::string_view text, std::span<const std::string_view> words, size_t *after);

/* The code after an approval word that ends at `pos`: blanks skipped, then
 * the bytes that `allowed` accepts, at most `max` (a longer run is cut). */
std::string_view px_kit_code_after(std::string_view text, size_t pos, bool (*allowed)(unsigned char),
                                   size_t max);

/* ---- request fields and frames ---------------------------------------- */

/* True when every byte is printable ASCII (0x20 to 0x7E): a field that a
 * 7-bit line carries intact and that holds no separator or control byte. */
bool px_kit_printable(std::string_view v);

/* Copies the text at `src` up to the next FS or ETX into `dst` (max + 1
 * bytes) and ends it with a NUL: the position of that FS or ETX, or null
 * when the text is longer than `max` or a NUL comes first (`dst` then holds
 * what was copied, at most `max` bytes). */
const char *px_kit_field_copy(char *dst, const char *src, int max);

#endif

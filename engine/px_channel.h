/* px_channel: the frame exchange of a dial-up protocol, written once.  The
 * host opens a call with ENQ and answers each framed request (STX ... ETX,
 * LRC) with one framed reply.  A processor describes itself in a
 * px_channel: its packager (encode, decode) and its link rules (waits,
 * which bytes ask for the request again, when an ACK and an EOT follow a
 * reply, its log texts where they are its own); its handlers for these
 * states are the channel's steps, and it keeps in its own file only the
 * states that are its alone.
 *
 *   state 2    awaitenq   wait for a byte of `starts` (ENQ)          -> 3
 *                         (host messages acknowledged meanwhile where
 *                         the rules say so)
 *   states 3,7 xmit       build and send the request (its ACK awaited,
 *                         EOT after it, where the rules say so)       -> 11
 *   state 11   awaitrepl  STX -> 5; a byte of `resends` -> 3 (the same
 *                         request again); EOT as `eot_at_reply` says
 *   state 5    recv       read the reply, check its LRC, decode, hand
 *                         the answer to the filing, ACK               -> 7
 *                         (a bad LRC: NAK -> 11)
 *
 * From state 7 (or 8, a batch record taken) the next transaction of the
 * call is sent at once, unless the processor's `after` step says otherwise.
 *
 * The answer comes first: the channel is the one place that hands a
 * deciding answer to the filing.  It calls px_filing_answered once, right
 * after the decode and before any ACK, EOT or other byte is written.
 *
 * A resend within the exchange (the host asked for the request again, or
 * a reply was refused for its LRC first) sends the frame kept on the
 * session's line as it went out (px_line_state::sent), byte for byte: a
 * field built from the clock or a counter does not move between the two.
 * A processor whose rules build the request again (`repeat_sent` false)
 * encodes it anew; so does a line that keeps no frame.
 *
 * Bounds, where the processors' own rules set none:
 *   - every byte is awaited with a time-out: `enq_tenths` for the ENQ,
 *     `reply_tenths` for the answer to a request, `byte_tenths` for each
 *     byte of the reply and for its LRC; at most `max_bytes` bytes are read
 *     past in one wait.  A host that falls silent, a read error, or a reply
 *     that does not end within `reply_size` bytes hangs up and fails the
 *     exchange (10): the transaction stays queued;
 *   - one exchange sends its request at most 1 + PX_KIT_MAX_RESENDS times
 *     (host NAKs and ENQs and replies refused for their LRC together,
 *     counted in the session's `count` field); a processor that counts its
 *     sendings instead (`sends`) bounds them so, and the replies refused
 *     for their LRC apart (the same bound, or its own `bad_replies`);
 *   - a host that keeps silent, fails or chatters is left with the
 *     processor's `farewell` bytes before the hang-up; a request whose
 *     write failed is not followed by them;
 *   - a request whose write fails or comes out short hangs up and fails
 *     the exchange: it never counts as sent;
 *   - a request the host acknowledges (`ack_tenths`) goes again, the same
 *     bytes, on any byte but ACK, at most 1 + PX_KIT_MAX_RESENDS times and
 *     never after a stop request; a silence or a read error ends the call;
 *   - host messages acknowledged while the opening is awaited are bounded
 *     by `max_messages`, and every wait by `max_bytes` bytes;
 *   - what the line holds when a request is to be sent (a reply the host
 *     repeated, an answer to a resend) is dropped first (px_kit_send_request);
 *   - ACK, NAK and EOT are written with the kit's bounded retry.  A reply
 *     that was read whole stands even when its ACK cannot be written.
 *
 * Log lines name the processor: "<name>_awaitenq:read: <error>",
 * "<name>_recv:read(lrc): <error>", "<name>_xmit:write: <error>", ...; a
 * processor whose texts differ gives them in `texts`.
 *
 * Internal to the engine: C++ only. */
#ifndef PX_CHANNEL_H
#define PX_CHANNEL_H

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "px_outcome.h"
#include "px_session.h"

/* What the host's EOT does where the channel waits for a byte. */
enum class px_channel_eot {
  unawaited,  // read past as any byte no rule names
  fails,      // hang up; the exchange failed (10)
  redials,    // hang up and keep the hang-up's state (0: the driver calls
              // again and sends the same request)
};

/* What `take` and `filed` give for an answer the channel goes on with. */
inline constexpr int PX_CHANNEL_ANSWER = -1000;

/* An fsm.error value that leaves fsm.error as it was. */
inline constexpr int PX_CHANNEL_KEEP = 1;

/* What `on_silence` gives to wait on for the opening. */
inline constexpr int PX_CHANNEL_WAIT = -1001;

/* What one wait for the opening has heard when the host falls silent:
 * the host messages acknowledged, and the silences, this one included. */
struct px_channel_heard {
  int messages = 0;
  int silences = 0;
};

/* A processor's own log texts.  Null: the channel's text, which names the
 * processor; "": nothing logged.  A read error's text takes the error in
 * its one "%s" and, when given, stores the code in fsm.error as well. */
struct px_channel_texts {
  const char *enq_timeout = nullptr;
  const char *enq_chatter = nullptr;  // no ENQ among max_bytes bytes
  const char *enq_read = nullptr;
  const char *enq_eot = nullptr;  // logged before an EOT fails the call
  const char *enq_messages = nullptr;  // one host message more than max_messages
  /* An ACK of a host message that cannot be written; "%s": the error,
   * given, the code is stored in fsm.error. */
  const char *enq_ack_error = nullptr;
  /* Given: the request is sent with this name in its texts, as
   * px_kit_write_request gives them (unless `write_error` is given). */
  const char *xmit = nullptr;
  /* A request not written whole; "%s": the error (-1 for a short write),
   * the code stored in fsm.error. */
  const char *write_error = nullptr;
  /* While the host's ACK of a request is awaited (`ack_tenths`): level 4
   * for a silence ("%s": the invoice); a read error ("%s": the error, the
   * code stored in fsm.error); level 3 for a NAK ("%s": the invoice) and
   * for any other byte ("%02X" and "%s": its value and px_ascii name); the
   * last sending ("%s": the invoice, "%d": the sendings); level 2 for a
   * stop request that ends the resends. */
  const char *ack_timeout = nullptr;
  const char *ack_read = nullptr;
  const char *ack_nak = nullptr;
  const char *ack_other = nullptr;
  const char *ack_bound = nullptr;
  const char *ack_stopped = nullptr;
  /* The EOT after a request that cannot be written; "%s": the error, the
   * code stored in fsm.error. */
  const char *eot_error = nullptr;
  const char *repl_timeout = nullptr;
  const char *repl_chatter = nullptr;
  const char *repl_read = nullptr;
  const char *repl_eot = nullptr;
  /* Given: the resend bound is px_kit_may_resend's, with these names for
   * a resend the host asked for and a reply refused for its LRC. */
  const char *repl_who = nullptr;
  const char *recv_who = nullptr;
  const char *recv_stopped = nullptr;  // a time-out within the body
  const char *recv_no_lrc = nullptr;   // a time-out on the LRC (null: recv_stopped)
  const char *recv_read = nullptr;
  const char *recv_read_lrc = nullptr;
  const char *recv_overflow = nullptr;  // "%d": the reply's size
  /* Level 3 before the NAK of a bad LRC; "%s" takes the invoice. */
  const char *bad_lrc = nullptr;
  const char *ack_error = nullptr;  // "%s": the error
  const char *nak_error = nullptr;  // "%s": the error; given, stored in fsm.error
  const char *send_bound = nullptr;  // "%d": the sendings made
  const char *unsendable = nullptr;  // a request that cannot be built
  const char *bad_bound = nullptr;   // the last bad reply (bad_replies)
  /* fsm.error after a time-out or an overflow of the reply. */
  int recv_timeout_error = PX_CHANNEL_KEEP;
  int recv_overflow_error = PX_CHANNEL_KEEP;
  /* fsm.error after a time-out on the LRC, set after recv_timeout_error. */
  int recv_lrc_timeout_error = PX_CHANNEL_KEEP;
  /* True: an ACK that cannot be written stores its code in fsm.error. */
  bool ack_error_stored = false;
};

struct px_channel {
  /* Prefix of the log texts: "scan" gives "scan_awaitenq:read", ... */
  const char *name;

  /* ---- the packager ---- */

  /* Builds the request into `buf` (request_size bytes): its length, or -1
   * (the reason in *why, when there is one to give) when the transaction
   * cannot be put into a request. */
  int (*encode)(char *buf, px_xaction x, px_session sess, std::string *why);
  size_t request_size;
  /* Decodes a reply (STX through the LRC) into `r`, never null.  A reply
   * that decodes badly is a decline; false only for one that cannot be
   * taken at all (the call is hung up and nothing filed). */
  bool (*decode)(std::string_view frame, px_session sess, px_xaction x, px_result r);
  size_t reply_size;  // the reply from its STX, LRC and a NUL included

  /* ---- the link rules ---- */

  int enq_tenths;    // the ENQ that opens the call
  int reply_tenths;  // the answer to a request
  int byte_tenths;   // each byte of the reply and its LRC
  int max_bytes = 4096;
  /* Level-3 log format, given a byte's value and its px_ascii name, for a
   * byte the answer cannot be; null ignores such bytes without a word. */
  const char *unexpected = nullptr;
  /* Bytes that open the exchange; bytes that ask for the request again
   * while its answer is awaited; bytes then passed over without a word. */
  std::string_view starts = "\x05";
  std::string_view resends = "\x15";
  std::string_view passes = "";
  px_channel_eot eot_at_enq = px_channel_eot::unawaited;
  px_channel_eot eot_at_reply = px_channel_eot::redials;
  /* Set: a byte of `starts` is taken by this step (the next state) in
   * place of 3. */
  int (*opened)(px_session sess, px_xaction x, px_result r) = nullptr;
  /* True: while the opening is awaited, each host message (its bytes
   * through ETX, then its LRC, whatever that byte is) is acknowledged with
   * ACK once its LRC is in.  `max_messages` set: the ETX of one more
   * message than that in one wait ends the call. */
  bool ack_messages = false;
  int max_messages = 0;
  /* Set: a silence while the opening is awaited is taken by this step:
   * the next state, or PX_CHANNEL_WAIT to wait on (the bytes read past
   * counted anew).  Null: the call ends. */
  int (*on_silence)(px_session sess, px_xaction x, px_result r, const px_channel_heard &heard) = nullptr;
  /* The session's field that counts the resends of one exchange; null
   * for a processor that takes the host's requests for a resend and the
   * replies refused for their LRC itself (`resends` empty or `on_resend`,
   * and `on_bad`): the channel then clears no field of the session. */
  int px_session_rec::*count = &px_session_rec::naks;
  /* Set: the field that counts the sendings of the request instead, at
   * most 1 + PX_KIT_MAX_RESENDS (the host may ask for it again that often
   * without a word); `count` then counts the replies refused for their
   * LRC alone, and the processor clears it when the request went out. */
  int px_session_rec::*sends = nullptr;
  /* Set: the host acknowledges a request (those `host_acks` names; null:
   * every one) before anything else: its ACK is awaited this long, any
   * other byte sends the request again (the same bytes) within the bound,
   * and a silence or a read error ends the call. */
  int ack_tenths = 0;
  bool (*host_acks)(const px_xaction_rec *x) = nullptr;
  /* Set: EOT follows a request (after its ACK) that this names. */
  bool (*eot_after_request)(const px_xaction_rec *x) = nullptr;
  /* After the request went out whole: the next state (null: 11). */
  int (*sent)(px_session sess, px_xaction x) = nullptr;
  /* While the answer is awaited, an ACK answers `x` by itself when this
   * says so (null: never); `on_ack` then takes it and gives the next
   * state. */
  bool (*acked_by)(const px_xaction_rec *x) = nullptr;
  int (*on_ack)(px_session sess, px_xaction x, px_result r) = nullptr;
  /* True: the answer `on_ack` made of the ACK is filed here, and `after`
   * (when set) gives the next state. */
  bool ack_files = false;
  /* Set: a byte of `resends` is taken by this step (the next state) in
   * place of the channel's resend and its bound. */
  int (*on_resend)(px_session sess, px_xaction x, px_result r) = nullptr;
  /* True: a resend within the exchange repeats the frame as sent. */
  bool repeat_sent = true;
  /* Which replies are acknowledged (null: every one). */
  bool (*acks)(px_xaction x, const px_result_rec &r) = nullptr;
  /* True: EOT follows the ACK of the last reply of the call (the
   * transaction's `multi` not set). */
  bool eot_after_last = false;
  /* True: an ACK that cannot be written hangs up; the answer stands (7). */
  bool hangup_after_lost_ack = false;
  /* A NAK that cannot be written: false ends the call (the host would
   * never send again); true waits on for the host's answer. */
  bool wait_after_lost_nak = false;
  /* A request that cannot be built: false ends the call (state 10) and
   * leaves it queued; true answers the transaction here as refused
   * (rcode 1, "not sent: <reason>", state 7, the call stays up) so that
   * it is filed and the ones behind it go on. */
  bool answer_unsendable = false;
  /* False: a request that cannot be built (and is not answered) stores 10
   * without hanging up here; the driver's error state ends the call. */
  bool hangup_unsendable = true;
  /* Bytes written before the call is hung up from our side (a silent or
   * failing host, a request that cannot be built); "" none. */
  std::string_view farewell = "";
  /* Waits for the answer to a request, each of `reply_tenths`. */
  int reply_waits = 1;
  /* Set: the host's EOT instead of the answer is taken by this step (the
   * next state), in place of `eot_at_reply`. */
  int (*on_eot)(px_session sess, px_xaction x, px_result r) = nullptr;
  /* Set: the n-th reply refused for its LRC since the request went out is
   * still NAKed, then the call ends: `farewell`, and `on_eot`'s step. */
  int bad_replies = 0;
  /* Set: a reply refused for its LRC is taken by this step (the next
   * state) in place of the channel's NAK and its bound. */
  int (*on_bad)(px_session sess, px_xaction x, px_result r) = nullptr;
  /* Set: a reply read whole is taken by this step in place of `decode`:
   * PX_CHANNEL_ANSWER when it holds the deciding answer (decoded into r,
   * never null), which is then filed and acknowledged as the rules say;
   * any other value is the next state, nothing filed or acknowledged. */
  int (*take)(std::string_view frame, px_session sess, px_xaction x, px_result r) = nullptr;
  /* After the answer is filed, before its ACK: the processor's own
   * bookkeeping of it (null: none); PX_CHANNEL_ANSWER goes on with the
   * ACK, any other value is the next state (nothing more written). */
  int (*filed)(px_session sess, px_xaction x, px_result r) = nullptr;
  /* After the ACK and EOT: the next state (null: 7).  `acked` tells
   * whether an ACK was due. */
  int (*after)(px_session sess, px_xaction x, px_result r, bool acked) = nullptr;

  px_channel_texts texts{};
};

/* An `acks` rule: only the last reply of the call; the next request, sent
 * at once, stands for the ACK of the others. */
bool px_channel_acks_last(px_xaction x, const px_result_rec &r);

/* A `decode` for a decoder of the reply alone, whose every reply is taken. */
template <auto Decode>
bool px_channel_decode(std::string_view frame, px_session, px_xaction, px_result r) {
  static_cast<void>(Decode(frame, r));
  return true;
}

/* The steps; each returns the next state and stores it in the session. */
int px_channel_awaitenq(const px_channel &p, px_session sess, px_xaction x, px_result r);
int px_channel_xmit(const px_channel &p, px_session sess, px_xaction x, px_result r);
int px_channel_awaitrepl(const px_channel &p, px_session sess, px_xaction x, px_result r);
int px_channel_recv(const px_channel &p, px_session sess, px_xaction x, px_result r);

/* Sends the request of `x` outside the state steps (an answer the host
 * asked for within an exchange): built by the packager and sent whole, its
 * ACK awaited and EOT after it as the rules say.  px_outcome::ok;
 * unpackable when it cannot be built (logged as `unsendable` says);
 * no_answer when the line failed or the host never took it (logged; the
 * call is still up: the caller ends it). */
px_outcome px_channel_send(const px_channel &p, px_session sess, px_xaction x);

/* The frame last sent on the session's line, into `buf` (cap bytes): its
 * length, or 0 when the line keeps none for its descriptor or it does not
 * fit.  What a resend within the exchange sends again. */
size_t px_channel_sent(px_session sess, char *buf, size_t cap);

/* ---- free-text replies -------------------------------------------------
 *
 * A reply that is one text: STX, text, ETX, LRC.  Decoding clears the
 * result and makes it a decline (rcode 1, acode 0); the text is the
 * result's text (cut to its size, control bytes and braces made blanks).
 * When one of the approval words stands in the whole text (px_kit_approval:
 * tried in their order, any case, at the start of a word, never after
 * "NOT"), rcode is 0 and the approval code is the run of `code_byte` bytes
 * after the word (blanks skipped), cut to `code_max` and to `authcode`.
 * A first byte other than STX is logged ("<name>_decode got 0x.. [..] when
 * expecting STX") and decoding goes on from the second byte. */
struct px_kit_text_reply {
  const char *name;
  std::span<const std::string_view> words;
  bool (*code_byte)(unsigned char);
  size_t code_max;
};

/* 0; 1 when the frame has no ETX (logged; a decline). */
int px_kit_text_decode(const px_kit_text_reply &t, std::string_view frame, px_result r);

#endif

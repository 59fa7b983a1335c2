/* px_kit_enq: the state handlers of a dial-up protocol in which the host
 * opens each call with ENQ and answers each framed request (STX ... ETX,
 * LRC) with one framed reply.  A processor describes itself in a
 * px_kit_enq (its name for log texts, its encoder and decoder, its waits
 * and how it answers the host) and its own handlers call these steps:
 *
 *   state 2    awaitenq   wait for ENQ, other bytes ignored           -> 3
 *   states 3,7 xmit       build and send the request                  -> 11
 *   state 11   awaitrepl  STX -> 5; NAK (and ENQ with `enq_resends`)
 *                         -> 3 (the same request again); EOT: hang up
 *                         and keep the hang-up's state (0: the driver
 *                         calls again, same request)
 *   state 5    recv       read the reply, check its LRC, decode, ACK  -> 7
 *                         (a bad LRC: NAK -> 11)
 *
 * From state 7 the next transaction of the call is sent at once.
 *
 * Bounds, where the processors' own rules set none:
 *   - every byte is awaited with a time-out: `wait_tenths` for the ENQ and
 *     for the answer to a request, `byte_tenths` for each byte of the reply
 *     and for its LRC.  A host that falls silent, a read error, or a reply
 *     that does not end within `reply_size` bytes hangs up and fails the
 *     exchange (10): the transaction stays queued;
 *   - one exchange sends its request at most 1 + PX_KIT_MAX_RESENDS times
 *     (host NAKs and ENQs and replies refused for their LRC together);
 *   - a request whose write fails or comes out short hangs up and fails
 *     the exchange: it never counts as sent;
 *   - what the line holds when a request is to be sent (a reply the host
 *     repeated, an answer to a resend) is dropped first (px_kit_send_request);
 *   - ACK, NAK and EOT are written with the kit's bounded retry.  A reply
 *     that was read whole stands even when its ACK cannot be written.
 *
 * Log lines name the processor: "<name>_awaitenq:read: <error>",
 * "<name>_recv:read(lrc): <error>", "<name>_xmit:write: <error>", ...
 *
 * Internal to the engine: C++ only. */
#ifndef PX_KIT_ENQ_H
#define PX_KIT_ENQ_H

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "px_session.h"

struct px_kit_enq {
  /* Prefix of the log texts: "scan" gives "scan_awaitenq:read", ... */
  const char *name;
  /* Builds the request into `buf` (request_size bytes): its length, or -1
   * (the reason in *why, when there is one to give) when the transaction
   * cannot be put into a request. */
  int (*encode)(char *buf, px_xaction x, px_session sess, std::string *why);
  size_t request_size;
  /* Decodes a reply (STX through the LRC) into `r`; what it returns is not
   * used (a reply that decodes badly is a decline, never a failed call). */
  int (*decode)(std::string_view frame, px_result r);
  size_t reply_size;  // the reply from its STX, LRC and a NUL included
  int wait_tenths;    // ENQ and the answer to a request
  int byte_tenths;    // each byte of the reply and its LRC
  /* Level-3 log format, given a byte's value and its px_ascii name, for a
   * byte the answer cannot be; null ignores such bytes without a word. */
  const char *unexpected = nullptr;
  /* False: no ACK after a reply when the transaction's `multi` is set; the
   * next request, sent at once, stands for it. */
  bool ack_when_more = true;
  /* True: while the answer is awaited, an ENQ asks for the request again
   * as a NAK does, and an ACK is passed over. */
  bool enq_resends = false;
  /* True: EOT follows the ACK of the last reply of the call (the
   * transaction's `multi` not set). */
  bool eot_after_last = false;
  /* A NAK that cannot be written: false ends the call (the host would
   * never send again); true waits on for the host's answer. */
  bool wait_after_lost_nak = false;
  /* A request that cannot be built: false ends the call (state 10) and
   * leaves it queued; true answers the transaction here as refused
   * (rcode 1, "not sent: <reason>", state 7, the call stays up) so that
   * it is filed and the ones behind it go on. */
  bool answer_unsendable = false;
};

int px_kit_enq_awaitenq(const px_kit_enq &p, px_session sess, px_xaction x, px_result r);
int px_kit_enq_xmit(const px_kit_enq &p, px_session sess, px_xaction x, px_result r);
int px_kit_enq_awaitrepl(const px_kit_enq &p, px_session sess, px_xaction x, px_result r);
int px_kit_enq_recv(const px_kit_enq &p, px_session sess, px_xaction x, px_result r);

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

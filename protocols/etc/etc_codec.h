/* etc_codec: the ETC+ request encoder and reply decoder.
 *
 * Request: one frame, STX, printable fields separated by FS, ETX, LRC:
 * '*' (pflag), ptype digit, header by format ("IZ.", "HZ97.", "PZ97."),
 * merchant number ['#' device], FS, 'B' (more follow) or '@', type digit,
 * code, then by kind: the card fields (authorization, offline record,
 * poll answer), the net amount and record count (batch close), or nothing
 * (negative poll answer); the batch digit, the three-digit position and
 * the void flag; the format digit and, for card records, the card tail.
 * A field that holds a control or 8-bit byte, a number that does not fit
 * its digits, or a frame past PX_ETC_BUFSIZE is refused: nothing is sent.
 *
 * Reply: STX, acode digit, rcode digit, batch digit, three-digit item,
 * one byte not read, FS, then one of four forms:
 *   '6'                             format 6
 *   text (< 16) EOT                 format 1 (the frame still ends ETX LRC)
 *   text FS batch id [FS]           format 3 (batch close)
 *   text (16) avs FS [authchar] FS [transaction id] FS [market id]
 *                                   format 2 (authorization)
 * A misplaced FS or ETX is logged and decoding goes on.  A reply that is
 * too short for what the decoder reads (no ETX, fewer than nine bytes, a
 * text or form-2 field cut off), whose acode or rcode is not a digit, or
 * whose reference fields hold control bytes (or braces, in the
 * transaction identifier), is a decline: acode 0, rcode
 * 1.  Nothing past the received bytes is read.  Control bytes and braces
 * in the text and the batch id become blanks (they are shown in result
 * texts). */
#ifndef PX_ETC_H
#define PX_ETC_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_ETC_BUFSIZE 256 /* a request, or a reply from STX through the NUL after its LRC */

/* Writes the request frame for `x` into `buffer` (PX_ETC_BUFSIZE bytes):
 * its length, STX through LRC; 0 when it cannot be built (not a card
 * record: "etc_encode: This is not a credit-card transaction"). */
int px_etc_encode(char *buffer, px_xaction x, px_session sess);

/* Decodes the raw reply in r->buf (read up to its first ETX, a NUL or the
 * end of the buffer) into r's fields; returns r. */
px_result px_etc_decode(px_result r);

#ifdef __cplusplus
}

#include <string_view>

/* Decodes exactly the bytes of `frame` (STX ... ETX, anything after the
 * first ETX is not read) into r, cleared first; r->buf keeps the frame (cut
 * to the buffer, NUL-terminated).  0, or 1 when the reply is malformed and
 * was taken as a decline (logged). */
int px_etc_decode_frame(std::string_view frame, px_result r);
#endif

#endif

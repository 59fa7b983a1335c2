/* dialdemo_link: "dialdemo", the dial-up demonstration processor.  It is
 * reached like a real one, over a modem or TCP/IP connection: the engine
 * waits for the host's ENQ, sends a framed request, reads the framed reply,
 * checks its LRC and acknowledges it (EOT too when no transaction follows
 * on the call).  Settlement is one such exchange per ready item.
 *
 * Request: STX '@' kind, FS 'A' amount ("%.2f" dollars), FS 'B' card
 * number, FS 'C' expiry (MMYY), [FS 'D' approval code], ETX, LRC.  Kind:
 * '4' return, '3' sale or capture, '2' reversal, '1' anything else.
 * Reply: STX, fields of one letter and a text separated by FS, ETX, LRC:
 * '@' response code (one digit), 'A' message (at most 64), 'B' approval
 * code (at most 6).
 *
 * Bounds: every byte is awaited 20 s at most (a silent host fails the
 * exchange and the transaction stays queued); a reply must end within the
 * 1024-byte buffer; the request is sent again at most PX_KIT_MAX_RESENDS
 * times for one exchange (host NAKs or ENQs, and replies refused for a bad
 * LRC, together).  A response code that is not a digit is a decoding
 * failure: the answer is then a decline (rcode 1), never an approval.
 * Braces and control bytes in the host's message become blanks (it is
 * shown in result texts); in the approval code they fail the decoding. */
#ifndef PX_FSM_DIALDEMO_H
#define PX_FSM_DIALDEMO_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_DIALDEMO_REQUEST_SIZE 128 /* room for the longest request */
#define PX_DIALDEMO_REPLY_SIZE 1024  /* a reply from its STX */
#define PX_DIALDEMO_TENTHS 200       /* wait for one byte */

void px_fsm_dialdemo_setup(px_session sess);
int px_fsm_dialdemo_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_dialdemo_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_dialdemo_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_dialdemo_recv(px_session sess, px_xaction x, px_result r);

/* Writes the request frame into `buffer` (PX_DIALDEMO_REQUEST_SIZE bytes);
 * its length, or -1 when a field holds a control byte or it does not fit. */
int px_dialdemo_encode(char *buffer, px_xaction x);

/* Decodes a reply frame (STX ... ETX, read no further than its ETX or a NUL
 * byte) into `r`, which is cleared first: 0, or 1 when decoding fails
 * (logged; `r` keeps what was decoded, and is a decline: rcode 1, or the
 * nonzero code an earlier '@' field set). */
int px_dialdemo_decode(const char *frame, px_result r, px_session sess);

/* Copies a field's text up to the next FS or ETX into `dst` (max + 1
 * bytes) and ends it with a NUL; returns the position of that FS or ETX,
 * or null when the text is longer than `max` or a NUL comes first. */
const char *px_dialdemo_decode_field(char *dst, const char *src, int max);

#ifdef __cplusplus
}

#include <string_view>

/* px_dialdemo_decode over exactly the bytes of `frame`. */
int px_dialdemo_decode_frame(std::string_view frame, px_result r);
#endif

#endif

/* telecheck_codec: TeleCheck's request and reply.
 *
 * Request, fields each a tag byte and a value, ended by FS but the last:
 * STX, 'B' '-' MerchantNo, FS; 'R' then 'B' when another check follows on
 * the call or '@' when not, FS; '7' check number, FS; with MICR data (both
 * routing and account number present) '1' routing number followed by
 * account number, FS, '2' "18", FS; with a driver's licence its number
 * ('*' sent as 'Z') and its state code under the tags '1' and '2', or '3'
 * and '4' after MICR data; '0' amount ("%.2f" dollars); ETX, LRC.  Every
 * check is sent as this request, whatever its pending operation.
 *
 * Reply: STX, free text, ETX, LRC.  The text is the result's text (cut to
 * its 256 characters; control bytes and braces made blanks).  It approves
 * when one of "APPROVED", "APRVD", "APVD", "PREFERRED", "PREF", tried in
 * this order, stands in it in any case, at the start of a word and not
 * after the word "NOT"; the approval code is what follows that word
 * (blanks skipped) while it is letters, digits or '+', at most 6.  The
 * whole reply is searched, however long.  Anything else is a decline,
 * rcode 1; `acode` is always 0. */
#ifndef PX_TELECHECK_MSG_H
#define PX_TELECHECK_MSG_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the request frame into `buffer` (PX_TELECHECK_REQUEST_SIZE
 * bytes): its length, or -1 when a field holds a control byte (it would
 * end the frame or a field early). */
int px_telecheck_encode(char *buffer, px_xaction x, px_session sess);

/* Decodes a reply (STX, text, ETX; read no further than its ETX, a NUL
 * byte or PX_TELECHECK_REPLY_SIZE bytes) into `r`, which is cleared first:
 * 0, or 1 when it has no ETX (a decline). */
int px_telecheck_decode(const char *reply, px_result r, px_session sess);

#ifdef __cplusplus
}

#include <string_view>

/* px_telecheck_decode over exactly the bytes of `frame` (STX through the
 * LRC). */
int px_telecheck_decode_frame(std::string_view frame, px_result r);
#endif

#endif

/* scan_codec: SCAN's request and reply.
 *
 * Request: STX, merchant identifier, FS, '[' routing number 'T' account
 * number 'A' check number, FS, [licence number, FS, licence state code,
 * FS,] amount ("%.2f" dollars), ETX, LRC.  The merchant identifier is one
 * half of MerchantNo "first/second": the second for a check that carries a
 * driver's licence, the first otherwise (the whole value when it holds no
 * '/'), at most 8 characters.  Every check is sent as this request,
 * whatever its pending operation.
 *
 * Reply: STX, free text, ETX, LRC.  The text is the result's text (cut to
 * its 256 characters; control bytes and braces made blanks).  It approves
 * when "APPROVED" stands in it in any case, at the start of a word and not
 * after the word "NOT"; the approval code is the run of letters and digits
 * after it (blanks skipped), cut to the 8 characters of `authcode`.  The
 * whole reply is searched, however long.  Anything else is a decline,
 * rcode 1; `acode` is always 0. */
#ifndef PX_SCAN_MSG_H
#define PX_SCAN_MSG_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the request frame into `buffer` (PX_SCAN_REQUEST_SIZE bytes): its
 * length, or -1 when a field holds a control byte (it would end the frame
 * or a field early). */
int px_scan_encode(char *buffer, px_xaction x, px_session sess);

/* Decodes a reply (STX, text, ETX; read no further than its ETX, a NUL
 * byte or PX_SCAN_REPLY_SIZE bytes) into `r`, which is cleared first: 0,
 * or 1 when it has no ETX (a decline). */
int px_scan_decode(const char *reply, px_result r, px_session sess);

#ifdef __cplusplus
}

#include <string_view>

/* px_scan_decode over exactly the bytes of `frame` (STX through the LRC). */
int px_scan_decode_frame(std::string_view frame, px_result r);
#endif

#endif

/* mapp_codec: MAPP requests and replies.
 *
 * Request: STX, merchant number, FS, entry mode ('&' track 1, '%' track 2,
 * '$' keyed), the transaction code, FS, ['F' on a forced sale], the account
 * (track 1, track 2, or card number FS expiry MMYY), FS, amount in cents,
 * FS, the code's tail, ETX, LRC:
 *
 *   "08" authorization        nothing
 *   "V9" authorization, AVS   ZIP ("%-9s") FS first 20 of the address
 *   "60" sale                 approval FS invoice FS MMDD FS group FS amount
 *   "V6" sale, AVS            approval FS amount FS invoice FS MMDD FS group
 *                             FS MSI FS amount FS comment FS FS FS FS AVS code
 *   "30" return               invoice FS
 *   "V8" reversal             'R' FS FS IND FS trans id FS '0' FS ret# FS PEM
 *
 * The group is the authorization's IND character, trans id and validation
 * code, as its reply gave them.  A field holding a control byte refuses the
 * request (nothing is sent), so a field can never end early.
 *
 * Reply: STX, free text, ETX, LRC.  Tags are searched in the text without
 * regard to case; "APPROVAL " or "CAPTURE COMPLET" approves, anything else
 * declines.  Every value is cut to its field (the text to 256 characters,
 * the approval code to 8, ...); tags are found anywhere in the reply, even
 * past what the text keeps.  Values that a later request sends back
 * are kept only when they hold printable characters and no brace; the
 * text shows control bytes and braces as blanks. */
#ifndef PX_MAPP_MSG_H
#define PX_MAPP_MSG_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_MAPP_FRAME_SIZE 1024 /* a request or a reply, STX through LRC and a NUL */

/* Writes the request frame for `x` into `buffer` (PX_MAPP_FRAME_SIZE
 * bytes): its length, STX through LRC; 0 when there is nothing to send
 * (not a card, an operation MAPP has no code for, a field that cannot be
 * sent). */
int px_mapp_encode(char *buffer, px_xaction x, px_session sess);

/* Decodes a reply frame (STX first; read no further than its ETX, a NUL or
 * PX_MAPP_FRAME_SIZE bytes) into `r`, which is cleared first.  Returns 0. */
int px_mapp_decode(const char *reply, px_result r, px_session sess);

#ifdef __cplusplus
}

#include <string_view>

/* px_mapp_decode over exactly the bytes of `frame`. */
void px_mapp_decode_frame(std::string_view frame, px_result r);
#endif

#endif

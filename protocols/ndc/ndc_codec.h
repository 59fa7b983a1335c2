/* ndc_codec: NDC requests and replies.
 *
 * Request: STX '*' "02" invoice FS bank id and merchant number FS "WB2",
 * the operation ("14" authorization, "38" authorization of 0 cents, "18"
 * sale, "20" return), "30", force ('5' or '0'), more follows ('1' or '0'),
 * FS, the 12-character point-of-sale condition block, FS, the account
 * (track 1, track 2, or card number FS expiry as YYMM), FS, amount, FS,
 * tax (both in cents), then the operation's tail, ETX, LRC:
 *
 *   authorization  FS ["aY" for a VISA card] FS [ZIP padded to 9, address]
 *                  FS FS FS FS FS CVV2 indicator '1' CVV2 ("%4s")
 *   sale           FS amount FS approval FS batch FS item FS date stamp
 *                  FS cookie FS issuer block FS FS FS FS [AVS] FS [CVV2 code]
 *   return         FS FS FS FS FS FS issuer block FS FS FS
 *
 * A field holding a control byte refuses the request (nothing is sent).
 *
 * Reply: STX, fields separated by FS, ETX, LRC.  Exactly five FS make the
 * short form (2 text, 3 date stamp and approval code); any other count the
 * long form (2 text, 3 batch, 4 item, 6 date stamp and approval code, 7 AVS
 * code, 8 approval, 11 cookie, 13 CVV2 code).  The approval code is the 3
 * characters after the 12 of the date stamp: "000", "0NE", "006" or "008"
 * approve; anything else, or a reply too short to hold them, declines.  A
 * field longer than its place is logged and cut, and decoding goes on with
 * the next field by its separator.  Values that a later request sends back
 * are kept only when they hold printable characters and no brace; the text
 * shows control bytes and braces as blanks. */
#ifndef PX_NDC_MSG_H
#define PX_NDC_MSG_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_NDC_FRAME_SIZE 1024 /* a request or a reply, STX through LRC and a NUL */

/* Writes the request frame for `x` into `buffer` (PX_NDC_FRAME_SIZE bytes):
 * its length, STX through LRC; 0 when there is nothing to send (a reversal,
 * an operation without a request, a field that cannot be sent). */
int px_ndc_encode(char *buffer, px_xaction x, px_session sess);

/* Decodes a reply frame (STX first; read no further than its ETX, a NUL or
 * PX_NDC_FRAME_SIZE bytes) into `r`, which is cleared first; returns `r`. */
px_result px_ndc_decode(const char *reply, px_result r, px_session sess);

#ifdef __cplusplus
}

#include <string_view>

#include "px_kit.h"

/* The request's parts, each writing into `w` (which fails on overflow). */
void px_ndc_encode_header(px_kit_writer &w, const px_xaction_rec &x, const px_session_rec &sess);
void px_ndc_encode_poscond(px_kit_writer &w, const px_xaction_rec &x);
void px_ndc_encode_issuer(px_kit_writer &w, const px_xaction_rec &x);
/* Whole requests: the length, or 0 when the frame failed. */
int px_ndc_encode_auth(char *buffer, const px_xaction_rec &x, const px_session_rec &sess);
int px_ndc_encode_sale(char *buffer, const px_xaction_rec &x, const px_session_rec &sess);
int px_ndc_encode_return(char *buffer, const px_xaction_rec &x, const px_session_rec &sess);

/* px_ndc_decode over exactly the bytes of `frame`, and its two forms. */
void px_ndc_decode_frame(std::string_view frame, px_result r);
void px_ndc_decode_long(std::string_view frame, px_result r);
void px_ndc_decode_short(std::string_view frame, px_result r);
#endif

#endif

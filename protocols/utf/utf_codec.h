/* utf_codec: UTF (Paymentech) online messages — the merchant identifier,
 * the authorization and reversal request, and the host's reply.
 *
 * Request (px_utf_encode): STX "K." "A02000", operator id, merchant id,
 * device id, '2' when more requests follow on the call else '1', "000",
 * the transaction counter "%03d", 'F', "02" authorization or "09"
 * reversal, '2', entry ("04" track 1, "03" track 2, "02" keyed), the
 * account (track and FS, or card number, FS, expiry, FS), the amount
 * "%d.%02d" ("0.00" for a reversal), FS, "00000000", FS FS FS, the
 * industry block, then FS approval code FS (reversal) or FS FS FS, the
 * address block (FS FS, or address, FS, zip in 9, FS), FS, the CVV2 block
 * ("CV" "PI" presence ["VF" length value] FS), ETX, LRC.  Variable fields
 * go as stored; a field holding a control byte is refused (no frame).
 *
 * The transaction counter runs 001 .. 999, then 001 again.  Each request
 * takes the next value from the globals record TRANSNUM, read, advanced and
 * stored under the globals queue's lock, so two programs never send one
 * number twice; a counter that cannot be taken sends nothing.
 *
 * Reply (px_utf_decode), positions from the STX at 0: 1 'A' approved
 * (anything else declined), 2 AVS code, 3-8 approval code, 15-22 reference,
 * 29-60 text, 61-62 card type; from 64 the next FS, then the authorizing
 * network (2) and source (1); two bytes on, the next FS, five bytes, then
 * fields tagged by two characters up to the ETX, each ending with FS ("CV"
 * "VR" x: CVV2 result x).  Decoding never reads past the received bytes.
 * A reply that ends before the card type, or whose approval code is cut
 * off or holds bytes no approval code has, is a decline (rcode 1), never
 * an approval.  Braces and control bytes in the text become blanks, and
 * its trailing blanks go (it is shown in result texts). */
#ifndef PX_UTF_MSG_H
#define PX_UTF_MSG_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_UTF_REQUEST_SIZE 1024 /* every request and batch record fits */
#define PX_UTF_REPLY_SIZE 1024   /* a reply from its STX */
#define PX_UTF_MERCHANT_ID_MAX 12
#define PX_UTF_COUNTER_MAX 999

/* Writes the merchant identifier (at most 12 characters and a NUL) into
 * `target` (13 bytes): for a direct-marketing merchant (industry 'D') the
 * part of MerchantNo after its first '/', for the others the part before
 * it (the whole number when it has none).  `x` is not used. */
void px_utf_merchant_id(char *target, px_xaction x, px_session sess);

/* Online request for codes 4 (authorization) and 6 (reversal) into
 * `buffer` (PX_UTF_REQUEST_SIZE bytes), taking the next transaction
 * counter.  Its length; 0 for a non-card transaction, a field that cannot
 * be sent, or a counter that cannot be taken (each logged). */
int px_utf_encode(char *buffer, px_xaction x, px_session sess);

/* Fills `r` from an online reply (read up to its ETX, at most
 * PX_UTF_REPLY_SIZE bytes, or a NUL before it); returns 1. */
int px_utf_decode(const char *buffer, px_result r);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

#include "wbz_util.h"

/* px_utf_encode with the counter given: nothing is taken or stored. */
int px_utf_encode_counter(char *buffer, size_t cap, px_xaction x, px_session sess, int counter);

/* px_utf_decode over exactly the bytes of `frame` (STX through the LRC). */
int px_utf_decode_frame(std::string_view frame, px_result r);

/* ---- shared with the batch records ----------------------------------- */

/* The market segment: the first letter of MerchantIndustry. */
char px_utf_segment(const px_session_rec *sess);
/* The industry block of a request or detail record. */
std::string px_utf_industry_block(const px_session_rec *sess, const px_xaction_rec *x);
/* The entry mode: "04" track 1, "03" track 2 only, "02" keyed. */
const char *px_utf_entry(const px_xaction_rec *x);
/* True when a field may be sent: no control byte (it would break the
 * frame's separators, px_kit_plain) and nothing but 7-bit characters (the
 * line carries 7 bits). */
bool px_utf_sendable(std::string_view field);
/* Positions [pos, pos+n) of a reply body, or "" when it ends before. */
std::string_view px_utf_at(std::string_view body, size_t pos, size_t n);
/* The text of a reply (positions 29-60, online and batch alike) as it may
 * be shown, without its trailing blanks. */
std::string px_utf_reply_text(std::string_view body);
/* The body of a reply frame: from its STX through the byte before its
 * first ETX (the whole frame when it has none, *has_etx then false). */
std::string_view px_utf_body(std::string_view frame, bool *has_etx);
/* A reply held in a C buffer: up to its ETX (included), a NUL, or
 * PX_UTF_REPLY_SIZE bytes, whichever comes first ("" for null). */
std::string_view px_utf_reply_in(const char *buffer);
/* True when the frame begins with STX; otherwise "utf_decode got 0x%02X
 * [%s] when expecting STX" is logged. */
bool px_utf_starts_with_stx(std::string_view frame);
/* Logs "utf_decode got 0x%02X [%s] when expecting ETX" with the last byte. */
void px_utf_log_no_etx(std::string_view frame);
#endif

#endif

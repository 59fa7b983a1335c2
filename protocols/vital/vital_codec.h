/* vital_codec: the VITAL messages.
 *
 * Online request (px_vital_encode), for an authorization (code 4) or a
 * reversal (6): STX, 'D' (optional groups follow) or 'K', '2' (another
 * request follows on the call) or '0', '.', the merchant's fields as
 * configured, "Y", the sequence "%04d" of inum mod 9999 + 1, the
 * transaction code ("54" track, "56" keyed, "59" reversal), entry and
 * track indicators, the account data (a track, or card number FS expiry
 * FS), FS, the address-verification data, FS FS, the amount in cents
 * (at least three digits), the reversal's fields between FSs, the CVV2
 * group ("007") and the MOTO/ECI group ("014"), ETX, LRC.
 *
 * Online reply (px_vital_decode): fixed positions from the STX at 0:
 * authorization characteristics 4, source 13, response code 18-19,
 * approval code 20-25, date and time 26-37, text 38-53, AVS result 54,
 * retrieval reference 55-66; from 68 the transaction identifier and the
 * validation code, each ended by FS; a record of kind 'E' then carries
 * groups separated by GS (group 007: the CVV2 result).  Response code "00"
 * or "85" approves; anything else, and a reply too short for its fixed
 * fields or whose approval code is not readable text, is a decline
 * (rcode 1), never an approval.
 *
 * Batch records (px_vitaloff_encode), by the record's pending code: 7
 * header "K1.ZH", 8 parameter "K1.ZP", 3 sale and 2 return detail
 * "K1.ZD", 0 trailer "K1.ZT".  Header, parameter and details end with ETB,
 * the trailer with ETX; each with its LRC.  Detail k of the batch (inum k)
 * carries the record number k + 2: header 1, parameter 2, details from 3,
 * the trailer last, whose record count is the details + 3.  Dates are the
 * machine's local date.
 *
 * Batch reply (px_vitaloff_decode): 'K' at 1, the reply code at 35-36
 * ("GB" accepts the batch, anything else refuses it), the batch number at
 * 39-41, then a text up to the ETX.  A refusal's text is built as
 * "ERROR e: record rrrr-L, field ff: rest" from positions 42 on; the
 * record number goes to icookie1, its letter to cookie1.
 *
 * Every value is written as stored (or cut and padded to its width where
 * the record says so); a value holding a control byte would end a frame
 * or a field early and makes the encoder refuse the message (length 0).
 * Texts decoded from a host are bounded by their fields; control bytes and
 * braces in a shown text become blanks, and a decoded field that goes back
 * to the host in a later record is dropped when it holds a control byte.
 * The decoders never read past the frame's ETX, or its end. */
#ifndef PX_VITAL_MSG_H
#define PX_VITAL_MSG_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_VITAL_REQUEST_SIZE 1024 /* a request or batch record */
#define PX_VITAL_REPLY_SIZE 1024   /* a reply from its STX */

/* The online request into `buffer` (PX_VITAL_REQUEST_SIZE bytes): its
 * length from STX through the LRC; 0 (logged) for a transaction that is not
 * a card transaction, not an authorization or reversal, or holds a value
 * that cannot go into the request. */
int px_vital_encode(char *buffer, px_xaction x, px_session sess);

/* Fills `r` (cleared first) from an online reply that starts at its STX
 * and is read no further than its ETX (or PX_VITAL_REPLY_SIZE bytes);
 * returns 1.  Oddities are logged. */
int px_vital_decode(const char *buffer, px_result r, px_session sess);

/* The batch record for the transaction's code (now as the machine's local
 * date): its length, or 0 (logged) for a transaction that is not a card
 * transaction, an unknown code, or a value that does not fit its record. */
int px_vitaloff_encode(char *buffer, px_xaction x, px_session sess);

/* Fills `r` (cleared first) from a batch reply, as px_vital_decode reads
 * an online one; returns 1. */
int px_vitaloff_decode(const char *buffer, px_result r, px_session sess);

#ifdef __cplusplus
}

#include <ctime>
#include <string_view>

/* The decoders over exactly the bytes of `frame` (STX through the LRC). */
int px_vital_decode_frame(std::string_view frame, px_result r);
int px_vitaloff_decode_frame(std::string_view frame, px_result r);

/* px_vitaloff_encode with the local date and time of `now`. */
int px_vitaloff_encode_at(char *buffer, px_xaction x, px_session sess, time_t now);
#endif

#endif

/* southp_codec: the South Platform messages.
 *
 * Every request is STX, "NB.", the merchant number and the device id, then
 * numbered fields (FS, two characters, the value), ETX and the LRC.  Fields
 * "00" (header data) and "01" (message type) come first:
 *
 *   authorization, reversal  "33312020" "0100"  (px_southp_encode_auth)
 *   batch open               "33321020" "0500"  "02" "70", totals, "95"
 *   batch upload             "33321020" "0320"  FS, item records
 *   batch close              "33321020" "0500"  "02" "72", totals
 *
 * An upload carries the batch's pending slots from `upload.batchstart` on,
 * one record per item (the first field of a record has no FS before it;
 * records after the first begin with FS US), while the message stays within
 * PX_SOUTHP_UPLOAD_MAX bytes: no further item is taken once the frame plus
 * PX_SOUTHP_ITEM_RESERVE passes it, nor one whose record would carry the
 * message past it.  `upload.batchend` is set to the first slot left out.
 *
 * Dates and times ("17" MMDDYY, "18" hhmmss) are the machine's local time;
 * when it cannot be made the two fields are left out.  Amounts are cents,
 * at least three digits.  A value holding a control byte would end the
 * frame or a field early: the encoder then refuses the message (length 0,
 * logged), as it does a total or count that does not fit its field.
 *
 * A reply is read by its fields from position 14 (after STX and a 13-byte
 * header): "41" approval code (cut to 6), "42" response code, "43" text,
 * "45" AVS result, "47" the purchasing-card flag kept in `cookie2`, "B4"
 * CVV2 result.  An authorization or reversal is approved only by "0AA";
 * a batch message is accepted by "0ZC" and asked for its items by "0ZX"
 * (acode 1).  Any other value, one longer than its code, or none at all is
 * a decline (rcode 1); so is an authorization approved without a readable
 * approval code, and a reply that ends without its ETX (its last field may
 * be cut short).  The decoder never reads past the frame's ETX or its end. */
#ifndef PX_SOUTHP_MSG_H
#define PX_SOUTHP_MSG_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_SOUTHP_FRAME_SIZE 4096  /* a request, or a reply from its STX */
#define PX_SOUTHP_UPLOAD_MAX 1199  /* an upload message, STX through LRC */
#define PX_SOUTHP_ITEM_RESERVE 134 /* room kept for one more item record */

/* The request for the transaction's pending code (4 and 6 authorization
 * and reversal, 7 batch open, 8 batch upload, 0 batch close) into `buffer`
 * (PX_SOUTHP_FRAME_SIZE bytes): its length from STX through the LRC, or 0
 * (logged) when nothing may be sent. */
int px_southp_encode(char *buffer, px_xaction x, px_session sess);

/* Fills `r` (cleared first) from a reply that starts at its STX and is read
 * no further than its ETX (or PX_SOUTHP_FRAME_SIZE bytes): 1, or 0 when
 * its field list does not begin at position 14. */
int px_southp_decode(const char *frame, px_xaction x, px_result r, px_session sess);

#ifdef __cplusplus
}

#include <ctime>
#include <string_view>

#include "px_kit.h"

/* px_southp_encode with the local date and time of `now`. */
int px_southp_encode_at(char *buffer, px_xaction x, px_session sess, time_t now);
int px_southp_encode_auth(char *buffer, px_xaction x, px_session sess, time_t now);
int px_southp_encode_open(char *buffer, px_xaction x, px_session sess, time_t now);
int px_southp_encode_upload(char *buffer, px_xaction x, px_session sess, time_t now);
int px_southp_encode_close(char *buffer, px_xaction x, px_session sess, time_t now);

/* Appends one item record to `w` (`now` stands in for a missing
 * authorization time); false when a value cannot be sent. */
bool px_southp_encode_item(px_kit_writer &w, px_xaction x, px_session sess, time_t now);

/* px_southp_decode over exactly the bytes of `frame` (STX through LRC). */
int px_southp_decode_frame(std::string_view frame, px_xaction x, px_result r);
#endif

#endif

/* rbank_codec_reply: reading Royal Bank replies.
 *
 * A reply mirrors the request header: STX, 26 bytes echoed (not read), the
 * date stamp YYMMDDhhmmss at 27, 7 bytes not read, the response code at
 * 46-48, then fields from 49 (FS, a one-letter tag, a value up to the next
 * FS or the ETX), ETX, LRC.  Empty fields count as missing; unknown tags are
 * skipped; a byte other than FS where a field should begin ends the list
 * (logged).  A frame not starting with STX is logged and read all the same.
 *
 * Every decoder zeroes the result first and reads no byte past the frame it
 * is given (STX through the first ETX; the C forms find that ETX within
 * PX_RBANK_FRAME_SIZE bytes, or stop at a NUL).  Every value is copied
 * bounded: the approval code to 8, the ISO code to 2, the host's text to
 * the result's 256 (cut so that "* PLEASE RE-INITIALIZE" still fits when it
 * is added), with control bytes and braces shown as blanks.
 *
 * Approval: `rcode` 0 only for a response code of three digits whose value
 * is below 50; any other code, an unreadable one (letters, control bytes,
 * a frame too short to hold it) or an approval code holding control bytes
 * is a decline (`rcode` 1).  `acode` is always 0.
 *
 * px_rbank_decode (transaction replies): F approval code, X ISO code, g text,
 * h batch (characters 4-6) and transaction (7-9) numbers, taken into the
 * counters unless the code is "899", s status.  A reply that lacks one of
 * the five (an 'h' or 's' too short, or an 'h' whose numbers are not
 * digits, counts as missing) and is not "899" gets the code "80Q": the
 * handler answers it with a completion.
 *
 * px_rbank_decode_close (batch-close replies): g, s and z: lastservice (2),
 * bnum (3), numservice (2), then numservice entries of 47 characters
 * (service type 2, sale count 4, sale total sign+10, return count 4, return
 * total sign+10, correction count 4, correction total sign+10).  A reply
 * that asks for a retry adds nothing (its inquiry goes again); an entry whose
 * service type is already held replaces it, so a repeated page never counts
 * twice; entries past the ten the close record holds are counted in
 * `inputtotalcount` but not kept, and the totals then never match.
 *
 * px_rbank_decode_init (initialisation replies, fields applied in phases 0
 * and 1 only): V access and processing codes (its third and fourth
 * characters), W parameter list (its second character a GS; the list runs
 * to the ETX, FS bytes included, and ends the reply's fields): J time-outs,
 * p permissions, q merchant ID, r merchant name, '0'-'9' card ranges of at
 * least 105 characters (low bound 1-11, high 12-22, service type 104-105).
 *
 * px_rbank_totals_match: 1 when every host service entry with a count
 * agrees in counts and totals with the batch's own entry of that service
 * type and both report the same number of services, else 0. */
#ifndef PX_RBANK_REPLY_H
#define PX_RBANK_REPLY_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_RBANK_NOTICE "* PLEASE RE-INITIALIZE"

int px_rbank_decode(const char *frame, px_result r, px_session sess);
int px_rbank_decode_close(const char *frame, px_xaction close, px_result r, px_session sess);
int px_rbank_decode_init(const char *frame, px_result r, px_session sess);
int px_rbank_totals_match(px_xaction close);

/* The 's' field: retry flag, response timing ('A' on, 'D' off), the
 * re-initialisation request ('1' schedule, '0' cancel); the characters that
 * are there are applied.  1 when all three were there, else 0. */
int px_rbank_decode_status(px_session sess, px_result r, const char *value, int length);
/* The 'W' parameter list from its first GS to the ETX (or a NUL). */
void px_rbank_decode_initparams(px_session sess, const char *list);
/* At most n characters: an optional sign when `is_signed` (it counts among
 * the n), then digits up to the first non-digit; no digit gives 0.  Values
 * beyond an int are held at its limits. */
int px_rbank_parse_number(const char *text, int n, int is_signed);
/* Removes trailing blanks in place. */
void px_rbank_trim_right(char *text);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* The same over exactly the bytes given (STX through ETX). */
int px_rbank_decode_frame(std::string_view frame, px_result r, px_session sess);
int px_rbank_decode_close_frame(std::string_view frame, px_xaction close, px_result r, px_session sess);
int px_rbank_decode_init_frame(std::string_view frame, px_result r, px_session sess);
void px_rbank_decode_initparams_list(px_session sess, std::string_view list);
int px_rbank_parse_number_view(std::string_view text, size_t n, bool is_signed);

/* The batch and transaction numbers (six digits) of a request's or a
 * reply's 'h' field; "" when it has none that can be read. */
std::string px_rbank_numbers(std::string_view frame);
/* Whether `reply` may answer `request` (both from their STX).  A reply
 * names its request: it echoes the request's header (positions 1-26) and
 * message code (41-42), and a transaction reply carries the batch and
 * transaction numbers of the transaction it answers.  False for a reply
 * that echoes another header or message code, or that carries `taken`
 * (the numbers of the reply last taken as an answer on the call) while the
 * request carries others: a reply left over from an earlier request.  The
 * entry and multi flags (39-40, 43) are not compared: the answer to a
 * completion may echo either entry flag.  Frames too short to hold the
 * header are left to the decoders (true). */
bool px_rbank_reply_answers(std::string_view request, std::string_view reply, std::string_view taken);
#endif

#endif

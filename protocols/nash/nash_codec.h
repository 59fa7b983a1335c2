/* nash_codec: the Envoy ("Nashville") requests and replies.
 *
 * Every request is STX, body, ETX, LRC.  The body starts with the header
 * "VV0", the merchant id and the terminal id (each zero-filled on the left
 * to 11; a longer one whole) and the message kind:
 *
 *   "954" authorization   FS, account (track 1 or track 2 on a terminal
 *                         whose EntryCapabilities starts 'S', else card
 *                         number FS MMYY), FS, amount "%07d", "000000",
 *                         entry mode, transaction type, '4', terminal
 *                         capability, [FS "036" "0012" "01" "N" ZIP (9)
 *                         street (20)], [ESC "001" '1' ESC for a purchase
 *                         card: tax or purchase order given]
 *   "566" test authorization (type "test"): the header alone
 *   "960" batch open, also the parameter message: FS, the SerialNumber
 *                         read in base 36 as "%011ld", "03.03   ", FS "9999"
 *   "966" detail          batch "%05d", comment digits (10, '0'-filled),
 *                         "05" sale / "06" return, card number, FS, MMDD of
 *                         the authorization, amount "%07d", record "%05d",
 *                         approval "%6s" (blanks for a return), "0000000",
 *                         FS, "000000", the four entry characters, FS,
 *                         [purchase-card block], FS, [reference, amount,
 *                         amount], FS, [AVS result]
 *   "968" batch close     batch "%05d", YYMMDDhhmm, sale count "%03d",
 *                         sale total "%08d", return count, return total
 *
 * A value that does not fit its field (an amount past 7 digits, a total
 * past 8) or that holds a control byte fails the request: nothing is sent.
 *
 * Reply: STX, two bytes, the response code at positions 4-5, then by the
 * request: authorization "AA" (approved) at 6-7, the approval code, [FS
 * reference [FS AVS result]], [ESC tags ESC]; batch open the batch number
 * at 6-10, then the primary and secondary dial numbers, each ended by FS;
 * close 'C' (accepted) at 6; detail nothing more.  A code other than "00"
 * is a decline: "98" with the host's text, any other with "ERR xy - CALL
 * VENDOR SUPPORT".  A reply too short for what is read, or whose code,
 * approval or batch number cannot be read, is a decline too, never an
 * approval.  Decoding never reads past the bytes received.  Dial numbers
 * are kept only when dialable; any other is refused and logged with its
 * unprintable bytes masked. */
#ifndef PX_NASH_MSG_H
#define PX_NASH_MSG_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_NASH_FRAME_SIZE 1024 /* a request or a reply, STX through LRC and a NUL */
#define PX_NASH_TOTAL_MAX 99999999L /* the close's "%08d" totals */
#define PX_NASH_COUNT_MAX 999       /* the close's "%03d" counts */

/* Writes the request for `x` into `buffer` (PX_NASH_FRAME_SIZE bytes): its
 * length, STX through LRC; 0 when nothing may be sent (not a card
 * authorization, an operation without a message, a value that does not
 * fit or holds a control byte). */
int px_nash_encode(char *buffer, px_xaction x, px_session sess);

/* Decodes a reply (STX first; read no further than its ETX, a NUL or
 * PX_NASH_FRAME_SIZE bytes) into `r`, cleared first, by the request `x`
 * it answers: 1; 0 (`r` untouched) for an operation without a reply. */
int px_nash_decode(const char *buffer, px_xaction x, px_result r, px_session sess);

/* The SerialNumber as the batch open carries it: base 36 (digits, letters
 * either case; other characters add nothing), kept to 31 bits. */
long px_nash_serial(const char *serial);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* px_nash_decode over exactly the bytes of `frame`. */
int px_nash_decode_frame(std::string_view frame, px_xaction x, px_result r, px_session sess);
#endif

#endif

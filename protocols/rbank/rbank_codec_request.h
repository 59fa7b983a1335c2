/* rbank_codec_request: every frame a Royal Bank terminal sends.
 *
 * A request is STX, a fixed header, fields each introduced by FS and a
 * one-letter tag, ETX and the LRC (the exclusive-or of the bytes after STX
 * through ETX).  Header, positions from the STX and an eight-character
 * terminal ID (the ID is copied as configured; what follows moves with it):
 *
 *    0 STX   1 "9."   3 "00"   5 DeviceID   13 eight blanks
 *   21 OperatorID padded to 6 (online transaction requests; else blanks)
 *   27 "000000000000"   39 'F' + entry flag (transaction) or "AO"
 *   41 message code   43 flag   44 "00"   46 "000"
 *
 * Transaction request (px_rbank_encode): message "01" online (4
 * authorization, 6 reversal), "04" return, "12" void, "02" other offline
 * records; entry flag 'F' offline but return and void, else 'O'; flag '0'
 * online with `multi` clear, else '1'.  Fields: B amount ("%03d" cents),
 * [C "000000000" void], D "4", [F approval code: offline sale or capture
 * with one; T approval code: void], U "3", a "B" dial digit and response
 * delay, h "001" batch ttt '0' (the numbers also go into the transaction's
 * bnum and inum), q ';' track 2 '?' or 'M' card '=' YYMM '?'.
 * A completion (`subtype.type` 6) is the kept "80Q" reply (result.buf)
 * from after its STX to before its first ETX, entry flag 'C', new LRC.
 *
 * Batch close (px_rbank_encode_close), "AO": service inquiry (phase 1)
 * "65" flag '1', fields U, a, z lastservice %02d bnum %03d numservice %02d;
 * totals (phase 2) "60" flag '0', fields U, a, l "001" bnum %03d then the
 * sale, return and correction counts (%04d) and amounts ("+" %018d), or,
 * when the host's totals did not match, "9999+999999999999999999" three
 * times.
 *
 * Initialisation (px_rbank_encode_init), "AO", by phase: 0-1 "90" '1'
 * with U, V "00" access processing "0000000000", a MerchantNo "=====E0303 :B"
 * dial digit and delay; 2 "95" '1' and no field; 3 "50" '0' then "aB",
 * dial digit and delay without an FS; any other phase nothing after "AO".
 *
 * Dial digit: '0' plus the call's dial attempts ("1" on a first dial), at
 * most '9'.  Response delay: the last response time in seconds when the
 * host asked for timing, at most 9999, "%04d"; else "0000".
 *
 * Every encoder writes one whole frame into a PX_RBANK_FRAME_SIZE buffer and
 * returns its length, or 0 when nothing may be sent: not a card
 * transaction; a field holding a control byte (it would end the frame or a
 * field early); a number that does not fit its field (a counter outside
 * 0..999, a close count above 9999, a negative amount), which never wraps;
 * a completion without a usable kept reply.  The reason is logged. */
#ifndef PX_RBANK_REQUEST_H
#define PX_RBANK_REQUEST_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_RBANK_FRAME_SIZE 1024 /* a request or a reply, STX to LRC */

int px_rbank_encode(char *buffer, px_xaction x, px_session sess);
int px_rbank_encode_close(char *buffer, px_xaction x, px_session sess);
int px_rbank_encode_init(char *buffer, px_session sess);

#ifdef __cplusplus
}
#endif

#endif

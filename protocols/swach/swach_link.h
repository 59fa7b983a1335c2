/* swach_link: "SWACH", an ACH service that takes debits drawn on a
 * customer's checking or savings account.  Its transactions (record kind
 * 3) reach the ready queue as sales and are settled one request per item,
 * several on one call, through px_bathan_oldstyle; nothing is authorized
 * online.
 *
 * Per call the host sends ENQ; the engine sends a request, the host
 * answers with a framed reply, the engine ACKs it and sends the next
 * request at once, or EOT after the last one.
 *
 * Request: STX '@' ACH transaction code (TransactionCode "cc" or "cc/ss":
 * cc for checking, ss for savings), FS 'A' routing number, FS 'B' account
 * number, FS 'C' amount ("%.2f" dollars), FS 'D' MerchantNo and the item's
 * sequence number ("%06d"), FS 'E' account name (at most 22), FS 'F'
 * MerchantNo, FS 'G' TaxpayerID, FS, 'X' and the CRC-16/ARC of the bytes
 * after STX through that FS as "%08lX", ETX, LRC.
 * Reply: STX, fields of one letter and a text separated by FS, ETX, LRC:
 * '@' response code (one digit, 0 accepts), 'A' text (at most 64).
 *
 * Sequence numbers: each item is numbered from the globals record
 * "IDXXXXXX" (the next free number, modulo 1 000 000).  The number is
 * chosen once and stored with the ready item before its first send; every
 * resend of that item, on this call or in a later run, carries the same
 * number and the same bytes, so a lost reply never makes the host debit an
 * account twice under two references.
 *
 * Promises: only a reply whose response code is the digit 0 accepts; an
 * empty code, a letter, a code with more bytes, or a reply without a code
 * refuses the item.  Every byte is awaited 20 s at most; a reply must end
 * within the 1024-byte buffer; the request is sent again at most
 * PX_KIT_MAX_RESENDS times in one exchange; a short write ends the call.
 * A transaction whose fields cannot be put into a request intact (a byte
 * outside printable ASCII, a transaction code that is not two digits) is
 * never sent: its result refuses it, with the reason, and the settlement
 * files it as bad. */
#ifndef PX_FSM_SWACH_H
#define PX_FSM_SWACH_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_SWACH_REQUEST_SIZE 1024 /* room for the longest request */
#define PX_SWACH_REPLY_SIZE 1024   /* a reply from its STX */
#define PX_SWACH_TENTHS 200        /* wait for one byte */
#define PX_SWACH_SEQ_MODULUS 1000000L
#define PX_SWACH_NAME_MAX 22       /* account name characters sent */
#define PX_SWACH_TEXT_MAX 64       /* reply text characters kept */

void px_fsm_swach_setup(px_session sess);
int px_fsm_swach_awaitenq(px_session sess, px_xaction x, px_result r);
int px_fsm_swach_xmit(px_session sess, px_xaction x, px_result r);
int px_fsm_swach_awaitrepl(px_session sess, px_xaction x, px_result r);
int px_fsm_swach_recv(px_session sess, px_xaction x, px_result r);

/* Writes the request frame into `buffer` (PX_SWACH_REQUEST_SIZE bytes):
 * its length, or -1 when the transaction or the session's configuration
 * cannot be put into a request intact (nothing is then to be sent). */
int px_swach_encode(char *buffer, px_xaction x, px_session sess);

/* Decodes a reply frame (STX ... ETX, read no further than its ETX or a NUL
 * byte) into `r`, which is cleared first: 0 when read to its ETX, 1 when
 * decoding stopped early (logged; `r` keeps what was decoded).  rcode is 0
 * only when an '@' field held the digit 0 and no later '@' field refused. */
int px_swach_decode(const char *buffer, px_result r, px_session sess);

/* Copies a field's text up to the next FS or ETX into `target` (max + 1
 * bytes) and ends it with a NUL; returns the position of that FS or ETX,
 * or null when the text is longer than `max` or a NUL comes first. */
const char *px_swach_decode_field(char *target, const char *pos, int max);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* px_swach_encode, with the reason of a refusal in *why. */
int px_swach_encode_why(char *buffer, px_xaction x, px_session sess, std::string *why);
/* px_swach_decode over exactly the bytes of `frame`. */
int px_swach_decode_frame(std::string_view frame, px_result r);
#endif

#endif

/* nova_codec: the NOVA messages, one body for both connections.
 *
 * Framing (the `framing` argument): PX_NOVA_DIALUP puts STX before the body
 * and ETX or ETB and the LRC after it (the LRC over exactly the bytes after
 * STX through the terminator: a detail's approval code may hold NUL
 * bytes); PX_NOVA_TCPIP puts the 14-byte header before it (0xAA 0x55, the
 * frame's length less 2 as 16 bits low byte first, the type 0x0031 request
 * / 0x0011 keepalive / 0x0030 reply, low byte first, eight zero bytes) and
 * ETX after it, no LRC.
 *
 * Every request body starts with its kind letters and the identification
 * block: "NV" "0000", the kind ("02" authorization with track data, "03"
 * keyed, "92" batch header, "94" detail, "96" batch trailer), "0NB" "57"
 * 'V', the first letter of the merchant's industry, 'T', a blank, the bank
 * id, the merchant id.
 *
 *   authorization (codes 4, 6; ETX)  '#' (another follows on the call) or
 *     '*', 'A', block, FS account (track 1, track 2, or card '=' expiry),
 *     FS amount, FS "000", FS four blanks and the invoice, FS RS, the AVS
 *     indicator ('0' none, '1' street address, '3' zip only), with AVS the
 *     address FS zip, RS.
 *   detail (codes 3, 2; ETB)  "@E", block "94", FS RS, '5' sale / '6'
 *     return, the authorization's month, day, hour and minute (MMDDhhmm,
 *     from its YYMMDDhhmmss stamp; the local time when there is none),
 *     entry mode ('1' track 1, '2' track 2, '0' keyed), authorization
 *     source, AVS result, a blank, 'N' with AVS or '@', card '=' expiry,
 *     FS the record number "%04d" (inum mod 9999 + 1: the first detail is
 *     record 2), FS the approval code in exactly 6 bytes (NUL-padded;
 *     blanks for a return), FS four blanks and the invoice, FS amount, FS
 *     amount, FS the authorization's reference, FS, and with a tax or
 *     purchase order "001", the order (17 at most), FS, the tax.
 *   batch header (code 7; ETB)  "@E", block "92", FS FS, the records of
 *     the batch (pending items + 2), FS the net amount, FS "0".
 *   batch trailer (code 0; ETX)  "@E", block "96", FS FS, the local month
 *     and day, FS the records (details sent + 2), FS the sales plus the
 *     returns, FS the net amount.
 *   keepalive (TCP/IP only)  the header of type 0x0011 and ETX: 15 bytes.
 *
 * Replies (the body from 0): an authorization's reply holds the response
 * code at 0-1 ("AA" approves), the authorization source at 2, the approval
 * code at 5-10, the YYMMDDhhmmss stamp at 11-22, a 3-character id at
 * 23-25, the AVS result at 26; after 28, past one FS, the text up to the
 * next FS, then the reference up to RS.  A batch reply: past the first FS
 * the batch id (3), then past 13 more FSs the code ("GB" accepts).  A reply
 * too short for its fields, or whose code or approval code is not
 * readable, declines (rcode 1); a host's texts are kept cut to their
 * fields, with control bytes shown as blanks; a value that goes back to
 * the host in a later record is kept only when printable.  A record the
 * host answered with a message (px_nova_decode_interrupt) is declined with
 * the message as its text.  Decoding never reads past the frame's end.
 *
 * A value that holds a control byte, a transaction that is not a card
 * transaction, and an operation without a message build nothing (0). */
#ifndef PX_NOVA_MSG_H
#define PX_NOVA_MSG_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_NOVA_DIALUP 0
#define PX_NOVA_TCPIP 1

#define PX_NOVA_REQUEST_SIZE 1024 /* the longest request fits */
#define PX_NOVA_REPLY_SIZE 1024   /* a reply from its first byte, and a NUL */
#define PX_NOVA_TCP_HEADER 14
#define PX_NOVA_TYPE_REQUEST 0x0031
#define PX_NOVA_TYPE_KEEPALIVE 0x0011
#define PX_NOVA_TYPE_REPLY 0x0030

/* The request for the transaction's operation into `buffer`
 * (PX_NOVA_REQUEST_SIZE bytes): its length, or 0 (logged). */
int px_nova_encode(char *buffer, px_xaction x, px_session sess, int framing);

/* The TCP/IP keepalive into `buffer` (at least 15 bytes): 15. */
int px_nova_encode_keepalive(char *buffer, px_session sess);

/* Fill `r` (cleared first) from a reply that starts at its STX or 0xAA,
 * read no further than its ETX, its length field, or PX_NOVA_REPLY_SIZE
 * bytes; return 1.  px_nova_decode: an authorization's reply;
 * px_nova_decode_close: the reply to a batch trailer;
 * px_nova_decode_interrupt: a reply where an acknowledgement was due. */
int px_nova_decode(const char *buffer, px_result r, px_session sess, int framing);
int px_nova_decode_close(const char *buffer, px_result r, px_session sess, int framing);
int px_nova_decode_interrupt(const char *buffer, px_result r, px_session sess, int framing);

#ifdef __cplusplus
}

#include <ctime>
#include <string_view>

/* px_nova_encode with the local time `now` (for a trailer's date and a
 * detail without an authorization stamp). */
int px_nova_encode_at(char *buffer, px_xaction x, px_session sess, int framing, time_t now);

/* The decoders over exactly the bytes of `frame`. */
enum class px_nova_reply { auth, close, interrupt };
int px_nova_decode_frame(std::string_view frame, px_result r, int framing, px_nova_reply kind);
#endif

#endif

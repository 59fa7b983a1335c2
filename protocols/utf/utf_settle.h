/* utf_settle: UTF batch settlement — the batch records, the batch reply,
 * and the batch number.
 *
 * A batch goes out on one call: the open (code 7) and the parameter record
 * (code 8), both STX "K." "A02000", operator id, merchant id, device id,
 * '1', "000", "000", 'F', "51" or "54", the batch number "%06d", "000",
 * "0", the count of pending items "%06d", '-' for a negative net amount,
 * its absolute value "%d.%02d", FS, "TOLA-QX" "092600" "Versn3.3.2", FS,
 * "00000000", ETX, LRC; one detail per sale (3) or return (2): STX "000",
 * item number "%03d", 'F', "00000000", "03" or "06", 'A', entry, card
 * number, FS, expiry, amount, FS FS FS FS, authorization time
 * MMDDYYhhmmss (local; now when unknown), approval code in 6, card type,
 * network and source (return "00" '0'), FS FS, the industry block, FS RS,
 * ETX, LRC; and the close (code 0): STX "000" "000" 'F' "00000000" "55"
 * ETX LRC.  The host answers the open and the close with a reply, and the
 * parameter record and details with ACK or a reply.
 *
 * Batch reply, positions from the STX at 0: 1 'A' accepted, 3-8 approval
 * code, 29-60 text, 74-83 date stamp.  A reply not accepted refuses the
 * close (acode 1: every item of the batch is filed as bad under its
 * number) and declines any other record (rcode 1; a declined open or
 * parameter record leaves the batch in ready).  An accepted open whose
 * approval code begins with "000" refuses the batch too.  A reply that
 * ends before its date stamp, or whose approval code cannot be read, is
 * never taken as accepted.
 *
 * The close carries no batch number of its own, so the host can tie a
 * close only to the open of the same call: the batch is sent on one call
 * (px_bathan_style `open_first`), and a call lost in the middle files
 * nothing; the next pass sends the whole batch again from its open under
 * the same number.
 *
 * Batch number: 1 .. 999 in the globals record BATCHNUM, read afresh for
 * every batch.  Once the host has answered the close of batch n (whatever
 * it said), or refused batch n at its open, n is used: once that answer
 * is written down, when BATCHNUM still holds n it becomes n + 1 (999: 1),
 * read and stored under the globals queue's lock.  A batch that "resend"
 * moved back to ready keeps its old number and leaves the counter alone. */
#ifndef PX_UTF_BATCH_H
#define PX_UTF_BATCH_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_UTF_BATCH_MAX 999

/* Builds the batch record of the transaction's code into `buffer`
 * (PX_UTF_REQUEST_SIZE bytes): its length, or 0 for a non-card
 * transaction, an unknown code or a field that cannot be sent (logged). */
int px_utfoff_encode(char *buffer, px_xaction x, px_session sess);

/* Fills `r` from the batch reply to the record `x`; returns 1. */
int px_utfoff_decode(const char *buffer, px_xaction x, px_result r, px_session sess);

/* After the reply to an open or a close was decoded: the batch's number
 * goes into the result's batch id. */
void px_utf_batch_answered(px_session sess, px_xaction x, px_result r);

/* Once that reply is written down (never between its last byte and its
 * write): a number it used up (above) advances the counter. */
void px_utf_batch_used(px_session sess, px_xaction x, px_result r);

/* The number of this pass's batch (BATCHNUM read again), or -1 when the
 * globals record cannot be read. */
int px_utf_batchnumber(px_session sess);

/* Installs UTF settlement: px_bathan_oldstyle with one numbered batch,
 * open and parameter record first, one batch number per batch. */
void px_utf_batch_setup(px_session sess);

#ifdef __cplusplus
}

#include <string_view>

/* px_utfoff_decode over exactly the bytes of `frame`. */
int px_utfoff_decode_frame(std::string_view frame, const px_xaction_rec *x, px_result r);
#endif

#endif

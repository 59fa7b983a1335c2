/* tola.h: the merchant's C interface to TOLA.
 *
 * Every use begins with px_init on a configuration name and ends with
 * px_done.  Calls take the session as an untyped pointer and leave their
 * explanation in the session's result text, read with px_textvalue: pairs
 * of a key, a blank and a value in braces. */
#ifndef TOLA_H
#define TOLA_H

/* The release of this header and its library: TOLA_VERSION is
 * "MAJOR.MINOR.PATCH" of the three numbers. */
#define TOLA_VERSION_MAJOR 3
#define TOLA_VERSION_MINOR 3
#define TOLA_VERSION_PATCH 0
#define TOLA_VERSION "3.3.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
#define PX_OK 0
#define PX_NEGATIVE 1
#define PX_ACTION_REQUIRED 2
#define PX_AVS_FAILURE 3
#define PX_NOT_DONE 4
#define PX_INVALID_REQUEST 5
#define PX_COMM_ERROR (-1)
#define PX_SYNTAX_ERROR (-2)
#define PX_DUPLICATE_INVOICE (-3)
#define PX_BAD_INVOICE (-4)
#define PX_DATA_PROBLEM (-5)
#define PX_OS_BUG (-6)
#define PX_UNINITIALIZED (-7)
#define PX_NO_RESOURCE (-8)
#define PX_SYSTEM_ERROR 128

/* Transaction state bits. */
#define PX_STATE_NONE 0
#define PX_STATE_NEW 1
#define PX_STATE_AUTH 2
#define PX_STATE_READY 4
#define PX_STATE_DONE 8
#define PX_STATE_UNAUTH 16
#define PX_STATE_DENIED 32
#define PX_STATE_REVIEW 64
#define PX_STATE_BAD 128
#define PX_STATE_ALL 255

/* Argument types of px_add. */
enum px_argtype {
  PX_ARG_END = 0,
  PX_ARG_AMOUNT = 1,
  PX_ARG_CARDNUM = 2,
  PX_ARG_EXPDATE = 3,
  PX_ARG_ADDRESS = 4,
  PX_ARG_ZIPCODE = 5,
  PX_ARG_COMMENT = 6,
  PX_ARG_TYPE = 7,
  PX_ARG_STATUS = 8,
  PX_ARG_TROUTNUM = 9,
  PX_ARG_BANKACCNUM = 10,
  PX_ARG_CHECKNUM = 11,
  PX_ARG_LICENSENUM = 12,
  PX_ARG_LICENSESTATE = 13,
  PX_ARG_ACCOUNTNAME = 14,
  PX_ARG_ACCOUNTTYPE = 15,
  PX_ARG_PRODUCT = 16,
  PX_ARG_ACODE = 17,
  PX_ARG_TAX = 18,
  PX_ARG_TRACK1 = 19,
  PX_ARG_TRACK2 = 20,
  PX_ARG_ENTRYSOURCE = 21,
  PX_ARG_PURCHASEORDER = 22,
  PX_ARG_SHIPZIPCODE = 23,
  PX_ARG_ENCRYPTION = 24,
  PX_ARG_SETMERCHANT = 25,
  PX_ARG_SETCARDHOLDER = 26,
  PX_ARG_CVV2 = 27,
  PX_ARG_UNKNOWN = 28
};

/* Report kinds. */
#define PX_REPORT_SERVER 1
#define PX_REPORT_UPLOAD 2

/* Command words of px_command. */
enum px_cmdtype {
  PX_CMD_INITIALIZE = 0,
  PX_CMD_CANCEL = 1,
  PX_CMD_RESEND = 2,
  PX_CMD_FORCEBATCH = 3,
  PX_CMD_RECEIPT = 4,
  PX_CMD_PHONENUM = 5,
  PX_CMD_UNKNOWN = 6
};

/* Every call below that takes a session returns PX_UNINITIALIZED for a NULL
 * one and PX_NO_RESOURCE when memory runs out, and (but px_setreport)
 * empties the result text first; PX_SYSTEM_ERROR (128) is a failed system
 * call or record step.  "Waits" means the call blocks on a file lock while
 * another process holds it; the queue locks are held only for one call. */

/* Reason of the last failed px_init; a successful px_init leaves it as it was. */
extern char px_initerror[1024];

/* Opens configuration `initfilename` as its Uname user (effective user, group and groups, put in
 * place again by every call on the session): the session, or NULL (why in px_initerror). */
void *px_init(const char *initfilename);
/* Closes the session and gives back the rights the process had before px_init; NULL does nothing. */
void px_done(void *vsess);

/* Creates an empty transaction in new: 0; PX_DUPLICATE_INVOICE the invoice is in any state; PX_DATA_PROBLEM new
 * not locked; PX_SYSTEM_ERROR invoice refused or not stored.  Waits for new's lock. */
int px_new(void *vsess, const char *invoice);
/* Sets one field (argtype PX_ARG_*) of a transaction in new from text: 0 stored; PX_BAD_INVOICE none or not in new;
 * PX_SYNTAX_ERROR or PX_SYSTEM_ERROR the value refused (nothing stored); PX_DATA_PROBLEM new not locked, or the
 * item gone, unreadable or not stored; PX_SYSTEM_ERROR not unpacked or packed.  Waits for new's lock. */
int px_add(void *vsess, const char *invoice, int argtype, const char *argval);

/* The moves: the processor's validator checks the transaction, which is then filed in the target queue.  Each
 * returns 0 moved; PX_INVALID_REQUEST refused by the validator (its text stays); PX_BAD_INVOICE or
 * PX_DUPLICATE_INVOICE from a state it does not move; PX_DATA_PROBLEM a queue not locked, or the item gone,
 * unreadable or not stored; PX_SYSTEM_ERROR not unpacked or packed.  Each waits for the source queue's lock,
 * then the target's. */
/* new to unauth, for the daemon; PX_DUPLICATE_INVOICE from another state, PX_BAD_INVOICE none. */
int px_auth(void *vsess, const char *invoice);
/* new, auth or review to ready as a sale; PX_DUPLICATE_INVOICE already in ready, PX_BAD_INVOICE other states. */
int px_sale(void *vsess, const char *invoice);
/* new to ready as a refund; PX_BAD_INVOICE from any other state. */
int px_return(void *vsess, const char *invoice);
/* done to ready as a void; PX_DUPLICATE_INVOICE in ready, -PX_SYSTEM_ERROR (-128) other states, PX_BAD_INVOICE none. */
int px_void(void *vsess, const char *invoice);
/* auth or review to unauth as a reversal; PX_BAD_INVOICE from any other state. */
int px_reverse(void *vsess, const char *invoice);
/* Forgets a transaction in new, auth, done, denied, review or bad: 0; PX_BAD_INVOICE none, ready or unauth (see
 * px_cancel); PX_DATA_PROBLEM its queue not locked; PX_SYSTEM_ERROR the item gone.  Waits for its queue's lock. */
int px_delete(void *vsess, const char *invoice);

/* Describes the transaction in the text: its PX_STATE_* bit, PX_STATE_NONE when no queue holds it.  Takes no
 * queue lock but to finish a move that a crash cut short. */
int px_status(void *vsess, const char *invoice);
/* The invoice of item `itemnum` (1 the oldest) of the one state bit `type` in the text, "NONE" past the end: 0;
 * PX_SYNTAX_ERROR a bad item number or state.  Does not wait for a lock. */
int px_lookup(void *vsess, int type, int itemnum);
/* The number of transactions in the states of mask `type`, a count pair per state in the text; PX_DATA_PROBLEM
 * when a queue cannot be counted.  Waits for each queue's lock. */
int px_count(void *vsess, int type);

/* Replaces report `type` (PX_REPORT_*) with `task` and `current` (NULL: "none"): 0; PX_SYNTAX_ERROR a bad kind;
 * PX_SYSTEM_ERROR not written; a negative system error code when not renamed.  Keeps the text; takes no lock. */
int px_setreport(void *vsess, int type, const char *task, const char *current);
/* Report `type`'s line, newline included, in the text: 0; PX_SYNTAX_ERROR a bad kind; PX_SYSTEM_ERROR no report
 * (never written) or unreadable.  Takes no lock. */
int px_getreport(void *vsess, int type);
/* The same as px_getreport. */
int px_report(void *vsess, int type);

/* Runs processor command `cmd` (PX_CMD_*; an empty `argval` is none): 0; PX_INVALID_REQUEST not served by this
 * processor, or nothing to resend; PX_SYNTAX_ERROR argument missing or wrong; PX_NOT_DONE not completed;
 * PX_BAD_INVOICE a receipt of an unknown invoice.  Waits for the locks the command needs. */
int px_command(void *vsess, int cmd, const char *argval);

/* The session's result text, overwritten by its next call; NULL for a NULL session. */
char *px_textvalue(void *vsess);
/* The same as px_textvalue. */
char *px_errortext(void *vsess);

/* Words, compared in any case, to numbers and back; the texts returned are static. */
/* The PX_ARG_* of a word; PX_ARG_UNKNOWN for none. */
int px_str2arg(const char *str);
/* The PX_STATE_* bit of a state word, PX_STATE_ALL for "all"; 256 for an unknown word. */
int px_str2stat(const char *str);
/* The word of the highest state bit ("bad" from 128 up), "none" for 0, "unknown" below 0. */
const char *px_stat2str(int status);
/* PX_REPORT_SERVER for "server", PX_REPORT_UPLOAD for "upload", 3 for any other word. */
int px_str2rep(const char *str);
/* The PX_CMD_* of a command word; PX_CMD_UNKNOWN for none. */
int px_str2cmd(const char *str);
/* The word of a return code; "unknown" outside PX_NO_RESOURCE..PX_INVALID_REQUEST. */
const char *px_ret2str(int retval);

/* In libtola.a only. */
/* Removes a transaction waiting in ready or unauth: 0; PX_BAD_INVOICE none, another state, or gone meanwhile;
 * PX_SYSTEM_ERROR a lock not created or taken, or the item not removed.  Waits while the settlement program
 * (ready) or the daemon (unauth) runs, then for the queue's lock. */
int px_cancel(void *vsess, const char *invoice);
/* px_new, then px_add for each (int argtype, const char *argval) pair up to PX_ARG_END: 0, or the first failing
 * call's code (the fields added before it stay). */
int px_create(void *vsess, const char *invoice, ...);

#ifdef __cplusplus
}
#endif

#endif

/* tola.h: the merchant's C interface to TOLA.
 *
 * Every use begins with px_init on a configuration name and ends with
 * px_done.  Calls take the session as an untyped pointer and leave their
 * explanation in the session's result text, read with px_textvalue: pairs
 * of a key, a blank and a value in braces. */
#ifndef TOLA_H
#define TOLA_H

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

/* Reason of the last failed px_init. */
extern char px_initerror[1024];

void *px_init(const char *initfilename);
void px_done(void *vsess);

int px_new(void *vsess, const char *invoice);
int px_add(void *vsess, const char *invoice, int argtype, const char *argval);
int px_auth(void *vsess, const char *invoice);
int px_sale(void *vsess, const char *invoice);
int px_return(void *vsess, const char *invoice);
int px_void(void *vsess, const char *invoice);
int px_reverse(void *vsess, const char *invoice);
int px_delete(void *vsess, const char *invoice);

int px_status(void *vsess, const char *invoice);
int px_lookup(void *vsess, int type, int itemnum);
int px_count(void *vsess, int type);

int px_setreport(void *vsess, int type, const char *task, const char *current);
int px_getreport(void *vsess, int type);
int px_report(void *vsess, int type);

int px_command(void *vsess, int cmd, const char *argval);

char *px_textvalue(void *vsess);
char *px_errortext(void *vsess);

int px_str2arg(const char *str);
int px_str2stat(const char *str);
const char *px_stat2str(int status);
int px_str2rep(const char *str);
int px_str2cmd(const char *str);
const char *px_ret2str(int retval);

/* In libtola.a only. */
int px_cancel(void *vsess, const char *invoice);
int px_create(void *vsess, const char *invoice, ...);

#ifdef __cplusplus
}
#endif

#endif

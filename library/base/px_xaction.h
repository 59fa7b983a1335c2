/* px_xaction: one payment transaction in memory, its result, its setters,
 * and its stored (keyed-record) form. */
#ifndef PX_XACTION_H
#define PX_XACTION_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record kinds. */
#define PX_DBTYPE_CARD 1
#define PX_DBTYPE_CHECK 2
#define PX_DBTYPE_ACH 3

/* Pending operations (subtype.code). */
#define PX_CODE_CLOSE 0
#define PX_CODE_RETURN 2
#define PX_CODE_SALE 3
#define PX_CODE_AUTH 4
#define PX_CODE_VOID 5
#define PX_CODE_REVERSE 6
#define PX_CODE_OPEN 7
#define PX_CODE_PARAM 8
#define PX_CODE_POLLNAK 78

/* Record formats (subtype.format). */
#define PX_FORMAT_CARD 6
#define PX_FORMAT_CHECK 98
#define PX_FORMAT_ACH 95
#define PX_FORMAT_OPEN 96
#define PX_FORMAT_PARAM 97
#define PX_FORMAT_CLOSE 0

#define PX_MAX_SERVICES 10

typedef struct _px_result_service {
  char servicetype[3];
  int salenum;
  int saletotal;
  int returnnum;
  int returntotal;
  int correctionnum;
  int correctiontotal;
} px_result_service;

typedef struct _px_result {
  char buf[256];
  int format;
  int acode;
  int rcode;
  char rcodec[4];
  char rcodeiso[3];
  int retry;
  int batchnum;
  int itemnum;
  char authcode[9];
  char valcode[5];
  char retref[13];
  char datestamp[13];
  char pem;
  char cookie1[101];
  char cookie2[101];
  char cookie3[101];
  int icookie1;
  char text[257];
  struct {
    char code;
  } cvv2;
  struct {
    struct {
      char avs_code;
      char authchar;
      char authsrcchar;
      char authnetid[3];
      char cardtype[3];
      char transid[16];
      char marketid;
    } retail;
    struct {
      char batchidnum[19];
    } close;
  } data;
} px_result_rec, *px_result;

typedef struct _px_xaction_subtype {
  int pflag;
  int ptype;
  int type;
  int code;
  int format;
  int oldformat;
} px_xaction_subtype;

typedef struct _closebat {
  int bnum;
  int inum;
  int format;
  int inumsale;
  int inumreturn;
  int amountsale;
  int amountreturn;
  int phase;
  int lastservice;
  int numservice;
  int servicetotalcount;
  px_result_service servicetotal[PX_MAX_SERVICES];
  int inputtotalcount;
  px_result_service inputtotals[PX_MAX_SERVICES];
  int totalsmatch;
  void *vbatch;
} closebat;

typedef struct _px_xaction {
  int dbtype;
  struct {
    struct {
      char num[20];
      char edate[5];
    } card;
    struct {
      char troutnum[10];
      char bankaccnum[19];
      char checknum[11];
      char accname[23];
      char product[41];
      int acctype;
    } check;
  } acc;
  int amount;
  int tax;
  char ship_zip[10];
  char purchaseorder[26];
  char track1[81];
  char track2[81];
  int entrysource;
  int encryption;
  char set_merchant[26];
  char set_cardholder[26];
  struct {
    int status;
    char val[5];
    char code;
  } cvv2;
  int rtype;
  px_xaction_subtype subtype;
  struct {
    struct {
      int amount;
      void *vbatch;
    } open;
    struct {
      int amount;
      void *vbatch;
    } oparam;
    closebat close;
    struct {
      int dummy;
    } restaurant;
    struct {
      int dummy;
    } hotel;
    struct {
      int avsflag;
      char addr[21];
      char zip[10];
      char trans_id[16];
      char avs_code;
      char invoice[9];
      char comment[26];
      char authchar;
      char authsrcchar;
      char authnetid[3];
      char cardtype[3];
      char moto;
    } retail;
    struct {
      int dvsflag;
      char licensenum[25];
      char licensestate[3];
    } check;
    struct {
      int dummy;
    } ach;
  } data;
  int multi;
  int bnum;
  int inum;
  int sent;
  int counted;
  struct {
    time_t creat;
    time_t auth;
    time_t ready;
    time_t done;
  } time;
  char authcode[9];
  char valcode[5];
  char msi;
  char retref[13];
  char datestamp[13];
  char pem;
  char cookie1[101];
  char cookie2[101];
  char cookie3[101];
  int hasresult;
  px_result_rec result;
} px_xaction_rec, *px_xaction;

px_xaction px_xaction_create(void);
void px_xaction_destroy(px_xaction xaction);
int px_xaction_retail_init(px_xaction xaction);
int px_xaction_check_init(px_xaction xaction);
int px_xaction_ach_init(px_xaction xaction);

int px_xaction_setamount(px_xaction xact, long amnt);
int px_xaction_settax(px_xaction xact, long tax);
int px_xaction_setcardnum(px_xaction xact, const char *cardnum);
int px_xaction_setedate(px_xaction xact, const char *edate);
int px_xaction_settroutnum(px_xaction xact, const char *troutnum);
int px_xaction_setbankaccnum(px_xaction xact, const char *bankaccnum);
int px_xaction_setchecknum(px_xaction xact, const char *checknum);
int px_xaction_setaccname(px_xaction xact, const char *accname);
int px_xaction_setacctype(px_xaction xact, int type);
int px_xaction_setproduct(px_xaction xact, const char *product);
int px_xaction_settrack1(px_xaction xact, const char *track1);
int px_xaction_settrack2(px_xaction xact, const char *track2);
int px_xaction_setentrysource(px_xaction xact, const char *entry);
int px_xaction_setencryption(px_xaction xact, const char *argval);
int px_xaction_setsetmerchant(px_xaction xact, const char *val);
int px_xaction_setsetcardholder(px_xaction xact, const char *val);
int px_xaction_setpurchaseorder(px_xaction xact, const char *val);
int px_xaction_setshipzip(px_xaction xaction, const char *zipcode);
int px_xaction_setcvv2(px_xaction xact, const char *val);
int px_xaction_retail_setaddr(px_xaction xaction, const char *addr);
int px_xaction_retail_setzip(px_xaction xaction, const char *zipcode);
int px_xaction_retail_setinvoice(px_xaction x, const char *invoice);
int px_xaction_retail_setcomment(px_xaction x, const char *comment);
int px_xaction_retail_settype(px_xaction x, int type);
int px_xaction_retail_setacode(px_xaction x, const char *acode);
int px_xaction_check_setlicensenum(px_xaction xaction, const char *licensenum);
int px_xaction_check_setlicensestate(px_xaction xaction, const char *licensestate);

int px_xaction_retail_auth2ticket(px_xaction x, px_result r);
int px_xaction_retail_ready2done(px_xaction x, px_result r);
/* Fills `r` with the result that the record already holds (its last result,
 * with the fields a result would set taken from the record), so that
 * copying `r` into it changes nothing: the answer of a record that the
 * processor took without reply data.  1, or 0 without a record or result. */
int px_xaction_retail_kept_result(px_xaction x, px_result r);
/* The answer a stored record took (px_xaction_retail_ready2done), as far
 * as its stored form keeps it: copying `r` into another record changes
 * what its stored form holds as copying that answer would.  1, or 0
 * without a record or result. */
int px_xaction_retail_answer_of(px_xaction x, px_result r);

/* Stored form (keyed record named by the invoice key).  No record packs
 * to more than px_xaction_packed_max() bytes: every key with its longest
 * value, whether or not it applies. */
int px_xaction_packed_max(void);
int px_xaction_pack(char *buf, px_xaction xact, int len);
int px_xaction_unpack(const char *buf, px_xaction xact, int len);

#ifdef __cplusplus
}
#endif

#endif

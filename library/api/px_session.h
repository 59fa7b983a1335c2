/* px_session: the open configuration — merchant data, the nine queues,
 * the API's result text, the slot tables that the library's processor
 * set-ups and the engine's set-ups fill, and what its line keeps. */
#ifndef PX_SESSION_H
#define PX_SESSION_H

#include <time.h>

#include "px_config.h"
#include "px_ident.h"
#include "px_queue.h"
#include "px_xaction.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_APITEXT_SIZE 10240
#define PX_CARDTYPES 10
#define PX_FSM_STATES 15
#define PX_DLL_MAXRANGES 30

/* Driver states. */
enum {
  PX_FSM_UNINITIALIZED = 0,
  PX_FSM_INITIALIZED = 1,
  PX_FSM_CONNECTED = 2,
  PX_FSM_SENDONLINE = 3,
  PX_FSM_SENDOFFLINE = 4,
  PX_FSM_RECVONLINE = 5,
  PX_FSM_RECVOFFLINE = 6,
  PX_FSM_ONLINEDONE = 7,
  PX_FSM_OFFLINEDONE = 8,
  PX_FSM_CLEAREDBATCH = 9,
  PX_FSM_ERROR = 10,
  PX_FSM_AWAITACKONLINE = 11,
  PX_FSM_AWAITACKOFFLINE = 12,
  PX_FSM_CLEAREDXACTION = 13,
  PX_FSM_DELAYING = 14
};

/* The session's `statecodes`: set by the check processors' set-ups. */
enum { PX_STATECODES_NONE = 0, PX_STATECODES_SCAN = 1, PX_STATECODES_TELECHECK = 2 };

/* Which program runs the session. */
enum { PX_PHASE_LIBRARY = 0, PX_PHASE_DAEMON = 1, PX_PHASE_UPLOAD = 2 };

typedef struct _px_session px_session_rec, *px_session;
struct _px_batch;
struct px_line_state;

/* Slot signatures. */
typedef int (*px_validator)(px_session sess, px_xaction x);
typedef int (*px_cmdhandler)(px_session sess, int cmd, const char *argval);
typedef int (*px_fsm_handler)(px_session sess, px_xaction x, px_result r);
typedef int (*px_upload_batchhandler)(px_session sess);
typedef px_result (*px_upload_performxact)(px_session sess, px_xaction x);
typedef int (*px_upload_initbatch)(px_session sess, struct _px_batch *b, int *limit);
typedef int (*px_upload_batchselect)(px_session sess, struct _px_batch *b, px_xaction x);
typedef int (*px_upload_preparebatch)(px_session sess, struct _px_batch *b);
typedef px_result (*px_upload_performbatch)(px_session sess, struct _px_batch *b);
typedef struct _px_dll_range *(*px_upload_findrange)(px_session sess, const char *cardnum);
struct px_bathan_style;
typedef int (*px_comm_open)(const char *name, const char *mode, int baud);
typedef int (*px_comm_read)(int fd, char *buf, int count, int tenths);
typedef int (*px_comm_write)(int fd, const char *buf, int count);
typedef int (*px_comm_close)(int fd);
typedef int (*px_comm_flush)(int fd, int which);
typedef int (*px_comm_pause)(int fd, int ms);
typedef int (*px_comm_discard)(int fd);

typedef struct _issuer {
  char magic[11];
} _issuer;

typedef struct _val {
  px_validator px_auth;
  px_validator px_reverse;
  px_validator px_sale;
  px_validator px_return;
  px_validator px_void;
} _val;

typedef struct _fsm {
  int error;
  px_fsm_handler f[PX_FSM_STATES];
  px_fsm_handler hangup;
} _fsm;

typedef struct _upload {
  px_upload_batchhandler batchhandler;
  px_upload_performxact performxact;
  px_upload_initbatch initbatch;
  px_upload_batchselect batchselect;
  px_upload_preparebatch preparebatch;
  px_upload_performbatch performbatch;
  int batchstart;
  int batchend;
  /* How px_bathan_oldstyle settles (px_bathan.h); null: one exchange per
   * item, unnumbered.  Installed by the processor's engine set-up. */
  const struct px_bathan_style *style;
  /* The card range of a card number, for per-service totals in a batch
   * close; null: none are kept. */
  px_upload_findrange findrange;
} _upload;

typedef struct _comm {
  px_comm_open open;
  px_comm_read read;
  px_comm_write write;
  px_comm_close close;
  px_comm_flush flush;
  /* Waits `ms` milliseconds with the line idle (bytes that arrive meanwhile
   * stay unread); null: the process sleeps.  Lines on a virtual clock fill
   * it so that protocol pauses take no real time in tests. */
  px_comm_pause pause;
  /* Reads and drops what has already arrived on the line, without
   * waiting: the number of bytes dropped, or a negative code.  Null: the
   * line holds nothing to drop. */
  px_comm_discard discard;
} _comm;

typedef struct _dll_flags {
  int needs_init;
  time_t needs_init_time;
  int needs_init_valid;
  int needs_init_lockfd;
} _dll_flags;

typedef struct _dll_counters {
  int batchvalid;
  int batchnum;
  int transvalid;
  int transnum;
} _dll_counters;

typedef struct _dll_init_state {
  int valid;
  char access_code;
  char processing_code;
} _dll_init_state;

typedef struct _dll_timing_data {
  int valid;
  int active;
  time_t upload_time;
  time_t last_response_dur;
} _dll_timing_data;

typedef struct _dll_timeouts {
  int valid;
  int enq;
  int rsp;
  int eot;
} _dll_timeouts;

typedef struct _dll_delays {
  int dialmin;
  int dialmax;
  int transmin;
  int transmax;
  int hangupmin;
  int hangupmax;
} _dll_delays;

typedef struct _dll_merchant {
  int valid;
  char id[20];
  char name[41];
  int authallowed;
  int returnallowed;
} _dll_merchant;

typedef struct _px_dll_range {
  char servicetype[3];
  char prefixlow[12];
  char prefixhigh[12];
} _px_dll_range;

typedef struct _dll_ranges {
  int valid;
  int numranges;
  _px_dll_range s[PX_DLL_MAXRANGES];
} _dll_ranges;

typedef struct _dll_phonenum {
  int valid;
  char primary[33];
  char secondary[33];
} _dll_phonenum;

typedef struct _dll {
  px_fsm_handler connectslot;
  px_fsm_handler hangupslot;
  px_fsm_handler counthangupslot;
  px_cmdhandler inithandlerslot;
  px_cmdhandler resendhandlerslot;
  px_cmdhandler forcebatchhandlerslot;
  px_cmdhandler receipthandlerslot;
  px_cmdhandler phonenumhandlerslot;
  int general_lockfd;
  _dll_flags flags;
  _dll_counters counters;
  _dll_init_state init_state;
  _dll_timing_data timing_data;
  _dll_timeouts timeouts;
  _dll_delays delays;
  _dll_merchant merchant;
  _dll_ranges ranges;
  _dll_phonenum phonenum;
} _dll;

typedef struct _track {
  int counted;
  int valid;
  time_t next_upload;
  int meterfd;
} _track;

typedef struct _modem {
  char port[64];
  char initstr[64];
  char dialstr[64];
  char hupstr[64];
} _modem;

struct _px_session {
  int state;
  int fd;
  int naks;
  int packets;
  int dialattempts;
  px_config_config_data *config_context;
  char name[4095];
  char qdir[4095];
  int dbtype;
  int connmethod;
  char netlogin[13];
  int protocol;
  int statecodes; /* which column of state codes px_statecode gives */
  /* Settlement keeps each detail its host answered in ready, marked
   * `sent`, until the batch's close: the host holds it meanwhile (set by
   * the processor's set-up; px_api_held_by_host). */
  int keeps_answered;
  int prophase;
  char *port;
  char mercid[33];
  char devid[33];
  char opid[5];
  char transtype[6];
  char taxid[10];
  char bankid[7];
  char agentbank[7];
  char agentchain[7];
  char mercname[26];
  char currency[4];
  char streetname[81];
  char cityname[14];
  char statename[3];
  char country[4];
  char citycode[10];
  char timezone[4];
  char industry[5];
  char entrycap[2];
  char taxexempt[2];
  char mercomment[257];
  _issuer issuer[PX_CARDTYPES];
  char version[9];
  char serialnum[9];
  int baudrate;
  int force;
  px_queue new_;  /* "new" is a C++ keyword; the queue named "new" */
  px_queue auth;
  px_queue ready;
  px_queue done;
  px_queue unauth;
  px_queue denied;
  px_queue review;
  px_queue bad;
  px_queue globals;
  px_result_rec lastresult;
  char apitext[PX_APITEXT_SIZE];
  _val val;
  _fsm fsm;
  _upload upload;
  _comm comm;
  px_cmdhandler commandhandler;
  _dll dll;
  _track track;
  int modems;
  int cmodem;
  _modem *modem;
  px_ident ident; /* the TOLA user's rights (px_ident.h) */
  struct px_line_state *line; /* what the line keeps between handlers (px_line.h) */
};

px_session px_session_create(px_config_config_data *config_context);
void px_session_destroy(px_session sess);

/* The queue of a single state bit (1 .. 128), or null. */
px_queue px_session_queue(px_session sess, int statebit);
/* The state queue (one of the eight) named `name`, or null. */
px_queue px_session_queue_named(px_session sess, const char *name);
/* The session's place of that queue, or null for another value. */
px_queue *px_session_queue_slot(px_session sess, int statebit);

#ifdef __cplusplus
}
#endif

#endif

/* px_config: reads a named configuration file and answers settings by code. */
#ifndef PX_CONFIG_H
#define PX_CONFIG_H

#include <stddef.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _px_config_config_data {
  char **config_names;
  char **config_values;
  int num_config_items;
} px_config_config_data;

/* Setting codes. */
enum {
  PX_CONFIG_MODEMINIT = 1,
  PX_CONFIG_MODEMDIALSTRING = 2,
  PX_CONFIG_MODEMHANGUP = 3,
  PX_CONFIG_PHONENUMBER = 4,
  PX_CONFIG_USERNAME = 5,
  PX_CONFIG_TOLAPATH = 6,
  PX_CONFIG_MODEMPORT = 7,
  PX_CONFIG_MERCHANTNO = 8,
  PX_CONFIG_DEVICEID = 9,
  PX_CONFIG_OPERATORID = 10,
  PX_CONFIG_VERSION = 11,
  PX_CONFIG_SERIALNUMBER = 12,
  PX_CONFIG_CONFIGCONNECTION = 13,
  PX_CONFIG_CLEARINGPROTOCOL = 14,
  PX_CONFIG_BAUDRATE = 15,
  PX_CONFIG_FORCE = 16,
  PX_CONFIG_CURRENCY = 17,
  PX_CONFIG_MERCHANTCOUNTRY = 18,
  PX_CONFIG_MERCHANTZIP = 19,
  PX_CONFIG_MERCHANTTIMEZONE = 20,
  PX_CONFIG_MERCHANTINDUSTRY = 21,
  PX_CONFIG_UNAME = 22,
  PX_CONFIG_BANKID = 23,
  PX_CONFIG_AGENTBANK = 24,
  PX_CONFIG_AGENTCHAIN = 25,
  PX_CONFIG_MERCHANTCITY = 26,
  PX_CONFIG_MERCHANTSTATE = 27,
  PX_CONFIG_MERCHANTNAME = 28,
  PX_CONFIG_TRANSACTIONCODE = 29,
  PX_CONFIG_TAXPAYERID = 30,
  PX_CONFIG_PHONENUMBERSETTLE = 31,
  PX_CONFIG_MODEMPORTSETTLE = 32,
  PX_CONFIG_MERCHANTSTREET = 33,
  PX_CONFIG_MERCHANTCOMMENT = 34,
  PX_CONFIG_NETLOGIN = 35,
  PX_CONFIG_ENTRYCAPABILITIES = 36,
  PX_CONFIG_TAXEXEMPT = 37,
  PX_CONFIG_DEMODELAYDIAL = 38,
  PX_CONFIG_DEMODELAYTRANSACTION = 39,
  PX_CONFIG_DEMODELAYHANGUP = 40,
  PX_CONFIG_ISSUERMAGIC = 41,
  PX_CONFIG_TRANSACTIONTIMEOUT = 42
};
#define PX_CONFIG_MAXCODE 42
#define PX_CONFIG_RELEASE "TOLA3.3A"

px_config_config_data *px_config_init(const char *configuration);
/* px_config_init for a process that judges the links on the way: the
 * file's name is resolved one link at a time and never followed by open
 * (wbz::walk), and each link is kept for px_config_source_link. */
px_config_config_data *px_config_init_walk(const char *configuration);
char *px_config_get_by_code(px_config_config_data *cdp, int code);
/* The stored value of a setting, as it is (no copy, no default, and for
 * TOLAPath no directory made), or null. */
const char *px_config_peek(px_config_config_data *cdp, int code);
void px_config_destroy_config(px_config_config_data *cdp);

/* The setting name of a code (1..42; 11 has none), or null. */
const char *px_config_name_of(int code);

/* Loads one file by path (no search): the record, or null when refused.
 * Only a regular file of at most PX_CONFIG_FILE_MAX bytes is read
 * (px_config_read_file); it is decoded whole by px_config_decode, then
 * parsed. */
px_config_config_data *px_config_load(const char *path);

/* After px_config_init(_walk) or px_config_load returned null: the file
 * (its control bytes escaped) and why it is no configuration, when it was
 * refused for what it is or for its size ("/d/x.conf is not a regular
 * file"), could not be opened or read ("/d/x.conf cannot be opened:
 * <system error>"; a name of PATH_MAX bytes or more is not tried, "File
 * name too long"), or does not decode ("/d/x.conf is empty", "... does not
 * begin with the mark '@'", "... is damaged: <what>"); "" when no file was
 * tried.  Without
 * TOLA_CONFIG_DIR, each default directory's file tried before is told
 * first, "; " between them: "/var/local/tola/x.conf cannot be opened: No
 * such file or directory; /usr/local/etc/tola/x.conf cannot be opened:
 * ...".  A path of PATH_MAX bytes or more shows its start and end only. */
const char *px_config_refusal(void);

/* After px_config_init(_walk) or px_config_load returned a record read
 * from a file: that file's path, and in *st (when given) what fstat told of
 * the very file read (owner, mode).  Null when the last call read no record
 * from a file (none found, refused, or a file that could not be opened). */
const char *px_config_source(struct stat *st);

/* After px_config_init_walk returned a record read from a file: the i-th
 * symbolic link (from 0) that the name or a link's target led through, as
 * it was reached, with its owner in *owner (when given); null past the
 * last, and after any other load. */
const char *px_config_source_link(int i, uid_t *owner);

/* After px_config_init_walk returned a record read from a file: the
 * directory that holds the file's name, where the walk ended, as it was
 * reached, and in *st (when given) what fstat told of that very directory;
 * null after any other load. */
const char *px_config_source_dir(struct stat *st);

/* Root's rule for the directory that holds a configuration's name (where
 * the walk ended), judged on what stat told of it, for the user `uid` the
 * configuration names: whoever else may write it could put any file there
 * (another user's hard link among them).  PX_CONFIG_DIR_TRUSTED when it
 * belongs to root or to `uid` and neither its group nor others may write
 * it; PX_CONFIG_DIR_OWNER when it belongs to another user;
 * PX_CONFIG_DIR_WRITABLE when its group or others may write it, sticky or
 * not. */
enum { PX_CONFIG_DIR_TRUSTED = 0, PX_CONFIG_DIR_OWNER = 1, PX_CONFIG_DIR_WRITABLE = 2 };
int px_config_dir_trust(const struct stat *st, uid_t uid);

/* Parses a decoded body: a line ended by a newline that holds a name of
 * letters and digits, ':' and a value (the blanks before it dropped) is a
 * setting; any other line, an empty value, and a last line without its
 * newline are none.  The record, or null when memory runs out. */
px_config_config_data *px_config_parse(const char *text, size_t len);

#ifdef __cplusplus
}
#endif

#endif

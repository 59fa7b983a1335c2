/* px_keydb: a small keyed record (name, key/value texts) and its stream form.
 *
 * Stream: NUL-terminated texts "TOLADB", "1", the record name, one
 * "key?value" per pair (bucket 0..30, each chain from its head), "?.".
 * Pack fails rather than overflow; unpack never reads past `length`. */
#ifndef PX_KEYDB_H
#define PX_KEYDB_H

#ifdef __cplusplus
extern "C" {
#endif

#define PX_KEYDB_BUCKETS 31

typedef struct _px_keydb_pair {
  char *key;
  char *val;
  struct _px_keydb_pair *next;
} px_keydb_pair;

typedef struct _px_keydbel {
  char *invoice;
  px_keydb_pair *data[PX_KEYDB_BUCKETS];
} *px_keydbel;

px_keydbel px_keydb_create_empty(const char *invoice);
void px_keydb_destroy(px_keydbel dbel);
int px_keydb_put(px_keydbel dbel, const char *key, const char *val);
const char *px_keydb_get(px_keydbel dbel, const char *key);
int px_keydb_putnum(px_keydbel dbel, const char *key, int val);
int px_keydb_getnum(px_keydbel dbel, const char *key);
int px_keydb_putlong(px_keydbel dbel, const char *key, long val);
long px_keydb_getlong(px_keydbel dbel, const char *key);
int px_keydb_putbyte(px_keydbel dbel, const char *key, signed char val);
signed char px_keydb_getbyte(px_keydbel dbel, const char *key);
int px_keydb_pack(px_keydbel dbel, char *buf, int length);
/* The record of a stream, or null (nothing logged: the caller, who knows
 * where the stream was read, says so with px_keydb_error). */
px_keydbel px_keydb_unpack(const char *buf, int length);
/* Why the last px_keydb_unpack of this thread failed ("not a TOLA DB
 * stream", "unknown version (2)", ...); "" after a success. */
const char *px_keydb_error(void);

#ifdef __cplusplus
}
#endif

#endif

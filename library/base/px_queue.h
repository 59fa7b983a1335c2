/* px_queue: one state's directory of numbered item files, found by key.
 *
 * Directory "<spooldir>/<qname>" (0700) holds ".index" (highest number so
 * far), ".head" (where scans start), ".lock" (the callers' queue lock),
 * ".dblock" (the index lock every operation holds), item files named by
 * their number ("key\nsize\ndata"), item lock files "<n>.lock", and key
 * files "i_<key>" naming the item of each key.  The key file is the truth:
 * an item that its key file does not name is in no queue.  Writes are
 * ordered so that a crash at any instant loses no item and no half-written
 * item is read; a put cut short is settled by the next operation (the
 * marker ".tmp.put", px_queue_impl.h).  A move between queues is written
 * down first in "<spooldir>/<qname>.move" (px_queue_journal.h, px_move.h).
 *
 * An operation whose index locks cannot be taken fails. */
#ifndef PX_QUEUE_H
#define PX_QUEUE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _px_queue {
  char *qname;
  char *qdpath;
  char *qdmipath;
  char *qdfipath;
  int qdmaxindexfd;
  int qdfirstindexfd;
  int lockfd;
  int dblockfd;
  /* This process holds the lock file of the program that sends from this
   * queue (px_move_own): no other engine can reserve its journal. */
  int owned;
} *px_queue;

typedef struct _px_queue_item {
  char *fname;
  char *lname;
  char *primary_key;
  unsigned long indexno;
  int size;
  char *buf;
  /* The check of the item file's bytes as they were read (0: not read):
   * what tells this item from another put at its number since. */
  unsigned long long check;
} *px_queue_item;

#define PX_INVOICE_KEY_LEN 8

/* The most data an item holds (a transaction's record takes under 3 KiB):
 * a put or change of more fails, and an item file longer than such an
 * item can be is damaged, never read. */
#define PX_QUEUE_DATA_MAX (1 << 20)

/* The 8-character invoice key of a text into out[9]. */
void px_queue_invoicekey(const char *text, char out[PX_INVOICE_KEY_LEN + 1]);
/* 1 when `key` is an invoice key as px_queue_invoicekey makes it (8 of
 * A-Z and 0-9), else 0: the only key a queue of transactions holds. */
int px_queue_is_invoicekey(const char *key);

/* Flags of px_queue_open. */
#define PX_QUEUE_OPEN_QUIET 1 /* a refusal is not logged: the caller says it,
                                 with px_queue_open_error */

/* The queue, or null when its directory cannot be made or one of its index
 * or lock files or its move journal cannot be opened: those are opened
 * read-write, never through a link and only as regular files.  A refusal is
 * logged once while it lasts in this process, unless PX_QUEUE_OPEN_QUIET. */
px_queue px_queue_open(const char *qname, int flags, const char *spooldir);
/* Why the last px_queue_open of this thread failed, naming the file
 * ("lock file '/d/auth/.lock' is not a regular file", "<path>: <system
 * error>"); "" when it succeeded. */
const char *px_queue_open_error(void);
int px_queue_close(px_queue q, int flags);
/* The queue lock (".lock"), the callers' bracket around a read-modify-write
 * of the queue: 0, or -1 when it cannot be taken.  The try form does not
 * wait: -1 also while another process holds it. */
int px_queue_lockqueue(px_queue qid);
int px_queue_trylockqueue(px_queue qid);
int px_queue_unlockqueue(px_queue qid);
/* Writes and forces an item (the record, its key) under the process's
 * temporary name before the caller takes the queue lock, so that the disk
 * writes of several processes overlap: the next px_queue_put or
 * px_queue_change of exactly that record in that queue then only renames
 * it under the index lock.  0, or -1 (the put then writes it itself).
 * px_queue_unstage removes a staged item that will not be put. */
int px_queue_stage(px_queue qid, const char *outbuf, int size, const char *pkey);
void px_queue_unstage(px_queue qid);
int px_queue_put(px_queue qid, const char *outbuf, int size, const char *pkey);
int px_queue_change(px_queue qid, const char *outbuf, int size, const char *pkey);
px_queue_item px_queue_find_item(px_queue qid, const char *context);
/* Item number n when it stands and holds the invoice's key, whether or not
 * a key file names it (a journal names the source of a move by its
 * number); null otherwise, px_queue_system_error telling a system error. */
px_queue_item px_queue_numbered_item(px_queue qid, unsigned long n, const char *context);
/* Whether anything stands at item number n's name, usable or not (one
 * lstat): 1, 0, or -1 with errno. */
int px_queue_item_stands(px_queue qid, unsigned long n);
/* Whether a key file of the invoice's key stands, without a lock: a hint
 * that the queue may hold the invoice (1), or that it holds no item of it
 * unless a put of that key is under way (0). */
int px_queue_has_key(px_queue qid, const char *context);
/* The number of the item that the key file of the invoice's key names,
 * when that item's file stands, whatever it holds (damaged or not): > 0;
 * 0 when no key file of it stands or it names no item file; -1 when the
 * key file cannot be read, or the index lock cannot be had. */
long px_queue_named_item(px_queue qid, const char *context);
/* Whether the queue holds the invoice's key even where find returns no
 * item: 1 when a key file of the key names an item file that stands
 * (whatever it holds) or cannot itself be read; 0 when there is none or it
 * names an item that is gone (a delete cut short), or the lock fails. */
int px_queue_holds_key(px_queue qid, const char *context);
/* The n-th item counted from .head (1 = the oldest), or null when there
 * are fewer.  Every item that px_queue_count counts has its position: one
 * that cannot be loaded (empty, torn, unreadable) or that its key file does
 * not name comes back unusable -- key "", no data, size -1 (retrieve gives
 * -1) -- for the caller to step over; it is not logged here. */
px_queue_item px_queue_nth_item(px_queue qid, int n);
/* The system error (no descriptor or memory, an I/O error, a lock that
 * cannot be taken) for which the last px_queue_find_item or
 * px_queue_nth_item of this thread returned nothing where an item may
 * stand, or px_queue_item_delete could not read the item it was to
 * remove; 0 when none stood in the way. */
int px_queue_system_error(void);
int px_queue_retrieve(px_queue qid, px_queue_item item_id, char *buf, int maxsize);
int px_queue_item_close(px_queue qid, px_queue_item qi);
/* Removes exactly the item (consumed): 0; 1 when it was gone already (its
 * key file, where it still names it, removed too); -1 when it stays, and
 * its key file with it, errno the system error, or 0 when the file at its
 * number is no longer that item (other bytes, another key's, damaged). */
int px_queue_item_remove(px_queue qid, px_queue_item qi);
/* px_queue_item_remove, an item gone already counting as removed (0). */
int px_queue_item_delete(px_queue qid, px_queue_item qi);
/* The check of the item file that `key` and `data` make (its key line,
 * its size line, its data), as px_queue_item's `check`; 0 (not known)
 * only when memory runs out. */
unsigned long long px_queue_item_check(const char *key, const char *data, int size);
/* 1 when qi is the item numbered n whose bytes have the check `check` (0:
 * not known, the number alone tells), else 0. */
int px_queue_item_is(px_queue_item qi, unsigned long n, unsigned long long check);
/* The number of items (at most `limit`; 0 for a null queue); -1 when the
 * queue's index cannot be locked or read. */
int px_queue_count(px_queue qid);
int px_queue_count_limited(px_queue qid, int limit);
/* The rebuild: 0, or -1 after any problem (reported on standard output,
 * logged, and kept for px_queue_sanitize_error).  Every item that its key
 * file names stays; an item that it does not name goes, unless no item of
 * its key is named: then the newest of them is named again, except when
 * `elsewhere` (when given) says that another queue holds the key, as the
 * source of a move cut short still does.  A damaged item stays, with every
 * key file that names it or cannot be read, and is a problem. */
int px_queue_sanitize(px_queue qid);
int px_queue_sanitize_with(px_queue qid, int (*elsewhere)(const char *key, void *arg), void *arg);
/* The invoice key that an item's data, a stored transaction, holds, into
 * out[9]: 1; 0 when the data is no record. */
typedef int (*px_queue_invoice_fn)(const char *data, int size, char out[PX_INVOICE_KEY_LEN + 1]);
/* The rebuild of a queue of transactions: px_queue_sanitize_with, and an
 * item whose key line is no invoice key (px_queue_is_invoicekey), or not
 * the one its record holds (`invoice`), is damaged too.  No key file is
 * ever written for a key that is no invoice key. */
int px_queue_sanitize_invoices(px_queue qid, int (*elsewhere)(const char *key, void *arg), void *arg,
                               px_queue_invoice_fn invoice);
/* What the last rebuild of this thread met, one line each, naming the
 * file, the invoice key of a damaged item and the system error; "" when it
 * succeeded. */
const char *px_queue_sanitize_error(void);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* The invoice keys (px_queue_is_invoicekey) whose key files stand in the
 * queue, sorted, into `keys`: true; false when its directory cannot be
 * listed. */
bool px_queue_invoice_keys(px_queue qid, std::vector<std::string> &keys);

/* Where items taken out of their queues are set aside: the directory
 * "damaged" beside the queues ("<data>/damaged"). */
std::string px_queue_aside_dir(px_queue qid);

/* Sets item n, which the key file of `key` names, aside: its file is moved
 * (renamed, never copied) into px_queue_aside_dir, made 0700 when missing,
 * as "<queue>.<n>" (".<n>.2", ".<n>.3", ... where that name stands), then
 * the key file is removed while it names n, then the item's lock file;
 * each directory forced.  Whatever the file holds, damaged or not.  A crash
 * at any step leaves the item in its queue, or in no queue but set aside.
 * 0, `to` the path it went to; -1 with errno and nothing moved: ESTALE when
 * the key file no longer names n. */
int px_queue_set_aside(px_queue qid, unsigned long n, const char *key, std::string &to);
#endif

#endif

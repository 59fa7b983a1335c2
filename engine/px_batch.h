/* px_batch: one settlement batch in memory, and the batch-control records
 * (open, parameter record, close) built from it.
 *
 * A batch holds transaction records without owning them: px_batch_destroy
 * frees the lists only, px_batch_destroy_items the records they hold.  All
 * pending appends come before the first move to the sent list, so `inum` is
 * both the count of pending records still held and the next append index.
 *
 * Sums are taken in 64 bits.  A total that does not fit the int field of the
 * record it goes into makes the set-up fail (0) instead of wrapping, and the
 * batch is not sent. */
#ifndef PX_BATCH_H
#define PX_BATCH_H

#include "px_session.h"
#include "px_xaction.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _px_batch {
  int status;      /* 0 at creation */
  int bnum;        /* batch number */
  int pnum;        /* pending slots used; never shrinks */
  int inum;        /* pending records still held; next pending index */
  int snum;        /* sent records; next sent index */
  int allosize;    /* capacity of each list */
  px_xaction *items; /* pending list */
  px_xaction *sent;  /* sent list */
} px_batch_rec, *px_batch;

#define PX_BATCH_INITIAL_SLOTS 512
/* The most records a settlement batch takes in one call: what one move
 * journal can record (PX_QUEUE_JOURNAL_ENTRIES); the rest of the ready
 * queue waits for the next batch. */
#define PX_BATCH_MAX 10000

px_batch px_batch_create(int bnum);
void px_batch_destroy(px_batch b);
int px_batch_pending(px_batch b, px_xaction x); /* new inum, or 0 */
int px_batch_sent(px_batch b, px_xaction x);    /* new snum, or 0 */
int px_batch_grow(px_batch b, int needed);      /* 1, or 0 */
/* Moves pending slot i to the sent list: new snum, or 0. */
int px_batch_mark_sent(px_batch b, int i);

/* Net amount of the pending list in cents: sales minus returns, voids left out. */
long long px_batch_sum_pending(px_batch b);
/* Counts and totals of the pending list by class; each output optional. */
void px_batch_analyze_pending(px_batch b, int *salecount, long long *saletotal, int *returncount,
                              long long *returntotal, int *voidcount, long long *voidtotal);
void px_batch_destroy_items(px_batch b);

int px_xaction_open_init(px_xaction x);
int px_xaction_oparam_init(px_xaction x);
int px_xaction_close_init(px_xaction x);
/* 1, or 0 when the batch is empty where it is read or its total does not fit. */
int px_xaction_open_setbatch(px_xaction x, px_batch b);
int px_xaction_oparam_setbatch(px_xaction x, px_batch b);
int px_xaction_close_setbatch(px_session sess, px_xaction x, px_batch b);
int px_xaction_open_destroy(px_xaction x);
int px_xaction_oparam_destroy(px_xaction x);
int px_xaction_close_destroy(px_xaction x);

#ifdef __cplusplus
}
#endif

#endif

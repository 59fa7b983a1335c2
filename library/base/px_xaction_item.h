/* px_xaction_item: a stored transaction read from its queue item in one
 * step -- found by invoice or by position, fetched into a buffer of
 * px_xaction_packed_max() bytes (the one bound for every stored record),
 * and unpacked. */
#ifndef PX_XACTION_ITEM_H
#define PX_XACTION_ITEM_H

#include "px_queue.h"
#include "px_xaction.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a read went. */
enum {
  PX_XREAD_OK = 1,      /* the record is in *x */
  PX_XREAD_NONE = 0,    /* no such item */
  PX_XREAD_FETCH = -1,  /* the item holds more than any record can */
  PX_XREAD_UNPACK = -2, /* the item's data is no record */
  PX_XREAD_UNUSABLE = -3, /* the item cannot be loaded, or its key file does
                             not name it (px_queue_nth_item), or its key
                             line is no invoice key or not the one its
                             record holds: damaged */
  PX_XREAD_SYSTEM = -4    /* nothing could be read for a system reason, no
                             damage (px_queue_system_error; no item) */
};

/* Reads the record of a found item into *x (zeroed unless it is read). */
int px_xaction_read_item(px_queue q, px_queue_item item, px_xaction x);

/* The invoice key that the stored record `data` holds, into out[9]: 1; 0
 * when it is no record (a px_queue_invoice_fn). */
int px_xaction_invoice_of(const char *data, int size, char out[PX_INVOICE_KEY_LEN + 1]);

/* The item of the invoice in `q` (null: none), with its record read into
 * *x; *how (optional) says how the read went.  The item is the caller's
 * (close or delete it) also when its record could not be read. */
px_queue_item px_xaction_find(px_queue q, const char *invoice, px_xaction x, int *how);

/* The same for the n-th item of `q` (1 = the oldest). */
px_queue_item px_xaction_nth(px_queue q, int n, px_xaction x, int *how);

#ifdef __cplusplus
}
#endif

#endif

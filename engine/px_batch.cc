// px_batch: settlement batches and their batch-control records.
#include "px_batch.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "px_dll.h"
#include "px_queue_journal.h"
#include "wbz_log.h"
#include "wbz_out.h"

// A batch's answers are recorded in one journal, one entry a record.
static_assert(PX_BATCH_MAX <= PX_QUEUE_JOURNAL_ENTRIES);

namespace {

// Whether a 64-bit sum fits an int record field: 2147483647 does, 2147483648 does not.
bool fits(long long v) { return v >= INT_MIN && v <= INT_MAX; }

// The first record of a list, or null.
px_xaction first_of(px_xaction *list, int n) {
  // Null slots are skipped. A null list or an n of 0 gives null.
  for (int i = 0; list && i < n; ++i)
    if (list[i]) return list[i];
  return nullptr;
}

// A missing record reads as format 0.
int format_of(px_xaction x) { return x ? x->subtype.format : 0; }

// The sum of the pending list into an int field; false when it does not fit.
bool pending_sum(px_batch b, int *out) {
  // A sum that does not fit is logged with its value, and *out is left untouched.
  long long sum = px_batch_sum_pending(b);
  if (!fits(sum)) {
    wbz::log(4, "batch %d: net amount %lld does not fit its record", b->bnum, sum);
    return false;
  }
  *out = static_cast<int>(sum);
  return true;
}

// 64-bit totals of one service type, checked into the record at the end.
struct ServiceSums {
  long long salenum = 0, saletotal = 0, returnnum = 0, returntotal = 0, correctionnum = 0, correctiontotal = 0;
};

}  // namespace

extern "C" {

// Both lists start zeroed with PX_BATCH_INITIAL_SLOTS slots, so unused slots read as null. If any
// allocation fails, what was made is freed and null is returned.
px_batch px_batch_create(int bnum) {
  auto b = static_cast<px_batch>(calloc(1, sizeof(px_batch_rec)));
  if (!b) return nullptr;
  b->bnum = bnum;
  b->allosize = PX_BATCH_INITIAL_SLOTS;
  b->items = static_cast<px_xaction *>(calloc(PX_BATCH_INITIAL_SLOTS, sizeof(px_xaction)));
  b->sent = static_cast<px_xaction *>(calloc(PX_BATCH_INITIAL_SLOTS, sizeof(px_xaction)));
  if (!b->items || !b->sent) {
    px_batch_destroy(b);
    return nullptr;
  }
  return b;
}

void px_batch_destroy(px_batch b) {
  if (!b) return;
  free(b->items);
  free(b->sent);
  free(b);
}

// Doubles the capacity until it exceeds needed: at 512, a needed of 512 gives 1024 and a needed of
// 1500 gives 2048. A needed below the capacity changes nothing and returns 1. Sizes above INT_MAX
// / 2 are refused with 0.
int px_batch_grow(px_batch b, int needed) {
  if (!b) return 0;
  long long size = b->allosize;
  while (size <= needed) size *= 2;
  if (size == b->allosize) return 1;
  if (size > INT_MAX / 2) return 0;
  // Both lists grow before either is replaced, so a failure leaves the batch whole.
  auto items = static_cast<px_xaction *>(calloc(static_cast<size_t>(size), sizeof(px_xaction)));
  auto sent = static_cast<px_xaction *>(calloc(static_cast<size_t>(size), sizeof(px_xaction)));
  if (!items || !sent) {
    free(items);
    free(sent);
    return 0;
  }
  // Only the old capacity is copied. The new tail stays zeroed from calloc, so its slots read as
  // null.
  memcpy(items, b->items, static_cast<size_t>(b->allosize) * sizeof(px_xaction));
  memcpy(sent, b->sent, static_cast<size_t>(b->allosize) * sizeof(px_xaction));
  free(b->items);
  free(b->sent);
  b->items = items;
  b->sent = sent;
  b->allosize = static_cast<int>(size);
  return 1;
}

int px_batch_pending(px_batch b, px_xaction x) {
  if (!b) return 0;
  // Grows when the two lists together reach the capacity, since both lists share allosize. pnum
  // counts every append and is not lowered when records leave.
  if (b->snum + b->inum >= b->allosize && !px_batch_grow(b, b->snum + b->inum)) return 0;
  b->items[b->inum] = x;
  ++b->inum;
  ++b->pnum;
  return b->inum;
}

int px_batch_sent(px_batch b, px_xaction x) {
  if (!b) return 0;
  if (b->snum + b->inum >= b->allosize && !px_batch_grow(b, b->snum + b->inum)) return 0;
  b->sent[b->snum] = x;
  return ++b->snum;
}

// Fails with 0 for a slot outside 0..pnum-1 or one already emptied. The record is appended to sent
// before its pending slot is cleared, so a failed append leaves it pending.
int px_batch_mark_sent(px_batch b, int i) {
  if (!b || i < 0 || i >= b->pnum || !b->items[i]) return 0;
  px_xaction x = b->items[i];
  int n = px_batch_sent(b, x);
  if (!n) return 0;
  b->items[i] = nullptr;
  --b->inum;
  return n;
}

// Returns subtract, voids add nothing, and every other code adds: a sale of 500, a return of 200
// and a void of 100 give 300.
long long px_batch_sum_pending(px_batch b) {
  long long sum = 0;
  for (int i = 0; b && i < b->inum; ++i) {
    px_xaction x = b->items[i];
    if (!x) continue;
    if (x->subtype.code == PX_CODE_RETURN)
      sum -= x->amount;
    else if (x->subtype.code != PX_CODE_VOID)
      sum += x->amount;
  }
  return sum;
}

// Counts and amounts are built locally and written only to the outputs that are not null. Any code
// other than return or void counts as a sale.
void px_batch_analyze_pending(px_batch b, int *salecount, long long *saletotal, int *returncount,
                              long long *returntotal, int *voidcount, long long *voidtotal) {
  int sc = 0, rc = 0, vc = 0;
  long long st = 0, rt = 0, vt = 0;
  for (int i = 0; b && i < b->inum; ++i) {
    px_xaction x = b->items[i];
    if (!x) continue;
    if (x->subtype.code == PX_CODE_RETURN) {
      ++rc;
      rt += x->amount;
    } else if (x->subtype.code == PX_CODE_VOID) {
      ++vc;
      vt += x->amount;
    } else {
      ++sc;
      st += x->amount;
    }
  }
  if (salecount) *salecount = sc;
  if (saletotal) *saletotal = st;
  if (returncount) *returncount = rc;
  if (returntotal) *returntotal = rt;
  if (voidcount) *voidcount = vc;
  if (voidtotal) *voidtotal = vt;
}

void px_batch_destroy_items(px_batch b) {
  if (!b) return;
  // Bounded by both pnum and allosize. Each slot is cleared after its record is destroyed.
  for (int i = 0; i < b->pnum && i < b->allosize; ++i) {
    px_xaction_destroy(b->items[i]);
    b->items[i] = nullptr;
  }
  for (int i = 0; i < b->snum; ++i) {
    px_xaction_destroy(b->sent[i]);
    b->sent[i] = nullptr;
  }
}

// Sets the fixed subtype fields of an open record and zeroes its open data. The batch is attached
// later by px_xaction_open_setbatch.
int px_xaction_open_init(px_xaction x) {
  if (!x) return 0;
  x->dbtype = PX_DBTYPE_CARD;
  x->subtype.pflag = 0;
  x->subtype.ptype = 4;
  x->subtype.type = 2;
  x->subtype.code = PX_CODE_OPEN;
  x->subtype.format = PX_FORMAT_OPEN;
  memset(&x->data.open, 0, sizeof x->data.open);
  return 1;
}

int px_xaction_oparam_init(px_xaction x) {
  if (!x) return 0;
  x->dbtype = PX_DBTYPE_CARD;
  x->subtype.pflag = 0;
  x->subtype.ptype = 5;
  x->subtype.type = 2;
  x->subtype.code = PX_CODE_PARAM;
  x->subtype.format = PX_FORMAT_PARAM;
  memset(&x->data.oparam, 0, sizeof x->data.oparam);
  return 1;
}

int px_xaction_close_init(px_xaction x) {
  if (!x) return 0;
  x->dbtype = PX_DBTYPE_CARD;
  x->subtype.pflag = 42;
  x->subtype.ptype = 2;
  x->subtype.type = 0;
  x->subtype.code = PX_CODE_CLOSE;
  x->subtype.format = PX_FORMAT_CLOSE;
  memset(&x->data.close, 0, sizeof x->data.close);
  return 1;
}

// Returns 0 without changing x when the pending net does not fit an int. The amount is the net of
// the pending list, not the sent one.
int px_xaction_open_setbatch(px_xaction x, px_batch b) {
  if (!x || !b) return 0;
  int amount;
  if (!pending_sum(b, &amount)) return 0;
  // The first pending record, or (all of them sent earlier) the first sent one.
  px_xaction first = first_of(b->items, b->pnum);
  x->subtype.oldformat = format_of(first ? first : first_of(b->sent, b->snum));
  x->data.open.vbatch = b;
  x->data.open.amount = amount;
  x->bnum = b->bnum;
  // An inum of 0 places the open before every record of the batch.
  x->inum = 0;
  return 1;
}

// Works as the open does: the pending net, and oldformat from the first pending record, or else
// the first sent one.
int px_xaction_oparam_setbatch(px_xaction x, px_batch b) {
  if (!x || !b) return 0;
  int amount;
  if (!pending_sum(b, &amount)) return 0;
  px_xaction first = first_of(b->items, b->pnum);
  x->subtype.oldformat = format_of(first ? first : first_of(b->sent, b->snum));
  x->data.oparam.vbatch = b;
  x->data.oparam.amount = amount;
  x->bnum = b->bnum;
  x->inum = 0;
  return 1;
}

// Totals come from the sent list only. A null sess, or a session without findrange, gives no
// per-service totals.
int px_xaction_close_setbatch(px_session sess, px_xaction x, px_batch b) {
  if (!x || !b) return 0;
  closebat &c = x->data.close;
  px_xaction first = first_of(b->sent, b->snum);
  // Unlike the open, the sent list is looked at first, and the pending one only when no record was
  // sent.
  x->subtype.oldformat = format_of(first ? first : first_of(b->items, b->pnum));
  c.vbatch = b;
  x->amount = 0;
  c.inumsale = c.amountsale = c.inumreturn = c.amountreturn = 0;
  c.inputtotalcount = c.servicetotalcount = 0;

  long long amount = 0, amountsale = 0, amountreturn = 0;
  ServiceSums sums[PX_MAX_SERVICES];
  // Per-service totals where the processor keeps card ranges.
  const px_upload_findrange findrange = sess ? sess->upload.findrange : nullptr;
  for (int i = 0; i < b->snum; ++i) {
    px_xaction t = b->sent[i];
    if (!t) continue;
    ServiceSums *svc = nullptr;
    if (findrange) {
      _px_dll_range *range = findrange(sess, t->acc.card.num);
      // A record whose card number has no range is logged and left out of every total, the batch's
      // included, and is not counted.
      if (!range) {
        wbz::log(4, "px_xaction_close_setbatch: service range not found (%.5s...)", t->acc.card.num);
        continue;
      }
      int k = 0;
      while (k < c.servicetotalcount && strncmp(c.servicetotal[k].servicetype, range->servicetype, 2) != 0) ++k;
      if (k == c.servicetotalcount) {
        // Once PX_MAX_SERVICES types are in use, a record of a further type is left out of all
        // totals, as with a missing range.
        if (k == PX_MAX_SERVICES) {
          wbz::log(4, "px_xaction_close_setbatch: too many service types.");
          continue;
        }
        memset(&c.servicetotal[k], 0, sizeof c.servicetotal[k]);
        memcpy(c.servicetotal[k].servicetype, range->servicetype, 2);
        c.servicetotal[k].servicetype[2] = '\0';
        sums[k] = ServiceSums{};
        ++c.servicetotalcount;
      }
      svc = &sums[k];
    }
    const long long a = t->amount;
    if (t->subtype.code == PX_CODE_RETURN) {
      amount -= a;
      ++c.inumreturn;
      amountreturn += a;
      if (svc) {
        ++svc->returnnum;
        svc->returntotal += a;
      }
    } else if (t->subtype.code == PX_CODE_VOID) {
      if (svc) {
        ++svc->correctionnum;
        svc->correctiontotal -= a;
      }
    } else {
      amount += a;
      ++c.inumsale;
      amountsale += a;
      if (svc) {
        ++svc->salenum;
        svc->saletotal += a;
      }
    }
  }
  // Checked only after the loop. On failure, 0 is returned with the record left partly filled.
  if (!fits(amount) || !fits(amountsale) || !fits(amountreturn)) {
    wbz::log(4, "batch %d: totals do not fit the close record", b->bnum);
    return 0;
  }
  x->amount = static_cast<int>(amount);
  c.amountsale = static_cast<int>(amountsale);
  c.amountreturn = static_cast<int>(amountreturn);
  for (int k = 0; k < c.servicetotalcount; ++k) {
    const ServiceSums &s = sums[k];
    // Each service is checked in turn, so services copied before a failing one stay in the record.
    if (!fits(s.saletotal) || !fits(s.returntotal) || !fits(s.correctiontotal)) {
      wbz::log(4, "batch %d: service totals do not fit the close record", b->bnum);
      return 0;
    }
    px_result_service &e = c.servicetotal[k];
    e.salenum = static_cast<int>(s.salenum);
    e.saletotal = static_cast<int>(s.saletotal);
    e.returnnum = static_cast<int>(s.returnnum);
    e.returntotal = static_cast<int>(s.returntotal);
    e.correctionnum = static_cast<int>(s.correctionnum);
    e.correctiontotal = static_cast<int>(s.correctiontotal);
  }
  c.bnum = b->bnum;
  c.inum = b->snum;
  x->bnum = b->bnum;
  // The close is numbered after every sent record: with 3 sent, c.inum is 3 and the close's inum
  // is 4.
  x->inum = b->snum + 1;
  c.phase = c.lastservice = c.numservice = 0;
  return 1;
}

// Frees nothing and always returns 1, as do the parameter and close variants.
int px_xaction_open_destroy(px_xaction) { return 1; }
int px_xaction_oparam_destroy(px_xaction) { return 1; }
int px_xaction_close_destroy(px_xaction) { return 1; }

}  // extern "C"

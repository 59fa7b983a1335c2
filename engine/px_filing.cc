// px_filing: put into the target, then delete from the source; leftovers of
// a cut filing are recognised and removed, never sent twice.
#include "px_filing.h"

#include <cstring>
#include <vector>

#include "px_engine_testhook.h"
#include "wbz_log.h"

namespace {

constexpr int kBufSize = 10240;

int moved = 0;

void stop_point(const char *point) {
  if (px_engine_testhook && point) px_engine_testhook(point);
}

const char *qname(px_queue q) { return q && q->qname ? q->qname : "?"; }

// The item of `x`'s invoice in `q`, or null.
px_queue_item find(px_queue q, px_xaction x) {
  if (!q) return nullptr;
  return px_queue_find_item(q, x->data.retail.invoice);
}

// The stored transaction of an item; false when it cannot be read.
bool load(px_queue q, px_queue_item item, px_xaction_rec *out) {
  std::vector<char> buf(kBufSize);
  int n = px_queue_retrieve(q, item, buf.data(), kBufSize);
  if (n < 1) return false;
  memset(out, 0, sizeof *out);
  return px_xaction_unpack(buf.data(), out, n) == 1;
}

bool same_code(int sent, int filed) {
  return sent == filed || (sent == PX_CODE_AUTH && filed == PX_CODE_SALE);
}

bool filed_from(const px_xaction_rec &x, const px_xaction_rec &c) {
  return strncmp(x.data.retail.invoice, c.data.retail.invoice, sizeof x.data.retail.invoice) == 0 &&
         x.time.creat == c.time.creat && x.time.ready == c.time.ready && same_code(x.subtype.code, c.subtype.code);
}

}  // namespace

extern "C" {

int px_filing_move(px_xaction x, px_queue target, px_queue source, px_queue_item *item, const char *point) {
  px_queue_item it = item ? *item : nullptr;
  if (item) *item = nullptr;
  auto release = [&] {
    if (it) px_queue_item_close(source, it);
  };
  if (!x || !target || !source) {
    release();
    return -5;
  }
  try {
    std::vector<char> buf(kBufSize);
    int len = px_xaction_pack(buf.data(), x, kBufSize);
    if (len <= 0) {
      wbz_log(5, "px_upload: can't pack data");
      release();
      return -6;
    }
    if (px_queue_put(target, buf.data(), len, x->data.retail.invoice) < 1) {
      wbz_logf(4, "px_upload: couldn't store '%s' in the '%s' queue; it stays in '%s'", x->data.retail.invoice,
               qname(target), qname(source));
      release();
      return -5;
    }
  } catch (...) {
    wbz_log(5, "px_upload: out of memory");
    release();
    return -6;
  }
  ++moved;
  stop_point(point);
  if (!it) it = find(source, x);
  if (!it) {
    wbz_logf(4, "px_upload couldn't find transaction %s for deletion.", x->data.retail.invoice);
    return 0;
  }
  px_queue_item_delete(source, it);
  return 0;
}

int px_filing_leftover(px_xaction x, const px_queue *later, int n, px_queue *where) {
  if (!x || !later) return 0;
  for (int i = 0; i < n; ++i) {
    px_queue_item item = find(later[i], x);
    if (!item) continue;
    px_xaction_rec copy;
    bool same = false;
    try {
      same = load(later[i], item, &copy) && filed_from(*x, copy);
    } catch (...) {
      wbz_log(5, "px_upload: out of memory");
    }
    px_queue_item_close(later[i], item);
    if (same) {
      if (where) *where = later[i];
      return 1;
    }
  }
  return 0;
}

int px_filing_drop_leftover(px_xaction x, px_queue source, px_queue_item *item, const px_queue *later, int n) {
  px_queue where = nullptr;
  if (!px_filing_leftover(x, later, n, &where)) return 0;
  px_queue_item it = item ? *item : nullptr;
  if (item) *item = nullptr;
  if (!it) it = find(source, x);
  wbz_logf(3, "'%s' is already filed in '%s'; removing the copy left in '%s'", x->data.retail.invoice, qname(where),
           qname(source));
  if (it) px_queue_item_delete(source, it);
  ++moved;
  return 1;
}

void px_filing_reset(void) { moved = 0; }

int px_filing_moved(void) { return moved; }

}  // extern "C"

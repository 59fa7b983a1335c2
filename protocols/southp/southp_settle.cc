// southp_settle: South Platform settlement hooks (southp_settle.h).
#include "southp_settle.h"

#include <functional>
#include <memory>
#include <vector>

#include "px_bathan.h"
#include "px_dll.h"
#include "px_engine.h"
#include "px_session_server.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

constexpr int kBufSize = 10240;

struct ResultFree {
  void operator()(px_result r) const { px_result_destroy(r); }
};
struct XactionFree {
  void operator()(px_xaction x) const { px_xaction_destroy(x); }
};
using Result = std::unique_ptr<px_result_rec, ResultFree>;
using Record = std::unique_ptr<px_xaction_rec, XactionFree>;

// The numbers for `count` items, taken from the stored counter: `before` is
// the counter found, and the counter stored is the number of the last.
struct Reserve {
  int count;
  int before;
};
int reserve(int value, int, void *arg) {
  auto *r = static_cast<Reserve *>(arg);
  r->before = value;
  for (int i = 0; i < r->count; ++i) value = px_bathan_southp_next_item(value);
  return value;
}

// The call is over without a deciding answer: nothing of the batch may be
// filed.
px_result lost(px_session s) {
  px_session_hangup(s);
  return nullptr;
}

// Ends the call with `res` as the batch's answer.
px_result decided(px_session s, Result res) {
  px_session_hangup(s);
  return res.release();
}

// A stop asked for between messages ends the call: the batch is lost.
bool stop_asked() {
  if (!px_engine_stop) return false;
  wbz::log(2, "settlement stopped at request in the middle of a batch");
  return true;
}

// Moves pending slots from..to-1 that hold an item to the sent list, each
// with the batch's number.
bool mark_sent(px_batch b, int from, int to) {
  for (int i = from; i < to && i < b->pnum; ++i) {
    if (!b->items[i]) continue;
    b->items[i]->bnum = b->bnum;
    if (!px_batch_mark_sent(b, i)) {
      wbz::log(4, "Couldn't mark transaction %d as sent.", i);
      return false;
    }
  }
  return true;
}

// One batch-control record of the kind `init` makes, filled by `fill`,
// sent on the batch's call.
Result send_control(px_session s, int (*init)(px_xaction), const std::function<int(px_xaction)> &fill, int multi) {
  Record x(px_xaction_create());
  if (!x) return nullptr;
  init(x.get());
  x->multi = multi;
  if (!fill(x.get())) {
    wbz::log(4, "southp: a batch record cannot be made from the batch");
    return nullptr;
  }
  return Result(px_session_transact(s, x.get()));
}

// The items, in messages that the encoder fills from `upload.batchstart`
// on, each moved to the sent list once its message is answered.  Null when
// the call was lost; otherwise the last answer (a decline ends it).
Result upload(px_session s, px_batch b) {
  Record x(px_xaction_create());
  if (!x) return nullptr;
  px_xaction_oparam_init(x.get());
  x->multi = 1;
  if (!px_xaction_oparam_setbatch(x.get(), b)) {
    wbz::log(4, "southp: the upload cannot be made from the batch");
    return nullptr;
  }
  Result res;
  s->upload.batchstart = 0;
  while (s->upload.batchstart < b->pnum) {
    if (stop_asked()) return nullptr;
    const int start = s->upload.batchstart;
    s->upload.batchend = -1;
    res.reset(px_session_transact(s, x.get()));
    if (!res || res->rcode != 0) return res;
    const int end = s->upload.batchend;
    if (end <= start) {
      wbz::log(4, "southp: the item in slot %d does not fit an upload message", start);
      return nullptr;
    }
    s->upload.batchstart = end;
    if (!mark_sent(b, start, end)) return nullptr;
  }
  return res;
}

// What an answer files (px_bathan_decide): an open accepted on its totals
// settles the batch as an accepted close does, by the one rule of an
// accepted batch.  The rest is px_bathan_oldstyle's, which South Platform
// does not use (its batch's size is its initbatch's).
const px_bathan_style kStyle = {.batchnumber = nullptr, .limit = 0, .open_first = 0, .one_batch = 0, .last_single = 0, .item_modulus = 0, .open_settles = 1};

px_result perform(px_session s, px_batch b) {
  if (b->inum == 0 && b->snum == 0) {
    wbz::log(4, "Attempted to close empty batch!");
    return nullptr;
  }
  s->upload.batchstart = -1;
  s->upload.batchend = -1;
  Result res = send_control(
      s, px_xaction_open_init, [b](px_xaction x) { return px_xaction_open_setbatch(x, b); }, 1);
  if (!res) return lost(s);
  if (res->rcode != 0) return decided(s, std::move(res));
  if (res->acode == 0) {  // accepted on its totals
    if (!mark_sent(b, 0, b->pnum)) return lost(s);
    return decided(s, std::move(res));
  }
  // The host asks for the items: upload, close, and again while the close
  // is answered "0ZX".
  for (int closes = 0; closes < PX_SOUTHP_MAX_CLOSES; ++closes) {
    res = upload(s, b);
    if (!res) return lost(s);
    if (res->rcode != 0) return decided(s, std::move(res));
    if (stop_asked()) return lost(s);
    res = send_control(
        s, px_xaction_close_init, [s, b](px_xaction x) { return px_xaction_close_setbatch(s, x, b); }, 0);
    if (!res) return lost(s);
    if (res->rcode != 0 || res->acode == 0) return decided(s, std::move(res));
  }
  wbz::log(4, "southp: the host asked for the items again after %d closes; the batch stays ready",
           PX_SOUTHP_MAX_CLOSES);
  return lost(s);
}

}  // namespace

extern "C" {

int px_bathan_southp_next_item(int n) {
  return n >= PX_SOUTHP_ITEM_FIRST && n < PX_SOUTHP_ITEM_LAST ? n + 1 : PX_SOUTHP_ITEM_FIRST;
}

void px_bathan_southp_setup(px_session s) {
  if (!s) return;
  s->upload.batchhandler = px_bathan_batch;
  s->upload.initbatch = px_bathan_southp_initbatch;
  s->upload.preparebatch = px_bathan_southp_preparebatch;
  s->upload.performbatch = px_bathan_southp_performbatch;
  s->upload.style = &kStyle;
}

int px_bathan_southp_initbatch(px_session, px_batch, int *limit) {
  if (limit) *limit = PX_SOUTHP_BATCH_MAX;
  return 0;
}

int px_bathan_southp_preparebatch(px_session s, px_batch b) {
  if (!s || !b) return 1;
  try {
    std::vector<px_xaction> unnumbered;
    for (int i = 0; i < b->pnum; ++i)
      if (b->items[i] && b->items[i]->inum == 0) unnumbered.push_back(b->items[i]);
    if (unnumbered.empty()) return 0;
    // The counter is stored first: a crash from here on leaves a gap in the
    // numbers, never one number on two items.
    Reserve r{static_cast<int>(unnumbered.size()), 0};
    if (px_dll_counter_update(s, "TRANSNUM", &s->dll.counters.transvalid, &s->dll.counters.transnum, reserve, &r) !=
        0) {
      wbz::log(4, "px_bathan_southp_preparebatch: unable to take item numbers");
      return 1;
    }
    std::vector<char> buf(kBufSize);
    int n = r.before;
    for (px_xaction x : unnumbered) {
      n = px_bathan_southp_next_item(n);
      x->inum = n;
      const int len = px_xaction_pack(buf.data(), x, kBufSize);
      // The new copy stands before the old one goes (a put under its key).
      if (len <= 0 || px_queue_put(s->ready, buf.data(), len, x->data.retail.invoice) < 1) {
        wbz::log(4, "px_bathan_southp_preparebatch: unable to store transaction numberi=%d (invoice %s)", n,
                 x->data.retail.invoice);
        return 1;
      }
    }
    return 0;
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
    return 1;
  }
}

px_result px_bathan_southp_performbatch(px_session s, px_batch b) {
  if (!s || !b) return nullptr;
  try {
    return perform(s, b);
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
    px_session_hangup(s);
    return nullptr;
  }
}

}  // extern "C"

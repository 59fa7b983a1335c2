// px_bathan_batch: the generic batch handler, driven by the session's
// `upload` hooks: initbatch, batchselect, preparebatch, performbatch.
#include "px_api_text.h"
#include "px_bathan.h"
#include "px_pass.h"
#include "px_session_server.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

// Returns a hook's nonzero code as it is, -5 when locking, counting or reserving fails, and
// otherwise 2, 1, 4 or 0 from the answer and from what is left in ready.
int run(px_session sess) {
  px_apitext_clear(sess);
  px_batch b = px_batch_create(1);
  if (!b) {
    wbz::log(5, "px_upload: unable to create batch");
    return -6;
  }
  px_pass_batch guard(sess, sess->ready, b, px_bathan_decide);
  const _upload &u = sess->upload;
  int limit = 0;
  if (u.initbatch) {
    int rc = u.initbatch(sess, b, &limit);
    if (rc != 0) return rc;
  }
  // An unset (0), negative or oversized limit becomes PX_BATCH_MAX, which is what the default
  // initbatch leads to.
  if (limit <= 0 || limit > PX_BATCH_MAX) limit = PX_BATCH_MAX;
  if (!px_ok(guard.lock())) return -5;

  int window = limit;
  // Counts at most `window` ready items; when items left in ready use up the counted ones, window
  // grows by limit, e.g. limit 50 with 10 left behind at index 50 recounts up to 100.
  auto count_ready = [&] { return limit ? px_queue_count_limited(sess->ready, window) : px_queue_count(sess->ready); };
  int count = count_ready();
  if (count < 0) {
    wbz::log(4, "problem counting 'ready' queue items");
    return -5;
  }
  int selected = 0;
  bool dropped = false;
  for (int index = 0;;) {
    if (limit && selected >= limit) break;
    if (index >= count && limit) {
      window += limit;
      count = count_ready();
    }
    if (index >= count) break;
    px_xaction x = nullptr;
    // Positions are 1-based, and index moves on only when an item was taken.
    int took = px_bathan_take(sess, index + 1, count, &x);
    if (took == 0) {  // a leftover left the queue: the next item moved up
      --count;
      dropped = true;
      continue;
    }
    if (took < 0) break;
    ++index;
    // A hook answer of 0 files the item as pending and 1 as sent; any other value leaves it queued
    // and does not count toward limit.
    int sel = u.batchselect ? u.batchselect(sess, b, x) : 0;
    int added = 1;
    if (sel == 0)
      added = px_batch_pending(b, x);
    else if (sel == 1)
      added = px_batch_sent(b, x);
    else
      px_xaction_destroy(x);  // stays in ready for a later batch
    if (!added) {
      wbz::log(4, "px_upload: batch cannot grow");
      px_xaction_destroy(x);
      break;
    }
    if (sel == 0 || sel == 1) ++selected;
  }
  if (u.preparebatch) {
    int rc = u.preparebatch(sess, b);
    if (rc != 0) return rc;
  }
  // When only leftovers were dropped and nothing was selected, nothing is sent; the result is 4
  // while ready still holds an item, else 0.
  if (dropped && b->inum == 0 && b->snum == 0) return px_queue_count_limited(sess->ready, 1) > 0 ? 4 : 0;
  if (!px_ok(guard.reserve())) return -5;

  px_result res = u.performbatch ? u.performbatch(sess, b) : nullptr;
  if (!res) {
    px_bathan_no_result(sess);
    return -1;
  }
  px_bathan_keep_result(sess, res);
  const int acode = res->acode, rcode = res->rcode;
  px_result_destroy(res);
  // What the processor's rules filed of a refusal (VITAL), where that
  // filing failed, ends the pass as any filing that failed.
  if (const px_outcome failed = guard.failed(); !px_ok(failed)) {
    px_text::clear(sess);
    px_text::append(sess, guard.failed_text());
    return px_code(failed);
  }
  // A failed filing outranks the answer; after that a nonzero acode gives 2, a nonzero rcode gives
  // 1, and only a clean answer files the sent items.
  if (acode != 0) return 2;
  if (rcode != 0) return 1;
  if (int rc = px_bathan_file_sent(sess, b, 0); rc != 0) return rc;
  return px_queue_count_limited(sess->ready, 1) > 0 ? 4 : 0;
}

}  // namespace

extern "C" {

// Any exception from run, such as a failed allocation, becomes -6.
int px_bathan_batch(px_session sess) {
  if (!sess) return -7;
  try {
    return run(sess);
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
    return -6;
  }
}

// These defaults leave limit at 0 and select every item as pending.
int px_bathan_batch_initbatch(px_session, px_batch, int *) { return 0; }

int px_bathan_batch_batchselect(px_session, px_batch, px_xaction) { return 0; }

int px_bathan_batch_preparebatch(px_session, px_batch) { return 0; }

// A null result here makes run record no result and return -1.
px_result px_bathan_batch_performbatch(px_session sess, px_batch b) {
  if (!sess || !b) return nullptr;
  if (b->inum == 0 && b->snum == 0) {
    wbz::log(4, "Attempted to close empty batch!");
    return nullptr;
  }
  px_result res = nullptr;
  if (px_bathan_send_pending(sess, b, 1, &res) != 0) return nullptr;
  px_session_hangup(sess);
  return res;
}

}  // extern "C"

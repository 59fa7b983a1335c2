// px_cmd_utf: the UTF "resend" command — every refused transaction of one
// settlement batch goes back from the bad queue to the ready queue,
// unchanged, for the next settlement run.
//
// The bad queue is locked for the whole pass, the ready queue around each
// put (order bad, then ready).  An item leaves bad only after its put into
// ready succeeded: a crash between the two leaves it in both queues, never
// in neither, and a failed put ends the pass with the item still in bad.
#include <climits>
#include <string>
#include <vector>

#include "px_api_text.h"
#include "px_cmd.h"
#include "wbz_log.h"

namespace {

constexpr int kPackLimit = 10240;

// A queue's lock, held for one scope.
class QueueLock {
 public:
  explicit QueueLock(px_queue q) : q_(q), held_(q && px_queue_lockqueue(q) == 0) {}
  ~QueueLock() {
    if (held_) px_queue_unlockqueue(q_);
  }
  QueueLock(const QueueLock &) = delete;
  QueueLock &operator=(const QueueLock &) = delete;
  bool held() const { return held_; }

 private:
  px_queue q_;
  bool held_;
};

// The batch number at the start of the text; no digits there gives 0.
int leading_number(const char *text) {
  long v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + (*text - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

int put_ready(px_session sess, const char *data, int size, const char *key) {
  QueueLock lock(sess->ready);
  if (!lock.held()) return -1;
  return px_queue_put(sess->ready, data, size, key) > 0 ? 0 : -1;
}

int resend(px_session sess, const char *argval) {
  if (!argval) {
    px_apitext_set(sess, "text", "the resend command requires a batch number");
    return -2;
  }
  const int batch = leading_number(argval);
  std::vector<char> packed(kPackLimit);
  QueueLock badlock(sess->bad);
  if (!badlock.held() || !sess->ready) {
    px_apitext_set(sess, "text", "unable to lock the bad queue");
    return 4;
  }
  int count = px_queue_count(sess->bad);
  int i = 1, moved = 0, result = 0;
  bool failed = false;  // a put or delete failed: its text stands
  px_xaction_rec x;
  while (i <= count) {
    px_queue_item item = px_queue_nth_item(sess->bad, i);
    if (!item) {
      px_apitext_set(sess, "text", "an item in the bad queue could not be found");
      result = 4;
      break;
    }
    // The item is already in memory, as long as it is: unpack it from there.
    if (item->size <= 0 || !item->buf || px_xaction_unpack(item->buf, &x, item->size) != 1) {
      wbz_logf(4, "resend: item %lu of the bad queue cannot be read; left in place", item->indexno);
      px_queue_item_close(sess->bad, item);
      ++i;
      continue;
    }
    if (x.bnum != batch) {
      px_queue_item_close(sess->bad, item);
      ++i;
      continue;
    }
    int len = px_xaction_pack(packed.data(), &x, kPackLimit);
    if (len <= 0) {
      wbz_logf(4, "resend: transaction %s of the bad queue cannot be stored again; left in place",
               x.data.retail.invoice);
      px_queue_item_close(sess->bad, item);
      ++i;
      continue;
    }
    const char *key = x.data.retail.invoice[0] ? x.data.retail.invoice : item->primary_key;
    if (put_ready(sess, packed.data(), len, key) != 0) {
      wbz_logf(4, "resend: transaction %s could not be put into the ready queue; left in bad", key);
      px_apitext_setf(sess, "text", "transaction %s could not be put into the ready queue -- %d items moved",
                      key, moved);
      px_queue_item_close(sess->bad, item);
      result = 4;
      failed = true;
      break;
    }
    std::string invoice(key);
    if (px_queue_item_delete(sess->bad, item) != 0) {
      // Now in both queues, as after a cut move.  Stop rather than meet
      // it again on the next turn.
      wbz_logf(4, "resend: transaction %s is in ready but could not be removed from bad", invoice.c_str());
      px_apitext_setf(sess, "text", "transaction %s could not be removed from the bad queue -- %d items moved",
                      invoice.c_str(), moved + 1);
      result = 4;
      failed = true;
      break;
    }
    ++moved;
    --count;  // the following items move up one place
  }
  if (moved == 0 && !failed) {
    px_apitext_setf(sess, "text", "there are no items in the bad queue with batch number %d", batch);
    result = 5;
  }
  if (result != 0) return result;
  px_apitext_setf(sess, "text", "batch %d is ready for re-uploading -- %d items", batch, moved);
  return 0;
}

}  // namespace

extern "C" int px_cmd_utf_resend(px_session sess, int cmd, const char *argval) {
  return px_cmd_serve(sess, cmd, argval, PX_CMD_RESEND, sess->dll.resendhandlerslot, "resend", resend);
}

// utf_rules_cmd: the UTF "resend" command — every refused transaction of one
// settlement batch goes back from the bad queue to the ready queue,
// unchanged, for the next settlement run.
//
// The bad queue is locked for the whole pass, the ready queue around each
// put (order bad, then ready).  Each item is moved with px_move_run: an
// item leaves bad only after its put into ready succeeded, a failed put
// ends the pass with the item still in bad, and a crash at any step is
// completed by the next holder of the bad queue's lock, so the transaction
// ends in one of the two queues, never in both or neither.
#include <climits>
#include <string>
#include <vector>

#include "px_api.h"
#include "px_api_text.h"
#include "px_cmd.h"
#include "px_move.h"
#include "px_queue_journal.h"
#include "px_xaction_item.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

// The batch number at the start of the text; no digits there gives 0.
int leading_number(const char *text) {
  long v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + (*text - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

px_outcome resend(px_session sess, const char *argval) {
  if (!argval) {
    px_text::set(sess, "text", "the resend command requires a batch number");
    return px_outcome::syntax;
  }
  const int batch = leading_number(argval);
  std::vector<char> packed(static_cast<size_t>(px_xaction_packed_max()));
  px_api::QueueLock badlock(sess->bad, sess);
  if (!badlock.held() || !sess->ready) {
    px_text::set(sess, "text", "unable to lock the bad queue");
    return px_outcome::not_done;
  }
  int count = px_queue_count(sess->bad);
  if (count < 0) {
    px_text::set(sess, "text", "unable to count the bad queue");
    return px_outcome::not_done;
  }
  int i = 1, moved = 0;
  px_outcome result = px_outcome::ok;
  bool failed = false;  // a put or delete failed: its text stands
  px_xaction_rec x;
  while (i <= count) {
    int how = PX_XREAD_NONE;
    px_queue_item item = px_xaction_nth(sess->bad, i, &x, &how);
    if (!item) {
      px_text::set(sess, "text", "an item in the bad queue could not be found");
      result = px_outcome::not_done;
      break;
    }
    if (how != PX_XREAD_OK) {
      wbz::log(4, "resend: item %lu of the bad queue cannot be read; left in place", item->indexno);
      px_queue_item_close(sess->bad, item);
      ++i;
      continue;
    }
    if (x.bnum != batch) {
      px_queue_item_close(sess->bad, item);
      ++i;
      continue;
    }
    int len = px_xaction_pack(packed.data(), &x, static_cast<int>(packed.size()));
    if (len <= 0) {
      wbz::log(4, "resend: transaction %s of the bad queue cannot be stored again; left in place",
               x.data.retail.invoice);
      px_queue_item_close(sess->bad, item);
      ++i;
      continue;
    }
    const std::string key = x.data.retail.invoice[0] ? x.data.retail.invoice : item->primary_key;
    px_move_item mv{sess->ready, key.c_str(), packed.data(), len, item};
    if (!px_ok(px_move_apply(sess, sess->bad, &mv, 1, PX_MOVE_LOCK_TARGETS, nullptr, nullptr, nullptr))) {
      wbz::log(4, "resend: transaction %s could not be put into the ready queue; left in bad", key);
      px_text::set(sess, "text", "transaction %s could not be put into the ready queue -- %d items moved", key, moved);
      result = px_outcome::not_done;
      failed = true;
      break;
    }
    if (px_queue_journal_pending(sess->bad)) {
      // The bad item could not be deleted: the journal keeps the move, to
      // be completed by the next holder of the lock.  Stop rather than
      // meet it again on the next turn.
      wbz::log(4, "resend: transaction %s is in ready but could not be removed from bad", key);
      px_text::set(sess, "text", "transaction %s could not be removed from the bad queue -- %d items moved", key,
                   moved + 1);
      result = px_outcome::not_done;
      failed = true;
      break;
    }
    ++moved;
    --count;  // the following items move up one place
  }
  if (moved == 0 && !failed) {
    px_text::set(sess, "text", "there are no items in the bad queue with batch number %d", batch);
    result = px_outcome::nothing_to_do;
  }
  if (!px_ok(result)) return result;
  px_text::set(sess, "text", "batch %d is ready for re-uploading -- %d items", batch, moved);
  return px_outcome::ok;
}

}  // namespace

extern "C" int px_cmd_utf_resend(px_session sess, int cmd, const char *argval) {
  return px_cmd_serve(sess, cmd, argval, PX_CMD_RESEND, sess->dll.resendhandlerslot, "resend", resend);
}

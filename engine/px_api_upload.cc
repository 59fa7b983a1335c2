// px_api_upload: the online pass over unauth and the offline pass over ready.
#include "px_api_upload.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "px_api_text.h"
#include "px_engine.h"
#include "px_filing.h"
#include "px_move.h"
#include "px_pass.h"
#include "px_session_server.h"
#include "px_xaction_item.h"
#include "tola.h"
#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// What the last px_upload of the process filed: px_upload_moved names no
// session, so its answer is the process's, not a session's (each session
// counts its own, px_filing_moved).  Atomic: sessions used from two threads
// do not race on it.
std::atomic<int> last_moved{0};

// Whether this run meets item n of `q` for the first time: a damaged item
// that every pass steps over is logged once, not once a pass.
bool first_meeting(px_session sess, px_queue q, unsigned long n) {
  px_pass *pass = px_pass::of(sess);
  return !pass || pass->state.met.emplace(q->qdpath, n).second;
}

// The authorization `x` with its answer `r`, as it is filed; its target.
px_queue answered(px_session sess, px_xaction x, px_result r) {
  x->time.auth = wbz::wall();
  x->counted = 1;
  px_xaction_retail_auth2ticket(x, r);
  px_queue target = px_upload_destination(sess, x, r);
  // The CVV2 value has served its purpose; its status and code stay.
  memset(x->cvv2.val, 0, sizeof x->cvv2.val);
  return target;
}

int online(px_session sess) {
  px_setreport(sess, PX_REPORT_SERVER, "sending online transactions", "none");
  if (px_queue_count_limited(sess->unauth, 1) < 0) {
    wbz::log(4, "problem counting 'unauth' items");
    return -5;
  }
  if (!px_ok(px_pass_open(sess, sess->unauth))) return -5;
  const px_queue later[] = {sess->auth, sess->denied, sess->review};
  // Items that cannot be read stay where they are (an operator can cancel
  // them) and are stepped over, so one damaged item does not hold back
  // every authorization behind it.
  int skipped = 0;
  bool call_ended = false;  // the last exchange went out as the last of its call
  for (;;) {
    int present = px_queue_count_limited(sess->unauth, skipped + 2);
    if (present < 0) {
      wbz::log(4, "problem counting 'unauth' items");
      return -5;
    }
    int waiting = present - skipped;
    if (waiting <= 0) return skipped ? -6 : 0;
    if (call_ended) {
      // Filed by merchants since: the host has ended that call, so the
      // next goes out on a new one.
      px_session_hangup(sess);
      call_ended = false;
    }
    // Read once per item: after a stop the item taken now goes out as the
    // last of the call, and the pass ends once it is filed.
    const bool stop = px_engine_stop != 0;
    px_xaction x = px_xaction_create();
    if (!x) {
      wbz::log(5, "px_upload: unable to create transaction");
      return -6;
    }
    int how = PX_XREAD_NONE;
    px_queue_item item = px_xaction_nth(sess->unauth, skipped + 1, x, &how);
    if (!item) {
      // Nothing to be had now (no descriptor, an I/O error) is no damage:
      // the pass ends, and the next one tries again.
      if (how == PX_XREAD_SYSTEM)
        px_filing_trouble(sess, sess->unauth,
                          px_filing_because("its items cannot be read: %s", strerror(px_queue_system_error())));
      else
        wbz::log(4, "px_upload: couldn't find the oldest 'unauth' item");
      px_xaction_destroy(x);
      return -5;
    }
    if (how != PX_XREAD_OK) {
      if (first_meeting(sess, sess->unauth, item->indexno)) {
        if (how == PX_XREAD_UNUSABLE) {
          wbz::log(4, "px_upload: %s item %lu cannot be loaded; left in place", sess->unauth->qname, item->indexno);
        } else {
          wbz::log(5, "px_upload: unable to unpack transaction");
          wbz::log(4, "px_upload: %s item %lu left in place", sess->unauth->qname, item->indexno);
        }
      }
      px_xaction_destroy(x);
      px_queue_item_close(sess->unauth, item);
      ++skipped;
      continue;
    }
    if (const int left = px_filing_drop_leftover(sess, x, sess->unauth, &item, later, 3)) {
      px_xaction_destroy(x);
      if (left > 0) continue;
      px_queue_item_close(sess->unauth, item);
      return -5;
    }
    x->multi = waiting > 1 && !stop ? 1 : 0;
    call_ended = x->multi == 0;
    // Sent once its answer is sure to be recorded, never twice, and filed.
    px_pass_one one;
    one.source = sess->unauth;
    one.x = x;
    one.item = item;
    one.send = px_session_transact;
    one.file_as = [sess](px_xaction t, px_result answer) { return answered(sess, t, answer); };
    one.answered_at = "online:answered";
    one.stored_at = "online:stored";
    const px_outcome sent = px_pass_send_one(sess, std::move(one));
    if (sent == px_outcome::sent_before) {
      // Filed with its answer in this run, yet met again (logged): stepped
      // over like a damaged item.
      call_ended = false;
      ++skipped;
      continue;
    }
    // No answer: it stays in unauth for a later pass.
    if (sent == px_outcome::no_answer) return 0;
    if (!px_ok(sent)) return px_code(sent);
    if (stop) return 0;
  }
}

int offline(px_session sess) {
  px_setreport(sess, PX_REPORT_UPLOAD, "sending offline transactions", "none");
  int n = px_queue_count_limited(sess->ready, 1);
  if (n < 0) {
    wbz::log(4, "problem counting 'ready' queue items");
    return -5;
  }
  if (n == 0) {
    px_text::set(sess, "text", "empty batch");
    return 0;
  }
  // The check settles the journal first, under the lock.
  if (!px_ok(px_pass_open_checked(sess, sess->ready))) return -5;
  if (!sess->upload.batchhandler) return -1;
  return sess->upload.batchhandler(sess);
}

int upload(px_session sess, int flags) {
  px_apitext_clear(sess);
  memset(&sess->lastresult, 0, sizeof sess->lastresult);
  px_filing_reset(sess);
  // Moves that merchants' processes left cut short are completed where
  // their queues are free (those of the pass's own queue just below).
  px_move_settle_all(sess, 0);
  if (flags & PX_UPLOAD_ONLINE) {
    int rc = online(sess);
    if (rc < 0) return rc;
  }
  if (!(flags & PX_UPLOAD_OFFLINE)) return 0;
  return offline(sess);
}

}  // namespace

extern "C" {

int px_upload(px_session sess, int flags) {
  if (!sess) return -7;
  int rc = -6;
  try {
    rc = upload(sess, flags);
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
  }
  last_moved = px_filing_moved(sess);
  return rc;
}

int px_upload_moved(void) { return last_moved.load(); }

px_queue px_upload_destination(px_session sess, px_xaction x, px_result r) {
  if (r->acode != 0) return sess->review;
  if (r->rcode != 0) return sess->denied;
  if (x->data.retail.avsflag && x->data.retail.avs_code != 'X' && x->data.retail.avs_code != 'Y') return sess->review;
  if (x->cvv2.status != 0 && x->cvv2.code != 'M') return sess->review;
  return sess->auth;
}

}  // extern "C"

// px_bathan_simple: one offline exchange per ready item, through the
// session's `performxact` hook.
#include <ctime>

#include "px_api_text.h"
#include "px_bathan.h"
#include "px_engine.h"
#include "px_session_server.h"
#include "wbz_log.h"
#include "wbz_out.h"

extern "C" {

px_result px_bathan_simple_performxact(px_session sess, px_xaction x) { return px_session_transact(sess, x); }

int px_bathan_simple(px_session sess) {
  if (!sess) return -7;
  px_apitext_clear(sess);
  for (;;) {
    int count = px_queue_count_limited(sess->ready, 2);
    if (count < 0) {
      wbz::log(4, "problem counting 'ready' queue items");
      return -5;
    }
    if (count == 0) return 0;
    // Read once per item: the item in progress is finished and filed.
    if (px_engine_stop) return 4;
    px_xaction x = nullptr;
    int took = px_bathan_take(sess, 1, count, &x);
    if (took == 0) continue;
    if (took < 0) return -6;
    x->multi = count > 1 ? 1 : 0;
    const int rc = px_bathan_send_one(sess, x, [](px_session s, px_xaction t) {
      return s->upload.performxact ? s->upload.performxact(s, t) : nullptr;
    });
    if (rc <= 0) return rc;
  }
}

}  // extern "C"

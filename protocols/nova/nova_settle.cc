// nova_settle: NOVA settlement hooks (nova_settle.h).
#include "nova_settle.h"

#include "px_bathan.h"
#include "px_engine.h"
#include "px_session_server.h"
#include "wbz_out.h"

namespace {

// The call is lost: nothing of the batch may be filed.
px_result lost(px_session s, px_result res, const char *why) {
  wbz::log(4, "nova: %s; the batch goes again from its header on the next pass", why);
  px_result_destroy(res);
  px_session_hangup(s);
  return nullptr;
}

bool refused(px_result r) { return r->rcode != 0 || r->acode != 0; }

// One record that more follow on the batch's call: its answer, or null
// when the call is lost (no answer, or the host ended the call after
// answering: the next record would go out on a call without the header).
px_result send_record(px_session s, px_xaction x) {
  px_result res = px_session_transact(s, x);
  if (res && s->state != PX_FSM_ONLINEDONE) {
    px_result_destroy(res);
    return nullptr;
  }
  return res;
}

px_result perform(px_session s, px_batch b) {
  if (b->inum == 0 && b->snum == 0) {
    wbz::log(4, "Attempted to close empty batch!");
    return nullptr;
  }
  px_xaction_rec open{};
  px_xaction_open_init(&open);
  open.multi = 1;
  if (!px_xaction_open_setbatch(&open, b)) return lost(s, nullptr, "the batch header cannot be built");
  px_result res = px_session_transact(s, &open);
  if (!res) return lost(s, nullptr, "no answer to the batch header");
  if (refused(res)) {
    px_session_hangup(s);
    return res;
  }
  if (s->state != PX_FSM_ONLINEDONE) return lost(s, res, "the call ended after the batch header");
  px_result_destroy(res);

  for (int i = 0; i < b->pnum; ++i) {
    px_xaction x = b->items[i];
    if (!x) continue;
    if (px_engine_stop) return lost(s, nullptr, "settlement stopped at request in the middle of a batch");
    x->bnum = b->bnum;
    x->inum = b->snum + 1;
    x->multi = 1;
    res = send_record(s, x);
    if (!res) return lost(s, nullptr, "the call ended in the middle of a batch");
    px_xaction_retail_ready2done(x, res);
    px_result_destroy(res);
    if (!px_batch_mark_sent(b, i)) {
      wbz::log(4, "Couldn't mark transaction %d as sent.", i);
      return lost(s, nullptr, "the batch cannot grow");
    }
  }

  if (px_engine_stop) return lost(s, nullptr, "settlement stopped at request before the batch trailer");
  px_xaction_rec close{};
  px_xaction_close_init(&close);
  if (!px_xaction_close_setbatch(s, &close, b)) return lost(s, nullptr, "the batch trailer cannot be built");
  res = px_session_transact(s, &close);
  if (!res) return lost(s, nullptr, "no reply to the batch trailer");
  px_session_hangup(s);
  return res;
}

}  // namespace

extern "C" {

int px_bathan_nova_initbatch(px_session, px_batch, int *limit) {
  if (limit) *limit = PX_NOVA_BATCH_LIMIT;
  return 0;
}

px_result px_bathan_nova_performbatch(px_session s, px_batch b) {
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

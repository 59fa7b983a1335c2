// nash_settle: Envoy settlement hooks (nash_settle.h).
#include "nash_settle.h"

#include <cstring>
#include <string_view>

#include "px_bathan.h"
#include "px_engine.h"
#include "px_kit.h"
#include "nash_codec.h"
#include "px_session_server.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

bool answered_00(px_result r) { return strcmp(r->rcodec, "00") == 0 && r->rcode == 0 && r->acode == 0; }

// The call is lost, or a stop was asked for: nothing of the batch may be
// filed.
px_result lost(px_session s, px_result res, wbz::Literal why = "") {
  if (!why.s.empty()) wbz::log(4, "%s", why);
  px_result_destroy(res);
  px_session_hangup(s);
  return nullptr;
}

// Ends the batch with the result that decides it.
px_result ends(px_session s, px_result res) {
  px_session_hangup(s);
  return res;
}

// Counts and totals the close will carry, checked before anything is sent.
bool totals_fit(px_batch b) {
  int sales = 0, returns = 0;
  long long saletotal = 0, returntotal = 0;
  px_batch_analyze_pending(b, &sales, &saletotal, &returns, &returntotal, nullptr, nullptr);
  return sales <= PX_NASH_COUNT_MAX && returns <= PX_NASH_COUNT_MAX && saletotal >= 0 &&
         saletotal <= PX_NASH_TOTAL_MAX && returntotal >= 0 && returntotal <= PX_NASH_TOTAL_MAX;
}

// A batch-control record sent on the batch's call: its answer, or null.
// Only the open may go on a new call (px_bathan_send): nothing of the
// batch has gone out before it.
px_result control(px_session s, px_batch b, int code, int multi) {
  px_xaction x = px_xaction_create();
  if (!x) return nullptr;
  px_result res = nullptr;
  bool ok = false;
  switch (code) {
    case PX_CODE_OPEN: ok = px_xaction_open_init(x) && px_xaction_open_setbatch(x, b); break;
    case PX_CODE_PARAM:
      ok = px_xaction_oparam_init(x) != 0;
      x->bnum = b->bnum;
      break;
    default: ok = px_xaction_close_init(x) && px_xaction_close_setbatch(s, x, b); break;
  }
  x->multi = multi;
  if (ok) res = code == PX_CODE_OPEN ? px_bathan_send(s, x) : px_session_transact(s, x);
  px_xaction_destroy(x);
  return res;
}

px_result perform(px_session s, px_batch b) {
  if (b->inum == 0 && b->snum == 0) {
    wbz::log(4, "Attempted to close empty batch!");
    return nullptr;
  }
  if (!totals_fit(b)) {
    wbz::log(4, "nash: the batch's counts or totals do not fit the close; the batch is not sent");
    return nullptr;
  }

  px_result res = control(s, b, PX_CODE_OPEN, 1);
  if (!res) return lost(s, nullptr);
  if (!answered_00(res)) return ends(s, res);
  long long bnum = 0;
  if (!px_kit_number(std::string_view(res->authcode, strnlen(res->authcode, sizeof res->authcode)), &bnum) ||
      bnum > 99999)
    return lost(s, res, "nash: the batch open's reply gives no batch number");
  b->bnum = static_cast<int>(bnum);

  for (int i = 0; i < b->pnum; ++i) {
    px_xaction x = b->items[i];
    if (!x) continue;
    if (px_engine_stop) return lost(s, res, "settlement stopped at request in the middle of a batch");
    x->bnum = b->bnum;
    x->inum = b->snum + 1;
    x->multi = 1;
    px_result_destroy(res);
    res = px_session_transact(s, x);
    if (!res) return lost(s, nullptr, "nash: the call ended in the middle of a batch");
    if (!answered_00(res)) return ends(s, res);
    px_xaction_retail_ready2done(x, res);
    if (!px_batch_mark_sent(b, i)) {
      wbz::log(4, "Couldn't mark transaction %d as sent.", i);
      return lost(s, res);
    }
  }

  if (px_engine_stop) return lost(s, res, "settlement stopped at request in the middle of a batch");
  px_result_destroy(res);
  res = control(s, b, PX_CODE_CLOSE, 1);
  if (!res) return lost(s, nullptr, "nash: the call ended before the close was answered");
  if (!answered_00(res)) return ends(s, res);

  // The host holds the batch now: whatever the parameter message gets, the
  // items are settled.
  px_result param = control(s, b, PX_CODE_PARAM, 0);
  if (param && answered_00(param)) {
    px_kit_copy(param->data.close.batchidnum,
                std::string_view(param->authcode, strnlen(param->authcode, sizeof param->authcode)).substr(0, 18));
    px_result_destroy(res);
    return ends(s, param);
  }
  wbz::log(3, "nash: batch %d closed; the parameter message got %s", b->bnum, param ? "a refusal" : "no answer");
  px_result_destroy(param);
  return ends(s, res);
}

}  // namespace

extern "C" {

int px_bathan_nash_initbatch(px_session, px_batch, int *limit) {
  if (limit) *limit = 999;
  return 0;
}

px_result px_bathan_nash_performbatch(px_session s, px_batch b) {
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

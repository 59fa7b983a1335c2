// px_fsm: connects a session's state machine without a transaction.
#include "px_fsm.h"

#include "px_engine.h"
#include "px_session_server.h"
#include "tola.h"
#include "wbz_log.h"

namespace {

int report_kind(const px_session_rec *s) {
  if (s->prophase == PX_PHASE_DAEMON) return PX_REPORT_SERVER;
  if (s->prophase == PX_PHASE_UPLOAD) return PX_REPORT_UPLOAD;
  return 0;
}

bool connected(int st) { return st == PX_FSM_CONNECTED || st == PX_FSM_ONLINEDONE || st == PX_FSM_OFFLINEDONE; }

// Runs the handlers until connected (true) or failed (false).
bool connect(px_session s) {
  const int kind = report_kind(s);
  int calls = 1;
  for (int steps = 0;; ++steps) {
    const int st = s->state;
    if (connected(st)) return true;
    if (st == PX_FSM_ERROR) return false;
    if (st < 0 || st >= PX_FSM_STATES || !s->fsm.f[st]) {
      wbz_logf(4, "connecting reached state %d, which has no handler", st);
      return false;
    }
    if (steps >= PX_DRIVER_MAX_STEPS) {
      wbz_logf(4, "connecting abandoned after %d steps in state %d (%s)", steps, st, px_fsm_name[st]);
      return false;
    }
    if (st == PX_FSM_UNINITIALIZED && steps > 0) {
      // A handler hung up to call again, or the start handler waits for a
      // free line: the place where a stop or the bound of calls ends it.
      if (px_engine_stop) {
        wbz_log(2, "connecting stopped at request");
        return false;
      }
    }
    if (kind) px_setreport(s, kind, px_fsm_name[st], nullptr);
    s->fsm.f[st](s, nullptr, nullptr);
    if (s->state == PX_FSM_UNINITIALIZED && st != PX_FSM_UNINITIALIZED && ++calls > PX_DRIVER_MAX_CALLS) {
      wbz_logf(4, "connecting abandoned after %d calls", PX_DRIVER_MAX_CALLS);
      return false;
    }
  }
}

}  // namespace

extern "C" int px_fsm_connect(px_session sess) {
  if (!sess) return -1;
  bool ok = false;
  try {
    ok = connect(sess);
  } catch (...) {
    ok = false;
  }
  if (ok) return 0;
  wbz_log(5, "unable to connect");
  px_session_hangup(sess);
  return -1;
}

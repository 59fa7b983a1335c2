// px_session_server: runs one exchange through the session's state handlers.
#include "px_session_server.h"

#include <cstdlib>

#include "px_engine.h"
#include "px_filing.h"
#include "tola.h"
#include "wbz_log.h"
#include "wbz_out.h"

extern "C" const char *const px_fsm_name[PX_FSM_STATES] = {
    "Uninitialized.",
    "Initialized, not connected.",
    "Connected.",
    "Ready to send online.",
    "Ready to send offline",
    "Ready to receive online.",
    "Ready to receive offline.",
    "Online done.",
    "Offline done.",
    "Cleared batch.",
    "Error!",
    "Awaiting ACK online.",
    "Awaiting ACK offline.",
    "Cleared transaction.",
    "Delaying.",
};

namespace {

int report_kind(const px_session_rec *s) {
  if (s->prophase == PX_PHASE_DAEMON) return PX_REPORT_SERVER;
  if (s->prophase == PX_PHASE_UPLOAD) return PX_REPORT_UPLOAD;
  return 0;
}

bool valid_state(int st) { return st >= 0 && st < PX_FSM_STATES; }

bool connected(int st) { return st == PX_FSM_CONNECTED || st == PX_FSM_ONLINEDONE || st == PX_FSM_OFFLINEDONE; }

// Runs the session's handlers from its current state, under the driver's
// bounds.  An exchange (`connecting` false) ends when a handler reaches 7
// or 8; connecting ends before any handler once the state is 2, 7 or 8 (a
// line still up from an earlier exchange counts as connected, and its
// handlers would need a transaction).  False: failed, not yet hung up.
bool drive(px_session s, px_xaction x, px_result r, bool connecting) {
  const int kind = report_kind(s);
  const char *what = connecting ? "connecting" : "exchange";
  const char *invoice = x ? x->data.retail.invoice : "none";
  int calls = 1;  // the call already up, or the one state 0 places
  for (int steps = 0;; ++steps) {
    const int st = s->state;
    if (connecting && connected(st)) return true;
    if (connecting && st == PX_FSM_ERROR) return false;
    if (!valid_state(st)) {
      wbz::log(4, "%s reached state %d, which has no meaning", what, st);
      return false;
    }
    px_fsm_handler h = s->fsm.f[st];
    if (!h) {
      wbz::log(4, "no handler for state %d (%s)", st, px_fsm_name[st]);
      return false;
    }
    if (steps >= PX_DRIVER_MAX_STEPS) {
      wbz::log(4, "%s abandoned after %d steps in state %d (%s)", what, steps, st, px_fsm_name[st]);
      return false;
    }
    // Before a new call, and while the start handler waits for a line:
    // the place where a stop request ends the attempt.
    if (st == PX_FSM_UNINITIALIZED && steps > 0 && px_engine_stop) {
      wbz::log(2, "%s stopped at request before connecting", what);
      return false;
    }
    if (kind) px_setreport(s, kind, px_fsm_name[st], connecting ? nullptr : invoice);
    h(s, x, r);
    const int next = s->state;
    // A call that began in state 10 ends failed whatever the handler stored.
    if (!connecting && (st == PX_FSM_ERROR || next == PX_FSM_ERROR)) {
      wbz::log(5, "protocol error");
      return false;
    }
    if (!connecting && (next == PX_FSM_ONLINEDONE || next == PX_FSM_OFFLINEDONE)) {
      // Written down before anything more is done on the line (a handler
      // that acknowledges has done so before its acknowledgement).
      px_filing_answered(s, x, r);
      return true;
    }
    if (next == PX_FSM_UNINITIALIZED && st != PX_FSM_UNINITIALIZED && ++calls > PX_DRIVER_MAX_CALLS) {
      wbz::log(4, "%s abandoned after %d calls", what, PX_DRIVER_MAX_CALLS);
      return false;
    }
  }
}

// The exchange under way, for the answer it writes down (px_filing.h).
struct Exchange {
  Exchange(px_session s, px_result r) : s_(s) { px_filing_exchange(s, r); }
  ~Exchange() { px_filing_exchange(s_, nullptr); }
  px_session s_;
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;
};

px_result transact(px_session s, px_xaction x) {
  px_result r = px_result_create();
  if (!r) {
    wbz::log(5, "Couldn't create result data object.");
    return nullptr;
  }
  bool done = false;
  {
    Exchange on(s, r);
    done = drive(s, x, r, false);
  }
  if (!done) {
    px_result_destroy(r);
    px_session_hangup(s);
    return nullptr;
  }
  s->dialattempts = 0;
  return r;
}

}  // namespace

extern "C" {

px_result px_result_create(void) { return static_cast<px_result>(calloc(1, sizeof(px_result_rec))); }

void px_result_destroy(px_result r) { free(r); }

px_result px_session_transact(px_session sess, px_xaction x) {
  if (!sess) return nullptr;
  try {
    return transact(sess, x);
  } catch (...) {
    wbz::log(5, "px_session_transact: out of memory");
    px_session_hangup(sess);
    return nullptr;
  }
}

int px_fsm_connect(px_session sess) {
  if (!sess) return -1;
  bool ok = false;
  try {
    ok = drive(sess, nullptr, nullptr, true);
  } catch (...) {
    ok = false;
  }
  if (ok) return 0;
  wbz::log(5, "unable to connect");
  px_session_hangup(sess);
  return -1;
}

int px_session_hangup(px_session sess) {
  if (!sess) return 1;
  if (sess->fsm.hangup) sess->fsm.hangup(sess, nullptr, nullptr);
  sess->state = PX_FSM_UNINITIALIZED;
  return 1;
}

int px_fsm_error(px_session sess, px_xaction x, px_result r) {
  if (!sess) return PX_FSM_ERROR;
  if (x)
    wbz::log(4, "FSM Error: ptype: %d, type: %d, code: %d", x->subtype.ptype, x->subtype.type, x->subtype.code);
  if (!sess->fsm.hangup) {
    sess->state = PX_FSM_ERROR;
    return PX_FSM_ERROR;
  }
  return sess->fsm.hangup(sess, x, r);
}

}  // extern "C"

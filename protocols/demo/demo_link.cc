// demo_link: the demonstration processors demo and demc.
#include "demo_link.h"
#include "px_proctab.h"

#include <cstring>
#include <ctime>
#include <random>
#include <unistd.h>

#include "px_bathan.h"
#include "px_fields.h"
#include "px_line.h"
#include "px_session_server.h"
#include "wbz_env.h"
#include "wbz_out.h"
#include "wbz_serial.h"
#include "wbz_util.h"

namespace {

// Mixes the wall clock with the process id shifted left 16 bits, so two processes started at the
// same wall time still seed differently.
unsigned seed() { return static_cast<unsigned>(wbz::wall()) ^ (static_cast<unsigned>(getpid()) << 16); }

// The session's own draws of delays, kept with its line: another
// session's calls do not move them.  Seeded at the first draw.
struct DemoLine final : px_line_proc {
  std::minstd_rand gen{seed()};
};

// Draws from the generator kept on the session's DemoLine when there is one, so each session's
// sequence moves only with its own calls.
unsigned next_random(px_session sess) {
  if (DemoLine *line = px_line_proc_of<DemoLine>(sess)) return static_cast<unsigned>(line->gen());
  // A session made by hand keeps nothing: a draw of its own.
  std::minstd_rand once(seed());
  return static_cast<unsigned>(once());
}

// Converts the chosen milliseconds to microseconds for the sleep; a delay of 0 skips sleeping
// altogether.
void wait(px_session sess, int min, int max) {
  int ms = px_fsm_dummy_delay(min, max, next_random(sess));
  if (ms > 0) wbz_usleep(static_cast<long>(ms) * 1000L);
}

// acode is always cleared, and callers here pass rcode 0 for an approval and 1 for a refusal.
void answer(px_result r, int rcode, const char *text) {
  r->acode = 0;
  r->rcode = rcode;
  wbz::copy(r->text, text);
}

}  // namespace

extern "C" {

// The draw lies in [min, max): max itself is never returned. Example: min 100, max 300, rnd 1234
// gives 100 + 1234 % 200 = 134; min 500, max 200 gives 500; min 50, max 0 gives 0.
int px_fsm_dummy_delay(int min, int max, unsigned rnd) {
  if (min < 0) min = 0;
  if (max <= 0) return 0;  // no maximum, no delay, whatever the minimum
  if (max < min) max = min;
  if (max == min) return min;
  return min + static_cast<int>(rnd % static_cast<unsigned>(max - min));
}

void px_fsm_dummy_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_DEMO;
  sess->connmethod = 0;
  // CONNECTED and ONLINEDONE both run px_fsm_dummy_do, so further transactions on a call go on
  // without dialing again.
  sess->fsm.f[PX_FSM_UNINITIALIZED] = px_fsm_dummy_connect;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_dummy_do;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_dummy_do;
  sess->fsm.hangup = px_fsm_dummy_hangup;
  sess->upload.batchhandler = px_bathan_simple;
}

void px_fsm_demc_setup(px_session sess) {
  if (!sess) return;
  // The card set-up must come first: it sets dbtype to card, which is then overwritten to check,
  // the value px_fsm_dummy_do switches on.
  px_fsm_dummy_setup(sess);
  sess->dbtype = PX_DBTYPE_CHECK;
}

int px_fsm_dummy_connect(px_session sess, px_xaction, px_result) {
  if (!sess) return PX_FSM_ERROR;
  wait(sess, sess->dll.delays.dialmin, sess->dll.delays.dialmax);
  sess->state = PX_FSM_CONNECTED;
  return PX_FSM_CONNECTED;
}

int px_fsm_dummy_hangup(px_session sess, px_xaction, px_result) {
  if (!sess) return PX_FSM_UNINITIALIZED;
  wait(sess, sess->dll.delays.hangupmin, sess->dll.delays.hangupmax);
  sess->state = PX_FSM_UNINITIALIZED;
  return PX_FSM_UNINITIALIZED;
}

int px_fsm_dummy_do(px_session sess, px_xaction x, px_result r) {
  if (!sess) return PX_FSM_ERROR;
  if (!x || !r) {
    wbz::log(4, "Tried to send null transaction!");
    sess->state = PX_FSM_ERROR;
    return PX_FSM_ERROR;
  }
  switch (sess->dbtype) {
    case PX_DBTYPE_CARD:
      if (px_luhn(x->acc.card.num))
        answer(r, 0, "Ok");
      else
        answer(r, 1, "Invalid Card Number");
      break;
    case PX_DBTYPE_CHECK: {
      // strnlen is bounded by the array, so a check number that fills it without a NUL is still
      // read inside it. The last byte's low bit decides: '2' (0x32) is even and accepted, '3'
      // (0x33) is odd and refused.
      size_t n = strnlen(x->acc.check.checknum, sizeof x->acc.check.checknum);
      // An empty check number has no sequence to check.
      if (n == 0 || (static_cast<unsigned char>(x->acc.check.checknum[n - 1]) & 1))
        answer(r, 1, "Invalid Check Sequence Number");
      else
        answer(r, 0, "Ok");
      break;
    }
    default:
      answer(r, 1, "Unknown Data Type");
      break;
  }
  // The transaction delay comes after the answer on every branch, unknown data types included.
  wait(sess, sess->dll.delays.transmin, sess->dll.delays.transmax);
  sess->state = PX_FSM_ONLINEDONE;
  return PX_FSM_ONLINEDONE;
}

}  // extern "C"

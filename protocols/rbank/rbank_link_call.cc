// rbank_link_call: the Royal Bank set-up, and what holds one call together:
// the two use locks and the kept records, taken at connect and given back
// at hang-up.
//
// fcntl locks belong to the process: a second descriptor of a file this
// process already holds would not wait, and closing it would end the lock.
// So a lock is taken only when its descriptor is -1, and released only
// through the descriptor that took it.
#include <algorithm>
#include <string>
#include <vector>

#include "px_bathan.h"
#include "px_dll.h"
#include "rbank_link.h"
#include "px_proctab.h"
#include "px_session_server.h"
#include "wbz_fdlib.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// One batch of details, the last sent alone, closed by the two-phase close;
// every answered detail is kept in ready marked sent.
const px_bathan_style kStyle = {.batchnumber = px_rbank_batchnumber, .limit = 0, .open_first = 0, .one_batch = 0, .last_single = 1, .item_modulus = 0, .keep_sent = 1, .one_call = 0, .details_kept = px_rbank_details_kept};

using Sync = int (*)(px_session);
// In the order the records are loaded and stored.
constexpr Sync kSyncs[] = {px_rbank_dllsync_initialization, px_rbank_dllsync_initstate, px_rbank_dllsync_network,
                           px_rbank_dllsync_timeouts,       px_rbank_dllsync_transnum,  px_rbank_dllsync_batchnum,
                           px_rbank_dllsync_merchant,       px_rbank_dllsync_ranges};

// Back to "load at the next sync", except a change whose store failed: it
// is stored at the next sync instead of being lost.
void forget(int &flag) {
  if (flag != PX_DLL_STORE) flag = PX_DLL_LOAD;
}
void forget_records(px_session s) {
  _dll &d = s->dll;
  for (int *f : {&d.init_state.valid, &d.timing_data.valid, &d.counters.batchvalid, &d.counters.transvalid,
                 &d.timeouts.valid, &d.merchant.valid, &d.ranges.valid})
    forget(*f);
}

std::string lock_path(px_session s, const char *name) { return std::string(wbz::view(s->qdir)) + "/" + name + ".use.lock"; }

// Takes the write lock on "<data>/<name>.use.lock" into *fd, waiting for
// it; false (logged) when the file cannot be made or locked.
bool take(px_session s, const char *name, int *fd) {
  if (*fd >= 0) return true;
  const std::string path = lock_path(s, name);
  int f = wbz::open_lockfile(path, WBZ_FDLIB_CREATE, 0666, 3).release();
  if (f < 0) {
    wbz::log(3, "rbank_connectoverride: cannot create %s file.", path);
    return false;
  }
  if (wbz_fdlib_lockfd(f, WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_WAIT) != 0) {
    wbz::log(3, "rbank_connectoverride: cannot lock %s file.", path);
    wbz_fdlib_close(f);
    return false;
  }
  *fd = f;
  return true;
}

void release(int *fd) {
  if (*fd < 0) return;
  wbz_fdlib_unlockfd(*fd);
  wbz_fdlib_close(*fd);
  *fd = -1;
}

bool holds_call(const px_session_rec *s) { return s->dll.general_lockfd >= 0 && s->dll.flags.needs_init_lockfd >= 0; }

// Gives both locks back, the globals one first; the records are forgotten
// so that the next call loads what others stored meanwhile.
void end_hold(px_session s) {
  release(&s->dll.general_lockfd);
  forget_records(s);
  release(&s->dll.flags.needs_init_lockfd);
  forget(s->dll.flags.needs_init_valid);
}

}  // namespace

extern "C" {

void px_fsm_rbank_setup(px_session s) {
  if (!s) return;
  s->dbtype = PX_DBTYPE_CARD;
  s->protocol = PX_PROTO_RBANK;
  s->fsm.f[PX_FSM_CONNECTED] = px_fsm_rbank_awaitenq;
  s->fsm.f[PX_FSM_SENDONLINE] = px_fsm_rbank_xmit;
  s->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_rbank_xmit;
  s->fsm.f[PX_FSM_RECVONLINE] = px_fsm_rbank_recv;
  s->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_rbank_awaitrepl;

  // The call is held from the handler that places it: the dialling one,
  // or, on a connection without dialling, the one that opens the line.
  const int slot = s->fsm.f[PX_FSM_INITIALIZED] ? PX_FSM_INITIALIZED : PX_FSM_UNINITIALIZED;
  s->dll.connectslot = s->fsm.f[slot];
  s->fsm.f[slot] = px_fsm_rbank_connectoverride;
  s->dll.hangupslot = s->fsm.hangup;
  s->fsm.hangup = px_fsm_rbank_hangupoverride;

  _dll &d = s->dll;
  d.general_lockfd = -1;
  d.flags.needs_init = 0;
  d.flags.needs_init_time = 0;
  d.flags.needs_init_valid = PX_DLL_LOAD;
  d.flags.needs_init_lockfd = -1;
  d.ranges.valid = PX_DLL_LOAD;
  d.ranges.numranges = 0;
  d.init_state = {};
  d.timing_data = {};
  d.counters = {PX_DLL_LOAD, 1, PX_DLL_LOAD, 1};
  d.timeouts = {PX_DLL_LOAD, 30, 90, 4};
  d.merchant = {};
  wbz::copy(d.merchant.name, wbz::view(s->mercname).substr(0, 40));

  s->upload.style = &kStyle;
  s->upload.findrange = px_rbank_dll_findrange;
}

int px_fsm_rbank_connectoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  _dll &d = s->dll;
  forget(d.flags.needs_init_valid);
  forget_records(s);
  if (!take(s, "INITREQF", &d.flags.needs_init_lockfd) || !take(s, "globals", &d.general_lockfd)) {
    end_hold(s);
    s->state = PX_FSM_ERROR;
    return s->state;
  }
  for (Sync sync : kSyncs) {
    if (sync(s) != 0) {
      wbz::log(4, "rbank_connectoverride: cannot load the terminal's records; no call");
      end_hold(s);
      s->state = PX_FSM_ERROR;
      return s->state;
    }
  }
  if (!d.connectslot) {
    s->state = PX_FSM_CONNECTED;
    return s->state;
  }
  return d.connectslot(s, x, r);
}

int px_fsm_rbank_hangupoverride(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  px_rbank_end_completion(x);
  int rc = PX_FSM_UNINITIALIZED;
  if (s->dll.hangupslot)
    rc = s->dll.hangupslot(s, x, r);
  else
    s->state = rc;
  if (holds_call(s)) {
    for (Sync sync : kSyncs)
      if (sync(s) != 0) wbz::log(4, "rbank_hangupoverride: a record of the terminal could not be stored");
  }
  end_hold(s);
  return rc;
}

int px_rbank_batchnumber(px_session s) {
  if (!s || px_rbank_dllsync_batchnum(s) != 0) return -1;
  return s->dll.counters.batchnum;
}

int px_rbank_details_kept(px_session s, px_batch b) {
  if (!s || !b) return -1;
  std::vector<int> taken;
  for (int i = 0; i < b->snum; ++i)
    if (b->sent[i] && b->sent[i]->bnum == b->bnum) taken.push_back(b->sent[i]->inum);
  std::sort(taken.begin(), taken.end());
  _dll_counters &c = s->dll.counters;
  if (px_rbank_dllsync_transnum(s) != 0) return -1;
  if (!std::binary_search(taken.begin(), taken.end(), c.transnum)) return 0;
  const int was = c.transnum;
  const auto past = [](int n, int, void *arg) {
    const auto &t = *static_cast<const std::vector<int> *>(arg);
    for (size_t k = 0; k <= t.size() && std::binary_search(t.begin(), t.end(), n); ++k) n = px_rbank_next_number(n);
    return n;
  };
  if (px_dll_counter_update(s, "TRANSNUM", &c.transvalid, &c.transnum, past, &taken) != 0) return -1;
  wbz::log(3, "rbank: transaction number %d is a kept detail's of batch %d already; the next detail takes %d", was,
           b->bnum, c.transnum);
  return 0;
}

}  // extern "C"

// px_api_cancel: px_cancel removes a transaction waiting in the ready or the
// unauth queue, the two queues that px_delete refuses.
//
// The settlement program holds "ready.lock" and the daemon "unauth.lock" in
// the data directory for their whole run, and take the queue lock inside
// it.  px_cancel takes the same file first, waiting, then the queue lock:
// the same order, so it never removes an item that a running program is
// sending, and a program that settled the item meanwhile leaves it missing
// here ("can't locate transaction").
//
// An answer from the host that waits in the queue's journal belongs to its
// transaction until it is filed: under the locks the journal is settled
// first.  A transaction whose answer is filed now has left the queue and is
// answered for as in its new state; one whose answer still cannot be filed
// (a full disk), or whose request is out, is refused, and nothing is
// removed.  So is a detail its host holds in an open batch
// (px_api_held_by_host): the batch's close settles it.
//
// fcntl locks belong to the process: were the caller itself the program that
// holds the lock file, the wait would succeed at once and closing our
// descriptor would end the program's lock.  Only separate processes call it.
#include <cerrno>
#include <cstring>
#include <string>

#include "px_api.h"
#include "px_api_text.h"
#include "px_move.h"
#include "px_queue_journal.h"
#include "px_session.h"
#include "px_xaction_item.h"
#include "tola.h"
#include "wbz_fdlib.h"
#include "wbz_out.h"

namespace {

int cancel(px_session sess, const char *invoice) {
  const char *const name = invoice ? invoice : "";
  int state = px_status(sess, invoice);
  if (state < 0) return state;

  const char *lockname = nullptr;
  px_queue q = nullptr;
  switch (state) {
    case PX_STATE_NONE:
      px_text::set(sess, "text", "invoice doesn't exist");
      return -4;
    case PX_STATE_READY:
      lockname = "ready.lock";
      q = sess->ready;
      break;
    case PX_STATE_UNAUTH:
      lockname = "unauth.lock";
      q = sess->unauth;
      break;
    default:
      px_text::set(sess, "text", "illegal operation on that invoice");
      return -4;
  }

  const std::string path = std::string(sess->qdir) + "/" + lockname;
  // Never through a link, and nothing but a regular file: the reason is
  // logged naming the file.
  wbz::Fd lockfile = wbz::open_lockfile(path, WBZ_FDLIB_CREATE, 0666, 4);
  if (!lockfile.ok()) {
    wbz::log(4, "px_cancel can't create apropriate lock file");
    px_text::set(sess, "text", "can't create lock for queue");
    return 128;
  }
  // Waits while the owning program runs.
  wbz::FdLock programlock;
  if (!programlock.lock(lockfile.get(), WBZ_FDLIB_EXCLUSIVE)) {
    wbz::log(4, "px_cancel can't lock apropriate lockfile.");
    px_text::set(sess, "text", "can't acquire lock for queue");
    return 128;
  }

  // While the program lock is held, no engine but one ending holds the
  // queue's reservation.
  struct Own {
    px_queue q;
    ~Own() { px_move_own(q, 0); }
  } own{q};
  px_move_own(q, 1);
  px_api::QueueLock qlock(q);
  if (!qlock.held()) {
    const int err = errno;
    wbz::log(4, "%s: px_cancel can't lock the queue of transaction %s", strerror(err), name);
    px_text::set(sess, "text", "can't acquire lock for queue");
    return 128;
  }
  // Settled here, so that what it names is known before and after.
  const bool named = px_move_names(q, invoice) == 1;
  if (px_queue_journal_pending(q)) px_move_settle(sess, q);
  std::string why = px_move_error();
  px_xaction_rec x;
  int how = PX_XREAD_NONE;
  px_queue_item qi = px_xaction_find(q, invoice ? invoice : "", &x, &how);
  if (const int still = qi ? px_move_names(q, invoice) : 0; still != 0) {
    px_queue_item_close(q, qi);
    if (still < 0) why = px_queue_journal_error();
    if (why.empty()) why = "its request is out, its answer not yet in";
    wbz::log(4, "Error canceling transaction %s: an answer from the host for it waits to be filed (%s).", name, why);
    px_text::set(sess, "text", "an answer from the host for transaction %s waits to be filed: %s", name, why);
    return -4;
  }
  if (!qi) {
    wbz::log(4, "Error canceling transaction %s.", name);
    const int now = named ? px_api_findstate_held(sess, invoice) : PX_STATE_NONE;
    if (named && now != PX_STATE_NONE) {
      // Its answer, filed just now, took it to another state.
      px_text::set(sess, "text", "illegal operation on that invoice");
    } else {
      px_text::set(sess, "text", "can't locate transaction %s", name);
    }
    return -4;
  }
  if (how == PX_XREAD_OK && px_api_held_by_host(sess, q, &x)) {
    px_queue_item_close(q, qi);
    wbz::log(4, "Error canceling transaction %s: %s.", name, px_api_held_why);
    px_text::set(sess, "text", "illegal operation on that invoice");
    return -4;
  }
  if (px_queue_item_delete(q, qi) != 0) {
    wbz::log(4, "Error canceling transaction %s.", name);
    px_text::set(sess, "text", "can't delete transaction %s", name);
    return 128;
  }
  qlock.release();
  px_apitext_clear(sess);
  return 0;
}

}  // namespace

extern "C" int px_cancel(void *vsess, const char *invoice) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  try {
    return cancel(sess, invoice);
  } catch (...) {
    px_text::set(sess, "text", "out of memory");
    return -8;
  }
}

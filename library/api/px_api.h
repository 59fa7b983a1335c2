/* px_api: helpers shared by the API calls of px_api_new, px_api_move and
 * px_api_query (internal to the library). */
#ifndef PX_API_H
#define PX_API_H

#include "px_move.h"
#include "px_queue.h"
#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The state bit of the queue that holds the invoice, searched without queue
 * locks in the order bad, done, ready, denied, review, auth, unauth, new
 * (the first that holds it wins); 0 when none does.  Writes no text.
 * First every move of the invoice that a crash cut short is completed
 * (px_move_settle_key), so the transaction is in one state: the caller
 * must hold no queue lock.  The _held form skips that, for a search under
 * a queue lock. */
int px_api_findstate(px_session sess, const char *invoice);
int px_api_findstate_held(px_session sess, const char *invoice);

/* As px_api_findstate_held, but a queue whose key file of the invoice
 * stands without an item to load (px_queue_holds_key) holds it too, and is
 * logged: the state bit, or 0 when the invoice may be created. */
int px_api_invoice_held(px_session sess, const char *invoice);

/* Whether the new queue's journal is empty and no other queue has a key
 * file of the invoice.  Then an item of the invoice found in the new queue
 * is the transaction, and it is new: only a move out of the new queue,
 * written down in that journal, files it anywhere else.  Under the new
 * queue's lock that holds until the lock is let go; before it, together
 * with a key file of the invoice in the new queue, it is the state search's
 * answer "new" without the search.  Otherwise the full search decides. */
int px_api_new_alone(px_session sess, const char *invoice);
/* Its half that reads key files: whether no queue but the new queue has a
 * key file of the invoice.  The journal is then to be found empty later,
 * under the new queue's lock (QueueLock's `journal`). */
int px_api_new_only_keys(px_session sess, const char *invoice);

/* Whether the host holds `x`, a record of queue `q`, in an open batch: a
 * detail it answered that settlement keeps in ready, marked `sent`, for
 * the batch's close (where the session's processor `keeps_answered`).
 * The close settles it: no merchant call removes it.  1 or 0. */
int px_api_held_by_host(px_session sess, px_queue q, const px_xaction_rec *x);

/* The same for the ready item of the invoice, read without a queue lock:
 * 0 also where none can be read. */
int px_api_ready_held(px_session sess, const char *invoice);

/* Why a call refuses such a transaction, for its log line. */
extern const char px_api_held_why[];

#ifdef __cplusplus
}

#include <cstring>
#include <string>
#include <string_view>

#include "px_api_text.h"
#include "px_ident.h"
#include "tola.h"
#include "wbz_util.h"

namespace px_api {

/* The start of every call on a session: PX_UNINITIALIZED for none;
 * otherwise the result text emptied and the session's user put in place
 * (px_ident_enter): 0, or PX_SYSTEM_ERROR with the reason in the text. */
inline int begin(px_session sess) {
  if (!sess) return PX_UNINITIALIZED;
  px_text::clear(sess);
  return px_ident_enter(sess) == 0 ? 0 : px_ident_refused(sess);
}

/* A byte that application text must not carry into a stored record or a
 * processor message, taken alone: below 0x20, and 0x7F. */
inline bool is_control(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

/* Whether application text holds what it must not carry into a stored
 * record or a processor message: C0, DEL, a C1 control (in UTF-8 or a
 * lone byte), or a byte that is no part of valid UTF-8. */
inline bool has_control(const char *s) { return s && wbz_util_has_control_or_invalid(s); }

/* Braces would end or open a pair of the result text that echoes a value. */
inline bool has_brace(const char *s) {
  for (; s && *s; ++s)
    if (*s == '{' || *s == '}') return true;
  return false;
}

/* Holds a queue's lock (px_queue_lockqueue) until destroyed or released;
 * given the session, a move out of the queue that a crash cut short is
 * completed first (px_move_lock), and *journal (optional) tells whether
 * the queue's journal held anything then. */
class QueueLock {
 public:
  explicit QueueLock(px_queue q, px_session sess = nullptr, bool *journal = nullptr)
      : q_(q), held_(q && (sess ? lock_seen(sess, q, journal) : px_queue_lockqueue(q)) == 0) {}
  ~QueueLock() { release(); }
  QueueLock(const QueueLock &) = delete;
  QueueLock &operator=(const QueueLock &) = delete;
  bool held() const { return held_; }
  /* Unlocks now; 0, or -1 when the unlock failed (or nothing was held). */
  int release() {
    if (!held_) return -1;
    held_ = false;
    return px_queue_unlockqueue(q_);
  }

 private:
  static int lock_seen(px_session sess, px_queue q, bool *journal) {
    int pending = 0;
    const int r = px_move_lock_seen(sess, q, &pending);
    if (journal) *journal = pending != 0;
    return r;
  }

  px_queue q_;
  bool held_;
};

/* Owns a found queue item; closes it unless handed on (take()). */
class Item {
 public:
  Item(px_queue q, px_queue_item qi) : q_(q), qi_(qi) {}
  ~Item() { close(); }
  Item(const Item &) = delete;
  Item &operator=(const Item &) = delete;
  explicit operator bool() const { return qi_ != nullptr; }
  px_queue_item get() const { return qi_; }
  px_queue_item take() {
    px_queue_item qi = qi_;
    qi_ = nullptr;
    return qi;
  }
  void close() {
    if (qi_) px_queue_item_close(q_, take());
  }

 private:
  px_queue q_;
  px_queue_item qi_;
};

}  // namespace px_api
#endif

#endif

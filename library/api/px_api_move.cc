// px_api_move: the application's moves between state queues — px_auth,
// px_sale, px_return, px_void, px_reverse — and px_delete.
//
// A move holds the source queue's lock from its find to the delete of the
// source item, and takes the target queue's lock inside it, only around the
// put: the order is always source, then target.  The source item is deleted
// only after the put into the target succeeded, so a failure at any step
// leaves the transaction byte for byte as it was in its source queue.  The
// move is written down in the source's journal first (px_move.h): a crash
// at any step is completed by the next holder of the source's lock, or by
// the next search for the invoice, so the transaction ends in one state.
// A move retried after such a crash finds it completed and returns 0.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "px_api.h"
#include "px_api_text.h"
#include "px_move.h"
#include "px_outcome.h"
#include "px_queue_journal.h"
#include "px_session.h"
#include "px_val.h"
#include "px_xaction.h"
#include "px_xaction_item.h"
#include "tola.h"
#include "wbz_env.h"
#include "wbz_log.h"

namespace {

struct Refusal {
  const char *text;  // null: the call moves from this state
  px_outcome code;
};

// Indexed by state: none, new, auth, ready, done, unauth, denied, review, bad.
constexpr int kStates = 9;

int state_index(int bit) {
  int i = 0;
  while (bit) {
    bit >>= 1;
    ++i;
  }
  return i < kStates ? i : 0;
}

struct Move {
  const char *name;
  px_validator _val::*slot;
  int target;
  int code;  // the pending operation the move sets (-1: it keeps the record's)
  void (*change)(px_xaction x, time_t now);
  Refusal refusals[kStates];
};

constexpr Refusal kMoves = {nullptr, px_outcome::ok};
constexpr Refusal kNoSuch = {"no such transaction", px_outcome::no_such};
constexpr Refusal kNotValid = {"not valid for this transaction", px_outcome::duplicate};
constexpr Refusal kPending = {"invoice already pending upload", px_outcome::duplicate};
constexpr Refusal kProcessed = {"already processed", px_outcome::wrong_state};
constexpr Refusal kAwaiting = {"awaiting authorization", px_outcome::wrong_state};
constexpr Refusal kDenied = {"authorization denied", px_outcome::wrong_state};
constexpr Refusal kUnknown = {"status of invoice not recognized", px_outcome::wrong_state};
constexpr Refusal kInvalidOp = {"invalid operation for that transaction", px_outcome::wrong_state};
constexpr Refusal kNotVoidable = {"not in voidable state", px_outcome::not_voidable};

void to_sale(px_xaction x, int code, time_t now) {
  x->subtype.ptype = 3;
  x->subtype.type = 2;
  x->subtype.code = code;
  x->time.ready = now;
  x->sent = 0;
}

const Move kAuth = {
    "authorize", &_val::px_auth, PX_STATE_UNAUTH, -1,
    [](px_xaction x, time_t now) {
      x->time.creat = now;
      x->sent = 0;
    },
    {kNoSuch, kMoves, kNotValid, kNotValid, kNotValid, kNotValid, kNotValid, kNotValid, kNotValid}};

const Move kSale = {
    "sell", &_val::px_sale, PX_STATE_READY, PX_CODE_SALE, [](px_xaction x, time_t now) { to_sale(x, PX_CODE_SALE, now); },
    {kNoSuch, kMoves, kMoves, kPending, kProcessed, kAwaiting, kDenied, kMoves, kUnknown}};

const Move kReturn = {
    "return", &_val::px_return, PX_STATE_READY, PX_CODE_RETURN, [](px_xaction x, time_t now) { to_sale(x, PX_CODE_RETURN, now); },
    {kNoSuch, kMoves, kInvalidOp, kInvalidOp, kInvalidOp, kInvalidOp, kInvalidOp, kInvalidOp, kInvalidOp}};

const Move kVoid = {
    "void", &_val::px_void, PX_STATE_READY, PX_CODE_VOID,
    [](px_xaction x, time_t now) {
      x->subtype.code = PX_CODE_VOID;
      x->time.ready = now;
      x->sent = 0;
    },
    {kNoSuch, kNotVoidable, kNotVoidable, kPending, kMoves, kNotVoidable, kNotVoidable, kNotVoidable, kNotVoidable}};

const Move kReverse = {
    "reverse", &_val::px_reverse, PX_STATE_UNAUTH, PX_CODE_REVERSE,
    [](px_xaction x, time_t now) {
      x->subtype.code = PX_CODE_REVERSE;
      x->time.ready = now;
      x->sent = 0;
    },
    {kNoSuch, {"not yet authorized", px_outcome::wrong_state}, kMoves,
     {"already marked for sale", px_outcome::wrong_state}, kProcessed, kAwaiting, kDenied, kMoves, kUnknown}};

constexpr Refusal kIllegal = {"illegal operation on that invoice", px_outcome::wrong_state};
constexpr Refusal kDeleteRefusals[kStates] = {
    {"invoice doesn't exist", px_outcome::no_such}, kMoves, kMoves, kIllegal, kMoves, kIllegal, kMoves, kMoves, kMoves};

// Writes the refusal of `state`, if any; its outcome, or ok when the call
// goes on.
px_outcome refuse(px_session sess, const Refusal (&table)[kStates], int state) {
  const Refusal &r = table[state_index(state)];
  if (!r.text) return px_outcome::ok;
  px_text::set(sess, "text", "%s", r.text);
  return r.code;
}

// The state bit of a session's queue, 0 for none.
int state_of(px_session sess, px_queue q) {
  for (int bit = PX_STATE_NEW; q && bit <= PX_STATE_BAD; bit <<= 1)
    if (px_session_queue(sess, bit) == q) return bit;
  return PX_STATE_NONE;
}

// Whether a move that a crash cut short, now complete, is the one this
// call asks for: the same target, from a state it moves from, setting the
// same pending operation.
bool same_move(px_session sess, const Move &m, const px_move_done &d) {
  if (d.target != px_session_queue(sess, m.target)) return false;
  int from = state_of(sess, d.source);
  if (from == PX_STATE_NONE || m.refusals[state_index(from)].text) return false;
  return m.code < 0 || d.code == m.code;
}

// The move of the found item, under the source queue's lock.
px_outcome move_held(px_session sess, const Move &m, const char *invoice, px_queue src, px_api::Item &item,
                     px_xaction_rec &x, int how) {
  const char *const name = invoice ? invoice : "";
  if (!item) {
    wbz::log(4, "Unable to find transaction %s", name);
    px_text::set(sess, "text", "unable to find transaction");
    return px_outcome::queue_failed;
  }
  if (how == PX_XREAD_FETCH) {
    wbz::log(4, "Unable to fetch transaction %s", name);
    px_text::set(sess, "text", "unable to fetch transaction");
    return px_outcome::queue_failed;
  }
  if (how != PX_XREAD_OK) {
    wbz::log(4, "Problem unpacking transaction %s", name);
    px_text::set(sess, "text", "unable to unpack transaction");
    return px_outcome::damaged;
  }

  px_validator validate = sess->val.*m.slot;
  if (!validate) validate = px_val_never;
  if (validate(sess, &x) != 1) return px_outcome::refused;  // the validator's text stays
  px_text::clear(sess);

  m.change(&x, wbz::wall());
  std::vector<char> buf(static_cast<size_t>(px_xaction_packed_max()));
  int len = px_xaction_pack(buf.data(), &x, static_cast<int>(buf.size()));
  if (len <= 0) {
    wbz::log(4, "Unable to prepare transaction %s for storage", name);
    return px_outcome::system;
  }

  px_queue dst = px_session_queue(sess, m.target);
  if (!dst) {
    wbz::log(4, "Unable to lock database to store transaction %s", name);
    px_text::set(sess, "text", "unable to lock database");
    return px_outcome::queue_failed;
  }
  // A source item that cannot be removed stays in the journal: the next
  // holder of the source's lock removes it.
  px_move_item mv{dst, x.data.retail.invoice, buf.data(), len, item.take()};
  int failed = -1;
  if (!px_ok(px_move_apply(sess, src, &mv, 1, PX_MOVE_LOCK_TARGETS, nullptr, nullptr, &failed))) {
    // The put's system error, or why the move could not be written down.
    const std::string why = failed >= 0 ? strerror(errno) : px_queue_journal_error();
    wbz::log(4, "Unable to insert transaction %s into database%s%s", name, why.empty() ? "" : ": ", why);
    px_text::set_failed(sess, "text", "unable to insert transaction into database", why);
    return px_outcome::queue_failed;
  }
  return px_outcome::ok;
}

// Whether the new queue is the one state the move starts from.
bool from_new_only(const Move &m) {
  for (int i = 0; i < kStates; ++i)
    if (!m.refusals[i].text && i != state_index(PX_STATE_NEW)) return false;
  return !m.refusals[state_index(PX_STATE_NEW)].text;
}

px_outcome move(px_session sess, const Move &m, const char *invoice) {
  const char *const name = invoice ? invoice : "";
  // A move that only starts from the new queue looks there alone first,
  // under its lock, when nothing else can hold the invoice
  // (px_api_new_alone); otherwise, or when it is not found there, the full
  // search.
  bool alone = from_new_only(m) && sess->new_;
  int state = PX_STATE_NEW;
  for (;;) {
    if (!alone) {
      px_move_done done{};
      int cut = px_move_settle_key(sess, invoice, &done);
      if (cut < 0) {
        const std::string why = px_move_error();
        wbz::log(4, "Unable to complete an earlier move of transaction %s%s%s", name, why.empty() ? "" : ": ", why);
        px_text::set_failed(sess, "text", "unable to complete an earlier move", why);
        return px_outcome::queue_failed;
      }
      state = px_api_findstate_held(sess, invoice);
      // Retried after a crash cut it short: the move is done now.
      if (cut > 0 && state == m.target && same_move(sess, m, done)) return px_outcome::ok;
      if (px_outcome refused = refuse(sess, m.refusals, state); !px_ok(refused)) return refused;
    }
    px_text::clear(sess);
    px_queue src = px_session_queue(sess, state);
    px_api::QueueLock slock(src, alone ? nullptr : sess);
    if (!slock.held()) {
      wbz::log_sys(4, "Unable to lock database to %s transaction %s", m.name, name);
      px_text::set(sess, "text", "unable to lock database");
      return px_outcome::queue_failed;
    }
    if (alone && !px_api_new_alone(sess, invoice)) {
      alone = false;
      continue;
    }
    // What px_move_lock could not settle stops every move out of src
    // (px_move_run), said here with its reason.
    if (!alone && !px_queue_journal_reserved(src) && px_queue_journal_pending(src)) {
      wbz::log(4, "Unable to complete an earlier move out of '%s' to move transaction %s", src->qname, name);
      px_text::set_failed(sess, "text", "unable to complete an earlier move", px_move_error());
      return px_outcome::queue_failed;
    }
    // Moved away by another process since the search: found missing here.
    px_xaction_rec x;
    int how = PX_XREAD_NONE;
    px_api::Item item(src, px_xaction_find(src, invoice, &x, &how));
    if (!item && alone) {
      alone = false;
      continue;
    }
    return move_held(sess, m, invoice, src, item, x, how);
  }
}

px_outcome delete_one(px_session sess, const char *invoice) {
  const char *const name = invoice ? invoice : "";
  // The full status search: its text stays when the item is then missing.
  int state = px_status(sess, invoice);
  if (state < 0) return px_outcome_of(state);
  if (px_outcome refused = refuse(sess, kDeleteRefusals, state); !px_ok(refused)) {
    if (state == PX_STATE_READY && px_api_ready_held(sess, invoice))
      wbz::log(4, "Error deleting transaction %s: %s.", name, px_api_held_why);
    return refused;
  }

  px_queue q = px_session_queue(sess, state);
  px_api::QueueLock lock(q, sess);
  if (!lock.held()) {
    wbz::log_sys(4, "Unable to lock database to delete transaction %s", name);
    px_text::set(sess, "text", "unable to lock database");
    return px_outcome::queue_failed;
  }
  px_queue_item qi = px_queue_find_item(q, invoice);
  bool failed = !qi;
  int err = qi ? 0 : px_queue_system_error();
  if (qi && px_queue_item_delete(q, qi) != 0) {
    failed = true;
    err = px_queue_system_error() ? px_queue_system_error() : errno;
  }
  if (failed) {
    wbz::log(4, "Error deleting transaction %s.%s%s", name, err ? " " : "", err ? strerror(err) : "");
    if (err) px_text::set_failed(sess, "text", "unable to delete transaction", err);
    return px_outcome::system;
  }
  lock.release();
  px_text::clear(sess);
  return px_outcome::ok;
}

int run(void *vsess, const Move &m, const char *invoice) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  try {
    return px_code(move(sess, m, invoice));
  } catch (...) {
    px_text::set(sess, "text", "out of memory");
    return px_code(px_outcome::no_resource);
  }
}

}  // namespace

extern "C" {

int px_auth(void *vsess, const char *invoice) { return run(vsess, kAuth, invoice); }
int px_sale(void *vsess, const char *invoice) { return run(vsess, kSale, invoice); }
int px_return(void *vsess, const char *invoice) { return run(vsess, kReturn, invoice); }
int px_void(void *vsess, const char *invoice) { return run(vsess, kVoid, invoice); }
int px_reverse(void *vsess, const char *invoice) { return run(vsess, kReverse, invoice); }

int px_delete(void *vsess, const char *invoice) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  try {
    return px_code(delete_one(sess, invoice));
  } catch (...) {
    px_text::set(sess, "text", "out of memory");
    return px_code(px_outcome::no_resource);
  }
}

}  // extern "C"

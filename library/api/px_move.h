/* px_move: moving transactions out of a state queue so that a crash at
 * any step leaves each in one state, to be sent once.
 *
 * A move is a put into the target and a delete from the source; a crash
 * between them would leave the transaction in both.  So the mover, holding
 * the source's lock from start to end, first writes down in the source's
 * journal (px_queue_journal.h) each move it is about to make, with the
 * record its target is to hold and the number of the source item and the
 * check of its bytes, forced;
 * then puts, deletes, and empties the journal.  Whoever next holds the
 * source's lock and finds the journal not empty knows that the mover died,
 * and completes each move whose source item still stands (px_move_settle):
 *
 *   - when the target, or another state queue that is not itself the
 *     source of a move under way for the key, holds the transaction, the
 *     put was done (the copy may have moved on since): the source item is
 *     deleted;
 *   - otherwise the record is put into the target, then the source item
 *     deleted.
 *
 * Nothing in a journal is dropped without a word: a journal that cannot be
 * used as written, an entry whose target is no queue, and an answer whose
 * transaction is in no queue are logged at error level, naming the file,
 * with every key and answer the journal still shows (never card data), and
 * dropped: what stands in the source stays there, to be sent again, as
 * after a crash before an answer.  A put that fails leaves the journal, and
 * the answer in it, for the next holder of the lock; until then the
 * source's transaction is neither moved nor removed (px_move_run refuses,
 * px_cancel refuses it by px_move_names).
 *
 * A move whose journal is on disk therefore happens exactly once, and a
 * move cut before it never began.  An engine's filing keeps the answer
 * that it files in the journal, so a filing cut short is completed from
 * there and the transaction is not sent again.  The engine reserves the
 * journal before the request goes out, with room for the answer, and
 * writes the answer into it in place: an answer that came is recorded even
 * on a full disk, and the journal, not empty, stops every further send out
 * of that queue until its moves are complete.
 *
 * The mover completes the moves it has just written down with the very
 * step by which the next holder of the lock completes them after a crash,
 * one move at a time, so that the two cannot disagree.  Only the mover
 * knows that none of its puts can be done yet: it looks for no copy of
 * them, and says nothing of a move cut short.
 *
 * Every holder of a queue's lock settles its journal first (px_move_lock);
 * every state search settles the journals that name its invoice
 * (px_move_settle_key), so a query reports, and a move starts from, the
 * one state that the transaction has.  A damaged journal is settled (said
 * and emptied) by the first to meet it with its queue's lock free: every
 * holder of the lock, every state search and every px_init.  A journal
 * lost to damage no longer tells which copy of a cut move counts: the
 * invoices of its queue that another queue holds too are then settled
 * from the queue files (px_move_one_state).  Only the holder of the lock
 * who completes a journal reads it whole: a search reads no more than its
 * lock and, where no live process holds it, its first block.
 *
 * Lock order: the source's lock, then (merchant moves only) the target's
 * around its put.  Settling takes no lock but the one already held: its
 * puts and deletes take only the index locks. */
#ifndef PX_MOVE_H
#define PX_MOVE_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of px_move_run. */
#define PX_MOVE_LOCK_TARGETS 1 /* lock each target around its put */
#define PX_MOVE_KEEP 2         /* a failed put leaves the journal, so that
                                  the move is completed later (the engine,
                                  whose record holds a processor's answer) */
#define PX_MOVE_SOURCE_GONE 4  /* a source item that cannot be found or
                                  deleted once its record is put fails the
                                  run (-4) instead of being left quietly for
                                  the next holder of the lock (the engine,
                                  which must not meet it again) */

typedef struct px_move_item {
  px_queue target;
  const char *key; /* the key to store under: the invoice key */
  const char *data;
  int size;
  px_queue_item item; /* the source item (consumed), or null: found by key */
} px_move_item;

/* Moves `n` records out of `source`, whose lock the caller holds (taken
 * with px_move_lock).  Where this process reserved the source's journal
 * (the engine, before sending), the moves are written into it in place and
 * a failed put always leaves them there.  A target that is the source
 * itself stores the record back in place of its item (px_queue_change).
 * `stop` (optional) is called with `point` between each put and its
 * delete.  Every item given is consumed.  *failed
 * (optional) gets the index of the move whose put failed (-5), or whose
 * source item stands (-4), else -1.
 *   0   moved (a source item that cannot be deleted stays for the next
 *       holder of the lock to remove: the journal keeps its move)
 *  -4   with PX_MOVE_SOURCE_GONE: every record put, but the source item of
 *       *failed (the first such) cannot be found or deleted, or is gone, or
 *       another item stands at its number or under its key (given no item,
 *       the engine's filing moves exactly the item its reservation names:
 *       px_queue_journal_source); the journal keeps its move, and
 *       px_move_error says why, naming the queue and the files; an item
 *       that is not the one sent stays as it is
 *  -5   the journal could not be written, or holds a move that could not
 *       be completed: nothing moved; or a put failed: that record and the
 *       rest stay in the source (with PX_MOVE_KEEP, to be completed later) */
int px_move_run(px_session sess, px_queue source, px_move_item *moves, int n, int flags,
                void (*stop)(const char *point), const char *point, int *failed);

/* Takes a queue's lock (waiting) and settles its journal: 0, or -1 when
 * the lock cannot be taken.  A journal that cannot be settled is logged
 * and stays. */
int px_move_lock(px_session sess, px_queue q);
/* The same; *pending gets whether the journal held anything when the lock
 * was taken (px_queue_journal_pending), whatever settling it did. */
int px_move_lock_seen(px_session sess, px_queue q, int *pending);

/* Settles the journal of a queue whose lock the caller holds: 0 when it
 * is empty afterwards or holds only requests whose reservation lives, -1
 * when it cannot be read or a move in it could not be completed. */
int px_move_settle(px_session sess, px_queue q);

/* Why the last px_move_lock, px_move_settle, px_move_settle_key or
 * px_move_settle_all (its first failure, naming the journal) of this
 * thread left a journal standing, naming the file or the transaction and
 * the system error; "" when it did not.  After px_move_run's -4: why the
 * source item stands. */
const char *px_move_error(void);

/* What px_move_settle_key found: a move of the invoice out of `source`
 * into `target`, made before or now, of a record with pending `code`. */
typedef struct px_move_done {
  px_queue source;
  px_queue target;
  int code;
} px_move_done;

/* Settles every journal whose first block names the invoice, each under
 * its queue's lock (waiting), and every damaged one where its lock is free
 * (px_move_settle_damaged); the caller holds no queue lock.  *done (optional) gets
 * the last such move.  The number of moves found, or -1 when one could
 * not be settled. */
int px_move_settle_key(px_session sess, const char *invoice, px_move_done *done);

/* Settles every journal whose first block stands damaged
 * (px_queue_journal.h), where its queue's lock is free: logged once and
 * emptied.  Of each journal only the lock is looked at, and, where no live
 * process holds it, the first block: a journal whose later blocks are
 * damaged, or a dead engine's that is whole, is completed by the first to
 * take its queue's lock.  A busy lock is left to its holder, who settled
 * it when it took the lock.  For px_init, which takes no queue lock of its
 * own. */
void px_move_settle_damaged(px_session sess);

/* Settles each invoice that key files of two state queues or more name,
 * from the queue files alone, whatever a journal says: the copy of the
 * later state stands when it is a whole record of the same transaction,
 * else the earlier one; the other is set aside (px_queue_set_aside), and a
 * log line names both.  The invoices of `q`, whose lock the caller holds,
 * or, with `q` null, those of every state queue.  Each other queue's lock
 * is taken without waiting: an invoice of a busy queue, or of one whose
 * journal stands, is left.  The number of items set aside. */
int px_move_one_state(px_session sess, px_queue q);

/* Whether q's journal names the invoice (read as it stands): 1; 0 when
 * it does not, or is empty; -1 when it stands but cannot be read. */
int px_move_names(px_queue q, const char *invoice);

/* Settles every journal that is not empty: each queue's lock waited for
 * when `wait`, else taken only when free.  0, or -1 when one could not be
 * settled (or, waiting, locked). */
int px_move_settle_all(px_session sess, int wait);

/* This process holds (`own` 1) or no longer holds (0) the lock file of the
 * program that sends from q ("unauth.lock", "ready.lock"): no engine but
 * this process can then hold a reservation of q's journal, and one found
 * held is that of an engine still ending (its descriptors are closed after
 * its other locks are let go), whose lock is waited for a while before
 * the journal is settled.  Kept in q's record (another record of the same
 * directory does not know it). */
void px_move_own(px_queue q, int own);

/* The state queue other than `q` that holds `key`, or null: for the
 * rebuild of `q` (px_queue_sanitize_with's `elsewhere`, with the session
 * and q in a px_move_elsewhere_arg). */
typedef struct px_move_elsewhere_arg {
  px_session sess;
  px_queue q;
} px_move_elsewhere_arg;
int px_move_elsewhere(const char *key, void *arg);

#ifdef __cplusplus
}

#include "px_outcome.h"

/* px_move_run by name: ok (0), source_stands (-4), queue_failed (-5). */
px_outcome px_move_apply(px_session sess, px_queue source, px_move_item *moves, int n, int flags,
                         void (*stop)(const char *point), const char *point, int *failed);
#endif

#endif

/* px_filing: how the engine files a transaction it has sent, and how it
 * recognises a copy left behind by a filing that a crash cut short.
 *
 * A filing is a journaled move (px_move.h) out of unauth or ready: the
 * record with the processor's answer is written down in the source's
 * journal, forced, then put into its target, then the source item is
 * deleted.  A failed put leaves the transaction where it was, the journal
 * keeping the move for completion by the next holder of the source's lock;
 * a crash at any step is completed the same way, from the journal, so the
 * answer is never lost and the transaction never sent again.  The caller
 * holds the source's lock (px_move_lock).
 *
 * Nothing goes out before its answer is sure to be recorded: the engine
 * reserves the source's journal first (px_filing_reserve), with room for
 * the filed records, and the filing writes the answers into that room in
 * place.  So a full disk, a quota, no free inode or descriptor, or a
 * read-only file system stops the request before it is sent, never after
 * the answer came; and an answer whose filing then fails stays in the
 * journal, which stops every further send out of that queue until the
 * next holder of its lock has filed it.
 *
 * A copy left in both queues by a program without a journal is still
 * recognised: before sending an item from unauth or ready the engine asks
 * px_filing_leftover whether a later queue already holds the copy filed
 * from it, and if so deletes the leftover instead of sending it again.
 *
 * A filing removes exactly the source item that was sent: the reservation
 * names it by its number and the check of its bytes (px_queue_item), and
 * an item gone, replaced, or put under its invoice since stays as it is:
 * the filing fails, naming both.
 *
 * One run never sends one item twice.  Every item filed out of its source
 * with an answer is kept, by the session's pass (px_pass.h), for the run,
 * by its queue, invoice and number;
 * the reservation before any send (px_filing_reserve, which every sending
 * loop goes through) refuses such an item met again.  A filing that cannot
 * find or remove its source item is a failure: the answer stays in the
 * journal, and nothing more is sent from there.
 *
 * The session's pass counts the items it has filed or removed as
 * leftovers: px_upload clears the count, px_upload_moved reads it. */
#ifndef PX_FILING_H
#define PX_FILING_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when one of the `n` queues of `later` holds the copy filed from `x`:
 * the same invoice, creation and ready stamps and pending code (an
 * authorization (4) matching a pending sale (3) there), and the same of
 * what the merchant gave that no filing changes (amounts, account, card
 * and track data, address, texts): a new transaction of the invoice made
 * in the same second is no copy.  *where (optional)
 * names that queue.  -1 when a queue could not be searched (a system
 * error, px_queue_system_error): then `x` must not be sent. */
int px_filing_leftover(px_xaction x, const px_queue *later, int n, px_queue *where);

/* When `x` is a leftover (above), deletes its item from `source` (`*item`
 * when given, consumed and set to null; else found by the invoice), logs it
 * and returns 1; otherwise returns 0 and touches nothing; -1 (logged) when
 * that cannot be told: `x` must not be sent. */
int px_filing_drop_leftover(px_session sess, px_xaction x, px_queue source, px_queue_item *item, const px_queue *later,
                            int n);

/* Calls the engine's test hook, when one is installed, at `point`. */
void px_filing_stop(const char *point);

/* The pass counter of the session's pass. */
void px_filing_reset(px_session sess);
int px_filing_moved(px_session sess);

#ifdef __cplusplus
}

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "px_outcome.h"
#include "wbz_out.h"

/* Files `n` transactions out of `source`, xs[i] into targets[i] under its
 * invoice; items[i] (items optional; each consumed and set to null) is its
 * source item, else it is found by the invoice.  `point` names the test
 * stop point between each put and its delete.  ok filed; unpackable a
 * record could not be packed (nothing filed); unrecordable the journal
 * could not be written (nothing filed), a put failed (that transaction and the rest stay in the
 * source, their filing kept in the journal), or a source item cannot be
 * found or removed once its record is filed, or is gone, or another item
 * stands in its place (left as it is) (its move kept in the journal;
 * logged and set as the result text, naming the queue, the file and the
 * reason): nothing more may be sent from `source`.  Every transaction
 * filed out of `source` (but where its answer is lost) is one this run
 * never sends again (px_filing_reserve). */
px_outcome px_filing_move_all(px_session sess, px_xaction *xs, px_queue *targets, int n, px_queue source,
                              px_queue_item *items, const char *point);

/* One transaction: px_filing_move_all with n = 1. */
px_outcome px_filing_move(px_session sess, px_xaction x, px_queue target, px_queue source, px_queue_item *item,
                          const char *point);

/* Makes sure, before a request goes out of `source`, that the answers to
 * the `n` transactions `xs` can be recorded: the source's journal, settled
 * and empty, is reserved with room for their filed records and the numbers
 * and checks of their source items (`items[i]` when given, else looked up)
 * (px_queue_journal_reserve).  `locked`: the caller holds the source's
 * lock; else it is taken around the reservation.  ok; unrecordable when it
 * cannot, and nothing may be sent: the reason, naming the file and the
 * system error, is logged once while it lasts and set as the session's
 * result text; sent_before when one of them, the same item of `source`,
 * was filed out of it with an answer in this run before (px_filing_move_all): one run never sends
 * an item twice, so none of them is sent (logged once, and set as the
 * result text). */
px_outcome px_filing_reserve(px_session sess, px_queue source, const px_xaction *xs, const px_queue_item *items,
                             int n, int locked);

/* Whether answers out of `source` can be recorded now: a reservation for
 * one record, made and given up again (px_filing_reserve's ok or
 * unrecordable, with its log and result text).  Before a settlement pass: a full disk stops
 * it before anything, a batch number among them, is used. */
px_outcome px_filing_check(px_session sess, px_queue source);

/* Completes what a crash or a failed filing left in the source's journal,
 * under its lock: ok when nothing of it stands; unrecordable when some
 * does, and nothing may be sent from there (the reason logged once while it lasts
 * and set as the session's result text). */
px_outcome px_filing_settled(px_session sess, px_queue source);

/* The requests out of `source` are over: those without an answer are
 * given up (their transactions stay, to be sent again), and the answers
 * not yet filed stay in the journal for the next holder of its lock.  ok;
 * unrecordable while an answer waits in memory, unwritten (logged):
 * nothing more may be sent from there. */
px_outcome px_filing_release(px_session sess, px_queue source);

/* ---- answers written down as they arrive -----------------------------
 *
 * While the engine expects answers out of a queue (px_filing_expect, set
 * around its exchanges with the journal reserved), each answer decoded on
 * the line is written into the reserved room and forced at once
 * (px_filing_answered): before the acknowledgement, the next request, the
 * hang-up or the batch's next stage.  What it writes is what the answer
 * files, as the expectation's decider says: the transaction with its
 * answer, and its target; for the records of a batch, one rule that files
 * each as it was held before the request (the expectation's holder), so
 * that the write does not grow with the batch.  The filing that follows files exactly that
 * (px_filing_move_all takes a written answer over the record it is given),
 * so writing it early adds no forced write; and an exchange that fails
 * once its answer is written down is never sent again (px_filing_recorded).
 * What remains between the host's last byte and the answer on disk is the
 * decode and one forced write. */

/* What an answer files: the record its target is to hold, and the target. */
struct px_filing_entry {
  px_xaction_rec x;
  px_queue target;
};

/* Records that one answer files alike (a batch's close accepted, a batch
 * refused whole), written down as one small rule whatever their number
 * (px_queue_journal_rule): each as the engine last held it (below) or, held
 * never, as its source item holds it; with the answer taken
 * (`take_answer`), the batch number `bnum` (unless -1), its done time and
 * counted; into `refused_to` when `refused` or when its own result refuses
 * it, else into `accepted`. */
struct px_filing_rule {
  std::vector<px_xaction> records;
  // And every record not null of each list (a batch's sent or pending
  // list, with its count), read where it stands: nothing copied.
  std::vector<std::pair<const px_xaction *, int>> lists;
  px_queue accepted = nullptr;
  px_queue refused_to = nullptr;
  bool refused = false;
  bool take_answer = false;
  int bnum = -1;

  /* Calls f(x) for each record the rule covers: `records`, then `lists`. */
  template <class F>
  void each(F &&f) const {
    for (px_xaction x : records) f(x);
    for (const auto &[list, count] : lists)
      for (int i = 0; i < count; ++i)
        if (list[i]) f(list[i]);
  }
  bool empty() const {
    bool none = true;
    each([&none](px_xaction) { none = false; });
    return none;
  }
};

/* Files `x` in memory by `rule` (no answer taken), as the journal's
 * record of the rule files it (px_queue_journal_apply, the code that
 * completes a journal): its stamps, batch number and count; returns its
 * target, or null when it cannot be packed or unpacked (logged where the
 * memory ran out). */
px_queue px_filing_apply(px_session sess, const px_filing_rule &rule, px_xaction x);

/* What an answer files. */
struct px_filing_decision {
  std::vector<px_filing_entry> entries;
  std::vector<px_filing_rule> rules;
};

/* Adds to `out` what the answer `r` to the record `sent` files; nothing
 * when this answer files nothing yet (a batch that goes on) or at all. */
using px_filing_decider = std::function<void(px_xaction sent, px_result r, px_filing_decision &out)>;

/* Appends the records whose latest form a rule may file, as they stand
 * now: each is held, written down and forced, before the next request goes
 * out (px_queue_journal_hold), so that the answer that decides them writes
 * down only its rule. */
using px_filing_holder = std::function<void(std::vector<px_xaction> &out)>;

struct px_pass_state;

/* Expects answers out of `source` while it lives, on the session's pass;
 * the innermost one decides, and holds. */
class px_filing_expect {
 public:
  px_filing_expect(px_session sess, px_queue source, px_filing_decider decide, px_filing_holder hold = nullptr);
  ~px_filing_expect();
  px_filing_expect(const px_filing_expect &) = delete;
  px_filing_expect &operator=(const px_filing_expect &) = delete;

  px_session sess;
  px_queue source;
  px_filing_decider decide;
  px_filing_holder hold;
  px_xaction answered = nullptr;  // the record whose answer the last exchange wrote down
  px_result_rec answer{};
  // Room for the keys of a rule over every record held, its memory touched
  // before each request goes out: an answer's write takes no new pages.
  std::vector<std::string> spare_keys;

 private:
  px_pass_state *pass_;
};

/* `x`, held already, has changed, and a request of the exchange under way
 * on `sess` is about to go out: it is held again now, as it stands. */
void px_filing_hold(px_session sess, px_xaction x);

/* The exchange under way on `sess`, its result being `r` (the driver's, at
 * the start of px_session_transact; null when it ends): an exchange writes
 * down one answer.  While it lasts, its pass is the one in effect for the
 * calls below that name no session. */
void px_filing_exchange(px_session sess, px_result r);

/* The answer `r` to `x`, the record of the exchange under way, is decoded
 * and final: written down as the innermost expectation decides, forced,
 * once per exchange (once more after px_filing_continued).  Handlers call
 * it right after the decode, before their acknowledgement; the driver
 * calls it when an exchange ends done.
 * Nothing when no answer is expected.  A write that fails keeps the answer
 * in memory (px_queue_journal_write) and nothing more is sent. */
void px_filing_answered(px_session sess, px_xaction x, px_result r);

/* The exchange under way on `sess` goes on after the answer written down
 * (the completion that an incomplete reply asks for): its next answer is
 * written down in that one's place. */
void px_filing_continued(px_session sess);

/* Whether the answer to `x` has been written down in the exchange under
 * way on `sess` (it will not be sent again). */
bool px_filing_written(px_session sess, px_xaction x);

/* A new copy of the answer to `x` written down in the last exchange, or
 * null: an exchange that failed after its answer was written down must not
 * be sent again. */
px_result px_filing_recorded(px_session sess, px_xaction x);

/* A reason, as a log line and as a result text's pair show it. */
struct px_filing_why {
  wbz::Text line, pair;
  bool empty() const { return line.empty(); }
};
template <class... A>
px_filing_why px_filing_because(wbz::Format<A...> format, const A &...args) {
  return {wbz::text<A...>(format, args...), wbz::in_pair<A...>(format, args...)};
}

/* Logs "px_upload: '<directory>': <why>; nothing is sent from there" once
 * while it lasts (it ends with the next reservation that succeeds), and
 * sets it as the session's result text. */
void px_filing_trouble(px_session sess, px_queue source, const px_filing_why &why);
#endif

#endif

/* px_pass: the one owner of the engine's passes over a session's queues.
 *
 * A pass out of a source queue (unauth, ready) goes through these phases,
 * in this order, and only here:
 *
 *   open      under the queue's lock, what a dead pass left in its journal
 *             is completed first (px_filing_settled); a journal that still
 *             stands stops the pass before anything is sent;
 *   reserve   before a request goes out, the journal is reserved with room
 *             for its answers, and an item this run filed with an answer
 *             already is refused (one run never sends an item twice);
 *   answer    each answer decoded on the line is decided and written down,
 *             forced, before anything more is done (px_filing_answered);
 *   file      under the queue's lock the transactions leave their source as
 *             their answers were written down (px_filing_move_all): the
 *             journal's moves completed now, by the step that completes
 *             them after a crash (px_move.h);
 *   release   the reservation ends: requests without an answer are given
 *             up, to be sent again by a later pass.
 *
 * A record sent on its own goes through them all in one call (send_one).
 * A batch is a px_pass_batch: it holds the queue's lock from its start to
 * its end and reserves before its call; the processor's settlement only
 * sends, and may give its own rules for what an answer files (rules).
 *
 * The pass keeps its state (px_pass_state) with the session's line
 * (px_line.h), made on first use and freed with the session, the
 * exchange under way included (px_filing_exchange): the process keeps none
 * of it.  A daemon and pxupload keep one session for their whole run, so
 * what the run filed is known for all of it.
 *
 * Internal: C++ only. */
#ifndef PX_PASS_H
#define PX_PASS_H

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "px_batch.h"
#include "px_filing.h"
#include "px_line.h"
#include "px_outcome.h"
#include "wbz_out.h"

/* Sends one record: its answer, or null. */
using px_pass_sender = px_result (*)(px_session sess, px_xaction x);

/* Gives `x` its answer `r` as it is filed (result, stamps, counted) and
 * returns the queue it is filed in.  Called once per answer. */
using px_pass_filer = std::function<px_queue(px_xaction x, px_result r)>;

/* A record sent on its own out of `source`: the pass owns `x` and `item`
 * (optional: else found by the invoice) and frees them.  `answered_at` and
 * `stored_at` name the test stop points after the answer came and between
 * the put and the delete of its filing. */
struct px_pass_one {
  px_queue source = nullptr;
  px_xaction x = nullptr;
  px_queue_item item = nullptr;
  px_pass_sender send = nullptr;
  px_pass_filer file_as;
  const char *answered_at = nullptr;
  const char *stored_at = nullptr;
};

/* What the answer `r` to `sent`, a record of batch `b`, files. */
using px_pass_batch_decider = void (*)(px_session sess, px_batch b, px_xaction sent, px_result r,
                                       px_filing_decision &out);

class px_pass_batch;

/* What a session's passes keep, for the run (px_filing.cc works on it). */
struct px_pass_state {
  // What this run filed out of a source queue with a host's answer:
  // (source directory, invoice, source item number; 0 where none was
  // found).  Such an item met again is never sent.
  std::set<std::tuple<std::string, std::string, long>> answered_items;
  // The item numbers of each source's requests, as its last reservation
  // found them (-1: not known), for a filing given no item.
  std::map<std::string, std::map<std::string, long>> reserved_numbers;
  // The expectations of answers in effect, the innermost last.
  std::vector<px_filing_expect *> expecting;
  // The result of the exchange under way, and whether its answer was
  // offered.
  px_result exchange = nullptr;
  bool offered = false;
  // Items filed or removed as leftovers since px_upload began.
  int moved = 0;
  // Damaged items met (queue directory, item number): each is logged once
  // in the run, not once a pass.
  std::set<std::pair<std::string, unsigned long>> met;
};

class px_pass : public px_line_pass {
 public:
  px_pass_state state;

  /* The session's pass; null when its record has no line state (made by
   * hand) or no memory is left. */
  static px_pass *of(px_session sess);

  /* Completes what a dead pass left in the journal of `source`: ok;
   * unrecordable (logged and set as the result text): nothing may be sent
   * from there. */
  px_outcome open(px_session sess, px_queue source);

  /* open, and whether answers out of `source` can be recorded now: a
   * reservation for one record, made and given up again.  Before a
   * settlement pass, which may use a batch number. */
  px_outcome open_checked(px_session sess, px_queue source);

  /* Sends `one.x` once its answer is sure to be recorded, writes that
   * answer down as it comes, files it and releases:
   *   ok            filed
   *   sent_before   filed with an answer in this run already (logged):
   *                 not sent
   *   no_answer     none came ("Problem uploading auth '<invoice>'."
   *                 logged): it stays, to be sent again
   *   unrecordable  its answer could not be made sure of (nothing sent),
   *                 or filed (kept in the journal), or the reservation
   *                 could not be ended: nothing more may be sent from there
   *   unpackable    its record cannot be packed */
  px_outcome send_one(px_session sess, px_pass_one one);

  /* The batch in effect on this session, or null. */
  px_pass_batch *batch() const { return batch_; }

 private:
  friend class px_pass_batch;
  px_pass_batch *batch_ = nullptr;
};

/* A batch out of `source` (C++ only): owns the batch `b` and its records
 * and, once lock() succeeded, the queue's lock; from reserve() on, the
 * answers to its records are written down as they come.  Everything is
 * given back when it ends. */
class px_pass_batch {
 public:
  px_pass_batch(px_session sess, px_queue source, px_batch b, px_pass_batch_decider decide);
  ~px_pass_batch();
  px_pass_batch(const px_pass_batch &) = delete;
  px_pass_batch &operator=(const px_pass_batch &) = delete;

  /* The batch in effect on the session, or null. */
  static px_pass_batch *of(px_session sess);

  /* Takes the queue's lock, completing what a dead pass left: ok, or
   * unrecordable (logged). */
  px_outcome lock();
  /* Before the batch's call, with the lock held: makes sure that the
   * answers to its records can be recorded, and expects them from then
   * on.  ok; unrecordable or sent_before (logged): nothing may be sent. */
  px_outcome reserve();
  /* Before the batch's close: where the reservation ended (details stored
   * back as they were answered leave it), it is made again for the sent
   * records.  ok, or as reserve(). */
  px_outcome reserve_close();
  /* Files `n` records of the batch under the lock (px_filing_move_all;
   * `items` optional). */
  px_outcome file(px_xaction *xs, px_queue *targets, int n, px_queue_item *items, const char *point);
  /* How the first filing of the batch that failed ended: its outcome, and
   * the result text it left; ok when none failed. */
  px_outcome failed() const { return failed_; }
  const wbz::Text &failed_text() const { return failed_text_; }

  /* What an answer files is decided by `decide` from now on (a processor's
   * own rules around px_bathan_decide). */
  void rules(px_pass_batch_decider decide) { decide_ = decide; }

  px_batch get() const { return b_; }

 private:
  px_session sess_;
  px_queue source_;
  px_batch b_;
  px_pass_batch_decider decide_;
  px_pass *pass_;
  px_pass_batch *outer_ = nullptr;
  bool locked_ = false;
  bool reserved_ = false;
  int held_ = 0;  // the sent list before it is held, those of earlier passes as their items hold them
  px_outcome failed_ = px_outcome::ok;
  wbz::Text failed_text_;
  std::optional<px_filing_expect> expect_;
};

/* The session's pass doing the same (px_pass::open, open_checked,
 * send_one); a session without one: unrecordable (send_one frees what it
 * was given). */
px_outcome px_pass_open(px_session sess, px_queue source);
px_outcome px_pass_open_checked(px_session sess, px_queue source);
px_outcome px_pass_send_one(px_session sess, px_pass_one one);

/* One exchange of `x` (px_session_transact): its answer; or, where it
 * failed after its answer was written down, that answer, which is never
 * asked for again (px_filing_recorded).  Null when none came. */
px_result px_pass_transact(px_session sess, px_xaction x);

#endif

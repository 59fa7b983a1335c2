// px_pass: a pass over a queue, its phases in their one order.
#include "px_pass.h"

#include <new>
#include <utility>

#include "px_api_text.h"
#include "px_move.h"
#include "px_queue_journal.h"
#include "px_session_server.h"
#include "px_xaction_item.h"
#include "wbz_log.h"
#include "wbz_out.h"

// The pass is made on first use and kept with the line's state. Because it is allocated with
// nothrow new, a failed allocation leaves the slot empty, so this returns null and the next call
// tries again.
px_pass *px_pass::of(px_session sess) {
  px_line_state *line = sess ? sess->line : nullptr;
  if (!line) return nullptr;
  if (!line->pass) line->pass.reset(new (std::nothrow) px_pass());
  return static_cast<px_pass *>(line->pass.get());
}

px_outcome px_pass::open(px_session sess, px_queue source) {
  return px_filing_settled(sess, source);
}

px_outcome px_pass::open_checked(px_session sess, px_queue source) {
  return px_filing_check(sess, source);
}

px_outcome px_pass::send_one(px_session sess, px_pass_one one) {
  px_queue source = one.source;
  px_xaction x = one.x;
  px_queue_item item = one.item;
  // Captures x and item by reference, so it frees whatever px_filing_reserve left in them, since
  // that call is given their addresses and may replace them.
  const auto drop = [&] {
    px_xaction_destroy(x);
    px_queue_item_close(source, item);
  };
  // Sent only once its answer is sure to be recorded, and never twice.
  if (const px_outcome held = px_filing_reserve(sess, source, &x, &item, 1, 0); !px_ok(held)) {
    drop();
    return held;
  }
  // What the answer files is decided once, as it is written down, and
  // filed so below.
  std::optional<px_filing_entry> decided;
  px_result decided_for = nullptr;
  px_result r = nullptr;
  bool recorded = false;
  {
    // The expectation lives only inside these braces, which is only while the request is sent.
    // Answers to other transactions are ignored. The entry decided for x, and the answer it was
    // decided for, are kept so that filing can reuse them.
    px_filing_expect expect(sess, source, [&](px_xaction sent, px_result answer, px_filing_decision &out) {
      if (sent != x) return;
      px_filing_entry f{*x, nullptr};
      f.target = one.file_as(&f.x, answer);
      out.entries.push_back(f);
      decided = f;
      decided_for = answer;
    });
    r = one.send(sess, x);
    // A failed exchange may still have written its answer down; that answer is taken here, and
    // recorded marks that it came this way.
    if (!r) recorded = (r = px_filing_recorded(sess, x)) != nullptr;
  }
  if (!r) {
    // Stays in its queue for a later pass.
    wbz::log(4, "Problem uploading auth '%s'.", x->data.retail.invoice);
    drop();
    return px_ok(px_filing_release(sess, source)) ? px_outcome::no_answer : px_outcome::unrecordable;
  }
  px_filing_stop(one.answered_at);
  if (!x->counted) ++sess->track.counted;
  // The answer written down in the exchange that failed after it is the
  // last one decided.
  px_queue target = nullptr;
  // The decided entry is reused when the answer came from the record, or when it was decided for
  // this very result. Example: answer A is decided, then the exchange fails and px_filing_recorded
  // returns A, so recorded is true and file_as is not called a second time.
  if (decided && (recorded || decided_for == r)) {
    *x = decided->x;
    target = decided->target;
  } else {
    target = one.file_as(x, r);
  }
  // The answer can be freed here because x and target already hold what filing needs.
  px_result_destroy(r);
  px_outcome filed = px_outcome::unrecordable;
  // If the lock cannot be taken, only the item is closed; x is still freed below, and filed stays
  // unrecordable.
  if (px_move_lock(sess, source) == 0) {
    filed = px_filing_move(sess, x, target, source, &item, one.stored_at);
    px_queue_unlockqueue(source);
  } else {
    if (source == sess->unauth)
      wbz::log(4, "px_upload: cannot lock the 'unauth' queue to file");
    else
      wbz::log(4, "px_upload: cannot lock the 'ready' queue");
    px_queue_item_close(source, item);
  }
  px_xaction_destroy(x);
  // A failed release turns an ok filing into unrecordable, but an earlier failure keeps its own
  // outcome.
  if (!px_ok(px_filing_release(sess, source)) && px_ok(filed)) filed = px_outcome::unrecordable;
  return filed;
}

// Batches nest like a stack: this batch becomes the innermost one and remembers the outer one. The
// destructor puts the outer one back, so batches must end in the reverse order of their start.
px_pass_batch::px_pass_batch(px_session sess, px_queue source, px_batch b, px_pass_batch_decider decide)
    : sess_(sess), source_(source), b_(b), decide_(decide), pass_(px_pass::of(sess)) {
  if (pass_) {
    outer_ = pass_->batch_;
    pass_->batch_ = this;
  }
}

px_pass_batch::~px_pass_batch() {
  // The expectation is ended first, so no answer is decided against records that are about to be
  // freed.
  expect_.reset();
  // An answer still unwritten was logged; the queue stays stopped.
  if (reserved_) (void)px_filing_release(sess_, source_);
  if (b_) {
    px_batch_destroy_items(b_);
    px_batch_destroy(b_);
  }
  if (locked_) px_queue_unlockqueue(source_);
  if (pass_) pass_->batch_ = outer_;
}

px_outcome px_pass_batch::lock() {
  if (px_move_lock(sess_, source_) != 0) {
    wbz::log(4, "px_upload: cannot lock the 'ready' queue");
    return px_outcome::unrecordable;
  }
  locked_ = true;
  return px_outcome::ok;
}

px_outcome px_pass_batch::reserve() {
  std::vector<px_xaction> xs;
  for (int i = 0; i < b_->pnum; ++i)
    if (b_->items[i]) xs.push_back(b_->items[i]);
  for (int i = 0; i < b_->snum; ++i)
    if (b_->sent[i]) xs.push_back(b_->sent[i]);
  if (xs.empty()) return px_outcome::ok;
  const px_outcome held = px_filing_reserve(sess_, source_, xs.data(), nullptr, static_cast<int>(xs.size()), 1);
  if (!px_ok(held)) return held;
  reserved_ = true;
  // Only records that join the sent list after this point are reported by the second callback;
  // those already sent are held through their items.
  held_ = b_->snum;
  // Each record that joins the sent list is held as it stands then: it
  // does not change until it is filed, unless px_filing_hold is told.
  expect_.emplace(
      sess_, source_,
      [this](px_xaction sent, px_result r, px_filing_decision &out) { decide_(sess_, b_, sent, r, out); },
      [this](std::vector<px_xaction> &out) {
        for (; held_ < b_->snum; ++held_)
          if (b_->sent[held_]) out.push_back(b_->sent[held_]);
      });
  return px_outcome::ok;
}

px_outcome px_pass_batch::reserve_close() {
  // Nothing is done while the journal is still reserved.
  if (px_queue_journal_reserved(source_)) return px_outcome::ok;
  std::vector<px_xaction> xs;
  for (int i = 0; i < b_->snum; ++i)
    if (b_->sent[i]) xs.push_back(b_->sent[i]);
  if (xs.empty()) return px_outcome::ok;
  return px_filing_reserve(sess_, source_, xs.data(), nullptr, static_cast<int>(xs.size()), 1);
}

px_outcome px_pass_batch::file(px_xaction *xs, px_queue *targets, int n, px_queue_item *items, const char *point) {
  const px_outcome filed = px_filing_move_all(sess_, xs, targets, n, source_, items, point);
  // Only the first failure is kept, together with the result text it left, so later failures do
  // not overwrite it.
  if (!px_ok(filed) && px_ok(failed_)) {
    failed_ = filed;
    failed_text_ = px_text::of(sess_);
  }
  return filed;
}

px_pass_batch *px_pass_batch::of(px_session sess) {
  px_pass *pass = px_pass::of(sess);
  return pass ? pass->batch() : nullptr;
}

px_outcome px_pass_open(px_session sess, px_queue source) {
  px_pass *pass = px_pass::of(sess);
  return pass ? pass->open(sess, source) : px_outcome::unrecordable;
}

px_outcome px_pass_open_checked(px_session sess, px_queue source) {
  px_pass *pass = px_pass::of(sess);
  return pass ? pass->open_checked(sess, source) : px_outcome::unrecordable;
}

px_outcome px_pass_send_one(px_session sess, px_pass_one one) {
  if (px_pass *pass = px_pass::of(sess)) return pass->send_one(sess, std::move(one));
  // Without a pass, the transaction and item are still freed here, as send_one would have done, so
  // the caller's ownership rule holds either way.
  px_xaction_destroy(one.x);
  px_queue_item_close(one.source, one.item);
  return px_outcome::unrecordable;
}

px_result px_pass_transact(px_session sess, px_xaction x) {
  px_result r = px_session_transact(sess, x);
  return r ? r : px_filing_recorded(sess, x);
}

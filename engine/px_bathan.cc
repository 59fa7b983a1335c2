// px_bathan: what the settlement handlers share — bounded sending, filing,
// taking ready items, the deciding result, and the sequence record.
#include "px_bathan.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "px_api_text.h"
#include "px_engine.h"
#include "px_filing.h"
#include "px_move.h"
#include "px_pass.h"
#include "px_queue_journal.h"
#include "px_session_server.h"
#include "px_xaction_item.h"
#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

constexpr int kSeqBufSize = 1024;

// The value of a stored sequence record: its leading decimal text.
long seq_value(const char *data, int size) {
  std::string text(data, strnlen(data, static_cast<size_t>(size)));
  char *end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (end == text.c_str())
    wbz::log(3, "sequence record '%s' holds no number; counting from 0", text);
  return v;
}

// px_bathan_seq_batchnumber's next value: lo .. hi, then lo again.
struct SeqRange {
  long lo, hi;
};
long seq_next(long current, int found, void *arg) {
  const auto *r = static_cast<const SeqRange *>(arg);
  if (!found || current < r->lo || current >= r->hi) return r->lo;
  return current + 1;
}

// Done time and the queue a settled record is filed in.
px_queue settled(px_session sess, px_xaction x, int refused) {
  x->time.done = wbz::wall();
  x->counted = 1;
  const bool bad = refused || (x->hasresult && x->result.rcode != 0);
  return bad ? sess->bad : sess->done;
}

// Stores an answered detail back in place of its ready item, marked sent:
// written down in the batch's journal first, so that a store that fails is
// completed by the next holder of the ready queue's lock, and the detail is
// never sent again.
void keep_sent(px_session sess, px_xaction x) {
  x->sent = 1;
  const int size = px_xaction_packed_max();
  std::vector<char> buf(static_cast<size_t>(size));
  const int n = px_xaction_pack(buf.data(), x, size);
  px_move_item back{sess->ready, x->data.retail.invoice, buf.data(), n, nullptr};
  if (n <= 0 || px_move_run(sess, sess->ready, &back, 1, PX_MOVE_KEEP, nullptr, nullptr, nullptr) != 0)
    wbz::log(4, "px_upload: '%s' could not be marked as sent", x->data.retail.invoice);
}

}  // namespace

extern "C" {

px_result px_bathan_send(px_session sess, px_xaction x) {
  for (int attempt = 1; attempt <= PX_DRIVER_MAX_CALLS; ++attempt) {
    if (attempt > 1 && px_engine_stop) {
      wbz::log(2, "settlement stopped at request");
      return nullptr;
    }
    // An answer written down is never asked for again.
    if (px_result r = px_pass_transact(sess, x)) return r;
  }
  wbz::log(4, "no answer for '%s' after %d calls", x ? x->data.retail.invoice : "",
           PX_DRIVER_MAX_CALLS);
  return nullptr;
}

px_result px_bathan_send_on_call(px_session sess, px_xaction x) {
  const int st = sess->state;
  if (st != PX_FSM_CONNECTED && st != PX_FSM_ONLINEDONE && st != PX_FSM_OFFLINEDONE) {
    wbz::log(4, "the batch's call is lost; '%s' is not sent on another call",
             x ? x->data.retail.invoice : "");
    return nullptr;
  }
  return px_pass_transact(sess, x);
}

int px_bathan_send_one(px_session sess, px_xaction x, px_result (*send)(px_session, px_xaction)) {
  px_pass_one one;
  one.source = sess->ready;
  one.x = x;
  one.send = send;
  one.file_as = [sess](px_xaction t, px_result answer) {
    t->result = *answer;
    t->hasresult = 1;
    return settled(sess, t, 0);
  };
  one.answered_at = "settle:answered";
  one.stored_at = "settle:stored";
  switch (const px_outcome sent = px_pass_send_one(sess, std::move(one))) {
    case px_outcome::ok: return 1;
    case px_outcome::no_answer: return 0;
    case px_outcome::sent_before: return -5;
    default: return px_code(sent);
  }
}

int px_bathan_send_pending(px_session sess, px_batch b, int last_single, px_result *last) {
  return px_bathan_send_pending_by(sess, b, last_single, px_bathan_send, last);
}

int px_bathan_send_pending_by(px_session sess, px_batch b, int last_single, px_bathan_sender send,
                              px_result *last) {
  *last = nullptr;
  const int pending = b->pnum;
  int last_item = -1;
  for (int i = 0; i < pending; ++i)
    if (b->items[i]) last_item = i;
  const bool one_call = sess->upload.style && sess->upload.style->one_call;
  px_result res = nullptr;
  for (int i = 0; i < pending; ++i) {
    px_xaction x = b->items[i];
    if (!x) continue;
    x->bnum = b->bnum;
    x->inum = b->snum + 1;
    x->multi = last_single ? (i != last_item) : 1;
    px_result_destroy(res);
    // Once the host holds some of the batch, a new call must not go on
    // with the rest of it.
    if (one_call && b->snum > 0) {
      res = px_session_transact(sess, x);
      if (!res)
        wbz::log(4, "call lost in batch %d after %d records; the batch goes again from its start", b->bnum,
                 b->snum);
    } else {
      res = send(sess, x);
    }
    if (!res) return -1;  // the call is lost: nothing of the batch is filed
    px_xaction_retail_ready2done(x, res);
    if (sess->upload.style && sess->upload.style->keep_sent) keep_sent(sess, x);
    if (!px_batch_mark_sent(b, i)) {
      wbz::log(4, "Couldn't mark transaction %d as sent.", i);
      px_result_destroy(res);
      px_session_hangup(sess);
      return -1;
    }
  }
  *last = res;
  return 0;
}

int px_bathan_file_sent(px_session sess, px_batch b, int refused) {
  px_filing_decision d;
  d.rules.push_back(px_bathan_filing(sess, b, refused != 0));
  return px_bathan_file_decision(sess, b, d, nullptr);
}

int px_bathan_take(px_session sess, int n, int count, px_xaction *out) {
  *out = nullptr;
  px_xaction x = px_xaction_create();
  if (!x) {
    wbz::log(5, "px_upload: unable to create transaction");
    return -1;
  }
  int how = PX_XREAD_NONE;
  px_queue_item item = px_xaction_nth(sess->ready, n, x, &how);
  if (!item || how != PX_XREAD_OK) {
    if (how == PX_XREAD_SYSTEM) {
      wbz::log(4, "px_upload couldn't read offline item %d of %d: %s", n - 1, count, strerror(px_queue_system_error()));
    } else if (!item) {
      wbz::log(4, "px_upload couldn't find offline item %d of %d", n - 1, count);
    } else if (how == PX_XREAD_FETCH || how == PX_XREAD_UNUSABLE) {
      wbz::log(4, "px_upload couldn't retrieve offline item %d of %d", n - 1, count);
    } else {
      wbz::log(5, "px_upload: unable to unpack transaction");
    }
    px_queue_item_close(sess->ready, item);
    px_xaction_destroy(x);
    return -1;
  }
  const px_queue later[] = {sess->done, sess->bad};
  if (const int left = px_filing_drop_leftover(sess, x, sess->ready, &item, later, 2)) {
    px_xaction_destroy(x);
    if (left > 0) return 0;
    px_queue_item_close(sess->ready, item);
    return -1;
  }
  px_queue_item_close(sess->ready, item);
  *out = x;
  return 1;
}

void px_bathan_keep_result(px_session sess, px_result res) {
  // Both texts are bounded by their fields, which need not hold a NUL.
  const int tlen = static_cast<int>(strnlen(res->text, sizeof res->text));
  const int blen = static_cast<int>(strnlen(res->data.close.batchidnum, sizeof res->data.close.batchidnum));
  const std::string_view text(res->text, static_cast<size_t>(tlen));
  const std::string_view batch(res->data.close.batchidnum, static_cast<size_t>(blen));
  px_apitext_clear(sess);
  px_text::add(sess, "text", "%s", text);
  px_text::add(sess, "batidnum", "%s", batch);
  sess->lastresult = *res;
  wbz::log(2, "Batch '%s' processed, text '%s'", batch, text);
}

void px_bathan_no_result(px_session sess) {
  memset(&sess->lastresult, 0, sizeof sess->lastresult);
  sess->lastresult.rcode = 1;
  px_text::set(sess, "text", "protocol error");
}

int px_bathan_seq_update(px_session sess, px_bathan_seq_fn next, void *arg, long *current, long *stored) {
  px_queue g = sess ? sess->globals : nullptr;
  if (!g || !next) {
    wbz::log(4, "sequence record: no globals queue");
    return -1;
  }
  if (px_queue_lockqueue(g) != 0) {
    wbz::log(4, "sequence record: cannot lock the globals queue");
    return -1;
  }
  int rc = -1;
  px_queue_item item = px_queue_find_item(g, PX_BATHAN_SEQ_KEY);
  try {
    long cur = 0;
    bool ok = true;
    if (item) {
      std::vector<char> buf(kSeqBufSize, '\0');
      int len = px_queue_retrieve(g, item, buf.data(), kSeqBufSize - 1);
      if (len < 0) {
        wbz::log(4, "sequence record: cannot read it");
        ok = false;
      } else {
        cur = seq_value(buf.data(), len);
      }
    }
    if (ok) {
      long value = next(cur, item != nullptr, arg);
      std::string text = std::to_string(value);
      // Stored in place of the old record: no moment without one.
      if (px_queue_put(g, text.c_str(), static_cast<int>(text.size()) + 1, PX_BATHAN_SEQ_KEY) < 1) {
        wbz::log_err(4, "sequence record: cannot store it");
      } else {
        // A record found under the older key "id" is replaced by the new one.
        if (item && item->primary_key && strcmp(item->primary_key, PX_BATHAN_SEQ_KEY) != 0) {
          px_queue_item_delete(g, item);
          item = nullptr;
        }
        if (current) *current = cur;
        if (stored) *stored = value;
        rc = 0;
      }
    }
  } catch (...) {
    wbz::log(5, "sequence record: out of memory");
  }
  if (item) px_queue_item_close(g, item);
  px_queue_unlockqueue(g);
  return rc;
}

int px_bathan_seq_batchnumber(px_session sess, long lo, long hi) {
  SeqRange range{lo, hi};
  long n = 0;
  if (px_bathan_seq_update(sess, seq_next, &range, nullptr, &n) != 0) return -1;
  return static_cast<int>(n);
}

}  // extern "C"

void px_bathan_file_as(px_session sess, px_xaction x, int refused, std::vector<px_filing_entry> &out) {
  px_filing_entry f{*x, nullptr};
  f.target = settled(sess, &f.x, refused);
  out.push_back(f);
}

px_filing_rule px_bathan_rule(px_session sess, bool refused) {
  px_filing_rule rule;
  rule.accepted = sess->done;
  rule.refused_to = sess->bad;
  rule.refused = refused;
  return rule;
}

px_filing_rule px_bathan_filing(px_session sess, px_batch b, bool refused) {
  px_filing_rule rule = px_bathan_rule(sess, refused);
  rule.lists = {{b->sent, b->snum}};
  // Settled whole: what was not sent yet goes with the rest.
  const px_bathan_style *style = sess->upload.style;
  if (refused || (style && style->open_settles)) {
    rule.bnum = b->bnum;
    rule.lists.push_back({b->items, b->pnum});
  }
  return rule;
}

int px_bathan_file_decision(px_session sess, px_batch b, const px_filing_decision &d, px_result r) {
  // Filed as the answer's decision was written down, by the code that
  // completes a journal; in one journaled move: a crash while they are
  // filed completes every record from there, none is settled twice.
  std::vector<px_xaction> xs;
  std::vector<px_queue> targets;
  for (const px_filing_rule &rule : d.rules)
    rule.each([&](px_xaction x) {
      if (!x->counted) ++sess->track.counted;
      if (rule.take_answer && r) px_xaction_retail_ready2done(x, r);
      xs.push_back(x);
      targets.push_back(px_filing_apply(sess, rule, x));
    });
  // An entry takes the place of the batch's record of its invoice (a
  // record the batch does not hold is filed as the entry holds it).
  std::vector<px_xaction_rec> apart;
  apart.reserve(d.entries.size());
  for (const px_filing_entry &f : d.entries) {
    px_xaction x = nullptr;
    const auto mine = [&f](px_xaction y) {
      return y && strncmp(y->data.retail.invoice, f.x.data.retail.invoice, sizeof y->data.retail.invoice) == 0;
    };
    for (int i = 0; !x && i < b->pnum; ++i)
      if (mine(b->items[i])) x = b->items[i];
    for (int i = 0; !x && i < b->snum; ++i)
      if (mine(b->sent[i])) x = b->sent[i];
    if (x) {
      if (!x->counted) ++sess->track.counted;
      *x = f.x;
    } else {
      x = &apart.emplace_back(f.x);
    }
    xs.push_back(x);
    targets.push_back(f.target);
  }
  if (xs.empty()) return 0;
  px_pass_batch *run = px_pass_batch::of(sess);
  const int rc = run ? px_code(run->file(xs.data(), targets.data(), static_cast<int>(xs.size()), nullptr,
                                         "settle:stored"))
                     : -5;
  // Filed or kept in the journal, each is done with here.
  const std::unordered_set<px_xaction> filed(xs.begin(), xs.end());
  for (auto [list, count] : {std::pair{b->items, b->pnum}, std::pair{b->sent, b->snum}})
    for (int i = 0; i < count; ++i)
      if (list[i] && filed.count(list[i])) {
        px_xaction_destroy(list[i]);
        list[i] = nullptr;
      }
  return rc;
}

bool px_bathan_pending_in(px_batch b, px_xaction x) {
  for (int i = 0; i < b->pnum; ++i)
    if (b->items[i] == x) return true;
  return false;
}

bool px_bathan_reserve_close(px_session sess) {
  px_pass_batch *run = px_pass_batch::of(sess);
  return run && px_ok(run->reserve_close());
}

void px_bathan_rules(px_session sess, px_bathan_decider decide) {
  if (px_pass_batch *run = px_pass_batch::of(sess)) run->rules(decide);
}

void px_bathan_decide(px_session sess, px_batch b, px_xaction sent, px_result r, px_filing_decision &out) {
  const px_bathan_style *style = sess->upload.style;
  if (px_bathan_pending_in(b, sent)) {
    if (style && style->keep_sent) {
      px_xaction_rec kept = *sent;
      px_xaction_retail_ready2done(&kept, r);
      kept.sent = 1;
      out.entries.push_back(px_filing_entry{kept, sess->ready});
    }
    return;
  }
  const int code = sent->subtype.code;
  if (code != PX_CODE_OPEN && code != PX_CODE_PARAM && code != PX_CODE_CLOSE) return;
  if (r->acode == 0 && r->rcode == 0) {
    // Accepted: by its close, or by its open where the batch settles on it.
    const bool settles = code == PX_CODE_CLOSE || (code == PX_CODE_OPEN && style && style->open_settles);
    if (!settles) return;
    px_filing_rule rule = px_bathan_filing(sess, b, false);
    if (!rule.empty()) out.rules.push_back(std::move(rule));
    return;
  }
  // A batch refused whole, where the processor files it as bad.
  if (!style || !style->one_batch || r->acode == 0 || r->rcode != 0) return;
  px_filing_rule rule = px_bathan_filing(sess, b, true);
  if (!rule.empty()) out.rules.push_back(std::move(rule));
}

// px_filing: journaled moves into the target queues; leftovers of a cut
// filing are recognised and removed, never sent twice.
#include "px_filing.h"

#include <cstring>
#include <string>
#include <vector>

#include "px_api_text.h"
#include "px_engine_testhook.h"
#include "px_move.h"
#include "px_queue_journal.h"
#include "px_session_server.h"
#include "px_xaction_item.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

int moved = 0;

void stop_point(const char *point) {
  if (px_engine_testhook && point) px_engine_testhook(point);
}

const char *qname(px_queue q) { return q && q->qname ? q->qname : "?"; }

// The item of `x`'s invoice in `q`, or null.
px_queue_item find(px_queue q, px_xaction x) {
  if (!q) return nullptr;
  return px_queue_find_item(q, x->data.retail.invoice);
}

// Why answers out of a source queue cannot be recorded is said when it
// starts and when it ends, not on every pass; not as fatal, for the
// program waits and goes on by itself.
std::string trouble_key(px_queue source) { return std::string("filing ") + source->qdpath; }

void refuse(px_session sess, px_queue source, const std::string &why) {
  wbz::log_once(trouble_key(source), 4,
                "px_upload: answers out of '" + wbz_util_escape(source->qdpath) + "' cannot be recorded: " + why +
                    "; nothing is sent from there");
  px_apitext_setf(sess, "text", "cannot record answers out of '%s': %s", qname(source), why.c_str());
}

void accepted(px_queue source) {
  if (wbz::log_once_end(trouble_key(source)))
    wbz_logf(3, "px_upload: answers out of '%s' can be recorded again", wbz_util_escape(source->qdpath).c_str());
}

// Why the source's journal still stands after its lock was taken (which
// settles it); "" when it is empty.
std::string standing(px_queue source) {
  if (!px_queue_journal_pending(source)) return "";
  const char *err = px_move_error();
  return *err ? err : std::string("a filing out of '") + qname(source) + "' cannot be completed";
}

bool same_code(int sent, int filed) {
  return sent == filed || (sent == PX_CODE_AUTH && filed == PX_CODE_SALE);
}

bool filed_from(const px_xaction_rec &x, const px_xaction_rec &c) {
  return strncmp(x.data.retail.invoice, c.data.retail.invoice, sizeof x.data.retail.invoice) == 0 &&
         x.time.creat == c.time.creat && x.time.ready == c.time.ready && same_code(x.subtype.code, c.subtype.code);
}

}  // namespace

extern "C" {

int px_filing_move_all(px_session sess, px_xaction *xs, px_queue *targets, int n, px_queue source,
                       px_queue_item *items, const char *point) {
  std::vector<px_move_item> moves;
  auto release = [&] {
    for (int i = 0; items && i < n; ++i) {
      if (items[i]) px_queue_item_close(source, items[i]);
      items[i] = nullptr;
    }
  };
  if (!sess || !xs || !targets || !source || n < 1) {
    release();
    return -5;
  }
  try {
    const int size = px_xaction_packed_max();
    std::vector<std::string> packed(static_cast<size_t>(n));
    std::vector<px_queue> to(targets, targets + n);
    for (int i = 0; i < n; ++i) {
      if (!xs[i] || !targets[i]) {
        release();
        return -5;
      }
      std::string &buf = packed[static_cast<size_t>(i)];
      // An answer written down as it came is what is filed.
      px_queue_journal_entry written;
      if (px_queue_journal_answer(source, xs[i]->data.retail.invoice, &written) == 1) {
        if (px_queue named = px_session_queue_named(sess, written.target.c_str())) {
          if (named != targets[i])
            wbz_logf(4, "px_upload: '%s' is filed in '%s' as its answer was written down, not in '%s'",
                     wbz_util_escape(xs[i]->data.retail.invoice).c_str(), qname(named), qname(targets[i]));
          to[static_cast<size_t>(i)] = named;
          buf = std::move(written.data);
          continue;
        }
      }
      buf.resize(static_cast<size_t>(size));
      int len = px_xaction_pack(buf.data(), xs[i], size);
      if (len <= 0) {
        wbz_log(5, "px_upload: can't pack data");
        release();
        return -6;
      }
      buf.resize(static_cast<size_t>(len));
    }
    for (int i = 0; i < n; ++i) {
      const std::string &buf = packed[static_cast<size_t>(i)];
      moves.push_back(px_move_item{to[static_cast<size_t>(i)], xs[i]->data.retail.invoice, buf.data(),
                                   static_cast<int>(buf.size()), items ? items[i] : nullptr});
      if (items) items[i] = nullptr;
    }
    int failed = -1;
    if (px_move_run(sess, source, moves.data(), n, PX_MOVE_KEEP, stop_point, point, &failed) != 0) {
      // The log and the result text say the same of the answer: where it
      // is kept, or that it is lost.
      if (failed >= 0) {
        const char *why = strerror(errno);
        const std::string inv = wbz_util_escape(xs[failed]->data.retail.invoice);
        const std::string kept = wbz_util_escape(px_queue_journal_path(source));
        const char *target = qname(to[static_cast<size_t>(failed)]);
        wbz_logf(4, "px_upload: couldn't store '%s' in the '%s' queue (%s); it stays in '%s', its answer kept in '%s'",
                 inv.c_str(), target, why, qname(source), kept.c_str());
        px_apitext_setf(sess, "text", "'%s' cannot be filed in '%s': %s; its answer is kept in '%s'", inv.c_str(),
                        target, why, kept.c_str());
      } else if (px_queue_journal_reserved(source)) {
        const std::string kept = std::string("it is kept in memory until it can be, and nothing more is sent from '") +
                                 qname(source) +
                                 "' meanwhile; should the program end first, it is lost, and the transaction will be "
                                 "sent again";
        // Not fatal: the program writes it as soon as it can.
        const std::string inv = wbz_util_escape(xs[0]->data.retail.invoice);
        px_apitext_setf(sess, "text", "the answer for '%s' cannot be written down: %s; %s", inv.c_str(),
                        px_queue_journal_error(), kept.c_str());
        wbz_logf(4, "px_upload: the answer for '%s' cannot be written down: %s; %s", inv.c_str(),
                 px_queue_journal_error(), kept.c_str());
      } else {
        wbz_logf(4, "px_upload: the filing of '%s' cannot be written down: %s; its answer is lost, and it stays in "
                    "'%s', to be sent again",
                 wbz_util_escape(xs[0]->data.retail.invoice).c_str(), px_queue_journal_error(), qname(source));
        px_apitext_setf(sess, "text",
                        "the filing of '%s' cannot be written down: %s; its answer is lost, and it stays in '%s', to "
                        "be sent again",
                        wbz_util_escape(xs[0]->data.retail.invoice).c_str(), px_queue_journal_error(), qname(source));
      }
      moved += failed > 0 ? failed : 0;
      return -5;
    }
    moved += n;
    return 0;
  } catch (...) {
    wbz_log(5, "px_upload: out of memory");
    for (auto &m : moves)
      if (m.item) px_queue_item_close(source, m.item);
    release();
    return -6;
  }
}

int px_filing_move(px_session sess, px_xaction x, px_queue target, px_queue source, px_queue_item *item,
                   const char *point) {
  return px_filing_move_all(sess, &x, &target, 1, source, item, point);
}

int px_filing_leftover(px_xaction x, const px_queue *later, int n, px_queue *where) {
  if (!x || !later) return 0;
  for (int i = 0; i < n; ++i) {
    px_queue_item item = find(later[i], x);
    if (!item && px_queue_system_error()) return -1;
    if (!item) continue;
    px_xaction_rec copy;
    bool same = false;
    try {
      same = px_xaction_read_item(later[i], item, &copy) == PX_XREAD_OK && filed_from(*x, copy);
    } catch (...) {
      wbz_log(5, "px_upload: out of memory");
    }
    px_queue_item_close(later[i], item);
    if (same) {
      if (where) *where = later[i];
      return 1;
    }
  }
  return 0;
}

int px_filing_drop_leftover(px_xaction x, px_queue source, px_queue_item *item, const px_queue *later, int n) {
  px_queue where = nullptr;
  const int r = px_filing_leftover(x, later, n, &where);
  if (r < 0) {
    wbz_logf(4, "px_upload: whether '%s' is filed already cannot be told (%s); it is not sent",
             wbz_util_escape(x->data.retail.invoice).c_str(),
             strerror(px_queue_system_error()));
    return -1;
  }
  if (r == 0) return 0;
  px_queue_item it = item ? *item : nullptr;
  if (item) *item = nullptr;
  if (!it) it = find(source, x);
  wbz_logf(3, "'%s' is already filed in '%s'; removing the copy left in '%s'",
           wbz_util_escape(x->data.retail.invoice).c_str(), qname(where),
           qname(source));
  if (it) px_queue_item_delete(source, it);
  ++moved;
  return 1;
}

namespace {

// Each request carries its source item's number (-1: to be looked up
// here), so that the filing finds it even where it cannot look it up then.
int reserve(px_session sess, px_queue source, const std::vector<std::pair<std::string, long>> &keys, int locked) {
  try {
    std::vector<px_queue_journal_entry> requests;
    size_t room = 64;
    const size_t record = static_cast<size_t>(px_xaction_packed_max());
    for (const auto &[key, number] : keys) {
      px_queue_journal_entry e;
      e.key = key;
      e.source = number;
      room += record + e.key.size() + 64;
      requests.push_back(std::move(e));
    }
    if (requests.empty()) return 0;
    if (!locked && px_move_lock(sess, source) != 0) {
      refuse(sess, source, std::string("cannot lock the queue: ") + strerror(errno));
      return -5;
    }
    std::string why;
    for (auto &e : requests) {
      if (e.source >= 0) continue;
      px_queue_item it = px_queue_find_item(source, e.key.c_str());
      if (!it && px_queue_system_error()) {
        why = std::string("'") + e.key + "' cannot be looked up: " + strerror(px_queue_system_error());
        break;
      }
      e.source = it ? static_cast<long>(it->indexno) : 0;
      px_queue_item_close(source, it);
    }
    if (why.empty()) why = standing(source);
    if (why.empty() && px_queue_journal_reserve(source, requests, room) != 0) why = px_queue_journal_error();
    if (!locked) px_queue_unlockqueue(source);
    if (!why.empty()) {
      refuse(sess, source, why);
      return -5;
    }
    accepted(source);
    return 0;
  } catch (...) {
    wbz_log(5, "px_upload: out of memory");
    return -5;
  }
}

}  // namespace

int px_filing_reserve(px_session sess, px_queue source, const px_xaction *xs, const px_queue_item *items, int n,
                      int locked) {
  if (!sess || !source || !xs || n < 1) return -5;
  try {
    std::vector<std::pair<std::string, long>> keys;
    for (int i = 0; i < n; ++i)
      if (xs[i])
        keys.emplace_back(xs[i]->data.retail.invoice,
                          items && items[i] ? static_cast<long>(items[i]->indexno) : -1L);
    return reserve(sess, source, keys, locked);
  } catch (...) {
    wbz_log(5, "px_upload: out of memory");
    return -5;
  }
}

int px_filing_check(px_session sess, px_queue source) {
  if (!sess || !source) return -5;
  if (reserve(sess, source, {{"(room check)", 0L}}, 0) != 0) return -5;
  px_queue_journal_release(source);
  return 0;
}

int px_filing_settled(px_session sess, px_queue source) {
  if (!sess || !source) return -5;
  if (!px_queue_journal_pending(source)) return 0;
  if (px_move_lock(sess, source) != 0) {
    refuse(sess, source, std::string("cannot lock the queue: ") + strerror(errno));
    return -5;
  }
  const std::string why = standing(source);
  px_queue_unlockqueue(source);
  if (why.empty()) return 0;
  refuse(sess, source, why);
  return -5;
}

int px_filing_release(px_session sess, px_queue source) {
  if (!sess || !source) return 0;
  if (px_queue_journal_release(source) == 0) return 0;
  wbz_logf(4, "px_upload: an answer out of '%s' is still not written down (%s); nothing more is sent from there",
           qname(source), px_queue_journal_error());
  return -5;
}

void px_filing_stop(const char *point) { stop_point(point); }

void px_filing_reset(void) { moved = 0; }

int px_filing_moved(void) { return moved; }

}  // extern "C"

void px_filing_trouble(px_session sess, px_queue source, const std::string &why) {
  if (!sess || !source) return;
  wbz::log_once(trouble_key(source), 4,
                "px_upload: '" + wbz_util_escape(source->qdpath) + "': " + why + "; nothing is sent from there");
  px_apitext_setf(sess, "text", "'%s': %s", qname(source), why.c_str());
}

namespace {

std::vector<px_filing_expect *> expecting;

// The result of the exchange under way, and whether its answer was offered.
struct Exchange {
  px_result r = nullptr;
  bool offered = false;
} exchange;

// Writes down what the answer files, in the reservation of e.source.
bool write_down(px_filing_expect &e, const std::vector<px_filing_entry> &out) {
  const int size = px_xaction_packed_max();
  std::vector<px_queue_journal_entry> entries;
  for (const auto &f : out) {
    px_queue_journal_entry j;
    j.target = qname(f.target);
    j.key = f.x.data.retail.invoice;
    // A record the reservation does not name (one stored back since) is
    // written down with its item's number.
    if (px_queue_journal_answer(e.source, j.key) < 0) {
      px_queue_item it = px_queue_find_item(e.source, j.key.c_str());
      j.source = it ? static_cast<long>(it->indexno) : 0;
      px_queue_item_close(e.source, it);
    }
    j.data.resize(static_cast<size_t>(size));
    px_xaction_rec copy = f.x;
    const int len = px_xaction_pack(j.data.data(), &copy, size);
    if (len <= 0) {
      wbz_logf(4, "px_upload: the answer for '%s' cannot be packed to be written down", wbz_util_escape(j.key).c_str());
      return false;
    }
    j.data.resize(static_cast<size_t>(len));
    entries.push_back(std::move(j));
  }
  // Kept in memory by the journal when it cannot be written now.
  px_queue_journal_write(e.source, entries);
  return true;
}

}  // namespace

px_filing_expect::px_filing_expect(px_session s, px_queue q, px_filing_decider d)
    : sess(s), source(q), decide(std::move(d)) {
  expecting.push_back(this);
}

px_filing_expect::~px_filing_expect() { std::erase(expecting, this); }

void px_filing_exchange(px_result r) {
  exchange = Exchange{r, false};
  // What px_filing_recorded tells is the answer of the last exchange only.
  if (r && !expecting.empty()) expecting.back()->answered = nullptr;
}

void px_filing_answered(px_session sess, px_xaction x, px_result r) {
  if (!sess || !x || !r || expecting.empty()) return;
  if (exchange.r != r || exchange.offered) return;
  exchange.offered = true;
  px_filing_expect &e = *expecting.back();
  if (e.sess != sess || !px_queue_journal_reserved(e.source)) return;
  try {
    std::vector<px_filing_entry> out;
    e.decide(x, r, out);
    if (out.empty()) return;
    if (!write_down(e, out)) return;
    e.answered = x;
    e.answer = *r;
    stop_point("answer:written");
  } catch (...) {
    wbz_log(5, "px_upload: out of memory");
  }
}

void px_filing_continued(void) { exchange.offered = false; }

bool px_filing_written(px_xaction x) { return x && !expecting.empty() && expecting.back()->answered == x; }

px_result px_filing_recorded(px_xaction x) {
  if (!x || expecting.empty() || expecting.back()->answered != x) return nullptr;
  px_result r = px_result_create();
  if (!r) return nullptr;
  *r = expecting.back()->answer;
  wbz_logf(3, "px_upload: the exchange of '%s' failed after its answer was written down; that answer stands",
           wbz_util_escape(x->data.retail.invoice).c_str());
  return r;
}

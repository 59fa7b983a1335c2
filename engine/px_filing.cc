// px_filing: journaled moves into the target queues; leftovers of a cut
// filing are recognised and removed, never sent twice.
#include "px_filing.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "px_api_text.h"
#include "px_move.h"
#include "px_pass.h"
#include "px_queue_journal.h"
#include "px_session_server.h"
#include "px_xaction.h"
#include "px_xaction_item.h"
#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// The session's pass state; null for a session record made by hand.
px_pass_state *state_of(px_session sess) {
  px_pass *pass = px_pass::of(sess);
  return pass ? &pass->state : nullptr;
}

long reserved_number(const px_pass_state &st, px_queue source, const std::string &key) {
  const auto &reserved_numbers = st.reserved_numbers;
  auto q = reserved_numbers.find(source->qdpath);
  if (q == reserved_numbers.end()) return -1;
  auto k = q->second.find(key);
  return k == q->second.end() ? -1 : k->second;
}

void stop_point(const char *point) {
  if (point) wbz::fault(point);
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

void refuse(px_session sess, px_queue source, const px_filing_why &why) {
  wbz::log_once(trouble_key(source), 4,
                wbz::text("px_upload: answers out of '%s' cannot be recorded: %s; nothing is sent from there",
                          source->qdpath, why.line));
  px_text::set(sess, "text", "cannot record answers out of '%s': %s", qname(source), why.pair);
}

void accepted(px_queue source) {
  if (wbz::log_once_end(trouble_key(source)))
    wbz::log(3, "px_upload: answers out of '%s' can be recorded again", source->qdpath);
}

// Why the source's journal still stands after its lock was taken (which
// settles it); "" when it is empty.
px_filing_why standing(px_queue source) {
  if (!px_queue_journal_pending(source)) return {};
  const char *err = px_move_error();
  return *err ? px_filing_because("%s", err) : px_filing_because("a filing out of '%s' cannot be completed", qname(source));
}

bool same_code(int sent, int filed) {
  return sent == filed || (sent == PX_CODE_AUTH && filed == PX_CODE_SALE);
}

template <size_t N>
bool same_text(const char (&a)[N], const char (&b)[N]) {
  return strncmp(a, b, N) == 0;
}

// Whether `c` is the copy filed from `x`: the same invoice, creation and
// ready stamps and pending operation, and the same of all that the
// merchant gave and no filing changes (a filing adds the answer, its
// stamps and numbers): another transaction of the invoice made in the
// same second is no copy of it.
bool filed_from(const px_xaction_rec &x, const px_xaction_rec &c) {
  const auto &xa = x.acc, &ca = c.acc;
  const auto &xr = x.data.retail, &cr = c.data.retail;
  const auto &xc = x.data.check, &cc = c.data.check;
  return same_text(xr.invoice, cr.invoice) && x.time.creat == c.time.creat && x.time.ready == c.time.ready &&
         same_code(x.subtype.code, c.subtype.code) && x.dbtype == c.dbtype && x.amount == c.amount &&
         x.tax == c.tax && same_text(xa.card.num, ca.card.num) && same_text(xa.card.edate, ca.card.edate) &&
         same_text(xa.check.troutnum, ca.check.troutnum) && same_text(xa.check.bankaccnum, ca.check.bankaccnum) &&
         same_text(xa.check.checknum, ca.check.checknum) && same_text(xa.check.accname, ca.check.accname) &&
         same_text(xa.check.product, ca.check.product) && xa.check.acctype == ca.check.acctype &&
         same_text(x.track1, c.track1) && same_text(x.track2, c.track2) &&
         same_text(x.purchaseorder, c.purchaseorder) && same_text(x.ship_zip, c.ship_zip) &&
         same_text(xr.addr, cr.addr) && same_text(xr.zip, cr.zip) && same_text(xr.comment, cr.comment) &&
         same_text(xc.licensenum, cc.licensenum) && same_text(xc.licensestate, cc.licensestate);
}

}  // namespace

px_outcome px_filing_move_all(px_session sess, px_xaction *xs, px_queue *targets, int n, px_queue source,
                              px_queue_item *items, const char *point) {
  std::vector<px_move_item> moves;
  auto release = [&] {
    for (int i = 0; items && i < n; ++i) {
      if (items[i]) px_queue_item_close(source, items[i]);
      items[i] = nullptr;
    }
  };
  px_pass_state *st = state_of(sess);
  if (!st || !xs || !targets || !source || n < 1) {
    release();
    return px_outcome::unrecordable;
  }
  int &moved = st->moved;
  try {
    const int size = px_xaction_packed_max();
    std::vector<std::string> packed(static_cast<size_t>(n));
    std::vector<px_queue> to(targets, targets + n);
    for (int i = 0; i < n; ++i) {
      if (!xs[i] || !targets[i]) {
        release();
        return px_outcome::unrecordable;
      }
      std::string &buf = packed[static_cast<size_t>(i)];
      // An answer written down as it came is what is filed.
      px_queue_journal_entry written;
      const int has = px_queue_journal_answer(source, xs[i]->data.retail.invoice, &written);
      if (has == -2) {
        // Its answer stands in the journal, to be filed by the next holder
        // of the queue's lock.
        wbz::log(4, "px_upload: the answer written down for '%s' cannot be filed now: %s",
                 xs[i]->data.retail.invoice, px_queue_journal_error());
        px_text::set(sess, "text", "the answer for '%s' cannot be filed now: %s", xs[i]->data.retail.invoice,
                     px_queue_journal_error());
        release();
        return px_outcome::unrecordable;
      }
      if (has == 1) {
        if (px_queue named = px_session_queue_named(sess, written.target.c_str())) {
          if (named != targets[i])
            wbz::log(4, "px_upload: '%s' is filed in '%s' as its answer was written down in '%s', not in '%s'",
                     xs[i]->data.retail.invoice, qname(named), px_queue_journal_path(source), qname(targets[i]));
          to[static_cast<size_t>(i)] = named;
          buf = std::move(written.data);
          continue;
        }
      }
      buf.resize(static_cast<size_t>(size));
      int len = px_xaction_pack(buf.data(), xs[i], size);
      if (len <= 0) {
        wbz::log(5, "px_upload: can't pack data");
        release();
        return px_outcome::unpackable;
      }
      buf.resize(static_cast<size_t>(len));
    }
    // What leaves the source with its answer is never sent again by this
    // process, whatever becomes of the filing (px_filing_reserve).
    std::vector<std::tuple<std::string, std::string, long>> leaving;
    for (int i = 0; i < n; ++i) {
      const std::string &buf = packed[static_cast<size_t>(i)];
      const char *inv = xs[i]->data.retail.invoice;
      if (to[static_cast<size_t>(i)] != source) {
        const long number =
            items && items[i] ? static_cast<long>(items[i]->indexno) : reserved_number(*st, source, inv);
        leaving.emplace_back(source->qdpath, inv, number);
      }
      moves.push_back(px_move_item{to[static_cast<size_t>(i)], inv, buf.data(), static_cast<int>(buf.size()),
                                   items ? items[i] : nullptr});
      if (items) items[i] = nullptr;
    }
    int failed = -1;
    const int run = px_move_run(sess, source, moves.data(), n, PX_MOVE_KEEP | PX_MOVE_SOURCE_GONE, stop_point, point,
                                &failed);
    // Its answer is lost only where the filing could not be written down.
    if (run == 0 || failed >= 0 || px_queue_journal_reserved(source))
      st->answered_items.insert(leaving.begin(), leaving.end());
    if (run == -4) {
      // Filed, but its source item stands: met again, it would be sent
      // again.  The run stops here, the journal keeping the answer.
      const char *inv = xs[failed]->data.retail.invoice;
      const std::string kept = px_queue_journal_path(source);
      const char *target = qname(to[static_cast<size_t>(failed)]);
      wbz::log(4, "px_upload: '%s' is filed in '%s', but %s; its answer stays in '%s', and nothing more is sent from "
                  "'%s'",
               inv, target, px_move_error(), kept, qname(source));
      px_text::set(sess, "text", "'%s' is filed in '%s', but %s; its answer stays in '%s', and nothing more is sent",
                   inv, target, px_move_error(), kept);
      moved += n;
      return px_outcome::unrecordable;
    }
    if (run != 0) {
      // The log and the result text say the same of the answer: where it
      // is kept, or that it is lost.
      if (failed >= 0) {
        const char *why = strerror(errno);
        const char *inv = xs[failed]->data.retail.invoice;
        const std::string kept = px_queue_journal_path(source);
        const char *target = qname(to[static_cast<size_t>(failed)]);
        wbz::log(4, "px_upload: couldn't store '%s' in the '%s' queue (%s); it stays in '%s', its answer kept in '%s'",
                 inv, target, why, qname(source), kept);
        px_text::set(sess, "text", "'%s' cannot be filed in '%s': %s; its answer is kept in '%s'", inv, target, why,
                     kept);
      } else if (px_queue_journal_reserved(source)) {
        const px_filing_why kept = px_filing_because(
            "it is kept in memory until it can be, and nothing more is sent from '%s' meanwhile; should the program "
            "end first, it is lost, and the transaction will be sent again",
            qname(source));
        // Not fatal: the program writes it as soon as it can.
        const char *inv = xs[0]->data.retail.invoice;
        px_text::set(sess, "text", "the answer for '%s' cannot be written down: %s; %s", inv, px_queue_journal_error(),
                     kept.pair);
        wbz::log(4, "px_upload: the answer for '%s' cannot be written down: %s; %s", inv, px_queue_journal_error(),
                 kept.line);
      } else {
        wbz::log(4, "px_upload: the filing of '%s' cannot be written down: %s; its answer is lost, and it stays in "
                    "'%s', to be sent again",
                 xs[0]->data.retail.invoice, px_queue_journal_error(), qname(source));
        px_text::set(sess, "text",
                     "the filing of '%s' cannot be written down: %s; its answer is lost, and it stays in '%s', to "
                     "be sent again",
                     xs[0]->data.retail.invoice, px_queue_journal_error(), qname(source));
      }
      moved += failed > 0 ? failed : 0;
      return px_outcome::unrecordable;
    }
    moved += n;
    return px_outcome::ok;
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
    for (auto &m : moves)
      if (m.item) px_queue_item_close(source, m.item);
    release();
    return px_outcome::unpackable;
  }
}

px_outcome px_filing_move(px_session sess, px_xaction x, px_queue target, px_queue source, px_queue_item *item,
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
      wbz::log(5, "px_upload: out of memory");
    }
    px_queue_item_close(later[i], item);
    if (same) {
      if (where) *where = later[i];
      return 1;
    }
  }
  return 0;
}

int px_filing_drop_leftover(px_session sess, px_xaction x, px_queue source, px_queue_item *item, const px_queue *later,
                            int n) {
  px_queue where = nullptr;
  const int r = px_filing_leftover(x, later, n, &where);
  if (r < 0) {
    wbz::log(4, "px_upload: whether '%s' is filed already cannot be told (%s); it is not sent",
             x->data.retail.invoice, strerror(px_queue_system_error()));
    return -1;
  }
  if (r == 0) return 0;
  px_queue_item it = item ? *item : nullptr;
  if (item) *item = nullptr;
  if (!it) it = find(source, x);
  wbz::log(3, "'%s' is already filed in '%s'; removing the copy left in '%s'", x->data.retail.invoice, qname(where),
           qname(source));
  if (it) px_queue_item_delete(source, it);
  if (px_pass_state *st = state_of(sess)) ++st->moved;
  return 1;
}

namespace {

// A request: its key, and its source item's number (-1: to be looked up
// here) and check.
struct Request {
  std::string key;
  long number = -1;
  unsigned long long check = 0;
};

// Each request carries its source item's number and the check of its
// bytes, so that the filing removes exactly that item, and finds it even
// where it cannot look it up then.
px_outcome reserve(px_session sess, px_queue source, const std::vector<Request> &keys, int locked) {
  px_pass_state *st = state_of(sess);
  if (!st) return px_outcome::unrecordable;
  try {
    std::vector<px_queue_journal_entry> requests;
    // Room for each request's line and one record of it held or
    // answered, and, for a batch, a rule with its answer and one record
    // answered on its own beside it.
    const size_t record = static_cast<size_t>(px_xaction_packed_max());
    size_t room = keys.size() > 1 ? 8192 + 2 * record : 512;
    for (const auto &r : keys) {
      px_queue_journal_entry e;
      e.key = r.key;
      e.source = r.number;
      e.check = r.check;
      room += record + e.key.size() + 128;
      requests.push_back(std::move(e));
    }
    if (requests.empty()) return px_outcome::ok;
    if (!locked && px_move_lock(sess, source) != 0) {
      refuse(sess, source, px_filing_because("cannot lock the queue: %s", strerror(errno)));
      return px_outcome::unrecordable;
    }
    px_filing_why why;
    for (auto &e : requests) {
      if (e.source >= 0) continue;
      px_queue_item it = px_queue_find_item(source, e.key.c_str());
      if (!it && px_queue_system_error()) {
        why = px_filing_because("'%s' cannot be looked up: %s", e.key, strerror(px_queue_system_error()));
        break;
      }
      e.source = it ? static_cast<long>(it->indexno) : 0;
      e.check = it ? it->check : 0;
      px_queue_item_close(source, it);
    }
    // One run never sends an item twice: one filed out with its answer
    // that stands here again was not removed, and is never sent again.
    const px_queue_journal_entry *again = nullptr;
    for (const auto &e : requests)
      if (why.empty() && !again && st->answered_items.count({source->qdpath, e.key, e.source})) again = &e;
    if (why.empty() && !again) why = standing(source);
    if (why.empty() && !again && px_queue_journal_reserve(source, requests, room) != 0)
      why = px_filing_because("%s", px_queue_journal_error());
    if (!locked) px_queue_unlockqueue(source);
    if (again) {
      wbz::log_once("sent " + std::string(source->qdpath) + " " + again->key + " " + std::to_string(again->source), 4,
                    wbz::text("px_upload: '%s' was answered and filed out of '%s' in this run; met there again, it is "
                              "not sent again",
                              again->key, source->qdpath));
      px_text::set(sess, "text",
                   "'%s' was answered and filed out of '%s' in this run; met there again, it is not sent again",
                   again->key, qname(source));
      return px_outcome::sent_before;
    }
    if (!why.empty()) {
      refuse(sess, source, why);
      return px_outcome::unrecordable;
    }
    auto &numbers = st->reserved_numbers[source->qdpath];
    numbers.clear();
    for (const auto &e : requests) numbers[e.key] = e.source;
    accepted(source);
    return px_outcome::ok;
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
    return px_outcome::unrecordable;
  }
}

}  // namespace

px_outcome px_filing_reserve(px_session sess, px_queue source, const px_xaction *xs, const px_queue_item *items,
                             int n, int locked) {
  if (!sess || !source || !xs || n < 1) return px_outcome::unrecordable;
  try {
    std::vector<Request> keys;
    for (int i = 0; i < n; ++i) {
      if (!xs[i]) continue;
      const px_queue_item it = items ? items[i] : nullptr;
      keys.push_back({xs[i]->data.retail.invoice, it ? static_cast<long>(it->indexno) : -1L, it ? it->check : 0});
    }
    return reserve(sess, source, keys, locked);
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
    return px_outcome::unrecordable;
  }
}

px_outcome px_filing_check(px_session sess, px_queue source) {
  if (!sess || !source) return px_outcome::unrecordable;
  if (!px_ok(reserve(sess, source, {{"(room check)", 0L, 0}}, 0))) return px_outcome::unrecordable;
  px_queue_journal_release(source);
  return px_outcome::ok;
}

px_outcome px_filing_settled(px_session sess, px_queue source) {
  if (!sess || !source) return px_outcome::unrecordable;
  if (!px_queue_journal_pending(source)) return px_outcome::ok;
  if (px_move_lock(sess, source) != 0) {
    refuse(sess, source, px_filing_because("cannot lock the queue: %s", strerror(errno)));
    return px_outcome::unrecordable;
  }
  const px_filing_why why = standing(source);
  px_queue_unlockqueue(source);
  if (why.empty()) return px_outcome::ok;
  refuse(sess, source, why);
  return px_outcome::unrecordable;
}

px_outcome px_filing_release(px_session sess, px_queue source) {
  if (!sess || !source) return px_outcome::ok;
  if (px_queue_journal_release(source) == 0) return px_outcome::ok;
  wbz::log(4, "px_upload: an answer out of '%s' is still not written down (%s); nothing more is sent from there",
           qname(source), px_queue_journal_error());
  return px_outcome::unrecordable;
}

void px_filing_stop(const char *point) { stop_point(point); }

void px_filing_reset(px_session sess) {
  if (px_pass_state *st = state_of(sess)) st->moved = 0;
}

int px_filing_moved(px_session sess) {
  const px_pass_state *st = state_of(sess);
  return st ? st->moved : 0;
}


void px_filing_trouble(px_session sess, px_queue source, const px_filing_why &why) {
  if (!sess || !source) return;
  wbz::log_once(trouble_key(source), 4,
                wbz::text("px_upload: '%s': %s; nothing is sent from there", source->qdpath, why.line));
  px_text::set(sess, "text", "'%s': %s", qname(source), why.pair);
}

namespace {

// The session's pass while an exchange of it is under way, else null.
px_pass_state *in_exchange(px_session sess) {
  px_pass_state *st = sess && sess->line ? state_of(sess) : nullptr;
  return st && st->exchange ? st : nullptr;
}

// The stored form of a record; "" when it cannot be packed (logged).
std::string packed(const px_xaction_rec &x) {
  const int size = px_xaction_packed_max();
  std::string data(static_cast<size_t>(size), '\0');
  px_xaction_rec copy = x;
  const int len = px_xaction_pack(data.data(), &copy, size);
  if (len <= 0) {
    wbz::log(4, "px_upload: the answer for '%s' cannot be packed to be written down", x.data.retail.invoice);
    return "";
  }
  data.resize(static_cast<size_t>(len));
  return data;
}

// The journal's form of `rule` for the answer `r` to `x` (`x` null: no
// answer taken), at `now`; false when the answer cannot be packed.
bool journal_rule(const px_filing_rule &rule, px_xaction x, px_result r, time_t now, px_queue_journal_rule &out) {
  out.accepted = qname(rule.accepted);
  out.refused_to = qname(rule.refused_to);
  out.refused = rule.refused;
  out.bnum = rule.bnum;
  out.time = static_cast<long long>(now);
  if (rule.take_answer && x && r) {
    px_xaction_rec with = *x;
    px_xaction_retail_ready2done(&with, r);
    out.answer = packed(with);
    if (out.answer.empty()) return false;
  }
  return true;
}

// Writes down what the answer `r` to `x` files, in the reservation of
// e.source: the records it files one by one, and each rule as one entry.
bool write_down(px_filing_expect &e, px_xaction x, px_result r, const px_filing_decision &d) {
  std::vector<px_queue_journal_entry> entries;
  const auto add = [&](const std::string &key, px_queue target, std::string data, bool named) {
    px_queue_journal_entry j;
    j.target = qname(target);
    j.key = key;
    // A record the reservation does not name (one stored back since) is
    // written down with its item's number.
    if (!named) {
      px_queue_item it = px_queue_find_item(e.source, j.key.c_str());
      j.source = it ? static_cast<long>(it->indexno) : 0;
      j.check = it ? it->check : 0;
      px_queue_item_close(e.source, it);
    }
    j.data = std::move(data);
    entries.push_back(std::move(j));
  };
  for (const auto &f : d.entries) {
    std::string data = packed(f.x);
    if (data.empty()) return false;
    const std::string key = f.x.data.retail.invoice;
    add(key, f.target, std::move(data), px_queue_journal_answer(e.source, key) != -1);
  }
  std::vector<px_queue_journal_ruling> rulings;
  const time_t now = wbz::wall();
  for (const auto &rule : d.rules) {
    px_queue_journal_ruling ruling;
    if (!journal_rule(rule, x, r, now, ruling.rule)) return false;
    std::vector<std::string> keys = std::move(e.spare_keys);
    keys.clear();
    rule.each([&keys](px_xaction rec) { keys.emplace_back(rec->data.retail.invoice); });
    // Those the reservation does not name are written down whole.
    const std::vector<size_t> unnamed = px_queue_journal_unnamed(e.source, keys);
    if (unnamed.empty()) ruling.keys = std::move(keys);
    std::vector<px_xaction> records;
    if (!unnamed.empty()) rule.each([&records](px_xaction rec) { records.push_back(rec); });
    for (size_t i = 0, u = 0; !unnamed.empty() && i < keys.size(); ++i) {
      if (u == unnamed.size() || unnamed[u] != i) {
        ruling.keys.push_back(std::move(keys[i]));
        continue;
      }
      ++u;
      const std::string &key = keys[i];
      std::string target, data, base = packed(*records[i]);
      if (base.empty()) return false;
      if (!px_queue_journal_apply(ruling.rule, base, target, data)) {
        wbz::log(4, "px_upload: the answer for '%s' cannot be put in its record to be written down", key);
        return false;
      }
      add(key, px_session_queue_named(e.sess, target.c_str()), std::move(data), false);
    }
    if (!ruling.keys.empty()) rulings.push_back(std::move(ruling));
  }
  // Kept in memory by the journal when it cannot be written now.
  if (rulings.empty())
    px_queue_journal_write(e.source, entries);
  else
    px_queue_journal_decide(e.source, entries, rulings);
  for (auto &ruling : rulings)
    if (ruling.keys.capacity() > e.spare_keys.capacity()) e.spare_keys = std::move(ruling.keys);
  return true;
}

// Makes room for the keys of a rule over every record the journal holds.
void ready_keys(px_filing_expect &e) { wbz::make_room(e.spare_keys, px_queue_journal_count(e.source)); }

// Holds, before a request goes out, records the expectation may file by a
// rule, as they stand.
void hold(px_filing_expect &e, const std::vector<px_xaction> &records) {
  if (records.empty() || !px_queue_journal_reserved(e.source)) return;
  std::vector<px_queue_journal_entry> held;
  for (px_xaction x : records) {
    px_queue_journal_entry j;
    j.key = x->data.retail.invoice;
    j.data = packed(*x);
    if (!j.data.empty()) held.push_back(std::move(j));
  }
  // Kept in memory by the journal when it cannot be written now.
  px_queue_journal_hold(e.source, held);
}

}  // namespace

px_filing_expect::px_filing_expect(px_session s, px_queue q, px_filing_decider d, px_filing_holder h)
    : sess(s), source(q), decide(std::move(d)), hold(std::move(h)), pass_(state_of(s)) {
  if (pass_) pass_->expecting.push_back(this);
}

void px_filing_hold(px_session sess, px_xaction x) {
  px_pass_state *st = in_exchange(sess);
  if (!x || !st || st->expecting.empty()) return;
  try {
    hold(*st->expecting.back(), {x});
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
  }
}

px_filing_expect::~px_filing_expect() {
  if (pass_) std::erase(pass_->expecting, this);
}

void px_filing_exchange(px_session sess, px_result r) {
  px_pass_state *st = state_of(sess);
  if (!st) return;
  st->exchange = r;
  st->offered = false;
  if (!r || st->expecting.empty()) return;
  px_filing_expect &e = *st->expecting.back();
  // What px_filing_recorded tells is the answer of the last exchange only.
  e.answered = nullptr;
  try {
    std::vector<px_xaction> records;
    if (e.hold) e.hold(records);
    hold(e, records);
    ready_keys(e);
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
  }
}

void px_filing_answered(px_session sess, px_xaction x, px_result r) {
  px_pass_state *st = state_of(sess);
  if (!st || !x || !r || st->expecting.empty()) return;
  if (st->exchange != r || st->offered) return;
  st->offered = true;
  px_filing_expect &e = *st->expecting.back();
  if (e.sess != sess || !px_queue_journal_reserved(e.source)) return;
  try {
    px_filing_decision out;
    e.decide(x, r, out);
    if (out.entries.empty() && out.rules.empty()) return;
    if (!write_down(e, x, r, out)) return;
    e.answered = x;
    e.answer = *r;
    stop_point("answer:written");
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
  }
}

void px_filing_continued(px_session sess) {
  if (px_pass_state *st = in_exchange(sess)) st->offered = false;
}

bool px_filing_written(px_session sess, px_xaction x) {
  const px_pass_state *st = in_exchange(sess);
  return x && st && !st->expecting.empty() && st->expecting.back()->answered == x;
}

px_result px_filing_recorded(px_session sess, px_xaction x) {
  const px_pass_state *st = state_of(sess);
  if (!x || !st || st->expecting.empty() || st->expecting.back()->answered != x) return nullptr;
  const px_filing_expect &e = *st->expecting.back();
  px_result r = px_result_create();
  if (!r) return nullptr;
  *r = e.answer;
  wbz::log(3, "px_upload: the exchange of '%s' failed after its answer was written down in '%s'; that answer stands",
           x->data.retail.invoice, px_queue_journal_path(e.source));
  return r;
}

px_queue px_filing_apply(px_session sess, const px_filing_rule &rule, px_xaction x) {
  if (!sess || !x) return nullptr;
  try {
    px_queue_journal_rule form;
    if (!journal_rule(rule, nullptr, nullptr, wbz::wall(), form)) return nullptr;
    const std::string base = packed(*x);
    std::string target, data;
    px_xaction_rec filed;
    if (base.empty() || !px_queue_journal_apply(form, base, target, data) ||
        px_xaction_unpack(data.data(), &filed, static_cast<int>(data.size())) != 1)
      return nullptr;
    *x = filed;
    return px_session_queue_named(sess, target.c_str());
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
    return nullptr;
  }
}

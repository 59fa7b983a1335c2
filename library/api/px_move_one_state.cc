// px_move_one_state: one invoice found in two state queues is settled from
// the queue files themselves, whatever a journal says (px_move.h).
//
// A move puts into its target before it deletes from its source; its
// journal says which copy counts.  Where the journal is lost (damaged, and
// emptied), or a program without one cut a move short, both copies stand,
// and each would be sent, refused or counted on its own.  So each invoice
// that key files of two queues name is settled here:
//
//   - the copy of the later state stands when it is a whole record of the
//     same transaction (invoice, kind, amount, tax, account) as the other;
//     the earlier one is set aside;
//   - otherwise the earlier one stands and the later one is set aside;
//   - two copies that are both damaged stay, for the rebuild to report.
//
// Later: the copy whose stamps (created, authorized, ready, done) are none
// earlier and one later, as every move stamps what it does; where they
// tell nothing (the same second, a copy that cannot be read), the order in
// which a transaction goes through the states.  A copy set aside is moved,
// whole, into the directory "damaged" beside the queues
// (px_queue_set_aside), and a log line names both copies.
//
// Both queues' locks are held while it is settled (the caller's and those
// taken here without waiting, so that no lock order is broken), and
// neither may have a journal standing: a move under way, or cut short, is
// its journal's to complete.  An invoice whose queue is busy is left, and
// said once, for the next program to settle.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "px_move.h"
#include "px_queue_journal.h"
#include "px_xaction.h"
#include "px_xaction_item.h"
#include "tola.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

// The states in the order a transaction goes through them; a copy of a
// state further on is the later one where the records tell nothing.
constexpr int kOrder[] = {PX_STATE_NEW, PX_STATE_UNAUTH, PX_STATE_DENIED, PX_STATE_REVIEW,
                          PX_STATE_AUTH, PX_STATE_BAD,    PX_STATE_READY,  PX_STATE_DONE};

int rank_of(px_session sess, px_queue q) {
  for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i)
    if (px_session_queue(sess, kOrder[i]) == q) return i;
  return -1;
}

// One copy of the invoice: its queue, item and record.
struct Copy {
  px_queue q = nullptr;
  int rank = 0;
  long n = 0;
  std::unique_ptr<px_xaction_rec> x = std::make_unique<px_xaction_rec>();
  std::string fault;  // why it is no whole record; "" when x holds it
  std::string path() const { return std::string(q->qdpath) + "/" + std::to_string(n); }
  bool whole() const { return fault.empty(); }
};

// 1 with the copy of `key` in q; 0 when q holds none; -1 when that cannot
// be told (its key file unreadable, a system error).
int load(px_session sess, px_queue q, const std::string &key, Copy &c) {
  c.q = q;
  c.rank = rank_of(sess, q);
  c.n = px_queue_named_item(q, key.c_str());
  if (c.n <= 0) return c.n == 0 ? 0 : -1;
  px_queue_item it = px_queue_numbered_item(q, static_cast<unsigned long>(c.n), key.c_str());
  if (!it) {
    if (px_queue_system_error()) return -1;
    c.fault = "its file is damaged";
    return 1;
  }
  const int how = px_xaction_read_item(q, it, c.x.get());
  px_queue_item_close(q, it);
  switch (how) {
    case PX_XREAD_OK: return 1;
    case PX_XREAD_FETCH: c.fault = "it holds more than a record can"; return 1;
    case PX_XREAD_UNPACK: c.fault = "its data is no record"; return 1;
    case PX_XREAD_UNUSABLE: c.fault = "its record is another invoice's"; return 1;
    default: return -1;
  }
}

bool same_text(const char *a, const char *b, size_t n) { return strncmp(a, b, n) == 0; }

// What differs between two records of one invoice that makes them two
// transactions; "" when nothing does.
std::string differs(const px_xaction_rec &a, const px_xaction_rec &b) {
  if (!same_text(a.data.retail.invoice, b.data.retail.invoice, sizeof a.data.retail.invoice)) return "invoice";
  if (a.dbtype != b.dbtype) return "kind";
  if (a.amount != b.amount) return "amount";
  if (a.tax != b.tax) return "tax";
  if (!same_text(a.acc.card.num, b.acc.card.num, sizeof a.acc.card.num)) return "card number";
  if (!same_text(a.acc.check.troutnum, b.acc.check.troutnum, sizeof a.acc.check.troutnum) ||
      !same_text(a.acc.check.bankaccnum, b.acc.check.bankaccnum, sizeof a.acc.check.bankaccnum))
    return "account";
  return "";
}

// Whether b is the later copy.
bool later(const Copy &a, const Copy &b) {
  if (a.whole() && b.whole()) {
    const auto &ta = a.x->time, &tb = b.x->time;
    const time_t sa[] = {ta.creat, ta.auth, ta.ready, ta.done}, sb[] = {tb.creat, tb.auth, tb.ready, tb.done};
    bool a_before = false, b_before = false;
    for (size_t i = 0; i < std::size(sa); ++i) {
      a_before |= sa[i] < sb[i];
      b_before |= sb[i] < sa[i];
    }
    if (a_before != b_before) return a_before;
  }
  return b.rank > a.rank;
}

// Settles the copies a and b of `key`: the one that does not count is set
// aside, and the one left given back; null when neither is set aside.
Copy *settle_pair(const std::string &key, Copy &a, Copy &b) {
  if (!a.whole() && !b.whole()) return nullptr;
  Copy &late = later(a, b) ? b : a;
  Copy &early = &late == &a ? b : a;
  std::string why;  // why the later copy does not stand
  if (!late.whole())
    why = late.fault;
  else if (early.whole())
    if (const std::string d = differs(*early.x, *late.x); !d.empty()) why = "its " + d + " is not the other's";
  Copy &keep = why.empty() ? late : early;
  Copy &drop = why.empty() ? early : late;
  const std::string from = drop.path();
  std::string to;
  if (px_queue_set_aside(drop.q, static_cast<unsigned long>(drop.n), key.c_str(), to) != 0) {
    wbz::log_once("aside " + from, 4,
                  wbz::text("'%s' stands in '%s' and in '%s'; its item '%s' cannot be set aside: %s", key,
                            early.q->qname, late.q->qname, from, strerror(errno)));
    return nullptr;
  }
  wbz::Text line = wbz::text("'%s' stood in '%s' (item '%s') and in '%s' (item '%s'): ", key, early.q->qname,
                             early.path(), late.q->qname, late.path());
  if (why.empty()) {
    line += wbz::text("the one in '%s', the later state, stands", late.q->qname);
    if (!early.whole()) line += wbz::text("; the one in '%s' is no whole record (%s)", early.q->qname, early.fault);
  } else {
    line += wbz::text("the one in '%s', the later state, is no whole record of it (%s), so the one in '%s' stands",
                      late.q->qname, why, early.q->qname);
  }
  line += wbz::text(", and the one in '%s' is set aside as '%s'", drop.q->qname, to);
  wbz::log(4, line);
  return &keep;
}

// Lets go, on every way out, of the queue locks it took.
struct Taken {
  std::vector<px_queue> qs;
  ~Taken() {
    for (px_queue q : qs) px_queue_unlockqueue(q);
  }
};

// Settles `key`, which key files of each of `qs` (two or more, in the
// order of the states) name; `held` is the queue whose lock the caller
// holds, if any.  The number of copies set aside.
int settle_key(px_session sess, const std::string &key, const std::vector<px_queue> &qs, px_queue held) {
  Taken taken;
  for (px_queue q : qs) {
    if (q == held) continue;
    if (px_queue_trylockqueue(q) != 0) {
      wbz::log_once("one state " + key + " " + q->qdpath, 3,
                    wbz::text("'%s' stands in %zu queues; it is left so while '%s' is in use, for the next program to "
                              "settle",
                              key, qs.size(), q->qname));
      return 0;
    }
    taken.qs.push_back(q);
  }
  for (px_queue q : qs)
    if (px_queue_journal_pending(q)) return 0;
  std::vector<Copy> copies(qs.size());
  size_t found = 0;
  for (px_queue q : qs) {
    const int r = load(sess, q, key, copies[found]);
    if (r < 0) return 0;
    if (r > 0) ++found;
  }
  int aside = 0;
  Copy *stand = found > 0 ? &copies[0] : nullptr;
  for (size_t i = 1; i < found; ++i) {
    Copy *keep = settle_pair(key, *stand, copies[i]);
    if (!keep) {
      // Both damaged, or one could not be moved: the newer stays in view.
      stand = &copies[i];
      continue;
    }
    ++aside;
    stand = keep;
  }
  return aside;
}

}  // namespace

extern "C" int px_move_one_state(px_session sess, px_queue q) {
  if (!sess) return 0;
  try {
    std::vector<px_queue> states;
    for (int bit : kOrder)
      if (px_queue s = px_session_queue(sess, bit)) states.push_back(s);
    std::map<std::string, std::vector<px_queue>> where;
    std::vector<std::string> keys;
    if (q) {
      if (rank_of(sess, q) < 0 || !px_queue_invoice_keys(q, keys)) return 0;
      // Only the other queues' key files are looked at: one lstat each.
      for (const auto &k : keys)
        for (px_queue s : states)
          if (s == q || px_queue_has_key(s, k.c_str())) where[k].push_back(s);
    } else {
      for (px_queue s : states) {
        if (!px_queue_invoice_keys(s, keys)) continue;
        for (const auto &k : keys) where[k].push_back(s);
      }
    }
    int aside = 0;
    for (const auto &[key, qs] : where)
      if (qs.size() > 1) aside += settle_key(sess, key, qs, q);
    return aside;
  } catch (...) {
    wbz::log(5, "px_move: out of memory");
    return 0;
  }
}

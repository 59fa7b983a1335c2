// px_move: journaled moves out of a state queue, and their completion by
// the next holder of its lock (px_move.h).
#include "px_move.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "px_queue_journal.h"
#include "px_xaction.h"
#include "tola.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

constexpr int kStates[] = {PX_STATE_BAD,    PX_STATE_DONE, PX_STATE_READY,  PX_STATE_DENIED,
                           PX_STATE_REVIEW, PX_STATE_AUTH, PX_STATE_UNAUTH, PX_STATE_NEW};

const char *name_of(px_queue q) { return q && q->qname ? q->qname : "?"; }

// Why the last settling of this thread left a move incomplete.
thread_local std::string settle_error;

void settle_failed(const std::string &why) {
  if (settle_error.empty()) settle_error = why;
}

// The key under which a failure to complete a move out of q is said once.
std::string stuck_key(px_queue q) { return std::string("settle ") + q->qdpath; }

px_queue by_name(px_session sess, const std::string &name) {
  for (int bit : kStates) {
    px_queue q = px_session_queue(sess, bit);
    if (q && q->qname && name == q->qname) return q;
  }
  return nullptr;
}

// The pending operation of a stored record, -1 when it is no record.
int code_of(const std::string &data) {
  px_xaction_rec x;
  if (data.empty() || px_xaction_unpack(data.data(), &x, static_cast<int>(data.size())) != 1) return -1;
  return x.subtype.code;
}

// Whether q's journal holds a move of `key` out of item n: q's copy is
// then itself the source of a move under way, not a copy filed there.
bool moving(px_queue q, const std::string &key, long n) {
  if (!px_queue_journal_pending(q)) return false;
  std::vector<px_queue_journal_entry> entries;
  if (px_queue_journal_read(q, entries) != 1) return false;
  for (const auto &e : entries)
    if (!e.target.empty() && e.key == key && e.source == n) return true;
  return false;
}

// The queue whose copy of `key` shows that the move out of `source` into
// `target` was put: the target, or another state queue whose copy is not
// the source of a move under way (the filed copy may have moved on).
// *unknown when a queue could not be searched (a system error).
px_queue holder(px_session sess, px_queue source, px_queue target, const std::string &key, bool *unknown) {
  *unknown = false;
  for (int bit : kStates) {
    px_queue q = px_session_queue(sess, bit);
    if (!q || q == source) continue;
    px_queue_item it = px_queue_find_item(q, key.c_str());
    if (!it && px_queue_system_error()) {
      *unknown = true;
      return nullptr;
    }
    if (!it) continue;
    const long n = static_cast<long>(it->indexno);
    px_queue_item_close(q, it);
    if (q == target || !moving(q, key, n)) return q;
  }
  return nullptr;
}

// Deletes a source item whose move is done; false (the reason kept) when
// it stays.
bool removed(px_queue q, px_queue_item s, const std::string &key) {
  if (px_queue_item_delete(q, s) == 0) return true;
  const int err = px_queue_system_error();
  settle_failed(std::string("'") + key + "' cannot be removed from '" + name_of(q) + "'" +
                (err ? std::string(": ") + strerror(err) : std::string()));
  return false;
}

// Completes the moves of q's journal; the caller holds q's lock.  Moves of
// `only` are counted in *found, the last one kept in *done.  Requests whose
// answer is not recorded are no moves: while their reservation lives the
// journal is left as it is; once it is gone they are dropped, their
// transactions still standing where they were.
int settle(px_session sess, px_queue q, const std::string *only, px_move_done *done, int *found) {
  std::vector<px_queue_journal_entry> entries;
  bool live = false;
  int r = px_queue_journal_read(q, entries, &live);
  if (r < 0) {
    wbz_logf(4, "the moves under way out of '%s' cannot be read: %s", name_of(q), px_queue_journal_error());
    settle_failed(px_queue_journal_error());
    return -1;
  }
  if (r == 0) {
    // Empty, or a journal cut short before any put: nothing to complete.
    if (px_queue_journal_pending(q)) px_queue_journal_clear(q);
    return 0;
  }
  bool ok = true, requests = false;
  for (const auto &e : entries) {
    if (e.target.empty()) {
      requests = true;
      continue;
    }
    px_queue target = by_name(sess, e.target);
    if (only && e.key == *only) {
      if (found) ++*found;
      if (done) *done = px_move_done{q, target, code_of(e.data)};
    }
    px_queue_item s = px_queue_find_item(q, e.key.c_str());
    if (!s && px_queue_system_error()) {
      // Not known to be over: it waits for the next try.
      settle_failed(std::string("'") + e.key + "' cannot be looked up in '" + name_of(q) +
                    "': " + strerror(px_queue_system_error()));
      ok = false;
      continue;
    }
    if (s && static_cast<long>(s->indexno) != e.source) {
      // A later item of the key: this move is long over.
      px_queue_item_close(q, s);
      s = nullptr;
    }
    if (!s) continue;
    if (target == q) {
      // Stored back in place of its item, which keeps its number: doing it
      // again is harmless.
      px_queue_item_close(q, s);
      if (px_queue_change(q, e.data.data(), static_cast<int>(e.data.size()), e.key.c_str()) < 1) {
        const std::string why = "'" + wbz_util_escape(e.key) + "' cannot be stored back in '" + name_of(q) +
                                "': " + strerror(errno);
        wbz_logf(4, "%s", why.c_str());
        settle_failed(why);
        ok = false;
      }
      continue;
    }
    bool unknown = false;
    px_queue h = holder(sess, q, target, e.key, &unknown);
    if (unknown) {
      settle_failed("'" + wbz_util_escape(e.key) + "' cannot be looked up: " + strerror(px_queue_system_error()));
      px_queue_item_close(q, s);
      ok = false;
      continue;
    }
    if (h) {
      wbz_logf(3, "'%s' is already filed in '%s'; removing the copy left in '%s'", wbz_util_escape(e.key).c_str(),
               name_of(h), name_of(q));
      if (!removed(q, s, e.key)) ok = false;
      continue;
    }
    if (!target || px_queue_put(target, e.data.data(), static_cast<int>(e.data.size()), e.key.c_str()) < 1) {
      const int err = target ? errno : ENOENT;
      const std::string why =
          "'" + wbz_util_escape(e.key) + "' cannot be filed in '" + wbz_util_escape(e.target) + "': " + strerror(err);
      // Tried again by every holder of the lock: said once while it lasts.
      wbz::log_once(stuck_key(q), 4, why + ", to complete its move from '" + name_of(q) + "'; it stays there");
      settle_failed(why);
      px_queue_item_close(q, s);
      ok = false;
      continue;
    }
    wbz_logf(3, "'%s' filed in '%s' to complete its move from '%s', which was cut short",
             wbz_util_escape(e.key).c_str(), name_of(target), name_of(q));
    if (!removed(q, s, e.key)) ok = false;
  }
  if (!ok) return -1;
  wbz::log_once_end(stuck_key(q));
  if (requests && live) return 0;
  for (const auto &e : entries)
    if (e.target.empty() && px_queue_has_key(q, e.key.c_str()))
      wbz_logf(4, "'%s' went out of '%s' with no answer recorded; it stays there, to be sent again",
               wbz_util_escape(e.key).c_str(),
               name_of(q));
  px_queue_journal_clear(q);
  return 0;
}

// Whether q's journal names the key.
bool names(px_queue q, const std::string &key) {
  if (!px_queue_journal_pending(q)) return false;
  std::vector<px_queue_journal_entry> entries;
  if (px_queue_journal_read(q, entries) != 1) return false;
  for (const auto &e : entries)
    if (e.key == key) return true;
  return false;
}

}  // namespace

extern "C" {

int px_move_run(px_session sess, px_queue source, px_move_item *moves, int n, int flags,
                void (*stop)(const char *point), const char *point, int *failed) {
  if (failed) *failed = -1;
  auto release = [&](int from) {
    for (int i = from; i < n; ++i) {
      if (moves[i].item) px_queue_item_close(source, moves[i].item);
      moves[i].item = nullptr;
    }
  };
  if (!moves || n < 1) return -5;
  if (!sess || !source) {
    release(0);
    return -5;
  }
  try {
    // The engine writes its answers into the journal it reserved before
    // sending; anyone else starts from an empty journal.
    const bool reserved = px_queue_journal_reserved(source);
    if (!reserved && px_queue_journal_pending(source)) {
      // Settling it failed when the lock was taken: no second journal over it.
      wbz_logf(4, "a move out of '%s' that was cut short is not complete; nothing is moved", name_of(source));
      release(0);
      return -5;
    }
    std::vector<px_queue_journal_entry> entries;
    std::vector<bool> unknown(static_cast<size_t>(n), false);  // the source item could not be looked up
    for (int i = 0; i < n; ++i) {
      px_move_item &m = moves[i];
      if (!m.target || !m.target->qname || !m.key || m.size < 0 || (!m.data && m.size > 0)) {
        release(0);
        return -5;
      }
      // The source item, for its number.  One that cannot be looked up
      // now keeps the number the reservation found; without one nothing
      // is moved.
      if (!m.item) m.item = px_queue_find_item(source, m.key);
      unknown[static_cast<size_t>(i)] = !m.item && px_queue_system_error();
      if (unknown[static_cast<size_t>(i)] && !reserved) {
        wbz_logf(4, "'%s' cannot be looked up in '%s': %s; nothing is moved", wbz_util_escape(m.key).c_str(),
                 name_of(source), strerror(px_queue_system_error()));
        release(0);
        return -5;
      }
      entries.push_back({m.target->qname, m.key, m.item ? static_cast<long>(m.item->indexno) : 0,
                         std::string(m.data ? m.data : "", static_cast<size_t>(m.size))});
    }
    if (px_queue_journal_write(source, entries) != 0) {
      release(0);
      return -5;
    }
    bool whole = true;  // every source item deleted
    std::vector<std::string> completed;
    for (int i = 0; i < n; ++i) {
      px_move_item &m = moves[i];
      const bool lock = (flags & PX_MOVE_LOCK_TARGETS) != 0 && m.target != source;
      int put = -5;
      if (!lock || px_queue_lockqueue(m.target) == 0) {
        put = m.target == source ? px_queue_change(source, m.data, m.size, m.key)
                                 : px_queue_put(m.target, m.data, m.size, m.key);
        if (lock) px_queue_unlockqueue(m.target);
      }
      if (put < 1) {
        const int err = errno;
        if (failed) *failed = i;
        release(i);
        if (reserved) {
          px_queue_journal_completed(source, completed);
        } else if (!(flags & PX_MOVE_KEEP) && whole) {
          // Given up, unless kept for completion: what stands in the
          // source stays there.
          px_queue_journal_clear(source);
        }
        errno = err;
        return -5;
      }
      if (stop) stop(point);
      px_queue_item it = m.item;
      m.item = nullptr;
      if (m.target == source) {
        // Stored back in place of its item.
        px_queue_item_close(source, it);
        completed.push_back(m.key);
      } else if (it ? px_queue_item_delete(source, it) == 0 : !unknown[static_cast<size_t>(i)]) {
        completed.push_back(m.key);
      } else {
        // The next holder of the lock deletes it.
        whole = false;
      }
    }
    if (reserved)
      px_queue_journal_completed(source, completed);
    else if (whole)
      px_queue_journal_clear(source);
    return 0;
  } catch (...) {
    wbz_log(5, "px_move: out of memory");
    release(0);
    return -5;
  }
}

int px_move_lock(px_session sess, px_queue q) {
  settle_error.clear();
  if (px_queue_lockqueue(q) != 0) return -1;
  // This process's own reservation, written down whole, is its to complete.
  bool unwritten = false;
  if (sess && px_queue_journal_pending(q) && (!px_queue_journal_reserved(q, &unwritten) || unwritten))
    px_move_settle(sess, q);
  return 0;
}

const char *px_move_error(void) { return settle_error.c_str(); }

int px_move_settle(px_session sess, px_queue q) {
  settle_error.clear();
  if (!sess || !q) return -1;
  try {
    return settle(sess, q, nullptr, nullptr, nullptr);
  } catch (...) {
    wbz_log(5, "px_move: out of memory");
    return -1;
  }
}

int px_move_settle_key(px_session sess, const char *invoice, px_move_done *done) {
  if (!sess) return 0;
  try {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(invoice, key);
    const std::string k(key);
    int found = 0;
    bool ok = true;
    for (int bit : kStates) {
      px_queue q = px_session_queue(sess, bit);
      if (!q || !names(q, k)) continue;
      if (px_queue_lockqueue(q) != 0) {
        ok = false;
        continue;
      }
      if (settle(sess, q, &k, done, &found) != 0) ok = false;
      px_queue_unlockqueue(q);
    }
    return ok ? found : -1;
  } catch (...) {
    wbz_log(5, "px_move: out of memory");
    return -1;
  }
}

int px_move_settle_all(px_session sess, int wait) {
  if (!sess) return -1;
  bool ok = true;
  for (int bit : kStates) {
    px_queue q = px_session_queue(sess, bit);
    if (!q || !px_queue_journal_pending(q)) continue;
    // Not waiting, a busy lock is left alone: its holder settles it.
    if ((wait ? px_queue_lockqueue(q) : px_queue_trylockqueue(q)) != 0) {
      if (wait) ok = false;
      continue;
    }
    if (px_move_settle(sess, q) != 0) ok = false;
    px_queue_unlockqueue(q);
  }
  return ok ? 0 : -1;
}

int px_move_elsewhere(const char *key, void *arg) {
  auto *a = static_cast<px_move_elsewhere_arg *>(arg);
  if (!a || !a->sess || !key) return 0;
  for (int bit : kStates) {
    px_queue q = px_session_queue(a->sess, bit);
    if (!q || q == a->q) continue;
    if (px_queue_item it = px_queue_find_item(q, key)) {
      px_queue_item_close(q, it);
      return 1;
    }
  }
  return 0;
}

}  // extern "C"

// px_move: journaled moves out of a state queue, and their completion by
// the next holder of its lock (px_move.h).
#include "px_move.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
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

// Whether this process holds the lock of the program that sends from q
// (px_move_own).
bool owned(px_queue q) { return q && q->owned; }

// Why the last settling of this thread left a move incomplete.
thread_local std::string settle_error;

void settle_failed(const std::string &why) {
  if (settle_error.empty()) settle_error = why;
}

// The key under which a failure to complete a move out of q is said once.
std::string stuck_key(px_queue q) { return std::string("settle ") + q->qdpath; }
// The same for a damaged journal of q.
std::string damage_key(px_queue q) { return std::string("damaged ") + q->qdpath; }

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
    if (px_queue_journal_answered(e) && e.key == key && e.source == n) return true;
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

// A line about q's journal: it names the file.
std::string about(px_queue q) { return "move journal '" + std::string(px_queue_journal_path(q)) + "'"; }

// What an entry of a journal shows an operator: its key, where it was to
// go, and the host's answer in its record (never card data).
std::string describe(const px_queue_journal_entry &entry) {
  px_queue_journal_entry e = entry;
  std::string d = "'" + std::string(e.key) + "'";
  if (e.rule && e.data.empty())
    return d + " to '" + std::string(e.rule->accepted) + "' or '" + std::string(e.rule->refused_to) +
           "' by its batch's answer, its record in its queue";
  if (e.rule && px_queue_journal_resolve(nullptr, e) != 1) return d + " by its batch's answer, its record unreadable";
  if (e.target.empty()) return d + " went out, no answer recorded";
  d += " to '" + std::string(e.target) + "'";
  px_xaction_rec x;
  if (px_xaction_unpack(e.data.data(), &x, static_cast<int>(e.data.size())) != 1) return d + ", its record unreadable";
  if (!x.hasresult) return d;
  const px_result_rec &r = x.result;
  d += r.acode ? ", action required" : r.rcode ? ", declined" : ", approved";
  d += " (response code '" + std::string(wbz::view(r.rcodec)) + "', text '" + std::string(wbz::view(r.text)) +
       "', approval code '" + std::string(wbz::view(x.authcode)) + "')";
  return d;
}

// Logs a journal that cannot be used as written: what is wrong, what
// becomes of it, and every key and answer it still shows, so that an
// operator can reconcile from the log alone.  Said once: by the holder of
// the lock that meets it and then empties it, and once in this process
// while it stands.  A report longer than a log line goes on over further
// lines "move journal '...', continued:", nothing left out.
void log_damage(px_queue q, const std::vector<std::string> &what, const std::vector<px_queue_journal_entry> &entries,
                const std::string &outcome) {
  constexpr size_t kLine = 3000;
  const std::string head = about(q);
  std::vector<std::string> lines{head + " cannot be used:"};
  bool fresh = true;  // the last line holds its head alone
  const auto add = [&](const char *sep, const std::string &text) {
    if (!fresh && lines.back().size() + text.size() + 2 > kLine) {
      lines.push_back(head + ", continued:");
      fresh = true;
    }
    lines.back() += (fresh ? " " : sep) + text;
    fresh = false;
  };
  for (const auto &w : what) add("; ", w);
  add("; ", outcome);
  add("; ", entries.empty() ? "nothing in it can be read" : "it shows:");
  for (size_t i = 0; i < entries.size(); ++i) add(i == 0 ? " " : "; ", describe(entries[i]));
  if (!wbz::log_once(damage_key(q), 4, wbz::text("%s", lines.front()))) return;
  for (size_t i = 1; i < lines.size(); ++i) wbz::log(4, "%s", lines[i]);
}

// The item a move given none was sent from, as the reservation names it,
// and the file found under its key instead of it.
struct Sent {
  px_queue_journal_entry named;
  long number = 0;
  std::string instead;
};

// Why the source item of a move out of q is not removed once its record
// is put, naming that item and, where another took its key, that one too.
// `file`: the item given or found exact ("" none); `gone`: its file went
// before the delete; `err`: the delete's or the lookup's system error.
std::string why_it_stands(px_queue q, const char *key, const std::string &file, const Sent &sent, bool gone,
                          bool unknown, int err) {
  const std::string item = !file.empty()      ? file
                           : sent.number > 0 ? std::string(q->qdpath) + "/" + std::to_string(sent.number)
                                             : std::string();
  const std::string cannot = "its item '" + item + "' cannot be removed from '" + name_of(q) + "': ";
  if (!file.empty() && !gone) return cannot + (err ? strerror(err) : "it is no longer the item that was sent");
  if (unknown) return std::string("it cannot be looked up in '") + name_of(q) + "': " + strerror(err);
  // Other bytes at its very number.
  if (!sent.instead.empty() && sent.instead == item) return cannot + "it is no longer the item that was sent";
  char k[PX_INVOICE_KEY_LEN + 1];
  px_queue_invoicekey(key, k);
  const std::string keyfile = std::string(q->qdpath) + "/i_" + k;
  std::string instead = sent.instead;
  if (gone) {
    if (px_queue_item now = px_queue_find_item(q, key)) {
      if (now->fname && now->fname != item) instead = now->fname;
      px_queue_item_close(q, now);
    }
  } else if (file.empty() && instead.empty() &&
             (sent.number <= 0 || px_queue_item_stands(q, static_cast<unsigned long>(sent.number)) != 0)) {
    return std::string("no item of it is found in '") + name_of(q) + "' by its key file '" + keyfile +
           "'";
  }
  std::string why = "its item '" + item + "' is gone from '" + name_of(q) + "'";
  if (!instead.empty())
    why += ", and its key file '" + keyfile + "' names '" + instead +
           "', another item, which stays";
  return why;
}

// How the moves of a journal are completed.  Whoever wrote them down
// completes them right after forcing them; the next holder of the lock
// completes them when the writer died first.  Both go through complete(),
// one step a move, so that the two never disagree.
struct Completion {
  // Written down now by this process, under the lock held since or in its
  // own reservation, which no one else completes: no put of it can be done
  // yet, so no queue is searched for its copy, and the move is the
  // caller's to report.  Otherwise the recovery's: it looks for the copy
  // of each move first and says what it completes of a move cut short.
  bool fresh = false;
  // A source item that is gone, or cannot be told gone or removed, once
  // its record is put fails the move (Step::stands), and why is said.
  bool strict = false;
  // Each target is locked around its put (a merchant's move).
  bool lock_targets = false;
  // Called with `point` between each put and its delete.
  void (*stop)(const char *point) = nullptr;
  const char *point = nullptr;
};

// The source item of a move, as its caller found it.
struct Source {
  px_queue_item item = nullptr;  // the item the entry names (consumed), or null
  // Fresh moves: the lookup failed with a system error; and the item that
  // the reservation names, for why it stands (null: none).
  bool unknown = false;
  const Sent *sent = nullptr;
};

// What became of one move.
enum class Step {
  done,        // its record is in its target, its source item removed
  put_failed,  // its record could not be put (errno): it stays in the source
  stands,      // put, but its source item stands, or cannot be told gone
  waits,       // recovery: not known to be complete, left for the next try
  lost,        // recovery: no item and no copy left; its answer is lost
};

// Removes the source item of a move whose record is put.  Recovery
// counts an item gone already as removed, and keeps why one stays.
Step remove_source(px_queue q, const px_queue_journal_entry &e, const Source &src, const Completion &how,
                   std::string *why) {
  px_queue_item s = src.item;
  const std::string file = s && s->fname ? s->fname : "";
  errno = 0;
  const int r = s ? px_queue_item_remove(q, s) : -1;
  if (r == 0) return Step::done;
  if (!how.fresh) {
    if (r == 1) return Step::done;
    const int err = px_queue_system_error();
    settle_failed("'" + e.key + "' cannot be removed from '" + name_of(q) + "'" +
                  (err ? std::string(": ") + strerror(err) : std::string()));
    return Step::waits;
  }
  if (!how.strict && (r == 1 || (!s && !src.unknown))) return Step::done;
  // The next holder of the lock removes it, the journal keeping its move.
  if (how.strict && why) {
    const int err = px_queue_system_error() ? px_queue_system_error() : errno;
    *why = why_it_stands(q, e.key.c_str(), file, src.sent ? *src.sent : Sent{}, r == 1, src.unknown, err);
  }
  return Step::stands;
}

// Recovery of a move whose source item no longer stands: complete, unless
// its record is in no queue.  Then its answer has no transaction left to
// be filed with -- but where its item stands damaged (no item file any
// longer), the record written down is filed, and the damage left for the
// operator.
Step complete_without_item(px_session sess, px_queue q, px_queue target, const px_queue_journal_entry &e,
                           std::string *why) {
  bool unknown = false;
  if (holder(sess, q, target, e.key, &unknown) || unknown) return Step::done;
  const std::string item = std::string(q->qdpath) + "/" + std::to_string(e.source);
  if (e.source > 0 && px_queue_item_stands(q, static_cast<unsigned long>(e.source)) == 1 && !e.rule && target != q) {
    if (px_queue_put(target, e.data.data(), static_cast<int>(e.data.size()), e.key.c_str()) < 1) {
      const std::string failed = "'" + e.key + "' cannot be filed in '" + name_of(target) + "': " + strerror(errno);
      wbz::log_once(stuck_key(q), 4,
                    wbz::text("%s, to complete its move from '%s'; kept in '%s': %s", failed, name_of(q),
                              px_queue_journal_path(q), describe(e)));
      settle_failed(failed);
      return Step::put_failed;
    }
    wbz::log(4, "'%s' filed in '%s' as its journal holds it; its item '%s' in '%s' is damaged and stays there", e.key,
             name_of(target), item, name_of(q));
    return Step::done;
  }
  if (why) *why = "'" + e.key + "' names no item of '" + name_of(q) + "', and no queue holds it (its answer is lost)";
  return Step::lost;
}

// Completes one move of q's journal, `e`, into `target` (q itself: its
// record stored back in place of its item): puts its record there unless
// the put was done, then removes the source item that the entry names.
// The caller holds q's lock.  *why (optional) gets why the source item
// stands (strict) or why the answer is lost.
Step complete(px_session sess, px_queue q, px_queue target, const px_queue_journal_entry &e, const Source &src,
              const Completion &how, std::string *why) {
  px_queue_item s = src.item;
  const bool back = target == q;
  if (!how.fresh) {
    // The put may be done already, and its copy moved on since.
    if (!s) return complete_without_item(sess, q, target, e, why);
    if (!back) {
      bool unknown = false;
      px_queue h = holder(sess, q, target, e.key, &unknown);
      if (unknown) {
        settle_failed("'" + e.key + "' cannot be looked up: " + strerror(px_queue_system_error()));
        px_queue_item_close(q, s);
        return Step::waits;
      }
      if (h) {
        wbz::log(3, "%s: '%s' is already filed in '%s'; removing the copy left in '%s'", about(q), e.key,
                 name_of(h), name_of(q));
        return remove_source(q, e, src, how, why);
      }
    }
  }
  const char *data = e.data.data();
  const int size = static_cast<int>(e.data.size());
  const bool lock = how.lock_targets && !back;
  int put = -5;
  if (back && !s && src.sent && src.sent->number > 0) {
    // Its item is gone, or another stands under its key: nothing to store
    // it back into.
    errno = ENOENT;
  } else if (!lock || px_queue_lockqueue(target) == 0) {
    // Stored back in place of its item, which keeps its number: doing it
    // again is harmless.
    put = back ? px_queue_change(q, data, size, e.key.c_str()) : px_queue_put(target, data, size, e.key.c_str());
    if (lock) px_queue_unlockqueue(target);
  }
  if (put < 1) {
    const int err = errno;
    px_queue_item_close(q, s);
    if (!how.fresh) {
      const std::string failed = back ? "'" + e.key + "' cannot be stored back in '" + name_of(q) + "': " + strerror(err)
                                      : "'" + e.key + "' cannot be filed in '" + e.target + "': " + strerror(err);
      if (back) {
        wbz::log(4, "%s: %s", about(q), failed);
      } else {
        // Tried again by every holder of the lock: said once while it lasts.
        wbz::log_once(stuck_key(q), 4,
                      wbz::text("%s, to complete its move from '%s'; it stays there, kept in '%s': %s", failed,
                                name_of(q), px_queue_journal_path(q), describe(e)));
      }
      settle_failed(failed);
    }
    errno = err;
    return Step::put_failed;
  }
  if (!how.fresh && !back)
    wbz::log(3, "%s: '%s' filed in '%s' to complete its move from '%s', which was cut short", about(q), e.key,
             name_of(target), name_of(q));
  if (how.stop) how.stop(how.point);
  if (back) {
    // Its item holds these bytes now.
    px_queue_item_close(q, s);
    if (how.fresh && px_queue_journal_reserved(q))
      px_queue_journal_stored_back(q, e.key, px_queue_item_check(e.key.c_str(), data, size));
    return Step::done;
  }
  return remove_source(q, e, src, how, why);
}

// Completes the moves of q's journal; the caller holds q's lock.  Moves of
// `only` are counted in *found, the last one kept in *done.  Requests whose
// answer is not recorded are no moves: while their reservation lives the
// journal is left as it is; once it is gone they are dropped, their
// transactions still standing where they were.  A journal that cannot be
// used as written, and an entry that names no queue or whose transaction
// is nowhere, are logged (log_damage) and dropped: what stands in q stays
// there, to be sent again, as after a crash before an answer.
int settle(px_session sess, px_queue q, const std::string *only, px_move_done *done, int *found) {
  std::vector<px_queue_journal_entry> entries;
  bool live = false;
  px_queue_journal_damage damage;
  int r = px_queue_journal_examine(q, entries, &live, &damage, owned(q));
  if (r < 0) {
    // Met again by every holder of the lock while it lasts: said once.
    wbz::log_once(stuck_key(q), 4,
                  wbz::text("the moves under way out of '%s' cannot be read: %s", name_of(q), px_queue_journal_error()));
    settle_failed(px_queue_journal_error());
    return -1;
  }
  if (r == 0) {
    // Empty; or being written by the live process that reserved it; or
    // damaged: said, then emptied.
    if (live || !px_queue_journal_pending(q)) return 0;
    if (!damage.what.empty())
      log_damage(q, {damage.what}, damage.readable,
                 "it is emptied, and each transaction stays where it stands, to be sent again from there");
    if (px_queue_journal_clear(q) == 0) {
      wbz::log_once_end(damage_key(q));
      // What it would have said is lost: a move it held may have left its
      // transaction in two queues.
      if (!damage.what.empty()) px_move_one_state(sess, q);
    }
    return 0;
  }
  // Another live engine's reservation: it writes its answers in place as
  // they arrive, without the queue's lock, and files them itself.  Nothing
  // of it is touched while it lives, or both would file the same answer.
  if (live && !px_queue_journal_reserved(q)) return 0;
  bool ok = true, requests = false;
  std::vector<std::string> faults;  // entries dropped, each with why
  for (auto &e : entries) {
    if (!px_queue_journal_answered(e)) {
      requests = true;
      continue;
    }
    // A batch's answer written down as a rule: whichever of its targets.
    px_queue target = px_session_queue_named(sess, e.rule ? e.rule->accepted.c_str() : e.target.c_str());
    if (e.rule && !px_session_queue_named(sess, e.rule->refused_to.c_str())) target = nullptr;
    if (!target) {
      const std::string named = e.rule ? e.rule->accepted + "' or '" + e.rule->refused_to : e.target;
      faults.push_back("the target '" + std::string(named) + "' of '" + std::string(e.key) +
                       "' is no queue (its answer is dropped; what stands in '" + name_of(q) + "' stays there)");
      continue;
    }
    if (only && e.key == *only) {
      if (found) ++*found;
      if (done) *done = px_move_done{q, target, code_of(e.data)};
    }
    px_queue_item s = px_queue_find_item(q, e.key.c_str());
    // Its key file gone (a delete cut short, or damage), the item the move
    // began from may still stand: found by its number.
    if (!s && !px_queue_system_error() && e.source > 0)
      s = px_queue_numbered_item(q, static_cast<unsigned long>(e.source), e.key.c_str());
    if (!s && px_queue_system_error()) {
      // Not known to be over: it waits for the next try.
      settle_failed("'" + std::string(e.key) + "' cannot be looked up in '" + name_of(q) +
                    "': " + strerror(px_queue_system_error()));
      ok = false;
      continue;
    }
    // A later item of the key, or other bytes at its number: not the item
    // the move began from.
    if (s && !px_queue_journal_names_item(e, s)) {
      px_queue_item_close(q, s);
      s = nullptr;
    }
    if (s && e.rule) {
      // Its record with the batch's answer, and so its target.
      if (px_queue_journal_resolve(q, e, s) != 1) {
        const std::string why = "the answer for '" + std::string(e.key) + "' cannot be filed: " +
                                std::string(px_queue_journal_error());
        wbz::log_once(stuck_key(q), 4,
                      wbz::text("%s, to complete its move from '%s'; it stays there, kept in '%s'", why, name_of(q),
                                px_queue_journal_path(q)));
        settle_failed(why);
        px_queue_item_close(q, s);
        ok = false;
        continue;
      }
      target = px_session_queue_named(sess, e.target.c_str());
    }
    std::string fault;
    switch (complete(sess, q, target, e, Source{s}, Completion{}, &fault)) {
      case Step::done:
        break;
      case Step::lost:
        faults.push_back(fault);
        break;
      default:
        ok = false;
    }
  }
  if (!faults.empty()) {
    log_damage(q, faults, entries, "what else it holds is completed");
  }
  if (!damage.what.empty())
    log_damage(q, {damage.what}, damage.readable,
               "what its blocks before it hold is completed, and what it shows from there on is not filed");
  if (!ok) return -1;
  wbz::log_once_end(stuck_key(q));
  if (requests && live) return 0;
  for (const auto &e : entries)
    if (!px_queue_journal_answered(e) && px_queue_has_key(q, e.key.c_str()))
      wbz::log(4, "%s: '%s' went out of '%s' with no answer recorded; it stays there, to be sent again", about(q),
               e.key, name_of(q));
  if (px_queue_journal_clear(q) == 0) {
    wbz::log_once_end(damage_key(q));
    if (!damage.what.empty()) px_move_one_state(sess, q);
  }
  return 0;
}

// Whether q's journal names the key: 1, 0, or -1 when it stands but
// cannot be read.
int names(px_queue q, const std::string &key) {
  if (!px_queue_journal_pending(q)) return 0;
  std::vector<px_queue_journal_entry> entries;
  const int r = px_queue_journal_read(q, entries);
  for (const auto &e : entries)
    if (e.key == key) return 1;
  return r < 0 ? -1 : 0;
}

// What q's journal is to a search of `key` (null: of no key) that holds
// no lock: nothing (none; another live process's, which files it itself;
// or one whose first block does not name the key, left to the first to
// take the queue's lock); one that names the key; or one whose first block
// is damaged.  Only its first block is read.
enum class Seen { nothing, names, damaged };
Seen seen(px_queue q, const std::string *key) {
  if (!px_queue_journal_pending(q)) return Seen::nothing;
  std::vector<px_queue_journal_entry> entries;
  bool live = false;
  px_queue_journal_damage damage;
  const int r = px_queue_journal_glance(q, entries, &live, &damage);
  if (r < 0 || live) return Seen::nothing;
  for (const auto &e : entries)
    if (key && e.key == *key) return Seen::names;
  return damage.what.empty() ? Seen::nothing : Seen::damaged;
}

// Settles a journal that looked damaged, where its queue's lock is free:
// its holder, if any, has settled it or is writing it.  Under the lock it
// is judged again.
void settle_damaged(px_session sess, px_queue q) {
  if (px_queue_trylockqueue(q) != 0) return;
  settle(sess, q, nullptr, nullptr, nullptr);
  px_queue_unlockqueue(q);
}

}  // namespace

px_outcome px_move_apply(px_session sess, px_queue source, px_move_item *moves, int n, int flags,
                         void (*stop)(const char *point), const char *point, int *failed) {
  if (failed) *failed = -1;
  auto release = [&](int from) {
    for (int i = from; i < n; ++i) {
      if (moves[i].item) px_queue_item_close(source, moves[i].item);
      moves[i].item = nullptr;
    }
  };
  if (!moves || n < 1) return px_outcome::queue_failed;
  if (!sess || !source) {
    release(0);
    return px_outcome::queue_failed;
  }
  try {
    // The engine writes its answers into the journal it reserved before
    // sending; anyone else starts from an empty journal.
    const bool reserved = px_queue_journal_reserved(source);
    if (!reserved && px_queue_journal_pending(source)) {
      // Settling it failed when the lock was taken: no second journal over it.
      wbz::log(4, "a move out of '%s' that was cut short is not complete; nothing is moved", name_of(source));
      release(0);
      return px_outcome::queue_failed;
    }
    std::vector<px_queue_journal_entry> entries;
    std::vector<bool> unknown(static_cast<size_t>(n), false);  // the source item could not be looked up
    // Given no item, the engine moves the one its reservation names: its
    // number and check (0: none named), and the file its key names instead.
    std::vector<Sent> sent(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      px_move_item &m = moves[i];
      Sent &was = sent[static_cast<size_t>(i)];
      if (!m.target || !m.target->qname || !m.key || m.size < 0 || (!m.data && m.size > 0)) {
        release(0);
        return px_outcome::queue_failed;
      }
      // The source item, for its number.  One that cannot be looked up
      // now keeps the number the reservation found; without one nothing
      // is moved.
      if (!m.item && reserved && px_queue_journal_source(source, m.key, &was.named)) was.number = was.named.source;
      if (!m.item) m.item = px_queue_find_item(source, m.key);
      unknown[static_cast<size_t>(i)] = !m.item && px_queue_system_error();
      if (unknown[static_cast<size_t>(i)] && !reserved) {
        wbz::log(4, "'%s' cannot be looked up in '%s': %s; nothing is moved", m.key, name_of(source),
                 strerror(px_queue_system_error()));
        release(0);
        return px_outcome::queue_failed;
      }
      if (m.item && was.number > 0 && !px_queue_journal_names_item(was.named, m.item)) {
        // Another item under its key: it stays as it is.
        was.instead = m.item->fname ? m.item->fname : "";
        px_queue_item_close(source, m.item);
        m.item = nullptr;
      }
      const long number = m.item ? static_cast<long>(m.item->indexno) : was.number;
      const unsigned long long check = m.item ? m.item->check : was.named.check;
      entries.push_back({m.target->qname, m.key, number, std::string(m.data ? m.data : "", static_cast<size_t>(m.size)),
                         nullptr, check});
    }
    if (px_queue_journal_write(source, entries) != 0) {
      release(0);
      return px_outcome::queue_failed;
    }
    // Completed now, by the step that completes them after a crash.
    Completion how;
    how.fresh = true;
    how.strict = (flags & PX_MOVE_SOURCE_GONE) != 0;
    how.lock_targets = (flags & PX_MOVE_LOCK_TARGETS) != 0;
    how.stop = stop;
    how.point = point;
    bool whole = true;  // every source item deleted
    int stands = -1;    // strict: the first move whose source item stands
    std::vector<std::string> completed;
    for (int i = 0; i < n; ++i) {
      px_move_item &m = moves[i];
      const Source src{m.item, unknown[static_cast<size_t>(i)], &sent[static_cast<size_t>(i)]};
      m.item = nullptr;
      std::string why;
      const Step step = complete(sess, source, m.target, entries[static_cast<size_t>(i)], src, how,
                                 stands < 0 ? &why : nullptr);
      if (step == Step::put_failed) {
        const int err = errno;
        if (failed) *failed = i;
        release(i + 1);
        if (reserved) {
          px_queue_journal_completed(source, completed);
        } else if (!(flags & PX_MOVE_KEEP) && whole) {
          // Given up, unless kept for completion: what stands in the
          // source stays there.
          px_queue_journal_clear(source);
        }
        errno = err;
        return px_outcome::queue_failed;
      }
      if (step == Step::done) {
        completed.push_back(m.key);
        continue;
      }
      // The next holder of the lock deletes it, the journal keeping its
      // move; where the caller must know, it is said.
      whole = false;
      if (!how.strict || stands >= 0) continue;
      stands = i;
      settle_error = why;
    }
    if (reserved)
      px_queue_journal_completed(source, completed);
    else if (whole)
      px_queue_journal_clear(source);
    if (stands >= 0) {
      if (failed) *failed = stands;
      return px_outcome::source_stands;
    }
    return px_outcome::ok;
  } catch (...) {
    wbz::log(5, "px_move: out of memory");
    release(0);
    return px_outcome::queue_failed;
  }
}

extern "C" {

int px_move_run(px_session sess, px_queue source, px_move_item *moves, int n, int flags,
                void (*stop)(const char *point), const char *point, int *failed) {
  return px_code(px_move_apply(sess, source, moves, n, flags, stop, point, failed));
}

int px_move_lock(px_session sess, px_queue q) { return px_move_lock_seen(sess, q, nullptr); }

int px_move_lock_seen(px_session sess, px_queue q, int *pending) {
  settle_error.clear();
  if (pending) *pending = 0;
  if (px_queue_lockqueue(q) != 0) return -1;
  if (!sess || !px_queue_journal_pending(q)) return 0;
  if (pending) *pending = 1;
  // This process's own reservation, written down whole, is its to complete.
  bool unwritten = false;
  if (!px_queue_journal_reserved(q, &unwritten) || unwritten) px_move_settle(sess, q);
  return 0;
}

const char *px_move_error(void) { return settle_error.c_str(); }

int px_move_settle(px_session sess, px_queue q) {
  settle_error.clear();
  if (!sess || !q) return -1;
  try {
    return settle(sess, q, nullptr, nullptr, nullptr);
  } catch (...) {
    wbz::log(5, "px_move: out of memory");
    return -1;
  }
}

int px_move_settle_key(px_session sess, const char *invoice, px_move_done *done) {
  settle_error.clear();
  if (!sess) return 0;
  try {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(invoice, key);
    const std::string k(key);
    int found = 0;
    bool ok = true;
    for (int bit : kStates) {
      px_queue q = px_session_queue(sess, bit);
      if (!q) continue;
      const Seen what = seen(q, &k);
      if (what == Seen::damaged) settle_damaged(sess, q);
      if (what != Seen::names) continue;
      if (px_queue_lockqueue(q) != 0) {
        ok = false;
        continue;
      }
      if (settle(sess, q, &k, done, &found) != 0) ok = false;
      px_queue_unlockqueue(q);
    }
    return ok ? found : -1;
  } catch (...) {
    wbz::log(5, "px_move: out of memory");
    return -1;
  }
}

void px_move_settle_damaged(px_session sess) {
  if (!sess) return;
  try {
    for (int bit : kStates) {
      px_queue q = px_session_queue(sess, bit);
      if (q && seen(q, nullptr) == Seen::damaged) settle_damaged(sess, q);
    }
  } catch (...) {
    wbz::log(5, "px_move: out of memory");
  }
}

int px_move_settle_all(px_session sess, int wait) {
  if (!sess) return -1;
  // The first failure is the one kept, naming its journal.
  std::string first;
  auto failed = [&first](px_queue q, const std::string &why) {
    const std::string journal = std::string(q->qdpath) + ".move";
    if (first.empty()) first = why.find(journal) != std::string::npos ? why : "'" + journal + "': " + why;
  };
  for (int bit : kStates) {
    px_queue q = px_session_queue(sess, bit);
    if (!q || !px_queue_journal_pending(q)) continue;
    // Not waiting, a busy lock is left alone: its holder settles it.
    if ((wait ? px_queue_lockqueue(q) : px_queue_trylockqueue(q)) != 0) {
      if (wait) failed(q, std::string("its queue cannot be locked: ") + strerror(errno));
      continue;
    }
    if (px_move_settle(sess, q) != 0) failed(q, settle_error.empty() ? "its moves cannot be completed" : settle_error);
    px_queue_unlockqueue(q);
  }
  settle_error = first;
  return first.empty() ? 0 : -1;
}

int px_move_names(px_queue q, const char *invoice) {
  if (!q) return 0;
  try {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(invoice ? invoice : "", key);
    return names(q, key);
  } catch (...) {
    wbz::log(5, "px_move: out of memory");
    return -1;
  }
}

void px_move_own(px_queue q, int own) {
  if (q) q->owned = own ? 1 : 0;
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

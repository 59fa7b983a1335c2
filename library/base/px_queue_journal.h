/* px_queue_journal: the moves under way out of a queue (C++, internal).
 *
 * File "<queue>.move" in the data directory, beside the queue's directory
 * ("ready.move" for "ready"), mode 0600, made by the first move out of the
 * queue and empty while no move is under way.  Only a process that holds
 * the queue's lock (".lock") writes or empties it -- or the engine, in the
 * room it reserved (below): a mover writes the moves it is about to make,
 * forced, before the first put, and empties it once each source item is
 * deleted; so whoever holds the queue lock and finds it not empty knows
 * that the mover died (px_move_settle completes the moves).
 *
 * It is opened like every queue file: never through a link, never waiting,
 * only as a regular file within its bound, judged on what was opened.
 *
 * Its bytes are a chain of checked blocks (px_queue_journal_form.h).  A
 * merchant's move writes one block, its moves, onto the emptied file.
 * Before a request goes out, the engine reserves the journal
 * (px_queue_journal_reserve): a first block with one entry per
 * transaction (a request: no answer yet) and room for the answers after
 * it, every byte written (zeros) and forced.  Each later write goes into
 * that room after what stands, one block, forced: an answer, the records
 * of a batch held as they stand before a request that may decide them
 * (px_queue_journal_hold), or one small rule by which a batch's answer
 * files them all (px_queue_journal_decide), so that the answer's forced
 * write does not grow with the batch.  Recording an answer takes no space,
 * no inode and no descriptor.  Only when the room is spent, or after a
 * write failed, is the whole written again from the start.
 *
 * A file that is not empty and whose first block is not whole is damaged
 * (or a write cut short: nothing it names was done); a later block that is
 * not whole and not the room's zeros is damaged, what stands before it
 * being what was written.  The holder of the queue lock that settles it
 * logs once what is wrong and every key and answer that can still be read
 * (px_move.h), files what stands and empties it.
 *
 * The source item's number tells a move from a later item of the same key
 * (item numbers only grow), and the check of its bytes from another item
 * put in its place.  An entry without a target (or a rule) is no
 * move: it is a request whose answer was not recorded.  While its
 * reservation is held (the engine keeps the file open with an
 * open-file-description lock on it) every holder of the queue lock leaves
 * it; once the engine is gone, the next holder drops it, and the
 * transaction, still in its queue, is sent again, as after any crash
 * before an answer. */
#ifndef PX_QUEUE_JOURNAL_H
#define PX_QUEUE_JOURNAL_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "px_queue.h"

/* One answer that files many records the same way (a batch's close
 * accepted, a batch refused whole), written down as one small entry: each
 * record it decides is the one its entry last held (or, holding none, its
 * source item's), with the answer that `answer` took (when given), the
 * batch number `bnum` (unless -1), the done time `time`, counted; it is
 * filed in `refused_to` when `refused` or when its own result refuses it,
 * else in `accepted` (px_queue_journal_apply). */
struct px_queue_journal_rule {
  std::string accepted;
  std::string refused_to;
  bool refused = false;
  long bnum = -1;
  long long time = 0;
  std::string answer;  // a stored record holding the answer; "" none
};

struct px_queue_journal_entry {
  px_queue_journal_entry() = default;
  px_queue_journal_entry(std::string t, std::string k, long s = 0, std::string d = {},
                         std::shared_ptr<const struct px_queue_journal_rule> r = nullptr, unsigned long long c = 0)
      : target(std::move(t)), key(std::move(k)), source(s), data(std::move(d)), rule(std::move(r)), check(c) {}

  std::string target;  // queue name; "" for a request whose answer is not recorded (data "") or a record held (data)
  std::string key;
  long source = 0;  // the source item's number
  std::string data;
  // Decided by a rule: target "", data what it held ("" its source item's).
  std::shared_ptr<const px_queue_journal_rule> rule;
  // The check of the source item's bytes (px_queue_item's; 0: not known,
  // as in an earlier release's journal): with its number, the exact item.
  unsigned long long check = 0;
};

/* Whether the entry holds an answer: a target, or a rule. */
bool px_queue_journal_answered(const px_queue_journal_entry &e);

/* What `rule` files of the stored record `base`: its target and record.
 * False when `base` is no record or the result cannot be stored. */
bool px_queue_journal_apply(const px_queue_journal_rule &rule, std::string_view base, std::string &target,
                            std::string &data);

/* Puts the rule's answer in place of a ruled entry of q's journal, its
 * record taken from what it held, else from `item` (q's item of its key;
 * null: looked up): 1 (target and data set, rule cleared); 0 when no item
 * of its key and number stands; -1 when it cannot be read or applied
 * (px_queue_journal_error).  An entry without a rule: 1, unchanged. */
int px_queue_journal_resolve(px_queue q, px_queue_journal_entry &e, px_queue_item item = nullptr);

/* The most entries a journal holds: the engine's largest batch (a batch
 * handler takes at most this many ready items in one call), one entry an
 * item; more cannot be written down. */
constexpr long PX_QUEUE_JOURNAL_ENTRIES = 10000;
/* The room of one entry: a transaction's record (px_xaction_packed_max(),
 * 2796 bytes) with its four lines, held or answered once, as the engine
 * reserves it (px_filing_reserve). */
constexpr long PX_QUEUE_JOURNAL_ENTRY_ROOM = 4096;
/* The longest journal the engine writes: its reservation for the largest
 * batch, 40960064 bytes.  A longer file is damage, judged on its size
 * (fstat) and refused naming the file; it is never read. */
constexpr long PX_QUEUE_JOURNAL_MAX = 64 + PX_QUEUE_JOURNAL_ENTRIES * PX_QUEUE_JOURNAL_ENTRY_ROOM;

/* Writes the entries, forced.  Where this process holds q's reservation,
 * into its room: each entry takes the place of the one of its key (a new
 * key is added), and those that change it are written after what stands,
 * one block (nothing when none changes: nothing is forced twice); an
 * answer that cannot be written is kept in memory and written by the next
 * read or write.  Otherwise onto an empty file, the directory forced when
 * the file is new.  0, or -1 (logged; px_queue_journal_error). */
int px_queue_journal_write(px_queue q, const std::vector<px_queue_journal_entry> &entries);

/* A rule and the keys of the entries it decides. */
struct px_queue_journal_ruling {
  px_queue_journal_rule rule;
  std::vector<std::string> keys;
};

/* In this process's reservation of q, one answer: `entries` as
 * px_queue_journal_write writes them and each ruling's rule over the
 * entries of its keys (each one the reservation names), in one write,
 * forced.  0, or -1 (nothing changed when a key is not named; else the
 * answer kept in memory, as above). */
int px_queue_journal_decide(px_queue q, const std::vector<px_queue_journal_entry> &entries,
                            const std::vector<px_queue_journal_ruling> &rulings);

/* In this process's reservation of q, holds each record (target "", its
 * key, source and data) as it stands, for an answer to come that may file
 * it by a rule: written and forced before the next request goes out.  An
 * entry that holds the same bytes, or an answer, is left as it is.  0, or
 * -1 (logged; kept in memory and written by the next write). */
int px_queue_journal_hold(px_queue q, const std::vector<px_queue_journal_entry> &records);

/* Reserves the empty journal for requests about to go out of q: writes the
 * requests (entries without target) in the engine's form with room for
 * `room` bytes in all, forced, and keeps the file open and locked until
 * px_queue_journal_release or _clear.  The caller holds q's lock.  0, or
 * -1 (nothing kept; px_queue_journal_error names the file and the system
 * error) when it is not empty, not a regular file, or the room cannot be
 * had: no space, quota, inode or descriptor, a read-only file system. */
int px_queue_journal_reserve(px_queue q, const std::vector<px_queue_journal_entry> &requests, size_t room);

/* In this process's reservation of q: 1 when `key` has its answer written
 * (*answer, optional, gets it, a rule's put in place), 0 when it is a
 * request without one, -1 when no reservation is held or it does not name
 * the key, -2 when its rule cannot be applied now (px_queue_journal_error;
 * the caller holds q's lock). */
int px_queue_journal_answer(px_queue q, const std::string &key, px_queue_journal_entry *answer = nullptr);

/* The entry this process's reservation of q holds for `key`, naming its
 * source item, into *entry.  False when no reservation is held or it does
 * not name the key. */
bool px_queue_journal_source(px_queue q, const std::string &key, px_queue_journal_entry *entry);

/* The source item of `key` was stored back by this process, its bytes now
 * of the check `check`: this process's reservation of q names them from
 * now on (in memory, written with the entry's next change; the entry on
 * disk holds those bytes as its record, px_queue_journal_names_item). */
void px_queue_journal_stored_back(px_queue q, const std::string &key, unsigned long long check);

/* Whether `item` is the source item `e` names: its number, and the check
 * of its bytes or bytes that are the record `e` holds (stored back in its
 * place); a check not known (0), the number alone. */
bool px_queue_journal_names_item(const px_queue_journal_entry &e, px_queue_item item);

/* Of `keys`, the places of those this process's reservation of q does not
 * name (all of them when it holds none), in order. */
std::vector<size_t> px_queue_journal_unnamed(px_queue q, const std::vector<std::string> &keys);

/* How many entries this process's reservation of q holds (0: none). */
size_t px_queue_journal_count(px_queue q);

/* Whether this process holds q's reservation; *unwritten (optional)
 * whether an answer of it waits in memory. */
bool px_queue_journal_reserved(px_queue q, bool *unwritten = nullptr);

/* The moves of `keys` are complete: they leave the reservation (in memory;
 * the file keeps them until it is rewritten or emptied, harmless since
 * their sources are gone).  With nothing left, the journal is emptied and
 * the reservation ends. */
void px_queue_journal_completed(px_queue q, const std::vector<std::string> &keys);

/* Ends this process's reservation: requests without an answer are given
 * up; the journal is emptied when it holds no answer still to be filed,
 * else left, closed, for the next holder of the queue lock to complete.
 * 0; -1 while an answer waits in memory, unwritten (the reservation is
 * then kept). */
int px_queue_journal_release(px_queue q);

/* 1 with the entries (those not answered are requests or held records; *live, when
 * given, tells whether the engine's reservation of it is still held, by
 * this process or a live one, which writes its answers in place as they
 * arrive and files them itself); 0 when none are under way (no file,
 * empty, or a write cut short); -1 when the file cannot be read, is no regular file within the
 * bound, or an answer of this process still cannot be written
 * (px_queue_journal_error).  Of another live process's reservation only
 * the first block is read: its requests, and the moves of a journal
 * written whole again. */
int px_queue_journal_read(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live = nullptr);

/* A journal that is not empty yet no journal as written: what is wrong
 * with it ("its check does not match its content"), and what can still be
 * read of it, up to the fault (an entry cut short in its record keeps its
 * target and key, its data "").  `later`: the fault lies after its first
 * block; what the blocks before it say stands, and `readable` holds what
 * can be read of the block at fault. */
struct px_queue_journal_damage {
  std::string what;
  std::vector<px_queue_journal_entry> readable;
  bool later = false;
};

/* As px_queue_journal_read, for the holder of q's lock about to settle it;
 * where the file is damaged, damage->what says how (else ""): 0 when its
 * first block is, 1 with the entries that stand when a later block is.  A
 * journal whose reservation another live process holds is not read at
 * all: 0, *live true (nor judged where this process holds it and it is
 * damaged: it may be writing it).
 * `stopped`: the caller knows that no engine can hold a reservation of q
 * (it holds the lock of the program that sends from q): a lock found held
 * is that of an engine still ending, and is waited for, a while. */
int px_queue_journal_examine(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live,
                             px_queue_journal_damage *damage, bool stopped = false);

/* For a search that holds no queue lock: of a journal that another live
 * process holds, nothing is read (0, *live true); of any other only the
 * first block: 1 with its entries (the moves of a merchant, the requests
 * of an engine that is gone), 0 with damage->what (when given) where it
 * is not whole, -1 when it cannot be read.  What follows the first block
 * is read only by the holder of the lock who completes it
 * (px_queue_journal_examine). */
int px_queue_journal_glance(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live,
                            px_queue_journal_damage *damage);

/* Empties it and ends this process's reservation (not forced: read again
 * after a power loss, its moves are found done).  0, or -1. */
int px_queue_journal_clear(px_queue q);

/* Whether the file holds anything, or stands there as no regular file, or
 * this process keeps an answer for it unwritten: one lstat. */
bool px_queue_journal_pending(px_queue q);

/* The journal's path: "<queue directory>.move". */
std::string px_queue_journal_path(px_queue q);

/* Why the last call of this thread failed, naming the file ("move journal
 * '/d/ready.move' is not a regular file", "/d/ready.move: No space left on
 * device"); "" after a success. */
const char *px_queue_journal_error(void);

/* For the queue's open: "" when the journal of the queue directory
 * `qdpath` is missing or a regular file within the bound, else why not. */
std::string px_queue_journal_refusal(const std::string &qdpath);

/* At the queue's close: forgets this process's reservation of it, logging
 * an answer that could never be written. */
void px_queue_journal_forget(px_queue q);

/* The same before the close, for a program about to end: ends this
 * process's reservation of q; each answer that still cannot be written is
 * logged as lost and its line given back, to be said on standard error. */
std::vector<std::string> px_queue_journal_give_up(px_queue q);

#endif

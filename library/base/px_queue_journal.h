/* px_queue_journal: the moves under way out of a queue (C++, internal).
 *
 * File "<queue>.move" in the data directory, beside the queue's directory
 * ("ready.move" for "ready"), mode 0600, made by the first move out of the
 * queue and empty while no move is under way.  Only a process that holds
 * the queue's lock (".lock") writes or empties it: a mover writes the moves
 * it is about to make, forced, before the first put, and empties it once
 * each source item is deleted; so whoever holds the queue lock and finds it
 * not empty knows that the mover died (px_move_settle completes the moves).
 *
 * It is opened like every queue file: never through a link, never waiting,
 * only as a regular file within its bound, judged on what was opened.
 *
 * Content, in one of two forms:
 *   "move\n", the number of entries "%d\n", then per entry the target
 *   queue's name "\n", the key "\n", the number of the source item
 *   "%ld\n" (0: none), the record's size "%d\n" and that many bytes: what
 *   the target is to hold.  The file is emptied as it is opened (which
 *   only a regular file can be), written from offset 0 and forced; a file
 *   that does not parse whole is a write cut short, before anything was
 *   put: it holds no move.
 *
 *   "sent\n", then the same, then "end %016llx\n" (FNV-1a of everything
 *   before it), then anything: the engine's form.  Before a request goes
 *   out, the engine reserves the journal (px_queue_journal_reserve): one
 *   entry per transaction, target "-" (no answer yet), and room for the
 *   answers, written and forced; the answers are later written over it in
 *   place, each entry in place of its request's, so that recording an
 *   answer takes no space, no inode and no descriptor.  A form whose check
 *   fails is a write cut short: it holds no move.
 *
 *   A file that is not empty and holds neither form whole (with at most
 *   PX_QUEUE_JOURNAL_ENTRIES entries) is damaged: the holder of the queue
 *   lock that settles it logs once what is wrong and every key and answer
 *   that can still be read, then empties it (px_move.h).
 *
 * The source item's number tells a move from a later item of the same key
 * (item numbers only grow).  An entry without a target is no move: it is a
 * request whose answer was not recorded.  While its reservation is held
 * (the engine keeps the file open with an open-file-description lock on
 * it) every holder of the queue lock leaves it; once the engine is gone,
 * the next holder drops it, and the transaction, still in its queue, is
 * sent again, as after any crash before an answer. */
#ifndef PX_QUEUE_JOURNAL_H
#define PX_QUEUE_JOURNAL_H

#include <cstddef>
#include <string>
#include <vector>

#include "px_queue.h"

struct px_queue_journal_entry {
  std::string target;  // queue name; "" for a request whose answer is not recorded
  std::string key;
  long source = 0;  // the source item's number
  std::string data;
};

/* The most entries a journal holds: the engine's largest batch (a batch
 * handler takes at most this many ready items in one call), one entry an
 * item; more cannot be written down. */
constexpr long PX_QUEUE_JOURNAL_ENTRIES = 10000;
/* The room of one entry: a transaction's record (px_xaction_packed_max(),
 * 2796 bytes) with its four lines, as the engine reserves it. */
constexpr long PX_QUEUE_JOURNAL_ENTRY_ROOM = 4096;
/* The longest journal the engine writes: its reservation for the largest
 * batch, 40960064 bytes.  A longer file is damage, judged on its size
 * (fstat) and refused naming the file; it is never read. */
constexpr long PX_QUEUE_JOURNAL_MAX = 64 + PX_QUEUE_JOURNAL_ENTRIES * PX_QUEUE_JOURNAL_ENTRY_ROOM;

/* Writes the entries, forced.  Where this process holds q's reservation,
 * in place: each entry takes the place of the one of its key (a new key is
 * added) and the whole is written into the room, unless the room already
 * holds exactly that (nothing is forced twice); an answer that cannot be
 * written is kept in memory and written by the next read or write.
 * Otherwise onto an empty file, the directory forced when the file is new.
 * 0, or -1 (logged; px_queue_journal_error). */
int px_queue_journal_write(px_queue q, const std::vector<px_queue_journal_entry> &entries);

/* Reserves the empty journal for requests about to go out of q: writes the
 * requests (entries without target) in the engine's form with room for
 * `room` bytes in all, forced, and keeps the file open and locked until
 * px_queue_journal_release or _clear.  The caller holds q's lock.  0, or
 * -1 (nothing kept; px_queue_journal_error names the file and the system
 * error) when it is not empty, not a regular file, or the room cannot be
 * had: no space, quota, inode or descriptor, a read-only file system. */
int px_queue_journal_reserve(px_queue q, const std::vector<px_queue_journal_entry> &requests, size_t room);

/* In this process's reservation of q: 1 when `key` has its answer written
 * (*answer, optional, gets it), 0 when it is a request without one, -1
 * when no reservation is held or it does not name the key. */
int px_queue_journal_answer(px_queue q, const std::string &key, px_queue_journal_entry *answer = nullptr);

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

/* 1 with the entries (those without target are requests; *live, when
 * given, tells whether the engine's reservation of it is still held, by
 * this process or a live one, which writes its answers in place as they
 * arrive and files them itself); 0 when none are under way (no file,
 * empty, or a write cut short); -1 when the file cannot be read, is no regular file within the
 * bound, or an answer of this process still cannot be written
 * (px_queue_journal_error). */
int px_queue_journal_read(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live = nullptr);

/* A journal that is not empty yet no journal as written: what is wrong
 * with it ("its check does not match its content"), and what can still be
 * read of it, up to the fault (an entry cut short in its record keeps its
 * target and key, its data ""). */
struct px_queue_journal_damage {
  std::string what;
  std::vector<px_queue_journal_entry> readable;
};

/* As px_queue_journal_read, for the holder of q's lock about to settle it;
 * where the file is damaged, 0 with damage->what saying how (else "").  A
 * damaged file whose reservation a process holds (this one or a live
 * other, which may be writing it) is not judged: 0, *live true. */
int px_queue_journal_examine(px_queue q, std::vector<px_queue_journal_entry> &entries, bool *live,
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

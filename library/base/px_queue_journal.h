/* px_queue_journal: the moves under way out of a queue (C++, internal).
 *
 * File "<queue>.move" in the data directory, beside the queue's directory
 * ("ready.move" for "ready"), mode 0600, made by the first move out of the
 * queue and empty while no move is under way.  Only a process that holds the queue's lock (".lock") writes
 * or empties it: a mover writes the moves it is about to make, forced,
 * before the first put, and empties it once each source item is deleted;
 * so whoever holds the queue lock and finds it not empty knows that the
 * mover died (px_move_settle completes the moves).
 *
 * Content:
 *   "move\n", the number of entries "%d\n", then per entry the target
 *   queue's name "\n", the key "\n", the number of the source item
 *   "%ld\n" (0: none), the record's size "%d\n" and that many bytes:
 *   what the target is to hold.  The source item's number tells it from a
 *   later item of the same key (item numbers only grow).
 * It is written at offset 0, truncated to its length and forced, onto an
 * empty file.  A file that does not parse whole is a write cut short,
 * before anything was put: it holds no move. */
#ifndef PX_QUEUE_JOURNAL_H
#define PX_QUEUE_JOURNAL_H

#include <string>
#include <vector>

#include "px_queue.h"

struct px_queue_journal_entry {
  std::string target;  // queue name
  std::string key;
  long source = 0;  // the source item's number
  std::string data;
};

/* Writes the entries, forced (the directory too when the file is new):
 * 0, or -1 (logged) when it could not be written whole. */
int px_queue_journal_write(px_queue q, const std::vector<px_queue_journal_entry> &entries);

/* 1 with the entries; 0 when none are under way (no file, empty, or a
 * write cut short); -1 when the file cannot be read. */
int px_queue_journal_read(px_queue q, std::vector<px_queue_journal_entry> &entries);

/* Empties it (not forced: read again after a power loss, its moves are
 * found done).  0, or -1. */
int px_queue_journal_clear(px_queue q);

/* Whether the file holds anything: one stat. */
bool px_queue_journal_pending(px_queue q);

#endif

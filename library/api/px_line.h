/* px_line: what a session's line keeps from one handler to the next (the
 * session's `line`, made with the session and freed with it):
 *
 * - the frame px_kit_send wrote last, and on which descriptor: a frame
 *   received that is byte for byte that one is an echo (px_kit_echoed);
 * - what one read took from the line and the handlers have not yet taken
 *   (px_kit_reader), and from which descriptor: a wait or a frame reads
 *   what has arrived at once, and the bytes after a frame stay for the
 *   next read of the exchange;
 * - the full passes over a modem pool whose every port was busy;
 * - what the line's reads pass through on their way in (a modem's watch
 *   for its own result line, wbz_modem.h), when the line has one;
 * - the state of the call that the session's processor keeps between its
 *   handlers (px_line_proc_of): each processor derives its own;
 * - the engine's passes over the session's queues (px_pass.h).
 *
 * A session record made by hand has none; its line keeps nothing.
 *
 * Internal: C++ only. */
#ifndef PX_LINE_H
#define PX_LINE_H

#include <cstddef>
#include <memory>
#include <new>

#include "px_session.h"

/* The longest frame whose echo is recognised. */
inline constexpr size_t PX_LINE_SENT_MAX = 4096;

/* The most one read takes from the line. */
inline constexpr size_t PX_LINE_READ_MAX = 4096;

/* A processor's own state of the call on a line. */
struct px_line_proc {
  virtual ~px_line_proc() = default;
};

/* The engine's own state of the session's passes over its queues
 * (px_pass.h): kept with the line, freed with the session. */
struct px_line_pass {
  virtual ~px_line_pass() = default;
};

/* What a line's reads pass through on their way in: the line's own read
 * or discard, with what the line keeps seeing.  Kept with the line, freed
 * with the session. */
struct px_line_watch {
  virtual ~px_line_watch() = default;
  /* `read` of `fd` through the watch (the contract of `comm` read). */
  virtual int read(px_comm_read read, int fd, char *buf, int count, int tenths) = 0;
  /* Drops what has arrived on `fd` through the watch (the contract of
   * `comm` discard). */
  virtual int discard(int fd) = 0;
};

struct px_line_state {
  int sent_fd = -1;     // the descriptor the last frame went out on
  size_t sent_len = 0;  // 0: none kept (none sent, or too long to keep)
  char sent[PX_LINE_SENT_MAX];
  int busy_passes = 0;  // over a pool whose every port was busy
  int read_fd = -1;     // the descriptor the bytes read came from
  size_t read_at = 0;   // read[read_at, read_end) are not taken yet
  size_t read_end = 0;
  char read[PX_LINE_READ_MAX];
  std::unique_ptr<px_line_watch> watch;  // null: the reads are the line's own
  std::unique_ptr<px_line_proc> proc;
  std::unique_ptr<px_line_pass> pass;
};

/* Forgets the bytes read and not taken (the line is closed). */
inline void px_line_forget_read(px_line_state *line) {
  if (!line) return;
  line->read_fd = -1;
  line->read_at = line->read_end = 0;
}

/* The processor state `T` kept on the session's line; with `make`, a new
 * one where none of that kind is kept yet.  Null when the session has no
 * line state, or there is no memory for it. */
template <class T>
T *px_line_proc_of(px_session_rec *sess, bool make = true) {
  px_line_state *line = sess ? sess->line : nullptr;
  if (!line) return nullptr;
  if (T *kept = dynamic_cast<T *>(line->proc.get())) return kept;
  if (!make) return nullptr;
  T *made = new (std::nothrow) T();
  line->proc.reset(made);
  return made;
}

#endif

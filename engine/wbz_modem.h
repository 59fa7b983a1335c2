/* wbz_modem: talking to a Hayes-style modem over a serial line, and the
 * UUCP-style port locks that keep two programs off one modem.
 *
 * Modem commands go out one byte every 50 ms; the byte 0xFE is not sent but
 * pauses 300 ms.  wbz_modem_expect waits for a reply text with a time-out per
 * byte and leaves the bytes after it on the line.
 *
 * Once a call is up, the line's reads watch for the modem's own word: a
 * Hayes modem that loses the carrier writes the result line CR LF
 * "NO CARRIER" CR LF and is back in command mode, where it echoes whatever
 * is sent to it.  From that line on every read of the call fails, so that
 * nothing the modem says or echoes is ever taken as the host's.  Only the
 * whole line counts: the letters inside a frame, or without the CR LF
 * around them, are data.  The watch is kept with the session's line
 * (px_line_state), so each line has its own: the kit's reads and
 * discards pass through it.
 *
 * A port lock is the file "/var/lock/LCK..<port>" holding the owner's
 * process id as "%10d\n", created exclusively.  A lock whose owner is dead,
 * or is this very process, is stale and is broken; every doubt (unreadable,
 * no id, id below 2, existence unknown) counts as busy. */
#ifndef WBZ_MODEM_H
#define WBZ_MODEM_H

#ifdef __cplusplus
extern "C" {
#endif

#define WBZ_MODEM_PAUSE 0xFE

/* count, or the negative code of a failed write. */
int wbz_modem_twrite(int fd, const char *buf, int count);
/* 0 pattern seen, 1 time-out (`seconds` per byte), negative code. */
int wbz_modem_expect(int fd, const char *pattern, int length, int seconds);

/* 0 locked by this process, 1 busy, negative code. */
int wbz_modem_lock(const char *port);
/* 0, or the negative code of the failed removal. */
int wbz_modem_unlock(const char *port);
/* 0 a stale lock was removed, 1 a live process holds it, -1 the file names
 * an id below 2, negative code when it cannot be read or removed. */
int wbz_modem_breaklock(const char *port);

#ifdef __cplusplus
}

struct px_line_state;

/* A call is up on the line: its reads and discards watch for the modem's
 * result line anew (a fresh watch kept in `line`). */
void wbz_modem_online(px_line_state *line);
/* The read of a modem line through its watch (wbz_serial_read's contract):
 * the bytes, 0 on time-out, a negative code.  A read that brings the last
 * byte of the "NO CARRIER" line returns the bytes before that byte; the
 * read that would bring it (when none came before it) and every later one
 * fail with the code of EIO (logged once at level 4), until
 * wbz_modem_online starts the next call: as if read one at a time.
 * Without a watch, the serial read. */
int wbz_modem_read(px_line_state *line, int fd, char *buf, int count, int tenths);
/* The discard of a modem line before a request (wbz_serial_discard's
 * contract), through the same watch: the bytes dropped, or the code of EIO
 * when the line has dropped. */
int wbz_modem_discard(px_line_state *line, int fd);
/* The flush of a modem line (wbz_serial_flush's contract): input that is
 * discarded passes the same watch first, so that a "NO CARRIER" waiting
 * on the line fails the reads after it instead of going unseen. */
int wbz_modem_flush(px_line_state *line, int fd, int which);
#endif

#endif

/* wbz_serial: the engine's serial line.
 *
 * A port is opened raw at a checked character format ("7E1", "8N1", ...)
 * and speed (110, 300, 1200, 2400, 9600, 19200).  A read waits for the
 * first byte in tenths of a second (0: without limit; a time-out returns
 * 0), then returns what has arrived, at most the count asked for.  Errors are the
 * library's negative portable codes (px_debug_error); a bad mode or speed
 * is -1.  These are the serial connection's line operations. */
#ifndef WBZ_SERIAL_H
#define WBZ_SERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* `port` is the name under /dev ("ttyS0"). */
int wbz_serial_open(const char *port, const char *mode, int baud);
int wbz_serial_close(int fd);
int wbz_serial_read(int fd, char *buf, int count, int tenths);
int wbz_serial_write(int fd, const char *buf, int count);
/* which: 1 input, 2 output, 3 both; 0 or -1. */
int wbz_serial_flush(int fd, int which);
/* Reads and drops what has already arrived, without waiting (at most
 * 64 KiB): the number of bytes dropped, or a negative code.  Works on any
 * descriptor that can be polled. */
int wbz_serial_discard(int fd);
/* Reads and drops what has already arrived, without waiting, until about
 * `max` bytes are gone or `seen` (when given) returns non-zero for a piece
 * read (called with `ctx`): the number of bytes dropped, or a negative
 * code. */
int wbz_serial_drain(int fd, int max, int (*seen)(void *ctx, const char *buf, int n), void *ctx);

/* Waits `usec` microseconds; -1 when a signal ended the wait early. */
int wbz_usleep(long usec);

#ifdef __cplusplus
}
#endif

#endif

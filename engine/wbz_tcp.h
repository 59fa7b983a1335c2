/* wbz_tcp: line operations for processors reached over TCP/IP.
 *
 * The endpoint is a dotted IPv4 address, a colon and a port ("10.1.2.3:5001");
 * no name is ever looked up.  Two flavours: wbz_tcp_read/wbz_tcp_write carry
 * a 7-bit even-parity line (bit 7 of each byte sent is its parity bit, bit 7
 * of each byte received is cleared); wbz_rtcp_* pass bytes unchanged.
 *
 * A read waits for the first byte in tenths of a second (0: without limit)
 * and returns 0 on a time-out, else what one read brings, at most the count
 * asked for.  A peer that closed the connection is a line failure: a negative
 * code (that of EPIPE), never a time-out, so that no caller loops on it. */
#ifndef WBZ_TCP_H
#define WBZ_TCP_H

#ifdef __cplusplus
extern "C" {
#endif

struct in_addr;

/* Connected socket, -1 for an invalid address, or a negative code.
 * `mode` and `baud` are ignored; they make it fit the line-operation table. */
int wbz_tcp_open(const char *endpoint, const char *mode, int baud);
int wbz_tcp_close(int fd);
int wbz_tcp_read(int fd, char *buf, int count, int tenths);
int wbz_rtcp_read(int fd, char *buf, int count, int tenths);
/* Writes every byte with its parity bit set; the caller's bytes are left
 * as they are (the parity goes into a private copy). */
int wbz_tcp_write(int fd, const char *buf, int count);
int wbz_rtcp_write(int fd, const char *buf, int count);
/* Discarding is not offered on sockets: always -1. */
int wbz_tcp_flush(int fd, int which);
/* Reads and drops what has already arrived, without waiting (as
 * wbz_serial_discard): the number of bytes dropped, or a negative code. */
int wbz_tcp_discard(int fd);
/* Nonzero when `text` is a dotted-quad IPv4 address. */
int wbz_inet_aton(const char *text, struct in_addr *out);

#ifdef __cplusplus
}
#endif

#endif

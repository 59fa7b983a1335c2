/* px_lrc: the longitudinal redundancy check that closes a dial-up frame:
 * the exclusive-or of the bytes after STX up to and including the
 * terminator.
 *
 * px_lrc and px_lrc_char stop at the terminator or at a zero byte and return
 * the sum as a signed byte in an int; compare low 8 bits.  px_lrc_span sums
 * exactly `len` bytes and is what new code uses: frames may carry zero bytes
 * and buffers need not be terminated. */
#ifndef PX_LRC_H
#define PX_LRC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int px_lrc(const char *text);
int px_lrc_char(const char *text, int terminator);
unsigned char px_lrc_span(const char *bytes, size_t len);

#ifdef __cplusplus
}
#endif

#endif

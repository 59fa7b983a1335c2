/* px_ascii: printable names of the 256 byte values, for protocol log lines.
 * Index with the byte taken as unsigned. */
#ifndef PX_ASCII_H
#define PX_ASCII_H

#ifdef __cplusplus
extern "C" {
#endif

extern const char *const px_ascii[256];

#ifdef __cplusplus
}

/* The name of byte `c` ("<STX>", "A", "\\303"): plain ASCII, which shows as
 * it is. */
inline const char *px_ascii_name(unsigned char c) { return px_ascii[c]; }
#endif

#endif

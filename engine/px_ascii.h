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
#endif

#endif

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

#include "wbz_out.h"

/* The name of byte `c` as a text of the program's own, shown as it is. */
inline wbz::Text px_ascii_name(unsigned char c) { return wbz::TextMaker::make(px_ascii[c]); }
#endif

#endif

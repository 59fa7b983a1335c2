/* px_config_codec: the configuration file format, in one place.
 *
 * File: '@', 4 letters of datalen, 4 letters of checksum, scrambled body.
 * Each letter carries a nibble as 'A' + nibble, most significant first.
 * Body byte i is stored as plain XOR key(i); the key steps by a fixed
 * increment under a fixed mask.  datalen is the body length and checksum
 * the byte sum of the plain body, each XORed with its own constant and cut
 * to 16 bits.  Reader, writer and viewer all use this module, which needs
 * only the standard library. */
#ifndef PX_CONFIG_CODEC_H
#define PX_CONFIG_CODEC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PX_CONFIG_MARK '@'
#define PX_CONFIG_HEADER_LEN 9

/* Scrambler key stream. */
unsigned char px_config_key_start(void);
unsigned char px_config_key_next(unsigned char key);

/* The two check values of a plain body. */
unsigned px_config_datalen(unsigned long nbytes);
unsigned px_config_checksum(unsigned long sum);

/* Four check letters for a 16-bit value, and back (any letter accepted). */
void px_config_letters(unsigned value, char out[4]);
unsigned px_config_unletters(const char in[4]);

/* Writes a configuration file atomically: a temporary file beside `path`,
 * created exclusively with mode 0600, filled, forced to disk and renamed
 * into place.  `body` is the plain text ("Name: value\n" lines).
 * 0 on success, -1 with errno set. */
int px_config_write_body(const char *path, const char *body, size_t len);

/* The same from parallel arrays of names and values. */
int px_config_write_pairs(const char *path, const char *const *names, const char *const *values, int n);

/* Decodes a whole file image.  0: *plain (malloc'd, NUL-terminated, caller
 * frees) and *plain_len hold the body; 1: no '@' mark; 2: length check
 * failed; 3: sum check failed; 4: too short or no memory. */
int px_config_decode(const unsigned char *file, size_t len, char **plain, size_t *plain_len);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* The file image of a plain body: the header, then the scrambled body. */
std::string px_config_encode(std::string_view body);
#endif

#endif

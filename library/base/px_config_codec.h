/* px_config_codec: the configuration file format, in one place.
 *
 * File: '@', 4 letters of datalen, 4 letters of checksum, scrambled body.
 * Each letter carries a nibble as 'A' + nibble, most significant first.
 * Body byte i is stored as plain XOR key(i); the key steps by a fixed
 * increment under a fixed mask.  datalen is the body length and checksum
 * the byte sum of the plain body, each XORed with its own constant and cut
 * to 16 bits.  Reader, writer and viewer all use this module, which needs
 * only the standard library, wbz_fdlib_regular, wbz_fdlib_walk and
 * wbz_util. */
#ifndef PX_CONFIG_CODEC_H
#define PX_CONFIG_CODEC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PX_CONFIG_MARK '@'
#define PX_CONFIG_HEADER_LEN 9

/* The longest body: its length check carries 16 bits, so a longer body
 * could not be told from a shorter one.  The writer refuses more.  The
 * dialogue's answers are one line of at most 1022 characters each and come
 * to under 48 KiB, a modem pool's list of ports of 63 characters at most
 * aside. */
#define PX_CONFIG_BODY_MAX 0xFFFF
/* The longest file that can be a configuration. */
#define PX_CONFIG_FILE_MAX (PX_CONFIG_HEADER_LEN + PX_CONFIG_BODY_MAX)

/* How reading a configuration file went (px_config_read_file). */
enum {
  PX_CONFIG_READ_OK = 0,
  PX_CONFIG_READ_OPEN = 1, /* it cannot be opened (errno set) */
  PX_CONFIG_READ_KIND = 2, /* it is not a regular file */
  PX_CONFIG_READ_SIZE = 3, /* it is longer than PX_CONFIG_FILE_MAX */
  PX_CONFIG_READ_IO = 4    /* reading it failed (errno set) */
};

/* Why a file was refused, for PX_CONFIG_READ_KIND and PX_CONFIG_READ_SIZE,
 * to follow its name ("is not a regular file"); null for the others. */
const char *px_config_read_refusal(int how);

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
 * 0 on success, -1 with errno set (EFBIG: longer than PX_CONFIG_BODY_MAX). */
int px_config_write_body(const char *path, const char *body, size_t len);

/* The same from parallel arrays of names and values. */
int px_config_write_pairs(const char *path, const char *const *names, const char *const *values, int n);

/* Decodes a whole file image.  0: *plain (malloc'd, NUL-terminated, caller
 * frees) and *plain_len hold the body; 1: no '@' mark; 2: length check
 * failed; 3: sum check failed; 4: too short or no memory. */
int px_config_decode(const unsigned char *file, size_t len, char **plain, size_t *plain_len);

#ifdef __cplusplus
}

#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "wbz_fdlib.h"

/* px_config_write_body, with `check` (when given) run on the temporary
 * file once it is on disk, before it is renamed into place: 0 when the
 * file is in place; 1 when `check` refused it (the temporary file is
 * removed, whatever stood at `path` stays); -1 with errno set when the
 * system failed (EFBIG: longer than PX_CONFIG_BODY_MAX). */
int px_config_write_checked(const char *path, std::string_view body,
                            const std::function<bool(const char *temporary)> &check);

/* The file image of a plain body: the header, then the scrambled body. */
std::string px_config_encode(std::string_view body);

/* Reads a whole configuration file into `image` (emptied first).  Only a
 * regular file of at most PX_CONFIG_FILE_MAX bytes is read, a link
 * followed (wbz_fdlib_open_regular): a FIFO, a device, a directory or a
 * socket is refused without being opened, and no more than the bound is
 * ever read.  *st, when given, tells the file read (its owner and mode).
 * With `links`, the name is resolved one link at a time instead
 * (wbz::open_regular_walked), each link on the way appended there, and
 * *dir (when given) tells the directory that holds the file's name.
 * A PX_CONFIG_READ_* value. */
int px_config_read_file(const char *path, std::string &image, struct stat *st = nullptr,
                        std::vector<wbz::Link> *links = nullptr, wbz::WalkDir *dir = nullptr);
#endif

#endif

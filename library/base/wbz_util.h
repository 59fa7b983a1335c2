/* wbz_util: small string, time and checksum helpers shared by every layer. */
#ifndef WBZ_UTIL_H
#define WBZ_UTIL_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const char *wbz_util_shortmonths[13];

void *wbz_util_realloc(void *a, size_t b);
char *wbz_util_strdup(const char *a);
char *wbz_util_safestrcpy(char *dest, const char *src);
char *wbz_util_safestrncpy(char *dest, const char *src, size_t len);
char *wbz_util_chop(char *buf);
char *wbz_util_ctimestr(const time_t *date);
int wbz_util_strcasecmp(const char *s1, const char *s2);
const char *wbz_util_strcasestr(const char *haystack, const char *needle);
int wbz_util_isnumstr(const char *a);
int wbz_util_breakline_place(char *buf, char delimiter);
unsigned short wbz_util_crc(unsigned short icrc, const unsigned char *icp, unsigned int icnt);

#ifdef __cplusplus
}

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

/* A name or value that a user chose (a path, a link target, a key, an
 * invoice, a configuration value) as a message, a result text or the log
 * shows it, one way only to read it back:
 *  - C0 and DEL as "\xNN" ("\x0a", "\x1b");
 *  - C1 written in UTF-8 as its two bytes (U+009B as "\xc2\x9b"), a lone
 *    byte 0x80-0x9f as itself ("\x9b");
 *  - every byte that is no part of valid UTF-8 ("\xe9", "\xff"; overlong
 *    forms, surrogates and cut sequences count as such);
 *  - bidi controls and invisible characters (U+200B-U+200F, U+202A-U+202E,
 *    U+2060-U+2064, U+2066-U+2069, U+FEFF) as "\u202e" and the like;
 *  - a backslash as itself, but as "\x5c" right before 'x' or 'u', where
 *    it would read as an escape.
 * Other valid UTF-8 text is kept as it is.  One message stays one line,
 * carries no terminal control, and no name can reorder what is read. */
std::string wbz_util_escape(std::string_view name);
/* The same for a C text; a null one shows as "(null)". */
inline std::string wbz_util_escape(const char *name) {
  return wbz_util_escape(std::string_view(name ? name : "(null)"));
}
/* Whether `text` holds a control: C0, DEL, C1 (written in UTF-8, or a
 * byte 0x80-0x9f that is no part of valid UTF-8), or a bidi control
 * (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069). */
bool wbz_util_has_control(std::string_view text);
/* Whether `text` is no fit to store: it holds C0, DEL, C1 (in UTF-8 or
 * alone), or any byte that is no part of valid UTF-8. */
bool wbz_util_has_control_or_invalid(std::string_view text);

namespace wbz {

/* Bounded copy into a fixed char array: at most N-1 bytes, always terminated. */
template <size_t N>
inline void copy(char (&dest)[N], std::string_view src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  if (n) memcpy(dest, src.data(), n);  // an empty view may have no data at all
  dest[n] = '\0';
}
template <size_t N>
inline void copy(char (&dest)[N], const char *src) {
  copy(dest, std::string_view(src ? src : ""));
}

/* Bounded copy of at most `len` bytes of src into an array, as above. */
template <size_t N>
inline void copy_n(char (&dest)[N], const char *src, size_t len) {
  std::string_view s(src ? src : "");
  copy(dest, s.substr(0, len < s.size() ? len : s.size()));
}

/* Room for `n` elements in v, left empty, its memory touched now: filling
 * it later takes no new pages. */
template <class T>
inline void make_room(std::vector<T> &v, size_t n) {
  if (v.capacity() >= n) return;
  v.assign(n, T());
  v.clear();
}

/* FNV-1a (64 bits) of `s`, going on from `h`. */
inline unsigned long long fnv1a(std::string_view s, unsigned long long h = 14695981039346656037ULL) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

/* The text in a fixed char array, up to its NUL or its end. */
template <size_t N>
inline std::string_view view(const char (&a)[N]) {
  return std::string_view(a, strnlen(a, N));
}

}  // namespace wbz
#endif

#ifdef __cplusplus
/* A text with no card number left in it, for an operator to read: the
 * mask runs on the raw text, before any escape.  A card number is 13 to 19
 * decimal digits of any script (ASCII, fullwidth, Arabic-Indic,
 * Devanagari, ...), its groups joined by up to three characters that are
 * neither letters nor digits: blanks of every kind (blanks in a row count
 * as one), punctuation, symbols, control bytes, escapes as wbz_util_escape
 * writes them ("\x01"); invisible and format characters and combining
 * marks take no room.  Of such a run only the first six and the last four
 * digits show; each other digit becomes one '*' (its joiners stay).  A
 * run of more than 19 digits is masked the same way: a card number may
 * lie within it.
 * A run of ASCII digits joined by nothing or up to three of ' ', '-', '.',
 * '/' (or escapes) is masked whatever it holds; any other run only when a
 * card number in it passes the Luhn check (from a group's start to a
 * group's end; in a run of more than 19 digits, any 13 to 19 in a row),
 * so that amounts, dates and times, batch and sequence numbers read as
 * they are.  Shorter runs stay as they are. */
std::string wbz_util_mask_cards(std::string_view text);
/* wbz_util_mask_cards, then wbz_util_escape: every value as it is shown.
 * Printable ASCII with fewer than 13 digits and no backslash before 'x' or
 * 'u' is returned as it is. */
std::string wbz_util_escape_masked(std::string_view text);
inline std::string wbz_util_escape_masked(const char *text) {
  return wbz_util_escape_masked(std::string_view(text ? text : "(null)"));
}
#endif

#endif

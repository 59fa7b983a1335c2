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
 * shows it: every control byte escaped -- C0 and DEL ("\n", "\r", "\t",
 * else "\x1b"), C1 written in UTF-8 (U+009B as "\xc2\x9b") -- and so is
 * every byte that is no part of valid UTF-8 ("\x9b", "\xff"; overlong
 * forms, surrogates and cut sequences count as such); '\\' is doubled so
 * that no name reads as another's escape.  Valid UTF-8 text is kept as it
 * is.  One message stays one line and carries no terminal control. */
std::string wbz_util_escape(std::string_view name);
/* The same for a C text; a null one shows as "(null)". */
inline std::string wbz_util_escape(const char *name) {
  return wbz_util_escape(std::string_view(name ? name : "(null)"));
}
/* Whether `text` holds a control byte: C0, DEL, C1 written in UTF-8, or a
 * byte 0x80-0x9f that is no part of valid UTF-8. */
bool wbz_util_has_control(std::string_view text);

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
/* A text as shown to an operator (a log line, a result text) with no card
 * number in it: of each run of 13 or more digits, its groups joined by up
 * to three blanks, '-', '.', '/' or escapes, only the first six and the
 * last four digits show, the others as '*'.  A run of more than 19 digits
 * is masked the same way: a card number may lie within it.  Shorter runs
 * (amounts, dates, item numbers, approval codes) stay as they are.  Meant
 * for a text already escaped (wbz_util_escape): an escape ("\\x01")
 * joins groups as a blank does, and its own digits count as none. */
std::string wbz_util_mask_cards(std::string_view shown);
/* wbz_util_escape, then wbz_util_mask_cards: a key, target or host text of
 * a stored record as a message shows it. */
inline std::string wbz_util_escape_masked(std::string_view text) { return wbz_util_mask_cards(wbz_util_escape(text)); }
inline std::string wbz_util_escape_masked(const char *text) {
  return wbz_util_escape_masked(std::string_view(text ? text : "(null)"));
}
#endif

#endif

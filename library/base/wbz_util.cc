// wbz_util: string, time and CRC-16 helpers.
#include "wbz_env.h"
#include "wbz_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

extern "C" {

const char *wbz_util_shortmonths[13] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                        "Aug", "Sep", "Oct", "Nov", "Dec", nullptr};

void *wbz_util_realloc(void *a, size_t b) { return a ? realloc(a, b) : malloc(b); }

char *wbz_util_strdup(const char *a) {
  if (!a) return nullptr;
  size_t len = strlen(a) + 1;
  char *p = static_cast<char *>(malloc(len));
  if (!p) {
    // The text itself may be secret: only its length and address are shown.
    fprintf(stderr, "malloc failed with len %zu (%p)\n", len, static_cast<const void *>(a));
    return nullptr;
  }
  memcpy(p, a, len);
  return p;
}

char *wbz_util_safestrcpy(char *dest, const char *src) {
  strcpy(dest, src ? src : "");  // the caller sizes dest for src
  return dest;
}

char *wbz_util_safestrncpy(char *dest, const char *src, size_t len) {
  if (!src) src = "";
  strncpy(dest, src, len);
  dest[len] = '\0';
  return dest;
}

char *wbz_util_chop(char *buf) {
  if (buf) {
    char *nl = strchr(buf, '\n');
    if (nl) *nl = '\0';
  }
  return buf;
}

char *wbz_util_ctimestr(const time_t *date) {
  time_t now = date ? *date : wbz::wall();
  char *s = ctime(&now);
  if (!s) {
    static char invalid[] = "";
    return invalid;
  }
  return wbz_util_chop(s);
}

// Case is folded for ASCII letters only, whatever locale the host process
// has set (a Tcl interpreter takes LC_CTYPE from the environment): under a
// Turkish locale the system's folding leaves 'i' and 'I' apart, and words,
// processor names and invoice keys must compare the same in every program.
int wbz_util_strcasecmp(const char *s1, const char *s2) {
  const unsigned char *a = reinterpret_cast<const unsigned char *>(s1 ? s1 : "");
  const unsigned char *b = reinterpret_cast<const unsigned char *>(s2 ? s2 : "");
  for (;; ++a, ++b) {
    int ca = ascii_lower(*a), cb = ascii_lower(*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

const char *wbz_util_strcasestr(const char *haystack, const char *needle) {
  if (!haystack || !needle || !*haystack) return nullptr;
  for (const char *h = haystack; *h; ++h) {
    const char *a = h;
    const char *b = needle;
    while (*b && *a && ascii_lower(static_cast<unsigned char>(*a)) == ascii_lower(static_cast<unsigned char>(*b))) {
      ++a;
      ++b;
    }
    if (!*b) return h;
  }
  return nullptr;
}

int wbz_util_isnumstr(const char *a) {
  if (!a) return 0;
  char *end = nullptr;
  long v = strtol(a, &end, 10);
  if (v < -2147483648L || v > 2147483647L) return 0;
  char buf[16];
  snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
  return strcmp(buf, a) == 0 ? 1 : 0;
}

int wbz_util_breakline_place(char *buf, char delimiter) {
  if (!buf || !*buf) return 0;
  int fields = 1;
  for (char *p = buf; *p; ++p) {
    if (*p == delimiter) {
      *p = '\0';
      if (p[1]) ++fields;  // a separator at the very end opens no field
    }
  }
  return fields;
}

}  // extern "C"

namespace {

struct CrcTable {
  unsigned short t[256];
  constexpr CrcTable() : t() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
      t[i] = static_cast<unsigned short>(c);
    }
  }
};
constexpr CrcTable kCrc;

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at s[i]: no overlong form, no surrogate, nothing past U+10FFFF,
// none cut short; 0 when there is none.
size_t utf8_length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // overlong below
    if (c == 0xed) hi = 0x9f;  // surrogates above
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;  // overlong below
    if (c == 0xf4) hi = 0x8f;  // past U+10FFFF above
  } else {
    return 0;
  }
  if (s.size() - i < n || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  return n;
}

// The unit of text at s[i]: a byte, or a UTF-8 sequence; kept as it is,
// or escaped byte by byte (a backslash too); and whether it is a control:
// C0, DEL, a C1 control written in UTF-8 (U+0080-U+009F, both bytes
// escaped) or a lone byte 0x80-0x9f.
struct Unit {
  size_t len;
  bool kept;
  bool control;
};
Unit unit_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return {1, false, true};
  if (c == '\\') return {1, false, false};
  if (c < 0x80) return {1, true, false};
  const size_t n = utf8_length(s, i);
  if (n == 0) return {1, false, c <= 0x9f};
  if (c == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return {2, false, true};
  return {n, true, false};
}

}  // namespace

std::string wbz_util_escape(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const Unit u = unit_at(name, i);
    const std::string_view bytes = name.substr(i, u.len);
    i += u.len;
    if (u.kept) {
      out.append(bytes);
      continue;
    }
    for (const char c : bytes) {
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      const auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool wbz_util_has_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Unit u = unit_at(text, i);
    if (u.control) return true;
    i += u.len;
  }
  return false;
}

extern "C" unsigned short wbz_util_crc(unsigned short icrc, const unsigned char *icp, unsigned int icnt) {
  unsigned crc = icrc;
  for (unsigned i = 0; i < icnt; ++i) crc = (crc >> 8) ^ kCrc.t[(crc ^ icp[i]) & 0xFF];
  return static_cast<unsigned short>(crc);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the separator at s[i] (a blank, '-', '.', '/', or an
// escape as wbz_util_escape writes it), 0 when there is none.
size_t separator_at(std::string_view s, size_t i) {
  const char c = s[i];
  if (c == ' ' || c == '-' || c == '.' || c == '/') return 1;
  if (c != '\\' || i + 1 >= s.size()) return 0;
  if (s[i + 1] == 'x' && i + 3 < s.size() && is_hex(s[i + 2]) && is_hex(s[i + 3])) return 4;
  return 2;
}

constexpr size_t kCardDigitsMin = 13;  // the shortest run taken for a card number
constexpr size_t kShownFirst = 6, kShownLast = 4;
constexpr int kSeparatorsMax = 3;  // between two groups of one run

}  // namespace

std::string wbz_util_mask_cards(std::string_view shown) {
  std::string out(shown);
  std::vector<size_t> digits;  // positions of the digits of the run at hand
  for (size_t i = 0; i < shown.size();) {
    if (!is_digit(shown[i])) {
      const size_t sep = separator_at(shown, i);
      i += sep ? sep : 1;
      continue;
    }
    digits.clear();
    size_t end = i;
    for (size_t j = i; j < shown.size();) {
      if (is_digit(shown[j])) {
        digits.push_back(j);
        end = ++j;
        continue;
      }
      // Up to three separators, then a digit: the run goes on.
      size_t k = j;
      int seps = 0;
      for (size_t len; seps < kSeparatorsMax && k < shown.size() && (len = separator_at(shown, k)) != 0; ++seps)
        k += len;
      if (seps == 0 || k >= shown.size() || !is_digit(shown[k])) break;
      j = k;
    }
    if (digits.size() >= kCardDigitsMin)
      for (size_t n = kShownFirst; n + kShownLast < digits.size(); ++n) out[digits[n]] = '*';
    i = end;
  }
  return out;
}

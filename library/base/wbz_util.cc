// wbz_util: string, time and CRC-16 helpers.
#include "wbz_env.h"
#include "wbz_util.h"
#include "wbz_out.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iterator>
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
    wbz::say(stderr, "malloc failed with len %zu (0x%x)\n", len, reinterpret_cast<uintptr_t>(a));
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

// A character of a text, or a byte that is no part of valid UTF-8 (then
// `cp` is the byte and `valid` false).
struct Piece {
  size_t len;
  char32_t cp;
  bool valid;
};
Piece piece_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, c, true};
  const size_t n = utf8_length(s, i);
  if (n == 0) return {1, c, false};
  char32_t cp = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {n, cp, true};
}

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

// The characters shown as "\u200b" and the like: they can reorder a line
// or hide in it.  The bidi controls among them count as controls.
bool invisible(char32_t cp) {
  return in(cp, 0x200b, 0x200f) || in(cp, 0x202a, 0x202e) || in(cp, 0x2060, 0x2064) || in(cp, 0x2066, 0x2069) ||
         cp == 0xfeff;
}
bool bidi_control(char32_t cp) { return in(cp, 0x200e, 0x200f) || in(cp, 0x202a, 0x202e) || in(cp, 0x2066, 0x2069); }

// How the escape shows a piece.
enum class Show { kept, bytes, code };  // as it is; each byte "\xNN"; "\uNNNN"

struct Unit {
  Piece p;
  Show show;
  bool control;  // C0, DEL, C1 (in UTF-8 or a lone byte 0x80-0x9f), a bidi control
};
Unit unit_at(std::string_view s, size_t i) {
  const Piece p = piece_at(s, i);
  if (!p.valid) return {p, Show::bytes, p.cp <= 0x9f};
  if (p.cp < 0x20 || in(p.cp, 0x7f, 0x9f)) return {p, Show::bytes, true};
  if (invisible(p.cp)) return {p, Show::code, bidi_control(p.cp)};
  return {p, Show::kept, false};
}

constexpr char kHex[] = "0123456789abcdef";

void escape_into(std::string_view s, std::string &out) {
  size_t kept = 0;  // s[kept, i) is still to copy as it is
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {  // the common case first
      ++i;
      continue;
    }
    if (c == '\\') {
      const bool before_escape = i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'u');
      ++i;
      if (!before_escape) continue;
      out.append(s.substr(kept, i - 1 - kept));
      out += "\\x5c";
      kept = i;
      continue;
    }
    const Unit u = unit_at(s, i);
    if (u.show == Show::kept) {
      i += u.p.len;
      continue;
    }
    out.append(s.substr(kept, i - kept));
    if (u.show == Show::code) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u.p.cp >> shift) & 15];
    } else {
      for (size_t k = 0; k < u.p.len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
    i += u.p.len;
    kept = i;
  }
  out.append(s.substr(kept));
}

}  // namespace

std::string wbz_util_escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  escape_into(name, out);
  return out;
}

bool wbz_util_has_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Unit u = unit_at(text, i);
    if (u.control) return true;
    i += u.p.len;
  }
  return false;
}

bool wbz_util_has_control_or_invalid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Unit u = unit_at(text, i);
    if (!u.p.valid || (u.control && u.show == Show::bytes)) return true;
    i += u.p.len;
  }
  return false;
}

extern "C" unsigned short wbz_util_crc(unsigned short icrc, const unsigned char *icp, unsigned int icnt) {
  unsigned crc = icrc;
  for (unsigned i = 0; i < icnt; ++i) crc = (crc >> 8) ^ kCrc.t[(crc ^ icp[i]) & 0xFF];
  return static_cast<unsigned short>(crc);
}

namespace {

// ------------------------------------------------------------ card mask

// The zero of each block of ten decimal digits (Unicode Nd) that the mask
// knows, in order.
constexpr char32_t kZeros[] = {
    0x0030,  0x0660,  0x06f0,  0x07c0,  0x0966,  0x09e6,  0x0a66,  0x0ae6,  0x0b66,  0x0be6,  0x0c66,  0x0ce6,
    0x0d66,  0x0de6,  0x0e50,  0x0ed0,  0x0f20,  0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,  0x1a80,
    0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,
    0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0,
    0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2,
    0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0,
};

// The digit's value, or -1.
int digit_value(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9' ? static_cast<int>(cp - '0') : -1;
  const char32_t *z = std::upper_bound(std::begin(kZeros), std::end(kZeros), cp);
  if (z == std::begin(kZeros)) return -1;
  --z;
  return cp - *z < 10 ? static_cast<int>(cp - *z) : -1;
}

// What a piece is to a run of digits.
enum class Kind {
  digit,
  letter,  // ends a run
  blank,   // a space of any width; blanks in a row join as one
  mark,    // takes no room: invisible and format characters, combining marks
  other,   // joins: punctuation, symbols, controls, bytes no part of valid UTF-8
};

Kind kind_of_wide(char32_t cp) {
  if (cp < 0xa0) return Kind::other;  // C1
  if (cp == 0xa0) return Kind::blank;
  if (cp == 0xad) return Kind::mark;
  if (cp < 0xc0 || cp == 0xd7 || cp == 0xf7) return Kind::other;
  if (cp < 0x300) return Kind::letter;
  if (cp < 0x370) return Kind::mark;
  if (digit_value(cp) >= 0) return Kind::digit;
  if (cp < 0x2000) {
    if (in(cp, 0x0483, 0x0489) || in(cp, 0x0591, 0x05bd) || in(cp, 0x0600, 0x0605) || in(cp, 0x0610, 0x061a) ||
        cp == 0x061c || in(cp, 0x064b, 0x065f) || cp == 0x0670 || in(cp, 0x06d6, 0x06dd) || in(cp, 0x06df, 0x06e4) ||
        in(cp, 0x06e7, 0x06e8) || in(cp, 0x06ea, 0x06ed) || cp == 0x070f || in(cp, 0x0900, 0x0903) ||
        in(cp, 0x093a, 0x094f) || in(cp, 0x0951, 0x0957) || in(cp, 0x0962, 0x0963) || in(cp, 0x115f, 0x1160) ||
        in(cp, 0x17b4, 0x17b5) || in(cp, 0x180b, 0x180f) || in(cp, 0x1ab0, 0x1aff) || in(cp, 0x1dc0, 0x1dff))
      return Kind::mark;
    if (cp == 0x1680) return Kind::blank;
    if (cp == 0x037e || cp == 0x0387 || in(cp, 0x055a, 0x055f) || in(cp, 0x0589, 0x058a) || cp == 0x05be ||
        cp == 0x05c0 || cp == 0x05c3 || cp == 0x05c6 || in(cp, 0x05f3, 0x05f4) || in(cp, 0x0609, 0x060d) ||
        cp == 0x061b || in(cp, 0x061d, 0x061f) || in(cp, 0x066a, 0x066d) || cp == 0x06d4 || in(cp, 0x0964, 0x0965) ||
        cp == 0x0970 || cp == 0x0e3f || cp == 0x0e4f || in(cp, 0x0e5a, 0x0e5b) || in(cp, 0x1360, 0x1368) ||
        in(cp, 0x17d4, 0x17da) || in(cp, 0x1800, 0x180a))
      return Kind::other;
    return Kind::letter;
  }
  if (cp < 0x2070) {
    if (cp <= 0x200a || in(cp, 0x2028, 0x2029) || cp == 0x202f || cp == 0x205f) return Kind::blank;
    if (in(cp, 0x200b, 0x200f) || in(cp, 0x202a, 0x202e) || cp >= 0x2060) return Kind::mark;
    return Kind::other;
  }
  if (in(cp, 0x20d0, 0x20ff) || in(cp, 0x2de0, 0x2dff) || in(cp, 0x3099, 0x309a) || cp == 0x3164 ||
      in(cp, 0xfe00, 0xfe0f) || in(cp, 0xfe20, 0xfe2f) || cp == 0xfeff || cp == 0xffa0 || in(cp, 0xfff9, 0xfffb) ||
      in(cp, 0x1f3fb, 0x1f3ff) || in(cp, 0xe0000, 0xe007f) || in(cp, 0xe0100, 0xe01ef))
    return Kind::mark;
  if (cp == 0x3000) return Kind::blank;
  if (cp < 0x2c00 || in(cp, 0x2e00, 0x2e7f) || in(cp, 0x3001, 0x303f) || in(cp, 0xfd3e, 0xfd3f) ||
      in(cp, 0xfe10, 0xfe1f) || in(cp, 0xfe30, 0xfe6f) || in(cp, 0xff01, 0xff20) || in(cp, 0xff3b, 0xff40) ||
      in(cp, 0xff5b, 0xff65) || in(cp, 0xffe0, 0xffef) || in(cp, 0xfffc, 0xfffd) || in(cp, 0x1f000, 0x1fbff))
    return Kind::other;
  return Kind::letter;
}

Kind kind_of(const Piece &p) {
  if (!p.valid) return Kind::other;
  const char32_t c = p.cp;
  if (c >= 0x80) return kind_of_wide(c);
  if (c >= '0' && c <= '9') return Kind::digit;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return Kind::letter;
  if (c == ' ' || c == '\t') return Kind::blank;
  return Kind::other;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of an escape as the escape writes it ("\x01", "\u202e") at
// s[i], 0 when there is none: a text read back from the log has them.
size_t escape_at(std::string_view s, size_t i) {
  if (s[i] != '\\' || i + 1 >= s.size()) return 0;
  const size_t n = s[i + 1] == 'x' ? 4 : s[i + 1] == 'u' ? 6 : 0;
  if (n == 0 || s.size() - i < n) return 0;
  for (size_t k = 2; k < n; ++k)
    if (!is_hex(s[i + k])) return 0;
  return n;
}

constexpr size_t kCardDigitsMin = 13, kCardDigitsMax = 19;
constexpr size_t kShownFirst = 6, kShownLast = 4;
constexpr int kJoinersMax = 3;  // between two groups of one run

struct Digit {
  size_t at, len;
  int value;
  bool classic;      // joined to the one before as an ASCII digit run always was:
                     // both ASCII, by nothing or up to three of ' ', '-', '.', '/', escapes
  bool group_start;  // something that takes room stands before it
};

bool luhn(const Digit *d, size_t n) {
  int sum = 0;
  for (size_t k = 0; k < n; ++k) {
    int v = d[n - 1 - k].value;
    if (k % 2 == 1) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
    sum += v;
  }
  return sum % 10 == 0;
}

// Whether a card number that passes the Luhn check lies within the run:
// for a run of up to 19 digits, one from a group's start to a group's end;
// for a longer one, any 13 to 19 digits in a row.
bool luhn_within(const std::vector<Digit> &run) {
  const size_t n = run.size();
  if (n <= kCardDigitsMax) {
    for (size_t s = 0; s + kCardDigitsMin <= n; ++s) {
      if (s > 0 && !run[s].group_start) continue;
      for (size_t e = s + kCardDigitsMin; e <= n && e - s <= kCardDigitsMax; ++e)
        if ((e == n || run[e].group_start) && luhn(&run[s], e - s)) return true;
    }
    return false;
  }
  // sum[q][i]: the digits before i, those at an index of parity q doubled.
  std::vector<int> sum[2];
  for (auto &v : sum) v.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const int v = run[i].value, d = v * 2 > 9 ? v * 2 - 9 : v * 2;
    sum[i % 2][i + 1] = sum[i % 2][i] + d;
    sum[1 - i % 2][i + 1] = sum[1 - i % 2][i] + v;
  }
  // In a window that ends before e, the digits of e's parity are doubled.
  for (size_t e = kCardDigitsMin; e <= n; ++e)
    for (size_t len = kCardDigitsMin; len <= kCardDigitsMax && len <= e; ++len)
      if ((sum[e % 2][e] - sum[e % 2][e - len]) % 10 == 0) return true;
  return false;
}

// Marks the digits of a run that do not show.
void mask_run(const std::vector<Digit> &run, std::vector<bool> &hidden) {
  const size_t n = run.size();
  hidden.assign(n, false);
  if (n < kCardDigitsMin) return;
  const auto hide = [&](size_t from, size_t to) {
    for (size_t k = from + kShownFirst; k + kShownLast < to; ++k) hidden[k] = true;
  };
  // Runs of ASCII digits joined as they always were: masked whatever they
  // hold.
  bool all_classic = true;
  for (size_t from = 0, to; from < n; from = to) {
    for (to = from + 1; to < n && run[to].classic; ++to) {
    }
    const bool ascii = run[from].len == 1;
    if (ascii && to - from >= kCardDigitsMin) hide(from, to);
    if (from > 0 || to < n || !ascii) all_classic = false;
  }
  if (!all_classic && luhn_within(run)) hide(0, n);
}

// The text with card numbers masked in `out`; false when none is masked
// (then `out` is left alone).  `escapes`: an escape in `s` ("\x01") is one
// character, as in a text read back from the log; a text about to be
// escaped has none, for the escape shows its backslash as "\x5c" and its
// hex digits as they are.
bool mask_into(std::string_view s, std::string &out, bool escapes) {
  std::vector<Digit> run;
  std::vector<bool> hidden;
  size_t copied = 0;  // s[0, copied) is in out
  bool masked = false;
  // A digit's joiners since the last digit of the run.
  int joiners = 0, counted = 0;
  bool classic = true, took_room = false, in_blanks = false;
  const auto end_run = [&]() {
    if (run.size() < kCardDigitsMin) {
      run.clear();
      return;
    }
    mask_run(run, hidden);
    for (size_t k = 0; k < run.size(); ++k) {
      if (!hidden[k]) continue;
      if (!masked) out.reserve(s.size());
      masked = true;
      out.append(s.substr(copied, run[k].at - copied));
      out += '*';
      copied = run[k].at + run[k].len;
    }
    run.clear();
  };
  for (size_t i = 0; i < s.size();) {
    const size_t esc = escapes ? escape_at(s, i) : 0;
    const Piece p = esc ? Piece{esc, '\\', true} : piece_at(s, i);
    const Kind k = esc ? Kind::other : kind_of(p);
    if (k == Kind::digit) {
      const bool ascii = p.cp < 0x80;
      if (!run.empty()) {
        const Digit &last = run.back();
        const bool link = classic && counted <= kJoinersMax && ascii && last.len == 1;
        run.push_back({i, p.len, digit_value(p.cp), link, took_room});
      } else {
        run.push_back({i, p.len, digit_value(p.cp), false, false});
      }
      joiners = counted = 0;
      classic = true;
      took_room = in_blanks = false;
    } else if (!run.empty()) {
      if (k == Kind::letter) {
        end_run();
      } else if (k == Kind::mark) {
        classic = false;
      } else {
        const bool ascii_classic = esc || p.cp == ' ' || p.cp == '-' || p.cp == '.' || p.cp == '/';
        if (!(k == Kind::blank && in_blanks)) ++joiners;
        ++counted;
        classic = classic && ascii_classic;
        took_room = true;
        in_blanks = k == Kind::blank;
        if (joiners > kJoinersMax) end_run();
      }
    }
    i += p.len;
  }
  if (!run.empty()) end_run();
  if (masked) out.append(s.substr(copied));
  return masked;
}

// Whether the text shows as it is: printable ASCII, no backslash before
// 'x' or 'u', fewer digits than a card number has.
bool plain(std::string_view s) {
  size_t digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7f) return false;
    if (c >= '0' && c <= '9') ++digits;
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'u')) return false;
  }
  return digits < kCardDigitsMin;
}

}  // namespace

std::string wbz_util_mask_cards(std::string_view text) {
  std::string out;
  if (!mask_into(text, out, true)) out.assign(text);
  return out;
}

std::string wbz_util_escape_masked(std::string_view text) {
  if (plain(text)) return std::string(text);
  std::string masked;
  if (mask_into(text, masked, false)) text = masked;
  std::string out;
  out.reserve(text.size());
  escape_into(text, out);
  return out;
}

// wbz_out: formats with values shown, and the one place that writes them.
#include "wbz_out.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "wbz_log.h"
#include "wbz_util.h"

namespace wbz {

std::string shown(std::string_view value) { return wbz_util_escape_masked(value); }

namespace out_detail {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the whole piece that starts `s`: an escape of a shown text
// ("\x1b", "\u202e") when `escapes`, else one UTF-8 character.
size_t piece_at(std::string_view s, bool escapes) {
  if (escapes && s.size() >= 4 && s[0] == '\\' && s[1] == 'x' && is_hex(s[2]) && is_hex(s[3])) return 4;
  if (escapes && s.size() >= 6 && s[0] == '\\' && s[1] == 'u' && is_hex(s[2]) && is_hex(s[3]) && is_hex(s[4]) &&
      is_hex(s[5]))
    return 6;
  size_t n = 1;
  while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// At most `max` bytes of `s`, cut between whole pieces.
std::string_view cut(std::string_view s, int max, bool escapes) {
  // A negative `max` means no precision was given, so the text is kept whole. Otherwise pieces are
  // added while they still fit. For example, "a\x1bz" with max 3 gives "a", because the 4-byte
  // escape would end at 5.
  if (max < 0 || s.size() <= static_cast<size_t>(max)) return s;
  size_t at = 0;
  for (size_t n; at < s.size() && at + (n = piece_at(s.substr(at), escapes)) <= static_cast<size_t>(max);) at += n;
  return s.substr(0, at);
}

// Gives the value for a '*' width or precision. A real is truncated toward zero, and a text or
// value argument counts as 0.
long long int_of(const Arg &a) {
  switch (a.kind) {
    case Kind::sint:
    case Kind::ch: return a.i;
    case Kind::uint: return static_cast<long long>(a.u);
    case Kind::real: return static_cast<long long>(a.d);
    default: return 0;
  }
}

void pad(std::string &out, std::string_view piece, int width, bool left) {
  // A width of zero or less, or a piece already that wide, adds no fill.
  const size_t fill = width > 0 && piece.size() < static_cast<size_t>(width) ? width - piece.size() : 0;
  if (!left) out.append(fill, ' ');
  out += piece;
  if (left) out.append(fill, ' ');
}

// A number by its own spec ("%-08.3", then the conversion).
void number(std::string &out, std::string spec, char conv, const Arg &a) {
  // Width and precision reach here capped at 256 by render, so most numbers fit in this buffer.
  char buf[512];
  int n;
  // Any argument kind becomes a double for a floating conversion.
  if (conv == 'f' || conv == 'F' || conv == 'g' || conv == 'G' || conv == 'e' || conv == 'E') {
    const double d = a.kind == Kind::real ? a.d : a.kind == Kind::uint ? static_cast<double>(a.u)
                                                                        : static_cast<double>(a.i);
    spec += conv;
    n = snprintf(buf, sizeof buf, spec.c_str(), d);
  } else if (conv == 'd' || conv == 'i') {
    // Every signed conversion goes through "lld", whatever length modifier the format had.
    spec += "lld";
    n = snprintf(buf, sizeof buf, spec.c_str(), a.kind == Kind::uint ? static_cast<long long>(a.u) : int_of(a));
  } else {
    // The other conversions, such as u, x and o, get "ll" and an unsigned long long.
    spec += "ll";
    spec += conv;
    n = snprintf(buf, sizeof buf, spec.c_str(),
                 a.kind == Kind::uint ? a.u : static_cast<unsigned long long>(int_of(a)));
  }
  // snprintf returns the length it wanted. When that exceeds the buffer, only the 511 bytes it
  // wrote are appended.
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

// A value as it shows; inside a pair, its braces escaped too.
std::string value_shown(std::string_view v, bool braces) {
  std::string s = shown(v);
  // Inside a pair, a brace in the shown value becomes "\x7b" or "\x7d", so "a{b" comes out as
  // "a\x7bb".
  if (!braces || s.find_first_of("{}") == std::string::npos) return s;
  std::string out;
  for (const char c : s) {
    if (c == '{') out += "\\x7b";
    else if (c == '}') out += "\\x7d";
    else out += c;
  }
  return out;
}

std::string render(const char *f, const Arg *args, size_t n, bool braces) {
  // An argument the format asks for but that was not given renders as an empty text.
  static const Arg kNone{Kind::text, 0, 0, 0, {}};
  size_t k = 0;
  auto next = [&]() -> const Arg & { return k < n ? args[k++] : kNone; };
  std::string out;
  for (; *f; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    // "%%" is a literal percent sign and takes no argument.
    if (*++f == '%') {
      out += '%';
      continue;
    }
    std::string spec = "%";
    bool left = false;
    for (; *f && strchr("-+ #0", *f); ++f) {
      spec += *f;
      left = left || *f == '-';
    }
    int width = -1, prec = -1;
    // A width taken from an argument that is negative turns into left alignment, as in printf.
    if (*f == '*') {
      width = static_cast<int>(int_of(next()));
      ++f;
      if (width < 0) {
        left = true;
        spec += '-';
        width = -width;
      }
    } else {
      for (; *f >= '0' && *f <= '9'; ++f) width = (width < 0 ? 0 : width * 10) + (*f - '0');
    }
    // The cap keeps the padding and the spec passed to snprintf bounded.
    if (width > 256) width = 256;
    if (width >= 0) spec += std::to_string(width);
    if (*f == '.') {
      ++f;
      prec = 0;
      if (*f == '*') {
        prec = static_cast<int>(int_of(next()));
        ++f;
      } else {
        for (; *f >= '0' && *f <= '9'; ++f) prec = prec * 10 + (*f - '0');
      }
      // The precision spec is capped at 256, but `prec` stays uncapped for cutting text. A
      // negative '*' precision adds nothing.
      if (prec >= 0) spec += "." + std::to_string(prec < 256 ? prec : 256);
    }
    // Length modifiers are skipped, because each Arg carries its own kind.
    for (; *f && strchr("hljztL", *f); ++f) {
    }
    const char conv = *f;
    // A format that ends inside a conversion ends the output there.
    if (!conv) break;
    const Arg &a = next();
    // Only %s and %c cut a text to the precision. A value is never cut inside one of its escapes.
    if (a.kind == Kind::value || a.kind == Kind::text) {
      if (conv == 's' || conv == 'c') {
        const bool value = a.kind == Kind::value;
        const std::string s = value ? value_shown(a.s, braces) : std::string(a.s);
        pad(out, cut(s, prec, value), width, left);
      } else {  // a number's place holds a text: shown, never read as one
        pad(out, a.kind == Kind::value ? value_shown(a.s, braces) : std::string(a.s), width, left);
      }
    } else if (conv == 'c' || (conv == 's' && a.kind == Kind::ch)) {
      const char c = static_cast<char>(a.i);
      pad(out, c >= 0x20 && c < 0x7F && !(braces && (c == '{' || c == '}')) ? std::string(1, c)
                                                                     : value_shown(std::string_view(&c, 1), braces),
          width, left);
    } else if (conv == 's') {
      // For %s holding a number, flags and width are kept and the precision is dropped. The
      // conversion becomes %g for a real, %u for an unsigned and %d otherwise.
      number(out, spec.substr(0, spec.find('.')), a.kind == Kind::real ? 'g' : a.kind == Kind::uint ? 'u' : 'd', a);
    } else {
      number(out, spec, conv, a);
    }
  }
  return out;
}

void put(FILE *stream, const std::string &text) {
  if (!text.empty()) fwrite(text.data(), 1, text.size(), stream);
}

void log_line(int type, const std::string &text) { wbz_log(type, text.c_str()); }

}  // namespace out_detail

void say_now(int fd, const Text &t) {
  // The text goes straight to the descriptor with write(2), bypassing stdio buffers.
  const char *p = t.str().data();
  for (size_t left = t.size(); left > 0;) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR, or a write of zero bytes, ends the output silently with whatever
    // was already written.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace wbz

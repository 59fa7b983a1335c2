/* wbz_out: the one writer of every text the library and the programs show --
 * standard output and error, the log, result texts, reports and prompts.
 *
 * A format is the program's own literal (checked when compiled: a literal,
 * and as many conversions as arguments).  Every text argument is a value:
 * it shows with its card numbers masked and then escaped (wbz::shown), so
 * that no value can end a line, move the cursor or reorder what is read.
 * Only a wbz::Text passes as it is: a literal of the program, or what this
 * writer made.
 *
 * Conversions: %s (a value, or a Text), %c, %d %i %u %x %X %o (any integer
 * type: no length modifier is needed, and those given are ignored), %f %g
 * %e, with flags, width and precision ('*' takes an int).  A precision cuts
 * a shown value at a whole character, never inside an escape. */
#ifndef WBZ_OUT_H
#define WBZ_OUT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace wbz {

/* A literal of the program: only a constant can make one. */
struct Literal {
  std::string_view s;
  consteval Literal(const char *text) : s(text) {}
};

/* A text fit to show as it is. */
class Text {
 public:
  Text() = default;
  Text(Literal l) : s_(l.s) {}
  const std::string &str() const { return s_; }
  const char *c_str() const { return s_.c_str(); }
  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }
  Text &operator+=(const Text &t) {
    s_ += t.s_;
    return *this;
  }
  friend Text operator+(Text a, const Text &b) { return a += b; }
  /* A piece of it, cut where the caller knows a piece ends (a pair's value). */
  Text substr(size_t pos, size_t n = std::string::npos) const {
    Text t;
    if (pos < s_.size()) t.s_ = s_.substr(pos, n);
    return t;
  }
  friend bool operator==(const Text &a, const Text &b) = default;

 private:
  friend struct TextMaker;
  std::string s_;
};

/* A value as every text shows it: card numbers masked, then escaped. */
std::string shown(std::string_view value);

namespace out_detail {

enum class Kind { sint, uint, real, value, text, ch };

struct Arg {
  Kind kind;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  std::string_view s;
};

template <class T>
Arg arg(const T &v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Text>) {
    return {Kind::text, 0, 0, 0, v.str()};
  } else if constexpr (std::is_same_v<U, Literal>) {
    return {Kind::text, 0, 0, 0, v.s};
  } else if constexpr (std::is_same_v<U, char>) {
    return {Kind::ch, static_cast<unsigned char>(v), 0, 0, {}};
  } else if constexpr (std::is_same_v<U, bool>) {
    return {Kind::sint, v ? 1 : 0, 0, 0, {}};
  } else if constexpr (std::is_enum_v<U>) {
    return {Kind::sint, static_cast<long long>(v), 0, 0, {}};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return {Kind::sint, static_cast<long long>(v), 0, 0, {}};
  } else if constexpr (std::is_integral_v<U>) {
    return {Kind::uint, 0, static_cast<unsigned long long>(v), 0, {}};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {Kind::real, 0, 0, static_cast<double>(v), {}};
  } else if constexpr (std::is_convertible_v<const T &, const char *>) {
    const char *p = v;
    return {Kind::value, 0, 0, 0, std::string_view(p ? p : "(null)")};
  } else if constexpr (std::is_convertible_v<const T &, std::string_view>) {
    return {Kind::value, 0, 0, 0, std::string_view(v)};
  } else {
    static_assert(sizeof(T) == 0, "wbz::out: an argument of a type that cannot be shown");
  }
}

/* Conversions in a format, each '*' counted as one more. */
consteval int conversions(const char *f) {
  constexpr std::string_view kModifiers = "-+ #0123456789.*hljztL";
  constexpr std::string_view kConversions = "sciduxXofFgGeE";
  int n = 0;
  for (; *f; ++f) {
    if (*f != '%') continue;
    if (*++f == '%') continue;
    for (; *f && kModifiers.find(*f) != std::string_view::npos; ++f)
      if (*f == '*') ++n;
    if (!*f || kConversions.find(*f) == std::string_view::npos) throw "wbz::out: a conversion it does not take";
    ++n;
  }
  return n;
}

template <class... A>
struct Format {
  const char *text;
  template <class S>
    requires std::is_convertible_v<const S &, const char *>
  consteval Format(const S &s) : text(s) {
    if (conversions(text) != static_cast<int>(sizeof...(A))) throw "wbz::out: conversions and arguments differ";
  }
};

/* `braces`: a value's braces show as "\x7b" and "\x7d" (a value inside a
 * pair of a result text can neither end nor open one). */
std::string render(const char *format, const Arg *args, size_t n, bool braces = false);
void put(FILE *stream, const std::string &text);
void log_line(int type, const std::string &text);

}  // namespace out_detail

template <class... A>
using Format = out_detail::Format<std::type_identity_t<A>...>;

struct TextMaker {
  static Text make(std::string s) {
    Text t;
    t.s_ = std::move(s);
    return t;
  }
};

/* The formatted text. */
template <class... A>
Text text(Format<A...> format, const A &...args) {
  const out_detail::Arg a[sizeof...(A) + 1] = {out_detail::arg(args)..., {}};
  return TextMaker::make(out_detail::render(format.text, a, sizeof...(A)));
}

/* The formatted text for inside a pair of a result text ("key {...}"):
 * also a value's braces escaped. */
template <class... A>
Text in_pair(Format<A...> format, const A &...args) {
  const out_detail::Arg a[sizeof...(A) + 1] = {out_detail::arg(args)..., {}};
  return TextMaker::make(out_detail::render(format.text, a, sizeof...(A), true));
}

/* A value alone, as it shows. */
inline Text value(std::string_view v) { return TextMaker::make(shown(v)); }

/* Writes the formatted text on a stream (standard output or error, a report). */
template <class... A>
void say(FILE *stream, Format<A...> format, const A &...args) {
  out_detail::put(stream, text<A...>(format, args...).str());
}
inline void say(FILE *stream, const Text &t) { out_detail::put(stream, t.str()); }
/* Writes a text made beforehand on a descriptor with write(2) alone: safe
 * in a signal handler. */
void say_now(int fd, const Text &t);

/* Logs the formatted text at `type` (1 debug .. 5 fatal): one line, or a
 * long one in "(continued)" lines. */
template <class... A>
void log(int type, Format<A...> format, const A &...args) {
  out_detail::log_line(type, text<A...>(format, args...).str());
}
inline void log(int type, const Text &t) { out_detail::log_line(type, t.str()); }

}  // namespace wbz

#endif

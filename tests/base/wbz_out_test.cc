/*
 * Checks what wbz::text makes of printf-style formats: string arguments of each kind come out in
 * the form wbz::shown gives them, a wbz::Text built from a Literal goes in unchanged, and numbers
 * follow printf. The last test checks that a shown value reaches the captured log as one line at
 * the Warning level.
 */
#include "wbz_out.h"

#include <gtest/gtest.h>
#include <string>

#include "tola_test.h"

namespace {

// What a format makes of its arguments: values shown, the program's own
// text as it is, numbers as printf has them.
TEST(WbzOut, Formats) {
  // The escape sequence means the value must be shown, so every %s of it has to equal
  // wbz::shown(esc), whichever type it is passed as.
  const std::string esc = "a\x1b[2Jb";
  const char *null = nullptr;
  // All cases are formatted while the array is built and compared in one loop afterwards.
  struct Case {
    std::string got, want;
  } cases[] = {
      {wbz::text("plain").str(), "plain"},
      {wbz::text("%d%%", 50).str(), "50%"},
      {wbz::text("[%s]", esc).str(), "[" + wbz::shown(esc) + "]"},
      {wbz::text("[%s]", esc.c_str()).str(), "[" + wbz::shown(esc) + "]"},
      {wbz::text("[%s]", std::string_view(esc)).str(), "[" + wbz::shown(esc) + "]"},
      {wbz::text("[%s]", null).str(), "[(null)]"},
      {wbz::text("[%s]", wbz::Text(wbz::Literal("line\n"))).str(), "[line\n]"},
      {wbz::text("[%s]", wbz::text("%s", esc)).str(), "[" + wbz::shown(esc) + "]"},
      {wbz::text("%5s|%-5s|", "ab", "cd").str(), "   ab|cd   |"},
      {wbz::text("%.2s", "abcdef").str(), "ab"},
      {wbz::text("%.*s", 3, "abcdef").str(), "abc"},
      {wbz::text("%.3s", "\xc3\xa9\xc3\xa9").str(), "\xc3\xa9"},  // never half a character
      {wbz::text("%.5s", "\x1b\x1b").str(), "\\x1b"},             // never half an escape
      {wbz::text("%c%c", 'a', '\n').str(), "a" + wbz::shown("\n")},
      {wbz::text("%d %i %u", -3, 4L, 5U).str(), "-3 4 5"},
      {wbz::text("%ld %lld %zu", -7L, 8LL, size_t{9}).str(), "-7 8 9"},
      {wbz::text("%05d|%-4d|%x|%X|%o", 42, 7, 255, 255, 8).str(), "00042|7   |ff|FF|10"},
      {wbz::text("%*d", 4, 1).str(), "   1"},
      {wbz::text("%.2f %g", 12.345, 0.5).str(), "12.35 0.5"},
      {wbz::text("%d", "12\n").str(), wbz::shown("12\n")},
      {wbz::text("%s", 12).str(), "12"},
      {wbz::in_pair("{%s}%c", "a{b}", '}').str(), "{a\\x7bb\\x7d}\\x7d"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WbzOut, LogsOneLineAtItsLevel) {
  tola_test::LogCapture cap;
  // The "\n" inside the value is shown rather than written, so the entry stays exactly one log
  // line.
  wbz::log(3, "queue '%s' cannot be opened", "q\n1");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].line, "Warning: queue '" + wbz::shown("q\n1") + "' cannot be opened\n");
}

}  // namespace

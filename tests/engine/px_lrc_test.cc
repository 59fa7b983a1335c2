// Byte names and the LRC of dial-up frames.
#include <gtest/gtest.h>

#include <string>

#include "px_ascii.h"
#include "px_lrc.h"

namespace {

TEST(PxAscii, NamesEveryByte) {
  struct Case {
    int byte;
    const char *name;
  } cases[] = {{0, "<NUL>"},   {2, "<STX>"}, {3, "<ETX>"}, {0x15, "<NAK>"}, {0x17, "<ETB>"},
               {0x1C, "<FS>"}, {31, "<US>"}, {32, "<SPACE>"}, {'A', "A"}, {'~', "~"},
               {127, "DEL"},   {128, "\\200"}, {0xC3, "\\303"}, {255, "\\377"}};
  for (const Case &c : cases) EXPECT_STREQ(px_ascii[c.byte], c.name) << c.byte;
  for (int b = 33; b < 127; ++b) EXPECT_EQ(std::string(px_ascii[b]), std::string(1, static_cast<char>(b)));
}

TEST(PxLrc, StopsAtTheTerminatorOrAZeroByte) {
  struct Case {
    std::string text;
    int term;
    int want;
  } cases[] = {
      {"AB\x03", 0x03, 0x00},
      {"1\x03", 0x03, 0x32},
      {"1\x03" "ZZZ", 0x03, 0x32},          // bytes after the first ETX do not count
      {"12", 0x03, 0x31 ^ 0x32},            // no ETX: the sum before the zero byte
      {"A\x03" "B\x17", 0x17, 0x41 ^ 0x03 ^ 0x42 ^ 0x17},  // ETX is ordinary for ETB
      {"\xC0\x03", 0x03, static_cast<signed char>(0xC3)},  // high sums come out negative
  };
  for (const Case &c : cases) {
    int got = c.term == 0x03 ? px_lrc(c.text.c_str()) : px_lrc_char(c.text.c_str(), c.term);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(px_lrc_char(c.text.c_str(), c.term), c.want);
  }
}

TEST(PxLrc, SpanSumsExactlyItsLength) {
  const char bytes[] = {'A', 0, 'B', 0x03, 'C'};
  EXPECT_EQ(px_lrc_span(bytes, 4), 'A' ^ 'B' ^ 0x03);  // the zero byte does not stop it
  EXPECT_EQ(px_lrc_span(bytes, 0), 0);
  EXPECT_EQ(px_lrc_span("\x01\x80", 2), 0x81);
}

}  // namespace

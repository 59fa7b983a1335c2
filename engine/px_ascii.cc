// px_ascii: the byte-name table, built once at compile time.
#include "px_ascii.h"

#include <array>

namespace {

constexpr const char *kControl[32] = {
    "<NUL>", "<SOH>", "<STX>", "<ETX>", "<EOT>", "<ENQ>", "<ACK>", "<BEL>",
    "<BS>",  "<HT>",  "<LF>",  "<VT>",  "<FF>",  "<CR>",  "<SO>",  "<SI>",
    "<DLE>", "<DC1>", "<DC2>", "<DC3>", "<DC4>", "<NAK>", "<SYN>", "<ETB>",
    "<CAN>", "<EM>",  "<SUB>", "<ESC>", "<FS>",  "<GS>",  "<RS>",  "<US>"};

// Storage for the one-character texts (33..126) and the octal ones (128..255).
struct Texts {
  // Each byte value gets a two-character slot holding its own character and a NUL. make_table
  // reads only slots 33..126.
  char printable[256][2];
  char octal[256][5];
};

// Fills every slot of both arrays for all 256 values, so each pointer that make_table keeps leads
// to a NUL-ended text.
constexpr Texts make_texts() {
  Texts t{};
  for (int i = 0; i < 256; ++i) {
    t.printable[i][0] = static_cast<char>(i);
    t.printable[i][1] = '\0';
    t.octal[i][0] = '\\';
    // Three octal digits, from high to low. For 200 the digits are 3, 1 and 0, so its text is a
    // backslash followed by 310.
    t.octal[i][1] = static_cast<char>('0' + ((i >> 6) & 7));
    t.octal[i][2] = static_cast<char>('0' + ((i >> 3) & 7));
    t.octal[i][3] = static_cast<char>('0' + (i & 7));
    t.octal[i][4] = '\0';
  }
  return t;
}

// A constexpr object with static storage, so make_table may keep pointers into it at compile time.
constexpr Texts kTexts = make_texts();

constexpr std::array<const char *, 256> make_table() {
  std::array<const char *, 256> a{};
  for (int i = 0; i < 256; ++i) {
    // Values 0..31 take their control names, 32 its own name, 33..126 the character itself, 127
    // its own text, and 128 and up the octal text.
    if (i < 32)
      a[i] = kControl[i];
    else if (i == 32)
      a[i] = "<SPACE>";
    else if (i < 127)
      a[i] = kTexts.printable[i];
    else if (i == 127)
      a[i] = "DEL";
    else
      a[i] = kTexts.octal[i];
  }
  return a;
}

constexpr std::array<const char *, 256> kTable = make_table();

}  // namespace

extern "C" {
#define PX_ASCII_ROW(b) kTable[b], kTable[b + 1], kTable[b + 2], kTable[b + 3], \
                        kTable[b + 4], kTable[b + 5], kTable[b + 6], kTable[b + 7]
#define PX_ASCII_64(b) PX_ASCII_ROW(b), PX_ASCII_ROW(b + 8), PX_ASCII_ROW(b + 16), \
    PX_ASCII_ROW(b + 24), PX_ASCII_ROW(b + 32), PX_ASCII_ROW(b + 40),              \
    PX_ASCII_ROW(b + 48), PX_ASCII_ROW(b + 56)
// Spells out all 256 entries of kTable, 8 to a row and 64 to a block, so the C-linkage array is
// initialized from compile-time constants.
const char *const px_ascii[256] = {PX_ASCII_64(0), PX_ASCII_64(64), PX_ASCII_64(128),
                                   PX_ASCII_64(192)};
#undef PX_ASCII_64
#undef PX_ASCII_ROW
}

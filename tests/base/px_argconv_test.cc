// API vocabulary: every word to its number and back, any case, unknown words.
#include "px_argconv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Upper-cases a copy byte by byte. The cast to unsigned char keeps toupper defined for bytes above
// 127, which would otherwise reach it as negative chars.
std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Listed in argument-number order. The loop below treats each word's index as the number
// px_str2arg must return, so "end" must map to 0 and the table needs at least PX_ARGTYPES entries.
const char *const kArgWords[] = {
    "end",        "amount",       "cardnum",     "expdate",     "address",  "zipcode",       "comment",
    "type",       "status",       "troutnum",    "bankaccnum",  "checknum", "licensenum",    "licensestate",
    "accountname", "accounttype", "product",     "acode",       "tax",      "track1",        "track2",
    "entrysource", "purchaseorder", "shipzipcode", "encryption", "setmerchant", "setcardholder", "cvv2",
};

TEST(Str2Arg, EveryWordInAnyCase) {
  for (int i = 0; i < PX_ARGTYPES; ++i) {
    EXPECT_EQ(px_str2arg(kArgWords[i]), i) << kArgWords[i];
    EXPECT_EQ(px_str2arg(upper(kArgWords[i]).c_str()), i) << kArgWords[i];
  }
  EXPECT_EQ(px_str2arg("AMOUNT"), PX_ARG_AMOUNT);
  // Matching is on the whole word only: a plural, an empty string or an embedded space each fall
  // to PX_ARG_UNKNOWN rather than matching a prefix.
  for (const char *w : {"", "amounts", "card num"}) EXPECT_EQ(px_str2arg(w), PX_ARG_UNKNOWN) << w;
  EXPECT_EQ(px_str2arg(nullptr), PX_ARG_UNKNOWN);
}

struct StateWord {
  const char *word;
  int bit;
};

// Each state owns one bit from 1 to 128, so the eight states fill a byte and "all" below is their
// OR, 255.
const StateWord kStates[] = {
    {"new", 1}, {"auth", 2}, {"ready", 4}, {"done", 8}, {"unauth", 16}, {"denied", 32}, {"review", 64}, {"bad", 128},
};

TEST(States, WordsToBitsAndBack) {
  for (const auto &s : kStates) {
    EXPECT_EQ(px_str2stat(s.word), s.bit) << s.word;
    EXPECT_EQ(px_str2stat(upper(s.word).c_str()), s.bit) << s.word;
    EXPECT_STREQ(px_stat2str(s.bit), s.word);
  }
  EXPECT_EQ(px_str2stat("all"), 255);
  EXPECT_EQ(px_str2stat("aLL"), 255);
  EXPECT_EQ(px_str2stat("None"), 0);
  // Any unrecognised word, including the empty string and a near miss such as "newx", yields 256.
  // That is one bit past every state, so it can never be read as a valid mask.
  for (const char *w : {"unknown", "", "old", "newx"}) EXPECT_EQ(px_str2stat(w), 256) << w;
  EXPECT_EQ(px_str2stat(nullptr), 256);
}

// With several bits set, the name is that of the highest one: 6 is 2|4 and reads "ready", and 17
// is 1|16 and reads "unauth". Anything from 128 up reads "bad", so 256 and 512 do too, while a
// negative mask reads "unknown" and zero reads "none".
TEST(States, MaskToTheWordOfItsHighestBit) {
  const struct {
    int mask;
    const char *word;
  } cases[] = {
      {0, "none"}, {6, "ready"}, {3, "auth"}, {255, "bad"}, {256, "bad"}, {512, "bad"},
      {-1, "unknown"}, {96, "review"}, {17, "unauth"},
  };
  for (const auto &c : cases) EXPECT_STREQ(px_stat2str(c.mask), c.word) << c.mask;
}

TEST(Reports, ServerAndUploadOnly) {
  EXPECT_EQ(px_str2rep("server"), PX_REPORT_SERVER);
  EXPECT_EQ(px_str2rep("UPLOAD"), PX_REPORT_UPLOAD);
  // An unknown report word returns the bare value 3 rather than a named constant, so callers
  // compare against that number.
  for (const char *w : {"bogus", "", "uploads"}) EXPECT_EQ(px_str2rep(w), 3) << w;
  EXPECT_EQ(px_str2rep(nullptr), 3);
}

TEST(Commands, EveryWordInAnyCase) {
  const char *const words[] = {"initialize", "cancel", "resend", "forcebatch", "receipt", "phonenum"};
  // words is in command-number order, with index i expected to equal command i, so it must hold
  // PX_CMDTYPES entries.
  for (int i = 0; i < PX_CMDTYPES; ++i) {
    EXPECT_EQ(px_str2cmd(words[i]), i);
    EXPECT_EQ(px_str2cmd(upper(words[i]).c_str()), i);
  }
  EXPECT_EQ(px_str2cmd("reboot"), PX_CMD_UNKNOWN);
  EXPECT_EQ(px_str2cmd(nullptr), PX_CMD_UNKNOWN);
}

// Named codes run from -8 to 5. Every value outside that range, including 6 and -9 just past each
// end, maps to "unknown".
TEST(ReturnCodes, EveryCodeAndTheOthers) {
  const struct {
    int code;
    const char *word;
  } cases[] = {
      {0, "OK"},
      {1, "negative response"},
      {2, "action required"},
      {3, "AVS failure"},
      {4, "not done"},
      {5, "invalid request"},
      {-1, "comm error"},
      {-2, "syntax error"},
      {-3, "duplicate invoice"},
      {-4, "bad invoice"},
      {-5, "data problem"},
      {-6, "OS bug"},
      {-7, "uninitialized"},
      {-8, "system resource lacking"},
      {6, "unknown"},
      {-9, "unknown"},
      {128, "unknown"},
      {-128, "unknown"},
  };
  for (const auto &c : cases) EXPECT_STREQ(px_ret2str(c.code), c.word) << c.code;
}

}  // namespace

// Card issuer classification: types, categories and the name tables.
#include "px_ctype.h"

#include <gtest/gtest.h>

namespace {

// Pairs a card string with the type or category constant it is expected to produce.
struct TypeCase {
  const char *number;
  int type;
};

TEST(Issuer, ClassifiesByLeadingDigits) {
  // Matching skips spaces, looks at no more than the first 16 digits and stops at a track
  // separator, '=' or '^', after the leading 'B' of track 1. The digit count can then decide the
  // type: 4-prefixed numbers qualify at 13 or 16 digits but not 15, and 389 qualifies at 14 but
  // not 15. A string with no digits before any separator is bad, while digits that match no issuer
  // are unknown.
  const TypeCase cases[] = {
      {"4111111111111111", PX_CTYPE_VISA},
      {"4222222222222", PX_CTYPE_VISA},          // 13 digits
      {"411111111111111", PX_CTYPE_UNKNOWN},     // 15 digits starting 4
      {"5500000000000004", PX_CTYPE_MC},
      {"5600000000000000", PX_CTYPE_UNKNOWN},
      {"378282246310005", PX_CTYPE_AMEX},
      {"340000000000009", PX_CTYPE_AMEX},
      {"30569309025904", PX_CTYPE_DC},
      {"36000000000000", PX_CTYPE_DC},
      {"38800000000000", PX_CTYPE_DC},
      {"6011000000000004", PX_CTYPE_DISCOVER},
      {"201400000000009", PX_CTYPE_ENROUTE},
      {"214900000000009", PX_CTYPE_ENROUTE},
      {"3528000000000007", PX_CTYPE_JCB},
      {"3083000000000000", PX_CTYPE_JCB},
      {"3088000000000000", PX_CTYPE_UNKNOWN},
      {"38900000000000", PX_CTYPE_CB},           // 14 digits
      {"389000000000000", PX_CTYPE_UNKNOWN},     // 15 digits
      {"39300000000000", PX_CTYPE_CB},
      {"4111111111111111999", PX_CTYPE_VISA},    // first 16 digits count
      {"4111 1111 1111 1111", PX_CTYPE_VISA},
      {"4111111111111111=0512101", PX_CTYPE_VISA},          // track 2
      {"B4111111111111111^DOE/JOHN^0512101", PX_CTYPE_VISA}, // track 1
      {"41111=11111111111", PX_CTYPE_UNKNOWN},   // stops at the separator
      {"9", PX_CTYPE_UNKNOWN},
      {"abc", PX_CTYPE_BAD},
      {"", PX_CTYPE_BAD},
      {"=4111111111111111", PX_CTYPE_BAD},
  };
  for (const auto &c : cases) EXPECT_EQ(px_util_issuer(c.number), c.type) << c.number;
  // A null pointer yields PX_CTYPE_BAD, the same as an empty string.
  EXPECT_EQ(px_util_issuer(nullptr), PX_CTYPE_BAD);
}

TEST(IssuerCategory, PurchasingBusinessNormal) {
  // Category depends on both prefix and length: 405501 is purchasing at 13 or 16 digits but normal
  // at 14. Text after '=' is ignored, and any string that no rule matches, even a bad one like
  // "abc", counts as normal.
  const TypeCase cases[] = {
      {"5405000000000000", PX_CTYPE_CAT_PURCHASE},
      {"5550000000000000", PX_CTYPE_CAT_PURCHASE},
      {"5560000000000000", PX_CTYPE_CAT_PURCHASE},
      {"5580000000000000", PX_CTYPE_CAT_BUSINESS},
      {"5472060000000000", PX_CTYPE_CAT_BUSINESS},
      {"5480180000000000", PX_CTYPE_CAT_BUSINESS},
      {"5480190000000000", PX_CTYPE_CAT_NORMAL},
      {"5100000000000000", PX_CTYPE_CAT_NORMAL},
      {"4055010000000000", PX_CTYPE_CAT_PURCHASE},  // Visa purchasing, 16 digits
      {"4055010000000", PX_CTYPE_CAT_PURCHASE},     // and 13
      {"40550100000000", PX_CTYPE_CAT_NORMAL},      // 14 digits
      {"4288990000000000=0512", PX_CTYPE_CAT_PURCHASE},
      {"4111111111111111", PX_CTYPE_CAT_NORMAL},
      {"abc", PX_CTYPE_CAT_NORMAL},
  };
  for (const auto &c : cases) EXPECT_EQ(px_util_issuercategory(c.number), c.type) << c.number;
}

TEST(CardTypeNames, TablesByIndex) {
  // The name tables are indexed directly by the type and category constants, so each table's order
  // must follow those constants.
  EXPECT_STREQ(px_ctype_name[PX_CTYPE_MC], "Master Card");
  EXPECT_STREQ(px_ctype_name[PX_CTYPE_UNKNOWN], "unknown");
  EXPECT_STREQ(px_ctype_shortname[PX_CTYPE_AMEX], "AMEX");
  EXPECT_STREQ(px_ctype_shortname[PX_CTYPE_CB], "CB");
  EXPECT_STREQ(px_ctype_catname[PX_CTYPE_CAT_CORPORATE], "corporate");
  EXPECT_STREQ(px_ctype_rx[PX_CTYPE_BAD], "[^0-9]");
}

TEST(Issuer, RepeatedCallsGiveTheSameAnswer) {
  // The patterns are compiled once and kept; later calls must still match.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(px_util_issuer("378282246310005"), PX_CTYPE_AMEX);
    EXPECT_EQ(px_util_issuercategory("5405000000000000"), PX_CTYPE_CAT_PURCHASE);
  }
}

}  // namespace

// px_ctype: card type and category by regular expressions over the leading
// digits.  The patterns are compiled once per process on first use and kept
// (programs are single-threaded); a pattern that fails to compile makes the
// call return -1 and is tried again on the next call.
#include "px_ctype.h"

#include <regex.h>

#include <cstddef>
#include <iterator>
#include <string>

namespace {

constexpr size_t kMaxDigits = 16;

const char *const kCategoryRx[] = {
    // Visa purchasing
    "^4(0550[1-4]|0555[0-4]|15928|2460[4-5]|27533|288..|43085|48[4-6]..|71[5-6]..)(.{7}|.{10})$",
    // MasterCard purchasing
    "^5(405|5[5-6].).{12}$",
    // MasterCard business
    "^5(4720[6-9]|472[1-9].|47[3-9]..|4800.|4801[0-8]|52[5-9]..|53[0-5]..|58...).{10}$",
};

// A fixed set of compiled patterns, freed at process exit.
class PatternSet {
 public:
  static constexpr size_t kMax = PX_CTYPE_COUNT;
  PatternSet(const char *const *sources, size_t n) : sources_(sources), n_(n < kMax ? n : kMax) {}
  PatternSet(const PatternSet &) = delete;
  PatternSet &operator=(const PatternSet &) = delete;
  ~PatternSet() {
    if (compiled_)
      for (size_t i = 0; i < n_; ++i) regfree(&rx_[i]);
  }

  // Compiles every pattern unless done already; false when one fails.
  bool ready() {
    if (compiled_) return true;
    for (size_t i = 0; i < n_; ++i) {
      if (regcomp(&rx_[i], sources_[i], REG_EXTENDED | REG_NOSUB) != 0) {
        for (size_t j = 0; j < i; ++j) regfree(&rx_[j]);
        return false;
      }
    }
    compiled_ = true;
    return true;
  }

  size_t size() const { return n_; }
  bool matches(size_t i, const std::string &text) const {
    return i < n_ && regexec(&rx_[i], text.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  const char *const *sources_;
  size_t n_;
  regex_t rx_[kMax] = {};
  bool compiled_ = false;
};

// The first 16 digits, stopping at the end or at a track separator.
std::string leading_digits(const char *cardnum) {
  std::string digits;
  for (const char *p = cardnum ? cardnum : ""; *p && *p != '=' && *p != '^' && digits.size() < kMaxDigits; ++p)
    if (*p >= '0' && *p <= '9') digits.push_back(*p);
  return digits;
}

}  // namespace

extern "C" {

const char *const px_ctype_name[PX_CTYPE_COUNT] = {
    "bad", "VISA", "Master Card", "American Express", "Diners Club",
    "Discover", "enRoute", "JCB", "Carte Blanche", "unknown",
};

const char *const px_ctype_shortname[PX_CTYPE_COUNT] = {
    "BAD", "VISA", "MC", "AMEX", "DC", "DISCOVER", "ENROUTE", "JCB", "CB", "UNKNOWN",
};

const char *const px_ctype_catname[PX_CTYPE_CATCOUNT] = {"normal", "purchase", "business", "corporate"};

const char *const px_ctype_rx[PX_CTYPE_COUNT] = {
    "[^0-9]",
    "^4(.{12}|.{15})$",
    "^5[1-5].{14}$",
    "^3[47].{13}$",
    "^(30[0-5]|36.|38[0-8]).{11}$",
    "^6011.{12}$",
    "^(2014|2149).{11}$",
    "^(3083|309.|3[12]..|33[012].|3528|35[3-8].).{12}$",
    "^(39[34]|389).{11}$",
    ".",
};

px_cardtype px_util_issuer(const char *cardnum) {
  try {
    static PatternSet types(px_ctype_rx, PX_CTYPE_COUNT);
    if (!types.ready()) return -1;
    std::string digits = leading_digits(cardnum);
    if (digits.empty()) return PX_CTYPE_BAD;
    for (size_t i = 0; i < PX_CTYPE_COUNT; ++i)
      if (types.matches(i, digits)) return static_cast<px_cardtype>(i);
    return PX_CTYPE_UNKNOWN;  // not reached: the last pattern matches any digit
  } catch (...) {
    return -1;
  }
}

int px_util_issuercategory(const char *cardnum) {
  try {
    static PatternSet cats(kCategoryRx, std::size(kCategoryRx));
    if (!cats.ready()) return -1;
    std::string digits = leading_digits(cardnum);
    if (digits.empty()) return PX_CTYPE_CAT_NORMAL;
    if (cats.matches(0, digits) || cats.matches(1, digits)) return PX_CTYPE_CAT_PURCHASE;
    if (cats.matches(2, digits)) return PX_CTYPE_CAT_BUSINESS;
    return PX_CTYPE_CAT_NORMAL;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"

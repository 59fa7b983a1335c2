// px_fields: money text, state codes, in-place character filters, Luhn and
// ABA tests.  Character classes are the POSIX locale's whatever locale the
// host process has set, so the checks never depend on it.
#include "px_fields.h"

#include <climits>
#include <cstring>

#include "px_session.h"
#include "wbz_util.h"

namespace {

// Character tests are spelled out over ASCII ranges rather than taken from <cctype>, so the host's
// locale cannot widen them. to_upper changes only 'a'..'z'.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Keeps, in place, the characters for which keep() holds; the new length.
template <typename Keep>
int filter(char *s, Keep keep) {
  // A null text is treated as empty and reports length 0.
  if (!s) return 0;
  // The write pointer never passes the read pointer, so filtering in place is sound. For example,
  // "4 1-1" becomes "411" under is_digit, and 3 is returned.
  char *out = s;
  for (const char *in = s; *in; ++in)
    if (keep(*in)) *out++ = *in;
  *out = '\0';
  return static_cast<int>(out - s);
}


}  // namespace

extern "C" {

// px_statecode searches these rows in order and returns the first abbreviation that matches. A
// null code makes px_statecode return null for that processor. Some places appear under two
// abbreviations with the same codes (PQ and QC, YT and YK).
const state_entry_struct state_entry[PX_STATE_ENTRIES] = {
    {"AL", "01", "25", "Alabama"},
    {"AK", "02", "55", "Alaska"},
    {"AZ", "03", "20", "Arizona"},
    {"AR", "04", "27", "Arkansas"},
    {"CA", "05", "23", "California"},
    {"CO", "06", "26", "Colorado"},
    {"CT", "07", "28", "Connecticut"},
    {"DC", "51", "93", "District of Columbia"},
    {"DE", "08", "33", "Delaware"},
    {"FL", "09", "35", "Florida"},
    {"GA", "10", "42", "Georgia"},
    {"HI", "11", "44", "Hawaii"},
    {"ID", "12", "43", "Idaho"},
    {"IL", "13", "45", "Illinois"},
    {"IN", "14", "46", "Indiana"},
    {"IA", "15", "49", "Iowa"},
    {"KS", "16", "57", "Kansas"},
    {"KY", "17", "59", "Kentucky"},
    {"LA", "18", "52", "Louisiana"},
    {"ME", "19", "56", "Maine"},
    {"MD", "20", "79", "Maryland"},
    {"MA", "21", "87", "Massachusetts"},
    {"MI", "22", "40", "Michigan"},
    {"MN", "23", "64", "Minnesota"},
    {"MS", "24", "77", "Mississippi"},
    {"MO", "25", "66", "Missouri"},
    {"MT", "26", "68", "Montana"},
    {"NE", "27", "63", "Nebraska"},
    {"NV", "28", "38", "Nevada"},
    {"NH", "29", "47", "New Hampshire"},
    {"NJ", "30", "53", "New Jersey"},
    {"NM", "31", "39", "New Mexico"},
    {"NY", "32", "69", "New York"},
    {"NC", "33", "75", "North Carolina"},
    {"ND", "34", "36", "North Dakota"},
    {"OH", "35", "60", "Ohio"},
    {"OK", "36", "65", "Oklahoma"},
    {"OR", "37", "67", "Oregon"},
    {"PA", "38", "78", "Pennsylvania"},
    {"RI", "39", "74", "Rhode Island"},
    {"SC", "40", "72", "South Carolina"},
    {"SD", "41", "73", "South Dakota"},
    {"TN", "42", "86", "Tennessee"},
    {"TX", "43", "89", "Texas"},
    {"UT", "44", "88", "Utah"},
    {"VT", "45", "83", "Vermont"},
    {"VA", "46", "82", "Virginia"},
    {"WA", "47", "92", "Washington"},
    {"WV", "48", "98", "West Virginia"},
    {"WI", "49", "94", "Wisconsin"},
    {"WY", "50", "99", "Wyoming"},
    {"AS", "54", nullptr, "American Samoa"},
    {"CZ", nullptr, nullptr, "Panama Canal Zone"},
    {"GU", nullptr, "76", "Guam"},
    {"MY", "53", "97", "US Military ID"},
    {"PR", "52", "70", "Puerto Rico"},
    {"VI", "55", "16", "US Virgin Islands"},
    {"RA", "77", nullptr, "US Resident Alien"},
    {"AB", "56", "21", "Alberta"},
    {"BC", "57", "54", "British Columbia"},
    {"MB", "58", "61", "Manitoba"},
    {"NB", "59", "95", "New Brunswick"},
    {"NF", "60", "31", "Newfoundland"},
    {"NT", "66", "37", "Northwest Territories"},
    {"NS", "61", "41", "Nova Scotia"},
    {"ON", "62", "51", "Ontario"},
    {"PE", "63", "81", "Prince Edward Island"},
    {"PQ", "64", "71", "Quebec"},
    {"QC", "64", "71", "Quebec"},
    {"SK", "65", "58", "Saskatchewan"},
    {"YT", "67", "91", "Yukon"},
    {"YK", "67", "91", "Yukon"},
    {"NZ", nullptr, "76", "New Zealand"},
    {"AU", nullptr, "76", "Australia"},
};

long px_parsemoney(const char *ms) {
  if (!ms) return -1;
  const char *p = ms;
  while (is_space(*p)) ++p;
  // One '$' may sit between blanks before the digits, as in " $ 12.34 ".
  if (*p == '$') {
    ++p;
    while (is_space(*p)) ++p;
  }
  if (!is_digit(*p)) return -1;
  // 64-bit sum, stopped as soon as it leaves the 32-bit range, so that a
  // long run of digits can neither wrap nor overflow.
  long long cents = 0;
  for (; is_digit(*p); ++p) {
    cents = cents * 10 + (*p - '0');
    // The check is made as each digit is added, so the running value never exceeds about
    // INT_MAX/10 before the multiply. For example, "21474836" passes and "21474837" returns -1.
    if (cents * 100 > INT_MAX) return -1;
  }
  cents *= 100;
  // A '.' with fewer than two digits after it adds no cents. "12." gives 1200, but "12.3" leaves
  // '3' unread and returns -1 at the end test.
  if (*p == '.') {
    ++p;
    if (is_digit(p[0]) && is_digit(p[1])) {
      cents += (p[0] - '0') * 10 + (p[1] - '0');
      p += 2;
      // "21474836.47" gives exactly INT_MAX and is accepted, while ".48" returns -1.
      if (cents > INT_MAX) return -1;
    }
  }
  while (is_space(*p)) ++p;
  // Anything other than trailing blanks makes the whole text invalid, including a third cents
  // digit.
  if (*p) return -1;
  return static_cast<long>(cents);
}

const char *px_statecode(void *vsess, const char *str) {
  auto sess = static_cast<px_session>(vsess);
  if (!sess || !str) return nullptr;
  for (const auto &row : state_entry) {
    if (wbz_util_strcasecmp(row.abbrev, str) != 0) continue;
    // The processor choice comes from the session, not the caller. Any setting other than the two
    // handled here returns null, even for a known abbreviation.
    switch (sess->statecodes) {
      case PX_STATECODES_SCAN:
        return row.scancode;
      case PX_STATECODES_TELECHECK:
        return row.telecheckcode;
      default:
        return nullptr;
    }
  }
  return nullptr;
}

int px_etc_alphanum(char *string, int length) {
  if (!string) return 0;
  char *out = string;
  int kept = 0;
  // kept counts characters stored, not characters read. A length of 0 or less therefore leaves an
  // empty string.
  for (const char *in = string; *in && kept < length; ++in) {
    char c = *in;
    // Dropped characters are skipped without counting toward length.
    if (!is_alnum(c) && c != ' ' && c != '-' && c != ',' && c != '.') continue;
    *out++ = to_upper(c);
    ++kept;
  }
  *out = '\0';
  return 0;
}

int px_packdigits(char *num) { return filter(num, is_digit); }

int px_packalnums(char *num) { return filter(num, is_alnum); }

int px_packnonwhite(char *num) {
  return filter(num, [](char c) { return !is_space(c); });
}

// Trailing space is cut first, so the leading scan is bounded by the trimmed length.
int px_trimnonwhite(char *cx) {
  if (!cx) return 0;
  size_t len = strlen(cx);
  while (len > 0 && is_space(cx[len - 1])) --len;
  cx[len] = '\0';
  size_t start = 0;
  while (start < len && is_space(cx[start])) ++start;
  // The +1 moves the terminating NUL too. "  ab  " becomes "ab" and the function returns 2.
  memmove(cx, cx + start, len - start + 1);
  return static_cast<int>(len - start);
}

int px_luhn(const char *s) {
  if (!s) return 0;
  int sum = 0, ndigits = 0;
  // The scan runs from the rightmost character, so the check digit is always digit 0 and is never
  // doubled.
  for (size_t i = strlen(s); i-- > 0;) {
    if (!is_digit(s[i])) continue;
    int d = s[i] - '0';
    // Every second digit from the right is doubled, and 9 is taken off a two-digit product. For
    // "79927398713" the plain digits sum to 42 and the doubled ones to 28, giving 70, which is
    // valid.
    if (ndigits++ % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  // No digits at all is no card number, not a valid one.
  return ndigits > 0 && sum % 10 == 0 ? 1 : 0;
}

int px_abacheck(const char *s) {
  static constexpr int kWeight[3] = {3, 7, 1};
  if (!s) return 0;
  int sum = 0, i = 0;
  for (; s[i]; ++i) {
    // The function gives up at a tenth character or any non-digit, so no longer text is ever
    // summed.
    if (i >= 9 || !is_digit(s[i])) return 0;
    sum += (s[i] - '0') * kWeight[i % 3];
  }
  // Weights run 3, 7, 1 from the left. "011000015" sums to 7+1+7+5=20, which is valid.
  return i == 9 && sum % 10 == 0 ? 1 : 0;
}

}  // extern "C"

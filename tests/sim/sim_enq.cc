// sim_enq: the layout checks of the ENQ hosts' request parsers.
#include "sim_enq.h"

namespace sim::enq {

// Accepts a length from min to max inclusive with every byte an ASCII digit, so with min 0 the
// empty string passes.
bool digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits at the first '.', needing 1 to 9 dollar digits and exactly two cents: "12.50" passes,
// while ".50", "1.5" and "1.2.3" fail.
bool money(std::string_view s) {
  const size_t dot = s.find('.');
  return dot != std::string_view::npos && digits(s.substr(0, dot), 1, 9) && digits(s.substr(dot + 1), 2, 2);
}

// Accepts ASCII letters and digits only, with no locale involved.
bool alnums(std::string_view s, size_t max, bool star) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (star && c == '*')))
      return false;
  return true;
}

// Casting to unsigned char makes bytes from 0x80 up fail along with controls, so only 0x20 to 0x7E
// pass.
bool printable(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

}  // namespace sim::enq

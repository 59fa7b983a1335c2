/* fuzz_support: what the fuzz targets share.  A failed check aborts, which
 * libFuzzer reports as a finding with the input that caused it; the log is
 * silenced once at start-up (fuzz_support.cc). */
#ifndef TOLA_FUZZ_SUPPORT_H
#define TOLA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tola_fuzz {

/* Ends the run as a finding when `ok` is false. */
inline void require(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

inline std::string_view bytes(const uint8_t *data, size_t size) {
  return std::string_view(reinterpret_cast<const char *>(data), size);
}

/* A fixed text field ends inside its array. */
template <size_t N>
bool terminated(const char (&a)[N]) {
  return memchr(a, '\0', N) != nullptr;
}

/* A text that may be shown in a result text or go back to a host: no
 * control bytes, no braces. */
inline bool plain_text(std::string_view t) {
  for (char c : t) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '{' || c == '}') return false;
  }
  return true;
}

template <size_t N>
bool plain_field(const char (&a)[N]) {
  return terminated(a) && plain_text(std::string_view(a, strnlen(a, N)));
}

}  // namespace tola_fuzz

#endif

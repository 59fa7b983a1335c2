// px_lrc: exclusive-or checks over frame bodies.
#include "px_lrc.h"

extern "C" {

int px_lrc_char(const char *text, int terminator) {
  if (!text) return 0;
  const char term = static_cast<char>(terminator);
  char sum = 0;
  const char *p = text;
  while (*p != '\0' && *p != term) sum = static_cast<char>(sum ^ *p++);
  sum = static_cast<char>(sum ^ *p);  // the terminator itself, or the zero byte
  return static_cast<signed char>(sum);
}

int px_lrc(const char *text) { return px_lrc_char(text, 0x03); }

unsigned char px_lrc_span(const char *bytes, size_t len) {
  unsigned char sum = 0;
  for (size_t i = 0; bytes && i < len; ++i) sum ^= static_cast<unsigned char>(bytes[i]);
  return sum;
}

}  // extern "C"

// px_queue_invoicekey: the 8-character key that names every transaction,
// and the test of a key for that form.
#include "px_queue.h"

extern "C" void px_queue_invoicekey(const char *text, char out[PX_INVOICE_KEY_LEN + 1]) {
  // Take up to 8 characters from the kept set; the separators count towards
  // the 8 and are dropped afterwards.
  int taken = 0, n = 0;
  for (const char *p = text ? text : ""; *p && taken < PX_INVOICE_KEY_LEN; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool sep = c == ' ' || c == '-' || c == ',' || c == '.';
    // ASCII classes, whatever the locale: every program must form the same key.
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    if (!sep && !upper && !lower && !digit) continue;
    ++taken;
    if (!sep) out[n++] = static_cast<char>(lower ? c - 'a' + 'A' : c);
  }
  while (n < PX_INVOICE_KEY_LEN) out[n++] = 'X';
  out[n] = '\0';
}

extern "C" int px_queue_is_invoicekey(const char *key) {
  if (!key) return 0;
  int n = 0;
  for (; key[n]; ++n)
    if (n == PX_INVOICE_KEY_LEN || !((key[n] >= 'A' && key[n] <= 'Z') || (key[n] >= '0' && key[n] <= '9'))) return 0;
  return n == PX_INVOICE_KEY_LEN;
}

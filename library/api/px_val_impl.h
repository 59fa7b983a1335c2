// px_val_impl: helpers shared by the validator modules (internal, C++ only).
//
// Record fields are fixed char arrays that normally end with a NUL; a
// record unpacked from a damaged item might not.  Every read here stops at
// the NUL or at the end of the array, whichever comes first, and functions
// that read to a NUL (px_luhn, px_abacheck, px_util_issuer) get a
// terminated copy.
#ifndef PX_VAL_IMPL_H
#define PX_VAL_IMPL_H

#include <cstddef>
#include <cstring>
#include <string_view>

#include "px_api_text.h"
#include "px_session.h"
#include "px_xaction.h"

namespace px_val_impl {

template <std::size_t N>
std::string_view text(const char (&f)[N]) {
  return {f, strnlen(f, N)};
}

// A text field is present when its first character is not NUL.
template <std::size_t N>
bool present(const char (&f)[N]) {
  return f[0] != '\0';
}

// A NUL-terminated copy of a field; no allocation.
template <std::size_t N>
struct Terminated {
  explicit Terminated(const char (&f)[N]) {
    std::size_t n = strnlen(f, N);
    memcpy(s, f, n);
    s[n] = '\0';
  }
  char s[N + 1];
};

inline int refuse(px_session sess, wbz::Literal why) {
  px_text::set(sess, "text", wbz::Text(why));
  return 0;
}

inline int accept(px_session sess) {
  px_text::clear(sess);
  return 1;
}

// Opening of a validator that empties the text first: false when the
// session or the record is missing (the caller then refuses).
inline bool begin(px_session sess, px_xaction x) {
  if (!sess) return false;
  px_text::clear(sess);
  return x != nullptr;
}

inline bool card_and_expiry(px_xaction x) { return present(x->acc.card.num) && present(x->acc.card.edate); }

// Amount rules that the processors word as "amount 0" refuse any amount
// that is not above zero: a negative amount never reaches a processor.
inline bool no_amount(px_xaction x) { return x->amount <= 0; }

// The card type (px_util_issuer) of the record's card number.
int issuer(px_xaction x);

// Identifications of a check for guarantee: MICR data (routing and account
// number, counted only once the routing number passes the ABA test) and a
// driver's licence on a check record.  -1 when the ABA test refused; its
// text is then in the result text.
int check_identifications(px_session sess, px_xaction x);

// The card rule of South Platform and Envoy: an amount up to `limit`
// (refused with the text `over`), card number and a valid expiry, and an
// issuer that the classification knows.
int known_card(px_session sess, px_xaction x, int limit, wbz::Literal over);

// The common ending of the settlement validators: an approval code, and
// no sale of a reversed transaction.
int sale_after_auth(px_session sess, px_xaction x);

}  // namespace px_val_impl

#endif

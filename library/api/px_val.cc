// px_val: the refusing validator installed in every slot before a
// processor's own, and the generic rules the processors' validators are
// built from.
#include "px_val.h"

#include "px_ctype.h"
#include "px_fields.h"
#include "px_val_impl.h"

using namespace px_val_impl;

namespace px_val_impl {

int issuer(px_xaction x) {
  // The card number field is wrapped in Terminated before px_util_issuer reads it as a string.
  Terminated num(x->acc.card.num);
  return px_util_issuer(num.s);
}

// Counts identifications. A routing and account number pair counts once if it passes the ABA test,
// and returns -1 if it fails. A DVS flag on a check-format item adds one, so the result runs from
// 0 to 2.
int check_identifications(px_session sess, px_xaction x) {
  int ids = 0;
  if (present(x->acc.check.troutnum) && present(x->acc.check.bankaccnum)) {
    if (!px_val_abacheck(sess, x)) return -1;
    ++ids;
  }
  if (x->subtype.format == PX_FORMAT_CHECK && x->data.check.dvsflag) ++ids;
  return ids;
}

int sale_after_auth(px_session sess, px_xaction x) {
  // The auth code is checked before the reverse code, so a reversed item without a code is refused
  // for the missing code.
  if (!present(x->authcode)) return refuse(sess, "auth code required");
  if (x->subtype.code == PX_CODE_REVERSE) return refuse(sess, "you cannot sale a reversed transation");
  return accept(sess);
}

}  // namespace px_val_impl

extern "C" {

int px_val_never(px_session sess, px_xaction) { return refuse(sess, "invalid operation for this protocol"); }

// These three presence checks refuse when the field is absent and otherwise return 1, without
// calling begin or accept.
int px_val_cardnum(px_session sess, px_xaction x) {
  if (!x || !present(x->acc.card.num)) return refuse(sess, "no card number");
  return 1;
}

int px_val_track1(px_session sess, px_xaction x) {
  if (!x || !present(x->track1)) return refuse(sess, "no track1 data");
  return 1;
}

int px_val_track2(px_session sess, px_xaction x) {
  if (!x || !present(x->track2)) return refuse(sess, "no track2 data");
  return 1;
}

int px_val_expdate(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  const char *e = x->acc.card.edate;  // char[5]: the four MMYY digits are inside it
  // All four digits are checked before the month is computed. "1325" gives month 13 and "0027"
  // gives month 0, and both are refused. The year is not checked.
  for (int i = 0; i < 4; ++i)
    if (e[i] < '0' || e[i] > '9') return refuse(sess, "invalid expiration date");
  int month = (e[0] - '0') * 10 + (e[1] - '0');
  if (month < 1 || month > 12) return refuse(sess, "invalid expiration date (month)");
  return accept(sess);
}

int px_val_ccard(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  // Checks run in order: card number, then date, then amount, so the first failure is the reason
  // recorded. A zero amount is refused.
  if (!px_val_cardnum(sess, x) || !px_val_expdate(sess, x)) return 0;
  if (x->amount <= 0) return refuse(sess, "amount must be more than zero");
  return accept(sess);
}

int px_val_ccsale(px_session sess, px_xaction x) {
  if (!px_val_ccard(sess, x)) return 0;
  // Even a valid card item is refused unless its subtype code is PX_CODE_SALE.
  if (x->subtype.code != PX_CODE_SALE) return refuse(sess, "only valid after auth");
  return accept(sess);
}

int px_val_luhn(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  Terminated num(x->acc.card.num);
  if (!px_luhn(num.s)) return refuse(sess, "invalid card number (by LUHN test)");
  return accept(sess);
}

int px_val_abacheck(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  Terminated rout(x->acc.check.troutnum);
  if (!px_abacheck(rout.s)) return refuse(sess, "invalid troutnum number (by ABA test)");
  return accept(sess);
}

}  // extern "C"

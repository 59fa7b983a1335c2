// southp_rules: South Platform validation — up to 999999.99, a valid
// expiry and a card number of a known issuer that passes the Luhn test.
#include "px_ctype.h"
#include "px_proctab.h"
#include "px_val.h"
#include "px_val_impl.h"

using namespace px_val_impl;

namespace px_val_impl {

// Shared with Envoy, which differs only in its limit.  An issuer of -1
// (patterns unusable) classifies nothing, so it is refused like 0 and 9.
int known_card(px_session sess, px_xaction x, int limit, wbz::Literal over) {
  if (!begin(sess, x)) return 0;
  if (no_amount(x)) return refuse(sess, "amount must be more than zero");
  if (x->amount > limit) return refuse(sess, over);
  if (!card_and_expiry(x)) return refuse(sess, "cardnum and expdate, or track data, are required");
  if (!px_val_expdate(sess, x)) return 0;
  int type = issuer(x);
  if (type <= PX_CTYPE_BAD || type >= PX_CTYPE_UNKNOWN) return refuse(sess, "cardnum is not in a known range");
  return accept(sess);
}

}  // namespace px_val_impl

extern "C" {

int px_val_southp_ccard(px_session sess, px_xaction x) {
  return known_card(sess, x, 99999999, "amount cannot exceed 999999.99");
}

int px_val_southp(px_session sess, px_xaction x) {
  if (!px_val_southp_ccard(sess, x)) return 0;
  return px_val_luhn(sess, x);
}

int px_val_southp_sale(px_session sess, px_xaction x) {
  if (!px_val_southp(sess, x)) return 0;
  return sale_after_auth(sess, x);
}

void px_val_southp_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_SOUTHP;
  sess->val.px_auth = px_val_southp;
  sess->val.px_sale = px_val_southp_sale;
  sess->val.px_return = px_val_southp;
}

}  // extern "C"

// vital_rules: VITAL validation — up to 99999.99 with the card number and
// a valid expiry; a sale needs the approval code.
#include "px_val.h"
#include "px_proctab.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

// Each check returns at the first failure: the amount, then the card data, then the card number
// and expiry checks, whose own 0 ends the call without a refusal text set here.
int px_val_vital_ccard(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (no_amount(x)) return refuse(sess, "amount must be more than zero");
  if (!card_and_expiry(x)) return refuse(sess, "cardnum and expdate, or track data, are required");
  if (!px_val_cardnum(sess, x) || !px_val_expdate(sess, x)) return 0;
  return accept(sess);
}

int px_val_vital(px_session sess, px_xaction x) {
  if (!px_val_vital_ccard(sess, x)) return 0;
  // Amounts are in cents, so 9999999 is 99999.99 and 10000000 is refused.
  if (x->amount > 9999999) return refuse(sess, "for VITAL amount cannot exceed 99999.99");
  return accept(sess);
}

int px_val_vital_sale(px_session sess, px_xaction x) {
  if (!px_val_vital(sess, x)) return 0;
  // A sale first passes every px_val_vital check, then sale_after_auth decides the result.
  return sale_after_auth(sess, x);
}

// Auth, reverse and return share px_val_vital; the void slot is not set here.
void px_val_vital_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_VITAL;
  sess->val.px_auth = px_val_vital;
  sess->val.px_reverse = px_val_vital;
  sess->val.px_sale = px_val_vital_sale;
  sess->val.px_return = px_val_vital;
}

}  // extern "C"

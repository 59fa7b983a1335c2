// ndc_rules: NDC validation — up to 99999.99; a track or the card number
// with its expiry; settlement needs an amount, and a sale an approval code.
#include "px_val.h"
#include "px_proctab.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

int px_val_ndc_auth(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (x->amount > 9999999) return refuse(sess, "amount must not be more than 99999.99");
  if (present(x->track1) || present(x->track2)) return accept(sess);
  // Refused with the text of the rule that failed.
  if (!px_val_cardnum(sess, x) || !px_val_expdate(sess, x)) return 0;
  return accept(sess);
}

int px_val_ndc_sale(px_session sess, px_xaction x) {
  if (!px_val_ndc_auth(sess, x)) return 0;
  if (x->amount <= 0) return refuse(sess, "amount must exceed 0");
  if (!present(x->authcode)) return refuse(sess, "must have an auth code");
  if (x->subtype.code == PX_CODE_REVERSE) return refuse(sess, "transaction has been reversed");
  return accept(sess);
}

int px_val_ndc_return(px_session sess, px_xaction x) {
  if (!px_val_ndc_auth(sess, x)) return 0;
  if (x->amount <= 0) return refuse(sess, "amount must exceed 0");
  return accept(sess);
}

void px_val_ndc_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_NDC;
  sess->val.px_auth = px_val_ndc_auth;
  sess->val.px_sale = px_val_ndc_sale;
  sess->val.px_return = px_val_ndc_return;
}

}  // extern "C"

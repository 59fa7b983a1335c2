// mapp_rules: MAPP validation — 0.01 to 99999.99, card number and expiry
// or track 2; a sale needs the approval code.
#include "px_val.h"
#include "px_proctab.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

// Amounts are in cents, so 9999999 is 99999.99 and 1 is 0.01. A present track 2 is enough on its
// own: the card number and expiry checks run only when it is absent.
int px_val_mapp(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (x->amount > 9999999) return refuse(sess, "for MAPP amount cannot exceed 99999.99");
  if (x->amount <= 0) return refuse(sess, "for MAPP amount cannot be less than 0.01");
  if (present(x->track2)) return accept(sess);
  if (!px_val_cardnum(sess, x) || !px_val_expdate(sess, x)) return 0;
  return accept(sess);
}

// Adds the approval code requirement to the authorization checks.
int px_val_mappsale(px_session sess, px_xaction x) {
  if (!px_val_mapp(sess, x)) return 0;
  if (!present(x->authcode)) return refuse(sess, "auth code required");
  return accept(sess);
}

void px_val_mapp_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_MAPP;
  sess->val.px_auth = px_val_mapp;
  // A reversal is checked by px_val_ccsale, not by the MAPP rules, while a return gets the same
  // checks as an authorization and needs no approval code.
  sess->val.px_reverse = px_val_ccsale;
  sess->val.px_sale = px_val_mappsale;
  sess->val.px_return = px_val_mapp;
}

}  // extern "C"

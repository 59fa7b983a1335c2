// etc_rules: ETC+ validation — card transactions up to 999999.99.
#include "px_val.h"
#include "px_proctab.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

int px_val_etc(px_session sess, px_xaction x) {
  // Card checks come first; when they fail, 0 is returned and the amount is never checked.
  if (!px_val_ccard(sess, x)) return 0;
  // The amount is in hundredths, so 99999999 is 999999.99 and is still accepted.
  if (x->amount > 99999999) return refuse(sess, "for ETC+ amount cannot exceed 999999.99");
  return accept(sess);
}

// Auths, sales and returns all go through px_val_etc.
void px_val_etc_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_ETC;
  sess->val.px_auth = px_val_etc;
  sess->val.px_sale = px_val_etc;
  sess->val.px_return = px_val_etc;
}

}  // extern "C"

// dialdemo_rules: the dial-up demonstration processor — the generic card
// rule; a sale needs the approval code.
#include "px_val.h"
#include "px_proctab.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

int px_val_dialdemo_sale(px_session sess, px_xaction x) {
  if (!px_val_ccard(sess, x)) return 0;
  return sale_after_auth(sess, x);
}

void px_val_dialdemo_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_DIALDEMO;
  sess->val.px_auth = px_val_ccard;
  sess->val.px_reverse = px_val_ccard;
  sess->val.px_sale = px_val_dialdemo_sale;
  sess->val.px_return = px_val_ccard;
}

}  // extern "C"

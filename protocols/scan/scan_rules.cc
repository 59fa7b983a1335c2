// scan_rules: SCAN check verification — check number, up to 99999.99,
// MICR data whose routing number passes the ABA test.  Only authorization.
#include "px_val.h"
#include "px_proctab.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

int px_val_scan(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (!present(x->acc.check.checknum)) return refuse(sess, "missing check sequence number");
  if (x->amount <= 0) return refuse(sess, "amount missing or zero");
  if (x->amount > 9999999) return refuse(sess, "SCAN amount cannot exceed 99999.99");
  if (present(x->acc.check.troutnum) && present(x->acc.check.bankaccnum)) return px_val_abacheck(sess, x);
  return refuse(sess, "SCAN requires MICR data");
}

void px_val_scan_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CHECK;
  sess->protocol = PX_PROTO_SCAN;
  sess->statecodes = PX_STATECODES_SCAN;
  sess->val.px_auth = px_val_scan;
  sess->val.px_reverse = px_val_never;
  sess->val.px_sale = px_val_never;
  sess->val.px_return = px_val_never;
}

}  // extern "C"

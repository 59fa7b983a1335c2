// demc_rules: the demonstration check processor — check number, an
// amount, MICR data or a driver's licence.  Only authorization.
#include "px_val.h"
#include "px_proctab.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

int px_val_dummycheck(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (!present(x->acc.check.checknum)) return refuse(sess, "missing check sequence number");
  if (x->amount <= 0) return refuse(sess, "amount missing or zero");
  int ids = check_identifications(sess, x);
  if (ids < 0) return 0;
  if (ids == 0) return refuse(sess, "check guarantee requires either MICR data or drivers license");
  return accept(sess);
}

void px_val_demc_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CHECK;
  sess->protocol = PX_PROTO_DEMO;
  sess->statecodes = PX_STATECODES_SCAN;
  sess->val.px_auth = px_val_dummycheck;
}

}  // extern "C"

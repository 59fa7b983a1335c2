// demo_rules: the demonstration processor demo and the local test
// processor foo — the generic card rule for every move but void.
#include "px_val.h"
#include "px_proctab.h"

extern "C" void px_val_demo_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_DEMO;
  sess->statecodes = PX_STATECODES_SCAN;
  sess->val.px_auth = px_val_ccard;
  sess->val.px_reverse = px_val_ccard;
  sess->val.px_sale = px_val_ccard;
  sess->val.px_return = px_val_ccard;
}

// swach_rules: SWACH ACH debits — a configured transaction code, up to
// 999999.99, complete account data, and an account name free of the
// characters that would break the processor's comma-separated records.
// Only sale.
#include "px_val.h"
#include "px_proctab.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

int px_val_swach(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (text(sess->transtype).size() < 2) return refuse(sess, "invalid transaction code in config file");
  if (x->amount < 1) return refuse(sess, "amount missing or zero");
  if (x->amount > 99999999) return refuse(sess, "SWACH amount cannot exceed 999999.99");
  if (!present(x->acc.check.troutnum)) return refuse(sess, "SWACH requires transit/routing number");
  if (!present(x->acc.check.bankaccnum)) return refuse(sess, "SWACH requires bank account number");
  if (!present(x->acc.check.accname)) return refuse(sess, "SWACH requires name attached to bank account");
  if (x->acc.check.acctype == 0) return refuse(sess, "SWACH requires bank account type (savings/dda)");
  std::string_view name = text(x->acc.check.accname);
  if (name.find(',') != std::string_view::npos) return refuse(sess, "SWACH forbids commas in account name");
  if (name.find('"') != std::string_view::npos) return refuse(sess, "SWACH forbids double-quotes in account name");
  return px_val_abacheck(sess, x);
}

void px_val_swach_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_ACH;
  sess->protocol = PX_PROTO_SWACH;
  sess->val.px_sale = px_val_swach;
}

}  // extern "C"

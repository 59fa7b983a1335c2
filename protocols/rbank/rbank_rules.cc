// rbank_rules: Royal Bank validation — track 2 or card number and expiry,
// product and customer name on every transaction; only a settled return
// can be voided.  The set-up also puts the "receipt" and "initialize"
// handlers in front of the command chain and clears the download data
// that the library's commands read.
#include "px_cmd.h"
#include "px_proctab.h"
#include "px_val.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

int px_val_rbank_ccard(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (no_amount(x)) return refuse(sess, "amount is invalid");
  if (!present(x->track2) && !card_and_expiry(x)) return refuse(sess, "either track2 or cardnum/expdate is required");
  return accept(sess);
}

int px_val_rbank(px_session sess, px_xaction x) {
  if (!px_val_rbank_ccard(sess, x)) return 0;
  if (x->amount > 999999999) return refuse(sess, "for Royal Bank, amount cannot exceed 9999999.99");
  if (!present(x->acc.check.product))
    return refuse(sess, "Royal Bank requires the product name for each transaction");
  if (!present(x->acc.check.accname))
    return refuse(sess, "Royal Bank requires the customer account name for each transaction");
  return accept(sess);
}

int px_val_rbank_sale(px_session sess, px_xaction x) {
  if (!px_val_rbank(sess, x)) return 0;
  if (!present(x->authcode)) return refuse(sess, "auth code required");
  return accept(sess);
}

int px_val_rbank_void(px_session sess, px_xaction x) {
  if (!px_val_rbank(sess, x)) return 0;
  if (!present(x->authcode)) return refuse(sess, "transaction was never submitted");
  if (x->subtype.code != PX_CODE_RETURN) return refuse(sess, "transaction is not a return");
  return accept(sess);
}

void px_val_rbank_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_RBANK;
  sess->keeps_answered = 1;
  sess->val.px_auth = px_val_rbank;
  sess->val.px_sale = px_val_rbank_sale;
  sess->val.px_return = px_val_rbank;
  sess->val.px_void = px_val_rbank_void;

  // Chain: receipt, initialize, then what was first before.
  px_cmd_install(sess, &sess->dll.inithandlerslot, px_cmd_rbank_init);
  px_cmd_install(sess, &sess->dll.receipthandlerslot, px_cmd_rbank_receipt);

  sess->dll.flags.needs_init = 0;
  sess->dll.flags.needs_init_time = 0;
  sess->dll.flags.needs_init_valid = 0;
  sess->dll.flags.needs_init_lockfd = -1;
  sess->dll.ranges.valid = 0;
  sess->dll.ranges.numranges = 0;
}

}  // extern "C"

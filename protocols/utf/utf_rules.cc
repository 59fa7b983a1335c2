// utf_rules: UTF (Paymentech) validation — one track at most, card number
// and expiry (the track setters fill them); reversals only of Visa cards in
// direct marketing.  The set-up puts "resend" in front of the command chain.
#include "px_cmd.h"
#include "px_proctab.h"
#include "px_ctype.h"
#include "px_val.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

int px_val_utf_ccard(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (no_amount(x)) return refuse(sess, "amount must be more than zero");
  if (present(x->track1) && present(x->track2)) return refuse(sess, "cannot have both track1 and track2 data");
  if (!card_and_expiry(x)) return refuse(sess, "cardnum and expdate, or track data, are required");
  return accept(sess);
}

int px_val_utf(px_session sess, px_xaction x) { return px_val_utf_ccard(sess, x); }

int px_val_utf_sale(px_session sess, px_xaction x) {
  if (!px_val_utf(sess, x)) return 0;
  return sale_after_auth(sess, x);
}

int px_val_utf_reverse(px_session sess, px_xaction x) {
  if (!px_val_utf(sess, x)) return 0;
  if (sess->industry[0] != 'D') return refuse(sess, "reversals can only be done in direct marketing");
  if (issuer(x) != PX_CTYPE_VISA) return refuse(sess, "only Visa transactions can be reversed");
  return accept(sess);
}

void px_val_utf_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_UTF;
  sess->val.px_auth = px_val_utf;
  sess->val.px_reverse = px_val_utf_reverse;
  sess->val.px_sale = px_val_utf_sale;
  sess->val.px_return = px_val_utf;
  px_cmd_install(sess, &sess->dll.resendhandlerslot, px_cmd_utf_resend);
}

}  // extern "C"

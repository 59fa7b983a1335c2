// nova_rules: NOVA (dial-up and TCP/IP) validation — card number and
// expiry; a sale needs the approval code.
#include "px_val.h"
#include "px_proctab.h"
#include "px_val_impl.h"

using namespace px_val_impl;

extern "C" {

// The checks run in a fixed order, so a zero amount is refused before a missing card. When begin
// fails, 0 is returned without a refusal message.
int px_val_nova_ccard(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (no_amount(x)) return refuse(sess, "amount must be more than zero");
  if (!card_and_expiry(x)) return refuse(sess, "cardnum and expdate, or track data, are required");
  return accept(sess);
}

int px_val_nova(px_session sess, px_xaction x) { return px_val_nova_ccard(sess, x); }

// Runs the full card check first, so a sale without a card is refused for that reason before its
// approval code is looked at.
int px_val_nova_sale(px_session sess, px_xaction x) {
  if (!px_val_nova(sess, x)) return 0;
  if (!present(x->authcode)) return refuse(sess, "auth code required");
  return accept(sess);
}

// Auth and return both use the plain card check; only a sale also requires the approval code.
void px_val_nova_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_NOVA;
  sess->val.px_auth = px_val_nova;
  sess->val.px_sale = px_val_nova_sale;
  sess->val.px_return = px_val_nova;
}

}  // extern "C"

// nash_rules: Envoy (Nashville) validation — as South Platform with the
// limit 99999.99; test transactions are authorized without card data but
// never settled.  The set-up puts "phonenum" in front of the command chain.
#include "px_cmd.h"
#include "px_proctab.h"
#include "px_val.h"
#include "px_val_impl.h"

using namespace px_val_impl;

namespace {

constexpr int kTestType = 7;

}  // namespace

extern "C" {

int px_val_nash_ccard(px_session sess, px_xaction x) {
  return known_card(sess, x, 9999999, "amount cannot exceed 99999.99");
}

int px_val_nash(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (x->rtype == kTestType) return accept(sess);
  if (!px_val_nash_ccard(sess, x)) return 0;
  return px_val_luhn(sess, x);
}

int px_val_nash_return(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (x->rtype == kTestType) return refuse(sess, "test transactions cannot be settled");
  return px_val_nash(sess, x);
}

int px_val_nash_sale(px_session sess, px_xaction x) {
  if (!begin(sess, x)) return 0;
  if (x->rtype == kTestType) return refuse(sess, "test transactions cannot be settled");
  if (!px_val_nash(sess, x)) return 0;
  std::string_view code = text(x->authcode);
  size_t first = code.find_first_not_of(' ');
  if (first == std::string_view::npos) return refuse(sess, "auth code required");
  if (x->subtype.code == PX_CODE_REVERSE) return refuse(sess, "you cannot sale a reversed transation");
  return accept(sess);
}

void px_val_nash_setup(px_session sess) {
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_NASH;
  sess->val.px_auth = px_val_nash;
  sess->val.px_sale = px_val_nash_sale;
  sess->val.px_return = px_val_nash_return;
  px_cmd_install(sess, &sess->dll.phonenumhandlerslot, px_cmd_nash_phonenum);
}

}  // extern "C"
